/*
 * Checks the uplink path piece by piece, without a broker: the device EUI is cut from a topic,
 * HandleUplink drops the message with a warning or hands it to a sink, and the rate limiter, the
 * JSON screen and the gate decide what is logged or let through. HandleUplink is called here
 * without a WarningRate, so repeated warnings all reach the log and can be counted. The limiter
 * and the screen take the time as an argument, so their tests step a clock by hand and do not
 * sleep.
 */
#include "mqtt/uplink_intake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.hpp"
#include "util/log.hpp"

namespace kestor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// `want` keeps two outcomes apart: nullopt when the pattern does not match, and an empty string
// when it matches with nothing between the slashes.
struct EuiCase {
  const char* topic;
  std::optional<std::string> want;
};

TEST(DevEuiFromTopic, TakesTheWholeWordRunAfterDevice) {
  const EuiCase cases[] = {
      {"application/1/device/0102030405060708/rx", "0102030405060708"},
      {"application/1/device/0102030405060708/event/up", "0102030405060708"},
      {"application/1/device/0004a30b001c2d3e/event/up", "0004a30b001c2d3e"},
      {"application/1/device/00AbCdEf00112233/rx", "00AbCdEf00112233"},  // case kept
      {"application/1/device//rx", ""},                                  // empty level matches
      {"application/1/device/under_score/rx", "under_score"},
      {"application/1/device/01-02/rx", std::nullopt},  // hyphen is no word character
      {"application/1/device/0102", std::nullopt},      // no "/" after the level
      {"application/1/dev/0102/rx", std::nullopt},
      {"x/device/a/device/b/", "a"},  // first match
  };
  for (const auto& c : cases) EXPECT_EQ(DevEuiFromTopic(c.topic), c.want) << c.topic;
}

class HandleUplinkTest : public ::testing::Test {
 protected:
  std::string Logs() const { return logs_.Text(); }

  std::vector<std::pair<std::string, std::string>> saved_;
  Status sink_result_;
  // Records the call before answering with sink_result_, so a refused uplink still shows up in
  // saved_. The views are copied into strings because they need not outlive the call.
  UplinkSink sink_ = [this](std::string_view eui, std::string_view payload) {
    saved_.emplace_back(eui, payload);
    return sink_result_;
  };

 private:
  kestor::test::LogCapture logs_;
};

TEST_F(HandleUplinkTest, HandsEuiAndPayloadUnchangedToTheSink) {
  // The length is given because the constructor would otherwise stop at the NUL: 15 characters of
  // JSON, then 0x00 and 0xff, make 17.
  const std::string payload = std::string("{\"data\":\"AQI=\"}\0\xff", 17);
  HandleUplink(sink_, "application/7/device/00AbCdEf00112233/event/up", payload);
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_[0].first, "00AbCdEf00112233");
  EXPECT_EQ(saved_[0].second, payload);
  EXPECT_THAT(Logs(), Not(HasSubstr("Failed")));
}

TEST_F(HandleUplinkTest, TopicWithoutEuiIsWarnedAndDropped) {
  HandleUplink(sink_, "application/7/device/01-02/rx", "{}");
  EXPECT_TRUE(saved_.empty());
  EXPECT_THAT(Logs(), HasSubstr("Failed to parse devEui from topic 'application/7/device/01-02/rx'"));
  EXPECT_THAT(Logs(), HasSubstr("WARN"));
}

TEST_F(HandleUplinkTest, RefusedUplinkIsWarnedWithTheError) {
  sink_result_ = Fail("invalid character 'x' looking for beginning of value");
  HandleUplink(sink_, "application/7/device/0102030405060708/rx", "x");
  // One entry shows that the sink was asked once and that its refusal led to no second try.
  EXPECT_EQ(saved_.size(), 1u);
  EXPECT_THAT(Logs(), HasSubstr("Failed to save uplink data"));
  EXPECT_THAT(Logs(), HasSubstr("invalid character 'x' looking for beginning of value"));
}

