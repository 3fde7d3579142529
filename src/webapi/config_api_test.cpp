/*
 * Tests the configuration answers without a web server: each test hands a text to one of the
 * functions behind the routes and compares the data that comes back. StartableWith supplies the
 * login a valid text needs, so the problems seen come from the part a test adds. The table of
 * problem cases is also run through ValidateConfigText, which ties the report to the text a save
 * is refused with.
 */
#include "webapi/config_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace kestor::webapi {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A configuration the start accepts, with `extra` appended (top-level keys).
std::string StartableWith(const std::string& extra) {
  // The text ends inside the chirpstack block: an `extra` that starts unindented opens new
  // top-level keys, while lines indented by two blanks still belong to chirpstack. The
  // serviceProfile test relies on that.
  return "chirpstack:\n  username: admin\n  password: pw\n" + extra;
}

struct ProblemCase {
  const char* name;
  std::string extra;
  // path and a part of the message of each problem, in order
  std::vector<std::pair<std::string, std::string>> want;
};

class ConfigCheckTest : public testing::TestWithParam<ProblemCase> {};

TEST_P(ConfigCheckTest, ProblemsNameTheirKeyPaths) {
  const ConfigReport report = CheckConfigText(StartableWith(GetParam().extra), "yaml");
  ASSERT_EQ(report.problems.size(), GetParam().want.size());
  for (std::size_t i = 0; i < report.problems.size(); ++i) {
    EXPECT_EQ(report.problems[i].path, GetParam().want[i].first) << report.problems[i].message;
    EXPECT_THAT(report.problems[i].message, HasSubstr(GetParam().want[i].second));
  }
  // The same text the configuration save refuses with.
  const auto saved = ValidateConfigText(StartableWith(GetParam().extra), "yaml");
  // When no problem is wanted the loop below has no rounds, so error() is not asked of a result
  // that holds a value. The saved text is the whole list, hence the substring match.
  ASSERT_EQ(saved.has_value(), GetParam().want.empty());
  for (const auto& p : report.problems) EXPECT_THAT(saved.error().Message(), HasSubstr(p.message));
}

// The third case shows that decoding goes on after a fault: one pass reports three problems from
// two sections. In the second, register[0] has no type and is still accepted, so only register[1]
// is reported. YAML does not allow the tab that indents the last case, and its message names no
// key path. The case names become gtest names, so they must be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    WebApi, ConfigCheckTest,
    testing::Values(
        ProblemCase{"Startable",
                    "mapping:\n- devEUI: '0102030405060708'\n  register:\n  - {addr: 1, type: int16}\n",
                    {}},
        ProblemCase{"EntryAddressNotANumber",
                    "mapping:\n- devEUI: A\n  register:\n  - {addr: 1}\n  - {addr: ten, type: int16}\n",
                    {{"mapping[0].register[1].addr",
                      "cannot parse 'mapping[0].register[1].addr' as int: strconv.ParseInt: parsing \"ten\": "
                      "invalid syntax"}}},
        ProblemCase{"SeveralInOneEntryAndAnotherSection",
                    "modbus:\n  baud: fast\nmapping:\n- devEUI: A\n- devEUI: B\n  register:\n"
                    "  - {addr: 70000, type: int16, wordOrder: highFirst}\n",
                    {{"modbus.baud", "cannot parse 'modbus.baud' as int"},
                     {"mapping[1].register[0].addr", "cannot parse 'mapping[1].register[0].addr', 70000 overflows"},
                     {"mapping[1].register[0].wordOrder", "a word order applies only to int32, uint32 and float32"}}},
        ProblemCase{"UnknownTemplate",
                    "mapping:\n- devEUI: A\n  template: meter\n",
                    {{"mapping[0].template", "no template 'meter' under 'templates'"}}},
        ProblemCase{"MappingNotAList",
                    "mapping: {devEUI: A}\n",
                    {{"mapping", "source data must be an array or slice"}}},
        ProblemCase{"YamlSyntax", "mapping:\n\t- devEUI: A\n", {{"", "error converting YAML to JSON: "}}}),
    [](const auto& info) { return info.param.name; });

