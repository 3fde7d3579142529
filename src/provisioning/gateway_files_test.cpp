/*
 * Tests the text helpers on plain strings first, then both readers on real files.
 * ReadGatewayEuiTest gives each test a temporary directory, into which the test writes
 * local_conf.json and global_conf.json before calling a reader. The larger checks are tables;
 * where a table allows a null file text, the file must not exist for that row.
 */
#include "provisioning/gateway_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kestor::provisioning {
namespace {

// `name` becomes part of the generated test name, so it must be unique in the table and use only
// characters that GoogleTest accepts there.
struct StripCase {
  const char* name;
  const char* in;
  const char* out;
};

const StripCase kStripCases[] = {
    {"NoComment", R"({"a": 1})", R"({"a": 1})"},
    {"TrailingComment", "\"gateway_ID\": \"AA\", /* placeholder */\n", "\"gateway_ID\": \"AA\", \n"},
    {"TwoCommentsOnALineTakeTheMemberBetween", R"({/* x */ "a": 1, /* y */ "b": 2})", R"({ "b": 2})"},
    {"EachLineOnItsOwn", "/* a */ 1\n/* b */ 2\n", " 1\n 2\n"},
    {"MultiLineCommentStays", "/* a\n b */", "/* a\n b */"},
    {"LineCommentStays", "// comment\n{}", "// comment\n{}"},
    {"EmptyComment", "/**/x", "x"},
    {"UnclosedStays", "/* open", "/* open"},
};

// Has no state of its own; it only carries the StripCase parameter into the test body.
class StripCommentsTest : public testing::TestWithParam<StripCase> {};

TEST_P(StripCommentsTest, RemovesSameLineBlocks) { EXPECT_EQ(StripComments(GetParam().in), GetParam().out); }

// Names each instance after its row, so a failure reads like
// Gateway/StripCommentsTest.RemovesSameLineBlocks/EmptyComment instead of ending in a bare index.
INSTANTIATE_TEST_SUITE_P(Gateway, StripCommentsTest, testing::ValuesIn(kStripCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct PathCase {
  const char* in;
  const char* out;
};

// The rows mark the edges of the pattern: a backslash separates path elements just as a slash
// does, ".json" must be the very end of the path, and an element that is only ".json" is left
// alone.
TEST(GlobalConfPathTest, ReplacesTheLastElementWhenItIsJson) {
  const PathCase cases[] = {
      {"/opt/pkt/local_conf.json", "/opt/pkt/global_conf.json"},
      {"local_conf.json", "global_conf.json"},
      {"/a/b/my.json", "/a/b/global_conf.json"},
      {"C:\\pkt\\local_conf.json", "C:\\pkt\\global_conf.json"},
      {"/opt/pkt/local_conf.json.bak", "/opt/pkt/local_conf.json.bak"},
      {"/opt/pkt/local_conf", "/opt/pkt/local_conf"},
      {"/opt/pkt/.json", "/opt/pkt/.json"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobalConfPath(c.in), c.out) << c.in;
}

TEST(MergeGatewayConfTest, LaterMembersReplaceEarlierOnes) {
  nlohmann::json conf = nlohmann::json::object();
  ASSERT_TRUE(MergeGatewayConf(R"({"gateway_conf": {"gateway_ID": 12, "server_address": "a"}})", conf));
  // The number 12 was merged without complaint, but it is not a string and so gives no id.
  EXPECT_FALSE(GatewayIdOf(conf));
  ASSERT_TRUE(MergeGatewayConf(R"({"SX1301_conf": {}, "gateway_conf": {"gateway_ID": "aa55"}})", conf));
  EXPECT_EQ(GatewayIdOf(conf), "aa55");
  // The second text does not mention server_address, so the value from the first must survive the
  // merge.
  EXPECT_EQ(conf["server_address"], "a");
}

TEST(MergeGatewayConfTest, RefusesWhatIsNotAnObject) {
  // Two kinds of refusal are mixed here. The empty text, the trailing comma and the comment that
  // spans lines fail in the parser; the array and the number 3 parse but are not objects.
  for (const char* text : {"", "[1]", R"({"gateway_conf": 3})", R"({"gateway_conf": {"a": 1},})", "{/* x\n */}"}) {
    nlohmann::json conf = nlohmann::json::object();
    EXPECT_FALSE(MergeGatewayConf(text, conf)) << text;
  }
  // These texts hold nothing to merge, which is a success and not an error. The fresh `conf` in
  // each round makes sure that an id found could only come from the text under test.
  for (const char* text : {"null", "{}", R"({"gateway_conf": null})"}) {
    nlohmann::json conf = nlohmann::json::object();
    EXPECT_TRUE(MergeGatewayConf(text, conf)) << text;
    EXPECT_FALSE(GatewayIdOf(conf)) << text;
  }
}

// Gives each test its own directory, made before the body runs and deleted with its contents
// afterwards.
class ReadGatewayEuiTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart, and the test name keeps
    // the tests of one program apart.
    dir_ = std::filesystem::temp_directory_path() / ("gwfiles-" + std::to_string(::getpid()) + "-" +
                                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a reader opens it. Writing an existing name replaces its content.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::filesystem::path Local() const { return dir_ / "local_conf.json"; }

  std::filesystem::path dir_;
};

TEST_F(ReadGatewayEuiTest, LocalIdWinsAndGlobalIsNotRead) {
  Write("local_conf.json", "{\n /* this gateway */ \"gateway_conf\": {\"gateway_ID\": \"B827EBFFFE6C3A11\"}\n}\n");
  // Deliberately not JSON: had the global file been parsed, the call would have failed instead of
  // giving the local id.
  Write("global_conf.json", "not json at all");
  EXPECT_EQ(ReadGatewayEui(Local()).value(), "B827EBFFFE6C3A11");
}

TEST_F(ReadGatewayEuiTest, FallsBackToGlobalWhenLocalHasNoStringId) {
  // Three ways of lacking an id: no gateway_conf at all, a section without the member, and a
  // member that is a number.
  const char* locals[] = {R"({"SX1301_conf": {}})", R"({"gateway_conf": {"serv_port_up": 1700}})",
                          R"({"gateway_conf": {"gateway_ID": 1234}})"};
  Write("global_conf.json", R"({"gateway_conf": {"gateway_ID": "AA555A0000000000", /* placeholder */ "x": 1}})");
  for (const char* local : locals) {
    Write("local_conf.json", local);
    auto eui = ReadGatewayEui(Local());
    ASSERT_TRUE(eui) << local << ": " << eui.error().Message();
    EXPECT_EQ(*eui, "AA555A0000000000") << local;
  }
}

// A missing or malformed local file is an error here even when the global file holds a good id.
// The fallback applies only when the local file was read and parsed but has no string id.
TEST_F(ReadGatewayEuiTest, Failures) {
  struct Case {
    const char* local;   // nullptr: no file
    const char* global;  // nullptr: no file
    const char* error_prefix;
  };
  const Case cases[] = {
      {nullptr, R"({"gateway_conf": {"gateway_ID": "AA"}})", "failed to open lora_pkt_fwd local_conf.json: open "},
      {"{", R"({"gateway_conf": {"gateway_ID": "AA"}})", "error parsing local_conf.json: "},
      {"{}", nullptr, "failed to open lora_pkt_fwd global_conf.json: open "},
      {"{}", "{\"gateway_conf\": /* a\nb */ {}}", "error parsing global_conf.json: "},
      {"{}", R"({"gateway_conf": {"gateway_ID": false}})", "no valid gateway EUI found in gateway config files"},
      // Two comments on one line take the member between them with them.
      {R"({"gateway_conf": {/* a */ "gateway_ID": "AA", /* b */ "x": 1}})", "{}",
       "no valid gateway EUI found in gateway config files"},
  };
  for (const auto& c : cases) {
    // Clears what the previous row left, since a null entry stands for an absent file. Removing a
    // file that does not exist is not an error.
    std::filesystem::remove(dir_ / "local_conf.json");
    std::filesystem::remove(dir_ / "global_conf.json");
    if (c.local) Write("local_conf.json", c.local);
    if (c.global) Write("global_conf.json", c.global);
    auto eui = ReadGatewayEui(Local());
    ASSERT_FALSE(eui) << (c.local ? c.local : "(none)");
    // Only the start is compared, because the rest of the message comes from the file system or
    // the JSON library.
    EXPECT_TRUE(eui.error().Message().starts_with(c.error_prefix)) << eui.error().Message();
  }
}

TEST_F(ReadGatewayEuiTest, PathNotEndingInJsonIsReadTwice) {
  // The same file serves as the global file: no id in it means no id at all.
  Write("pkt.conf", R"({"gateway_conf": {"gateway_ID": 7}})");
  auto eui = ReadGatewayEui(dir_ / "pkt.conf");
  ASSERT_FALSE(eui);
  // Both reads succeed on the same file, so the result is this final message and not an open error
  // for a global file.
  EXPECT_EQ(eui.error().Message(), "no valid gateway EUI found in gateway config files");
}

// The string is returned as it stands: the prefix, the space and the trailing word show that
// neither digits nor length are checked.
TEST_F(ReadGatewayEuiTest, EuiIsSentAsFound) {
  Write("local_conf.json", R"({"gateway_conf": {"gateway_ID": "0xaa55 tail"}})");
  EXPECT_EQ(ReadGatewayEui(Local()).value(), "0xaa55 tail");
}

// The forwarder's stat_interval for the gateway's statistics interval: local over global, 30 when
// neither file gives a whole number of seconds in range.
TEST_F(ReadGatewayEuiTest, StatIntervalLocalThenGlobalElseThirty) {
  // Compare "LocalDoesNotParse" with "Zero". An unreadable local file is dropped and the global 45
  // comes through; a readable local 0 replaces the 45 first, then fails the range check and gives
  // 30.
  struct Case {
    const char* name;
    const char* local;   // nullptr: no file
    const char* global;  // nullptr: no file
    std::uint32_t want;
  } cases[] = {
      {"LocalWins", R"({"gateway_conf": {"stat_interval": 15}})", R"({"gateway_conf": {"stat_interval": 60}})", 15},
      {"GlobalWhenLocalHasNone", R"({"gateway_conf": {"gateway_ID": "B827EBFFFE6C3A11"}})",
       "/* net */ {\"gateway_conf\": {\"stat_interval\": 60}}", 60},
      {"NoFiles", nullptr, nullptr, 30},
      {"OnlyGlobal", nullptr, R"({"gateway_conf": {"stat_interval": 45}})", 45},
      {"LocalDoesNotParse", "{not json", R"({"gateway_conf": {"stat_interval": 45}})", 45},
      {"NotANumber", R"({"gateway_conf": {"stat_interval": "15"}})", nullptr, 30},
      {"Fraction", R"({"gateway_conf": {"stat_interval": 15.5}})", nullptr, 30},
      {"Zero", R"({"gateway_conf": {"stat_interval": 0}})", R"({"gateway_conf": {"stat_interval": 45}})", 30},
      {"Negative", R"({"gateway_conf": {"stat_interval": -5}})", nullptr, 30},
      {"AboveADay", R"({"gateway_conf": {"stat_interval": 86401}})", nullptr, 30},
      {"ADay", R"({"gateway_conf": {"stat_interval": 86400}})", nullptr, 86400},
      {"Huge", R"({"gateway_conf": {"stat_interval": 18446744073709551615}})", nullptr, 30},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "local_conf.json");
    std::filesystem::remove(dir_ / "global_conf.json");
    if (c.local) Write("local_conf.json", c.local);
    if (c.global) Write("global_conf.json", c.global);
    EXPECT_EQ(ReadStatInterval(Local()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestor::provisioning