TEST_F(HandleUplinkTest, EuiThatIsNot16HexDigitsIsWarnedAndDropped) {
  const std::string huge(60000, 'a');
  // Four of these fail by length (4, 2, 17 and 60,000 characters); the ones with a final g and
  // with underscores have the right 16 characters and fail on the digit check.
  for (const std::string& eui : {std::string("zzzz"), std::string("0102"), std::string("01020304050607080"),
                                 std::string("010203040506070g"), std::string("under_score_0001"), huge}) {
    HandleUplink(sink_, "application/7/device/" + eui + "/rx", "{}");
  }
  // An empty topic level gives an empty EUI rather than none, so the 16-digit check drops it too
  // and adds a seventh line to the six of the loop.
  HandleUplink(sink_, "application/7/device//rx", "{}");
  EXPECT_TRUE(saved_.empty());
  const std::string logs = Logs();
  std::size_t n = 0;
  for (auto pos = logs.find("the device EUI is not 16 hex digits"); pos != std::string::npos;
       pos = logs.find("the device EUI is not 16 hex digits", pos + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 7u);
  EXPECT_LT(logs.size(), 4000u) << "the 60,000-character EUI is not logged whole";
  EXPECT_THAT(logs, HasSubstr("(60000 bytes)"));

  HandleUplink(sink_, "application/7/device/00aBcDeF00112233/rx", "{}");  // either case
  EXPECT_EQ(saved_.size(), 1u);
}

TEST_F(HandleUplinkTest, HugeTopicWithoutEuiIsLoggedCut) {
  // Hyphens are not word characters, so no EUI is found, and the topic in the warning is cut by
  // kMaxLoggedTopic (256).
  const std::string topic = "application/7/device/" + std::string(50000, '-');
  HandleUplink(sink_, topic, "{}");
  EXPECT_TRUE(saved_.empty());
  EXPECT_THAT(Logs(), HasSubstr("Failed to parse devEui from topic 'application/7/device/---"));
  EXPECT_LT(Logs().size(), 1000u);
}

// Payloads of a server set to binary protobuf are dropped with one warning a minute that counts
// the others; JSON documents pass, whatever white space precedes them.
TEST(WarningRate, OneLineASecondPerKindCountingTheOthers) {
  WarningRate rate;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // Starts at a value other than the expected one, so the zero checked below must have been
  // written by Pass.
  std::uint64_t suppressed = 99;
  EXPECT_TRUE(rate.Pass(1, suppressed, t0));
  EXPECT_EQ(suppressed, 0u);
  EXPECT_TRUE(rate.Pass(2, suppressed, t0));  // another kind has its own second
  // Five refusals at 0 to 800 ms and the one at 999 ms make the six that the next line of this
  // kind reports.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(rate.Pass(1, suppressed, t0 + std::chrono::milliseconds(200 * i)));
  EXPECT_FALSE(rate.Pass(1, suppressed, t0 + std::chrono::milliseconds(999)));
  EXPECT_TRUE(rate.Pass(1, suppressed, t0 + std::chrono::seconds(1)));  // the second is over
  EXPECT_EQ(suppressed, 6u);
  // The line before took the count and reset it, so after four quiet seconds there is nothing to
  // report.
  EXPECT_TRUE(rate.Pass(1, suppressed, t0 + std::chrono::seconds(5)));
  EXPECT_EQ(suppressed, 0u);
}

TEST(JsonScreen, OneWarningAMinuteCountingTheOthers) {
  test::LogCapture logs;
  JsonScreen screen;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // The literal is split because a hex escape runs on over hex digits: joined, \x24 would swallow
  // the 5d3f after it. The first byte is a line feed, which the screen skips as white space, so it
  // is the next one, a dollar sign, that fails the test for '{'.
  const std::string protobuf(
      "\x0a\x24"
      "5d3f0c7a-2f2e-4b8e-9a55-0c7d1f6b9a21\x1a");
  EXPECT_TRUE(screen.Pass(R"({"fPort":2})", t0));
  EXPECT_TRUE(screen.Pass(" \r\n\t{}", t0));
  EXPECT_FALSE(screen.Pass(protobuf, t0));
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(screen.Pass(protobuf, t0 + std::chrono::seconds(i * 10)));
  // An empty payload has no first byte and an array does not open with a brace, so both are
  // dropped without a line: 5 + 2 = 7 since the warning at t0.
  EXPECT_FALSE(screen.Pass("", t0 + std::chrono::seconds(59)));
  EXPECT_FALSE(screen.Pass("[1,2]", t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(screen.Pass("{}", t0 + std::chrono::seconds(59)));
  EXPECT_EQ(logs.Count("Dropped uplink: the payload is not JSON"), 1);
  // At exactly 60 s the elapsed time is no longer less than the period, so a second line goes out.
  // The drop that triggers it is not part of its own count.
  EXPECT_FALSE(screen.Pass(protobuf, t0 + std::chrono::seconds(60)));
  const auto lines = logs.With("set json = true under [integration.mqtt] in chirpstack.toml");
  ASSERT_EQ(lines.size(), 2u) << logs.Text();
  EXPECT_THAT(lines[0], HasSubstr("others=0"));
  EXPECT_THAT(lines[1], HasSubstr("others=7"));
  EXPECT_THAT(lines[1], HasSubstr("WARN"));
}

TEST(UplinkGate, PassesUntilClosedThenDrops) {
  int taken = 0;
  UplinkGate gate([&](std::string_view, std::string_view) -> Status {
    ++taken;
    return {};
  });
  EXPECT_TRUE(gate.Pass("0102030405060708", "{}"));
  gate.Close();
  EXPECT_TRUE(gate.Pass("0102030405060708", "{}"));  // not an error: the uplink is simply not taken
  // Pass reports success from a closed gate as well, so the sink's own count is what tells taken
  // from dropped.
  EXPECT_EQ(taken, 1);
}

}  // namespace
}  // namespace kestor