TEST(WebApiConfigCheck, NoLoginIsAProblemOfTheWholeText) {
  // Written out in full because StartableWith would add the password whose absence is tested.
  // ElementsAre with one matcher also demands that nothing else is reported.
  const ConfigReport report = CheckConfigText("chirpstack:\n  username: admin\n", "yaml");
  EXPECT_THAT(report.problems,
              ElementsAre(Field(&ConfigProblem::message, HasSubstr("the web UI would have no login"))));
}

TEST(WebApiConfigCheck, WhatTheStartRefusesBeyondTheDecodeIsAProblemAtItsSetting) {
  // The check gets the decoded Config, so it can refuse a value that decodes well but cannot be
  // used: ports end at 65535. The path in the report is taken from the start of its message. The
  // last assertion shows that the same check lets another text through.
  const ConfigCheck refuse_port = [](const config::Loader&, const Config& c) -> Status {
    if (c.http.listen_addr == "0.0.0.0:99999") return Fail("http.listenAddr: port out of range");
    return {};
  };
  const auto report = CheckConfigText(StartableWith("http:\n  listenAddr: 0.0.0.0:99999\n"), "yaml", refuse_port);
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].path, "http.listenAddr");
  EXPECT_THAT(CheckConfigText(StartableWith(""), "yaml", refuse_port).problems, IsEmpty());
}

// The text being checked is not the running one: checking it as it is typed leaves the log alone.
TEST(WebApiConfigCheck, CheckingATextLogsNothingAboutIt) {
  test::LogCapture log;
  EXPECT_THAT(CheckConfigText(StartableWith("  serviceProfile: old-profile\n"), "yaml").problems, IsEmpty());
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(WebApiConfigCheck, JsonTextIsReadAsJson) {
  const auto good = CheckConfigText(R"({"chirpstack": {"username": "a", "password": "b"}, "mapping": []})", "json");
  EXPECT_THAT(good.problems, IsEmpty());
  const auto bad = CheckConfigText(
      R"({"chirpstack": {"username": "a", "password": "b"}, "mapping": [{"devEUI": "A", "register": [{"addr": -1}]}]})",
      "json");
  EXPECT_THAT(bad.problems, ElementsAre(Field(&ConfigProblem::path, "mapping[0].register[0].addr")));
}

TEST(WebApiConfigCheck, OverlapsMarkBothEntriesTemplateEntriesAtTheTemplate) {
  const auto report =
      CheckConfigText(StartableWith("templates:\n  meter:\n  - {addr: 0, type: float32, value: object.e}\n"
                                    "mapping:\n- devEUI: A\n  template: meter\n  offset: 10\n  register:\n"
                                    "  - {addr: 20, type: int16, value: object.t}\n"
                                    "- devEUI: B\n  register:\n  - {addr: 5, type: int16, value: object.x}\n"
                                    "  - {addr: 11, type: int16, value: object.y}\n"),
                      "yaml");
  EXPECT_THAT(report.problems, IsEmpty());
  // A's template entry sits at 0 plus the offset 10, and a float32 fills two registers, 10 and 11.
  // B's second entry is at 11 and collides there; its first, at 5, does not. The one clash gives
  // two items with this text, A's at its template and B's at its place in the register list.
  const std::string text = "register 11 (0B) used by more than one mapping: 'A -> object.e' and 'B -> object.y'";
  EXPECT_THAT(report.overlaps, ElementsAre(AllOf(Field(&ConfigProblem::path, "mapping[0].template"),
                                                 Field(&ConfigProblem::message, text)),
                                           AllOf(Field(&ConfigProblem::path, "mapping[1].register[1]"),
                                                 Field(&ConfigProblem::message, text))));
}

TEST(WebApiConfigCheck, SplitFlattensNestedListsAndKeepsOtherTextWhole) {
  EXPECT_THAT(SplitConfigProblems("2 error(s) decoding:\n\n* 'a.b' bad\n* 1 error(s) decoding:\n\n* cannot parse "
                                  "'mapping[0].len', 70000 overflows"),
              ElementsAre(Field(&ConfigProblem::path, "a.b"), Field(&ConfigProblem::path, "mapping[0].len")));
  // The part before the first ": " is "While parsing config", whose blanks keep it from being a
  // key path.
  EXPECT_THAT(SplitConfigProblems("While parsing config: yaml: line 2: found character that cannot start any token"),
              ElementsAre(Field(&ConfigProblem::path, "")));
}

}  // namespace
}  // namespace kestor::webapi

