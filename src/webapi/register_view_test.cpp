#include "webapi/register_view.hpp"
#include "webapi/status_api.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace kestor::webapi {
namespace {

using namespace std::chrono_literals;

RegisterInfo Entry(std::string type, std::string value, double factor = 0, std::uint16_t len = 0) {
  RegisterInfo r;
  r.kind = KindOfType(type);
  r.type = std::move(type);
  r.value = std::move(value);
  r.factor = factor;
  r.len = len;
  return r;
}

struct DecodeCase {
  const char* name;
  RegisterInfo entry;
  std::vector<std::uint16_t> raw;
  bool never_set;
  std::optional<double> want;
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, GivesTheEngineeringValue) {
  const auto& c = GetParam();
  const auto got = DecodeEntryValue(c.entry, c.raw, c.never_set);
  if (!c.want) {
    EXPECT_FALSE(got) << *got;
    return;
  }
  ASSERT_TRUE(got);
  EXPECT_NEAR(*got, *c.want, std::abs(*c.want) * 1e-6 + 1e-9);
}

const std::uint16_t kMinus125 = static_cast<std::uint16_t>(-125);
const std::uint32_t kFloatBits = std::bit_cast<std::uint32_t>(-12.5f);

INSTANTIATE_TEST_SUITE_P(
    View, DecodeTest,
    testing::Values(DecodeCase{"Int16Negative", Entry("int16", "object.t"), {kMinus125}, false, -125},
                    DecodeCase{"Int16NegativeWithFactor", Entry("int16", "object.t", 10), {kMinus125}, false, -12.5},
                    DecodeCase{"Uint16KeepsHighBit", Entry("uint16", "object.t"), {0xFF83}, false, 65411},
                    DecodeCase{"Uint16Factor100", Entry("uint16", "object.t", 100), {2345}, false, 23.45},
                    DecodeCase{"Int32LowWordFirst", Entry("int32", "object.p"), {0xE240, 0x0001}, false, 123456},
                    DecodeCase{"Int32Negative", Entry("int32", "object.p"), {0xFFFE, 0xFFFF}, false, -2},
                    DecodeCase{"Uint32Top", Entry("uint32", "fCnt"), {0xFFFF, 0xFFFF}, false, 4294967295.0},
                    DecodeCase{"Uint32FactorTenth", Entry("uint32", "fCnt", 0.1), {7, 0}, false, 70},
                    DecodeCase{"Float32LowWordFirst",
                               Entry("float32", "object.t"),
                               {static_cast<std::uint16_t>(kFloatBits), static_cast<std::uint16_t>(kFloatBits >> 16)},
                               false,
                               -12.5},
                    DecodeCase{"Float32WithFactor",
                               Entry("float32", "object.t", 2),
                               {static_cast<std::uint16_t>(kFloatBits), static_cast<std::uint16_t>(kFloatBits >> 16)},
                               false,
                               -6.25},
                    DecodeCase{"Float32OneWordShort", Entry("float32", "object.t"), {0}, false, std::nullopt},
                    DecodeCase{"AgeMinutesAsRead", Entry("uint16", "@age", 10), {42}, false, 42},
                    DecodeCase{"AgeNeverSet", Entry("uint16", "@age"), {65535}, true, std::nullopt},
                    DecodeCase{"NowSeconds", Entry("uint32", "@now"), {0x5E00, 0x6790}, false, 1737514496},
                    DecodeCase{"ValueNeverSet", Entry("int16", "object.t"), {0}, true, std::nullopt},
                    DecodeCase{"Downlink", Entry("downlink", "0x0101"), {1}, false, std::nullopt},
                    DecodeCase{"DownlinkVar", Entry("downlink-var", "", 0, 2), {515, 4386, 13124}, false, std::nullopt},
                    DecodeCase{"UnknownType", Entry("INT16", "object.t"), {1}, false, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(View, CountsAndSourcesOfEntries) {
  EXPECT_EQ(EntryRegisterCount(Entry("int16", "a")), 1);
  EXPECT_EQ(EntryRegisterCount(Entry("float32", "a")), 2);
  EXPECT_EQ(EntryRegisterCount(Entry("uint32", "@now")), 2);
  EXPECT_EQ(EntryRegisterCount(Entry("downlink-var", "", 0, 4)), 5);
  EXPECT_EQ(EntryRegisterCount(Entry("downlink", "01")), 1);
  EXPECT_EQ(EntrySource(Entry("int16", "object.t")), "path");
  EXPECT_EQ(EntrySource(Entry("uint16", "@age")), "@age");
  EXPECT_EQ(EntrySource(Entry("uint32", "@now")), "@now");
  EXPECT_EQ(EntrySource(Entry("downlink", "@age")), "downlink");  // the type decides first
  EXPECT_EQ(EntrySource(Entry("downlink-var", "")), "downlink-var");
}

TEST(View, StaleOnlyPastTheLimitOrWhenNeverHeard) {
  const Timestamp now = Timestamp(std::chrono::seconds(1'800'000'000));
  const std::optional<std::chrono::nanoseconds> limit = 90s;
  EXPECT_FALSE(IsStale(std::nullopt, std::nullopt, now));  // no limit: never stale
  EXPECT_FALSE(IsStale(std::nullopt, now - 1000h, now));
  EXPECT_TRUE(IsStale(limit, std::nullopt, now));     // never heard
  EXPECT_FALSE(IsStale(limit, now - 90s, now));       // exactly at the limit
  EXPECT_TRUE(IsStale(limit, now - 90s - 1ns, now));  // just past it
  EXPECT_FALSE(IsStale(limit, now - 89s, now));
}

TEST(View, FormatsUtcWithMilliseconds) {
  EXPECT_EQ(FormatUtc(Timestamp(std::chrono::milliseconds(1'797'393'000'123LL))), "2026-12-16T03:50:00.123Z");
  EXPECT_EQ(FormatUtc(Timestamp(std::chrono::seconds(0))), "1970-01-01T00:00:00.000Z");
}

struct CsvCase {
  const char* name;
  const char* in;
  const char* out;
};

class CsvTest : public testing::TestWithParam<CsvCase> {};

TEST_P(CsvTest, QuotesAndDefuses) { EXPECT_EQ(CsvField(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(View, CsvTest,
                         testing::Values(CsvCase{"Plain", "room-1", "room-1"}, CsvCase{"Empty", "", ""},
                                         CsvCase{"Comma", "hall, north", "\"hall, north\""},
                                         CsvCase{"Quote", "the \"big\" one", "\"the \"\"big\"\" one\""},
                                         CsvCase{"LineFeed", "a\nb", "\"a\nb\""}, CsvCase{"Cr", "a\rb", "\"a\rb\""},
                                         CsvCase{"Formula", "=1+2", "\"'=1+2\""},
                                         CsvCase{"FormulaWithQuote", "=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
                                         CsvCase{"Plus", "+cmd", "\"'+cmd\""}, CsvCase{"At", "@age", "\"'@age\""},
                                         CsvCase{"MinusText", "-inf", "\"'-inf\""},
                                         CsvCase{"NegativeNumber", "-12.5", "-12.5"},
                                         CsvCase{"PlusNumber", "+3e2", "+3e2"},
                                         CsvCase{"LeadingTab", "\t=1+2", "\"'\t=1+2\""},
                                         CsvCase{"LeadingCr", "\r@x", "\"'\r@x\""},
                                         CsvCase{"ControlCharacters",
                                                 "a\x01"
                                                 "b\x7f",
                                                 "\"a\xEF\xBF\xBD"
                                                 "b\xEF\xBF\xBD\""},
                                         CsvCase{"InnerTab", "a\tb", "\"a\tb\""}),
                         [](const auto& info) { return info.param.name; });

TEST(View, CsvLineEndsWithCrLf) { EXPECT_EQ(CsvLine({"40", "a,b", "", "@now"}), "40,\"a,b\",,\"'@now\"\r\n"); }

TEST(View, StatusJsonHasEveryKeyWithNullsForWhatIsUnknown) {
  StatusBoard board;
  board.SetService("modbus", StatusBoard::State::kRetrying, "failed to open serial port");
  board.StateSaved(std::chrono::microseconds(1500), "disk full");
  const auto now = StatusBoard::Time(std::chrono::seconds(1'797'393'000));
  const auto j = StatusJson(board.Read(), now);
  EXPECT_EQ(j["now"], "2026-12-16T03:50:00.000Z");
  ASSERT_EQ(j["services"].size(), 1u);
  EXPECT_EQ(j["services"][0]["name"], "modbus");
  EXPECT_EQ(j["services"][0]["state"], "retrying");
  EXPECT_EQ(j["services"][0]["lastError"], "failed to open serial port");
  EXPECT_TRUE(j["services"][0]["since"].is_string());
  EXPECT_EQ(j["mqtt"].dump(), R"({"connected":false,"since":null})");
  EXPECT_EQ(j["modbus"].dump(), R"({"open":false,"lastRequest":null})");
  EXPECT_EQ(j["stateSave"]["durationMs"], 1.5);
  EXPECT_EQ(j["stateSave"]["error"], "disk full");
  EXPECT_EQ(j["provisioning"].dump(), R"({"last":null,"ok":null,"error":null})");
  EXPECT_EQ(j["activationSync"].dump(), R"({"last":null,"ok":null,"error":null})");
}

}  // namespace
}  // namespace kestor::webapi
