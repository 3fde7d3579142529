// Duration text, back-off schedule, retry loop, context, codecs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>

#include "support/log_capture.hpp"
#include "util/backoff.hpp"
#include "util/codec.hpp"
#include "util/context.hpp"
#include "util/duration.hpp"
#include "util/log.hpp"
#include "util/number.hpp"

namespace kestor {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, ReadsGoDurationText) {
  using namespace std::chrono_literals;
  // A number needs a unit unless it is plain 0, so "60" is refused and "0" is not. One digit on
  // either side of the point is enough: "1.s" and "+.5s" pass, ".s" does not. The last row is
  // about 3.6e23 ns, far above the 9.2e18 that a signed 64-bit count can hold.
  const std::vector<std::pair<std::string, std::optional<std::chrono::nanoseconds>>> cases = {
      {"60s", 60s},
      {"1m30s", 90s},
      {"1.5s", 1500ms},
      {"250ms", 250ms},
      {"3us", 3us},
      {"3\u00b5s", 3us},
      {"7ns", 7ns},
      {"2h", 2h},
      {"0", 0s},
      {"-1s", -1s},
      {"+.5s", 500ms},
      {"", std::nullopt},
      {"60", std::nullopt},
      {"1x", std::nullopt},
      {"s", std::nullopt},
      {"1.s", 1s},
      {".s", std::nullopt},
      {"1m 2s", std::nullopt},
      {"99999999999h", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseDuration(text), want) << text;
}

TEST(DurationText, WrittenLargestUnitsFirst) {
  // Below a minute the text is one number in the largest unit that fits, without trailing zeros:
  // 3200us gives "3.2ms". From a minute up the smaller units stay even when they are zero, as in
  // "1m0s".
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {
      {0ns, "0s"},       {1500ms, "1.5s"}, {7593750us, "7.59375s"},     {3200us, "3.2ms"},
      {60s, "1m0s"},     {90s, "1m30s"},   {3723s + 500ms, "1h2m3.5s"}, {999ns, "999ns"},
      {1500ns, "1.5µs"}, {1s, "1s"},       {-1500ms, "-1.5s"},          {1050ms, "1.05s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text) << c.d.count();
}

TEST(Backoff, ScheduleGrowsByHalfAndStopsAtTheCap) {
  Backoff ten(10s);
  std::vector<std::string> got;
  for (int i = 0; i < 8; ++i) got.push_back(DurationText(ten.Next()));
  // Each wait is 1.5 times the one before. After 7.59375s the next would be 11.390625s, above the
  // 10s cap, so the cap is given from there on.
  EXPECT_EQ(got, (std::vector<std::string>{"1s", "1.5s", "2.25s", "3.375s", "5.0625s", "7.59375s", "10s", "10s"}));

  Backoff sixty(60s);
  std::vector<std::string> long_got;
  for (int i = 0; i < 12; ++i) long_got.push_back(DurationText(sixty.Next()));
  EXPECT_EQ(long_got[6], "11.390625s");
  // 1.5 to the tenth power is 57.6650390625; the last digit lies below a nanosecond and is
  // dropped. The step after it would be about 86.5s, so entry 11 is the 60s cap.
  EXPECT_EQ(long_got[10], "57.665039062s");
  EXPECT_EQ(long_got[11], "1m0s");
}

TEST(Retry, RetriesUntilSuccessAndWarnsBeforeEachWait) {
  // Held in an optional so that reset() can end the capture before the first check; the lines are
  // copied out before that.
  std::optional<kestor::test::LogCapture> logs(std::in_place);
  int calls = 0;
  auto st = Retry(
      Context::Background(), Backoff(10s, 1ms),
      [&]() -> Status {
        // Calls one and two fail and the third succeeds, which makes two waits and so two
        // warnings.
        if (++calls < 3) return Fail("not yet");
        return {};
      },
      WarnOnRetry("Failed to connect"));
  const std::vector<std::string> lines = logs->RawLines();
  logs.reset();
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Failed to connect"), std::string::npos);
  // The escape sequence is the ANSI colour reset that follows the key, so the raw line has it
  // between the key and the equals sign.
  EXPECT_NE(lines[0].find("error\x1b[0m=\"not yet\""), std::string::npos);
  EXPECT_NE(lines[0].find("retry\x1b[0m=1ms"), std::string::npos);
  EXPECT_NE(lines[1].find("retry\x1b[0m=1.5ms"), std::string::npos);
}

TEST(Retry, StopDuringWaitGivesServiceStopped) {
  auto ctx = Context::Background().WithCancel();
  // The lambda holds a copy of ctx, yet its Cancel has to end the wait below: copies of a context
  // share one stop state.
  std::jthread stopper([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = Retry(
      ctx, Backoff(60s, 30s), [] { return Status(Fail("down")); }, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "service stopped");
  EXPECT_TRUE(st.error().Has(ErrorKind::kStopped));
  // The first wait would last 30s. The stop comes after about 50ms, so a limit of 10s tells a wait
  // cut short from a full one and still leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Retry, PermanentErrorEndsAtOnce) {
  int calls = 0;
  auto st = Retry(
      Context::Background(), Backoff(10s, 1ms),
      [&]() -> Status {
        ++calls;
        // The stop error is wrapped, so Retry must recognise it inside the chain and not only at
        // the top; the wrapped message is what the caller gets.
        return Fail(Error::Wrap("failed: %w", StoppedError()));
      },
      nullptr);
  EXPECT_FALSE(st);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st.error().Message(), "failed: service stopped");
}

TEST(Context, ChildStopsWithParentButNotTheOtherWay) {
  auto parent = Context::Background().WithCancel();
  auto child = parent.WithCancel();
  auto other = parent.WithCancel();
  // The child is stopped first, while the parent still runs, to show that a stop goes neither up
  // to the parent nor across to a sibling.
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(other.Done());
  parent.Cancel();
  EXPECT_TRUE(other.Done());
  EXPECT_FALSE(other.SleepFor(1h));  // returns at once
}

TEST(Error, WrapKeepsTheChainSearchable) {
  const Error inner("not found", ErrorKind::kHttpStatus, 404);
  const Error outer = Error::Wrap("failed to get device: %w", inner);
  EXPECT_EQ(outer.Message(), "failed to get device: not found");
  // Kind and code come from the inner error: Has searches the chain, and both values must match,
  // so 409 is not found.
  EXPECT_TRUE(outer.Has(ErrorKind::kHttpStatus, 404));
  EXPECT_FALSE(outer.Has(ErrorKind::kHttpStatus, 409));
  // Without a %w in the text, the inner message is added at the end after a colon.
  EXPECT_EQ(Error::Wrap("no marker", inner).Message(), "no marker: not found");
}

TEST(Codec, HexAndBase64) {
  const std::vector<std::uint8_t> bytes{0x11, 0x22, 0x33};
  EXPECT_EQ(HexEncode(bytes), "112233");
  EXPECT_EQ(*HexDecode("0aFF"), (std::vector<std::uint8_t>{0x0a, 0xff}));
  EXPECT_EQ(HexDecode("123").error().Message(), "encoding/hex: odd length hex string");
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_EQ(Base64Encode(bytes), "ESIz");
  EXPECT_EQ(Base64Encode(std::vector<std::uint8_t>{1, 2}), "AQI=");
  EXPECT_EQ(*Base64Decode("AQI="), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_TRUE(Base64Decode("")->empty());
  // "AQI" lacks its padding. "AQJ=" is refused for its spare bits: three characters carry 18 bits,
  // two bytes use 16, and J (binary 001001) leaves 01 in the last two, where I (001000) leaves
  // zeros.
  for (const char* bad : {"AQI", "A", "0X0102", "AQ==AQ==x", "A===", "AQJ="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
  // The URL alphabet has - and _ for the values 62 and 63, and no padding is written: FB FF splits
  // into 62, 63 and 60, which is "-_8".
  EXPECT_EQ(Base64UrlEncode(std::vector<std::uint8_t>{0xfb, 0xff}), "-_8");
  EXPECT_EQ(*Base64UrlDecode("-_8"), (std::vector<std::uint8_t>{0xfb, 0xff}));
}

TEST(Codec, UuidForms) {
  const Uuid u = NewUuidV4();
  const std::string text = UuidText(u);
  ASSERT_EQ(text.size(), 36u);
  // Index 14 is the first digit of the third group, where a UUID carries its version.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(UuidText(NewUuidV4()), text);
  const std::string plain = "6f1c8b2e-1d2a-4b3c-9d4e-5f6a7b8c9d0e";
  for (const std::string& form : {plain, std::string("6F1C8B2E1D2A4B3C9D4E5F6A7B8C9D0E"), "{" + plain + "}",
                                  "urn:uuid:" + plain, "URN:UUID:" + plain}) {
    auto parsed = ParseUuid(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(UuidText(*parsed), plain) << form;
  }
  // Several of these have the length of a valid form, so length alone must not decide: round
  // brackets in place of braces, "uuix" in the prefix, and 32 characters of which the last is no
  // hex digit.
  for (const std::string& bad : {std::string("device-type-a"), plain.substr(1), "(" + plain + ")", "urn:uuix:" + plain,
                                 std::string("6f1c8b2e1d2a4b3c9d4e5f6a7b8c9d0g")}) {
    EXPECT_FALSE(ParseUuid(bad)) << bad;
  }
}

TEST(NumberConversion, CutTowardZeroCheckedOrSaturating) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    std::optional<std::int64_t> checked64;
    std::int64_t saturated64;
    std::optional<std::uint16_t> checked_u16;
    std::uint16_t saturated_u16;
    std::int32_t saturated32;
  };
  constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
  constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
  // The cut comes before the range check, so 65535.9 still fits 16 bits and 65536.0 does not. The
  // largest int64 is 2^63 - 1, which makes 2^63 the first double out of range. NaN has no nearest
  // bound and saturates to 0.
  const Case cases[] = {
      {2.9, 2, 2, 2, 2, 2},
      {-2.9, -2, -2, std::nullopt, 0, -2},
      {-0.5, 0, 0, 0, 0, 0},  // cut to zero: within an unsigned type
      {65535.9, 65535, 65535, 65535, 65535, 65535},
      {65536.0, 65536, 65536, std::nullopt, 65535, 65536},
      {2147483648.0, 2147483648, 2147483648, std::nullopt, 65535, kMax32},
      {-2147483649.0, -2147483649, -2147483649, std::nullopt, 0, kMin32},
      {-0x1p63, kMin64, kMin64, std::nullopt, 0, kMin32},  // the smallest int64 is held
      {0x1p63, std::nullopt, kMax64, std::nullopt, 65535, kMax32},
      {1e300, std::nullopt, kMax64, std::nullopt, 65535, kMax32},
      {-kInf, std::nullopt, kMin64, std::nullopt, 0, kMin32},
      {kNaN, std::nullopt, 0, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    // Adds the input value to each failure message in this round, since the five checks do not
    // name it themselves.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CheckedTrunc<std::int64_t>(c.in), c.checked64);
    EXPECT_EQ(SaturatingTrunc<std::int64_t>(c.in), c.saturated64);
    EXPECT_EQ(CheckedTrunc<std::uint16_t>(c.in), c.checked_u16);
    EXPECT_EQ(SaturatingTrunc<std::uint16_t>(c.in), c.saturated_u16);
    EXPECT_EQ(SaturatingTrunc<std::int32_t>(c.in), c.saturated32);
  }
  // The top of uint64: 2^64 is out, the largest double below it is in.
  EXPECT_EQ(CheckedTrunc<std::uint64_t>(0x1p64), std::nullopt);
  // Doubles just below 2^64 lie 2^11 = 2048 apart, so the nearest one is 2^64 - 2048, which is
  // FFFFFFFFFFFFF800 in hex.
  EXPECT_EQ(CheckedTrunc<std::uint64_t>(std::nextafter(0x1p64, 0.0)), std::uint64_t{0xFFFFFFFFFFFFF800});
}

}  // namespace
}  // namespace kestor