namespace kestor::webapi {
namespace {

// The preview decodes the last uplink with the daemon's decoder: a right path gives the value the
// master will read, a wrong one stays unset and says so, and each row names its entry's path.
TEST(WebApiConfigPreview, EachEntryShowsWhatTheLastUplinkWouldGive) {
  // The uplink below has `hum` but no `humm`, so the third row finds nothing. The template's entry
  // comes first in the rows, which makes the second row register[0].
  const std::string text = StartableWith(
      "templates:\n  climate:\n  - {addr: 0, type: int16, factor: 10, value: object.temp}\n"
      "mapping:\n- devEUI: '0102030405060708'\n  template: climate\n  offset: 100\n  register:\n"
      "  - {addr: 110, type: float32, value: object.hum}\n"
      "  - {addr: 112, type: uint16, value: object.humm}\n"
      "  - {addr: 113, type: int16, value: '@age'}\n");
  const std::string uplink = R"({"fPort": 2, "object": {"temp": 21.5, "hum": 40.25}})";
  const auto preview = PreviewJson(text, "yaml", "0102030405060708", uplink);
  ASSERT_TRUE(preview) << preview.error().Message();
  const auto& rows = (*preview)["registers"];
  ASSERT_EQ(rows.size(), 4u);
  struct Want {
    const char* path;
    nlohmann::json decoded;
    bool missing;
  };
  const Want want[] = {{"mapping[0].template", 21.5, false},
                       {"mapping[0].register[0]", 40.25, false},
                       {"mapping[0].register[1]", nullptr, true},
                       {"mapping[0].register[2]", 0.0, false}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["path"], want[i].path);
    // Compared as text because the two sides are different JSON types, and because 0.0 and 0 dump
    // differently.
    EXPECT_EQ(rows[i]["decoded"].dump(), want[i].decoded.dump()) << rows[i].dump();
    EXPECT_EQ(rows[i]["missing"], want[i].missing) << rows[i].dump();
  }
  // 21.5 times the factor 10, held in one 16-bit register; `decoded` is the value with the factor
  // taken out again.
  EXPECT_EQ(rows[0]["raw"].dump(), "[215]");
}

TEST(WebApiConfigPreview, RefusesATextThatDoesNotMapTheDeviceOrCannotBeRead) {
  // Either text fails before the uplink is looked at: the first can be read but maps no device,
  // the second has an unclosed bracket.
  const std::string uplink = R"({"object": {}})";
  EXPECT_EQ(PreviewJson(StartableWith(""), "yaml", "0102030405060708", uplink).error().Kind(), ErrorKind::kNotFound);
  EXPECT_EQ(PreviewJson("mapping: [", "yaml", "0102030405060708", uplink).error().Kind(), ErrorKind::kBadRequest);
}

}  // namespace
}  // namespace kestor::webapi

namespace kestor::webapi {
namespace {

TEST(WebApiWrittenMappings, KeysAsSpelledScalarsAsWritten) {
  // No login is needed, as the text is read only as YAML and not as settings. `Mapping` is found
  // despite its capital, the YAML comments vanish, 0x10 and yes stay text, and `value:` with
  // nothing after it becomes null.
  const auto j = WrittenMappingsJson(
      "# the meters\nMapping:\n- devEUI: '0102030405060708'  # hall\n  register:\n  - {addr: 0x10, type: int16, "
      "factor: 0.1, confirm: yes, value:}\n");
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(
      j->dump(),
      R"({"mappings":[{"devEUI":"0102030405060708","register":[{"addr":"0x10","type":"int16","factor":"0.1","confirm":"yes","value":null}]}]})");
  // A text without a mapping list is no failure and gives an empty list, unlike the unclosed
  // bracket of the next case.
  EXPECT_EQ(WrittenMappingsJson("http: {}\n")->dump(), R"({"mappings":[]})");
  EXPECT_FALSE(WrittenMappingsJson("mapping: [\n"));
}

}  // namespace
}  // namespace kestor::webapi
