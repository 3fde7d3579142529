/*
 * Pins what the web API shows an operator: the JSON row and points-list line of a register entry,
 * the staleness rule, CSV quoting and the status answer. For the register view, entries, cells and
 * the current time are built by hand and passed in, so no clock or server is involved. The span
 * suite also runs the mappings' own overlap check, which ties the shown register counts to what
 * the configuration accepts.
 */
#include "webapi/register_view.hpp"
#include "webapi/status_api.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "support/register_entry.hpp"

namespace kestor::webapi {
namespace {

using namespace std::chrono_literals;

using test::EntryOf;

TEST(View, SourcesOfEntries) {
  EXPECT_EQ(EntrySource(EntryOf("int16", "object.t")), "path");
  EXPECT_EQ(EntrySource(EntryOf("uint16", "@age")), "@age");
  EXPECT_EQ(EntrySource(EntryOf("uint32", "@now")), "@now");
  EXPECT_EQ(EntrySource(EntryOf("downlink", "@age")), "downlink");  // the type decides first
  EXPECT_EQ(EntrySource(EntryOf("downlink-var", "")), "downlink-var");
}

// 2026-12-16T03:50:00Z. Cell stamps with it and the rows are read at it, so a default cell has age
// 0 and counts as updated.
const Timestamp kViewNow = Timestamp(std::chrono::seconds(1'797'393'000));

RegisterValue Cell(std::uint16_t val, RegisterType type = RegisterType::kValue, Timestamp at = kViewNow) {
  return RegisterValue{val, type, at};
}

// The entry comes in by value, so setting the address leaves the caller's case unchanged. The
// device name stays unset, which is why the CSV line expected further down has an empty
// device_name column.
Mapping Device(std::string eui, RegisterInfo entry, std::uint16_t address) {
  Mapping m;
  m.dev_eui = std::move(eui);
  entry.address = address;
  m.resgister.push_back(std::move(entry));
  return m;
}

// One row of the register view. The size of `raw` doubles as the expected register count, and an
// empty `decoded` asks for JSON null.
struct RowCase {
  const char* name;
  RegisterInfo entry;  // at address 40
  std::map<std::uint16_t, RegisterValue> cells;
  std::vector<std::uint16_t> raw;
  std::optional<double> decoded;
  bool never_set;
};

class ViewRowTest : public testing::TestWithParam<RowCase> {};

TEST_P(ViewRowTest, ShowsTheWordsTheMasterReadsAndTheirValue) {
  const auto& c = GetParam();
  const Mapping m = Device("A", c.entry, 40);
  const OrderedJson row = RegisterViewJson(m, m.resgister[0], c.cells, kViewNow);
  EXPECT_EQ(row["count"], c.raw.size());
  EXPECT_EQ(row["raw"], OrderedJson(c.raw));
  if (c.decoded) {
    ASSERT_TRUE(row["decoded"].is_number()) << row.dump();
    EXPECT_NEAR(row["decoded"].get<double>(), *c.decoded, 1e-9);
  } else {
    EXPECT_TRUE(row["decoded"].is_null()) << row.dump();
  }
  EXPECT_EQ(row["neverSet"], c.never_set);
  // Holds here because the writable entry's first cell carries a stamp. A writable entry without
  // one would show a null updatedAt while neverSet stays false.
  EXPECT_EQ(row["updatedAt"].is_null(), c.never_set);
  EXPECT_EQ(row["access"], IsWritableEntry(c.entry) ? "read/write" : "read");
}

// 0xC1480000: the low word is 0x0000 and the high word 0xC148 (49480), so a swapped word order
// gives a different number.
const std::uint32_t kFloatBits = std::bit_cast<std::uint32_t>(-12.5f);
// Two's complement in one register: 65536 - 125 = 65411. An int16 entry reads it back as -125, and
// factor 10 turns that into -12.5.
const std::uint16_t kMinus125 = static_cast<std::uint16_t>(-125);

// Int16LenFour has no cells for 41 and 43, so they show as 0, and factor 0 leaves the -125
// unscaled. AgeNeverHeard stores 0 but reads 65535, since its stamp is kZeroTime; the row then
// shows no decoded value instead of an age of 65535. AgeJustHeard is stamped at the time of
// reading, hence a real 0 and not null. DownlinkVar has len 2 yet three registers: the trigger at
// 40 and two words after it.
INSTANTIATE_TEST_SUITE_P(
    View, ViewRowTest,
    testing::Values(
        RowCase{"Float32LowWordFirst",
                EntryOf("float32", "object.t"),
                {{40, Cell(static_cast<std::uint16_t>(kFloatBits))},
                 {41, Cell(static_cast<std::uint16_t>(kFloatBits >> 16))}},
                {static_cast<std::uint16_t>(kFloatBits), static_cast<std::uint16_t>(kFloatBits >> 16)},
                -12.5,
                false},
        RowCase{"Int16Factor", EntryOf("int16", "object.t", 10), {{40, Cell(kMinus125)}}, {kMinus125}, -12.5, false},
        // Every register the entry claims is shown; the value is read from its first word.
        RowCase{"Int16LenFour",
                EntryOf("int16", "object.t", 0, 4),
                {{40, Cell(kMinus125)}, {42, Cell(9)}},
                {kMinus125, 0, 9, 0},
                -125,
                false},
        RowCase{"ValueNeverSet", EntryOf("int16", "object.t"), {}, {0}, std::nullopt, true},
        RowCase{"AgeNeverHeard",
                EntryOf("uint16", "@age"),
                {{40, Cell(0, RegisterType::kAge, kZeroTime)}},
                {65535},
                std::nullopt,
                true},
        RowCase{"AgeJustHeard", EntryOf("uint16", "@age", 10), {{40, Cell(0, RegisterType::kAge)}}, {0}, 0, false},
        RowCase{"DownlinkVar",
                EntryOf("downlink-var", "", 0, 2),
                {{40, Cell(515, RegisterType::kDownlinkVarTrigger)},
                 {41, Cell(4386, RegisterType::kDownlinkVar)},
                 {42, Cell(13124, RegisterType::kDownlinkVar)}},
                {515, 4386, 13124},
                std::nullopt,
                false}),
    [](const auto& info) { return info.param.name; });

struct SpanCase {
  const char* name;
  RegisterInfo entry;
  std::uint32_t count;
};

class ViewSpanTest : public testing::TestWithParam<SpanCase> {};

// The register view, the points list and the start's overlap check count the same registers.
TEST_P(ViewSpanTest, ViewPointsListAndOverlapCheckAgree) {
  const auto& c = GetParam();
  const Mapping m = Device("A", c.entry, 100);
  EXPECT_EQ(RegisterViewJson(m, m.resgister[0], {}, kViewNow)["count"], c.count);
  EXPECT_TRUE(PointsCsvLine(m, m.resgister[0]).starts_with(fmt::format("100,{},", c.count)));
  const auto verify_with_probe_at = [&](std::uint32_t address) {
    return Mappings({m, Device("B", EntryOf("int16", "probe"), static_cast<std::uint16_t>(address))}).Verify();
  };
  // Probes both sides of the end. For Int32LenFour with 8 registers, 107 is the last one claimed
  // and must collide, while 108 must be free. A span one too short or too long fails one of the
  // two probes.
  const auto last = verify_with_probe_at(100 + c.count - 1);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(),
            fmt::format("register {0} ({0:02X}) used by more than one mapping: 'A -> {1}' and 'B -> probe'",
                        100 + c.count - 1, c.entry.value));
  EXPECT_TRUE(verify_with_probe_at(100 + c.count));
}

// For int types `len` counts values, and a 32-bit value takes two registers: 4 x 2 = 8 for
// Int32LenFour. A downlink-var adds its trigger register to `len`: 3 + 1 = 4. Upper-case "INT32"
// is not taken for int32 and claims one register instead of two.
INSTANTIATE_TEST_SUITE_P(View, ViewSpanTest,
                         testing::Values(SpanCase{"Uint16", EntryOf("uint16", "a"), 1},
                                         SpanCase{"Float32", EntryOf("float32", "a"), 2},
                                         SpanCase{"Int16LenFour", EntryOf("int16", "a", 0, 4), 4},
                                         SpanCase{"Int32LenFour", EntryOf("int32", "a", 0, 4), 8},
                                         SpanCase{"Downlink", EntryOf("downlink", "01"), 1},
                                         SpanCase{"DownlinkVarLenThree", EntryOf("downlink-var", "", 0, 3), 4},
                                         SpanCase{"UnknownType", EntryOf("INT32", "a"), 1}),
                         [](const auto& info) { return info.param.name; });

// The same float as in the row cases with its words swapped: the high word 0xC148 now sits at 40.
// Decoding must follow the entry's word order, and -12.5 is exact in binary, so a plain comparison
// will do.
TEST(View, WordOrderOfThe32BitTypesInViewAndPointsList) {
  RegisterInfo high = EntryOf("float32", "object.t");
  high.word_order = WordOrder::kHighFirst;
  const Mapping m = Device("A", high, 40);
  const std::map<std::uint16_t, RegisterValue> cells = {{40, Cell(static_cast<std::uint16_t>(kFloatBits >> 16))},
                                                        {41, Cell(static_cast<std::uint16_t>(kFloatBits))}};
  const OrderedJson row = RegisterViewJson(m, m.resgister[0], cells, kViewNow);
  EXPECT_EQ(row["wordOrder"], "high-word-first");
  EXPECT_EQ(row["decoded"], -12.5);
  EXPECT_EQ(PointsCsvLine(m, m.resgister[0]), "40,2,float32,high-word-first,0,read,,A,object.t,0\r\n");

  // Without a set order a 32-bit type reports low word first, even with no cells to read. A
  // one-word type has no order, hence null.
  const Mapping low = Device("A", EntryOf("uint32", "fCnt"), 40);
  EXPECT_EQ(RegisterViewJson(low, low.resgister[0], {}, kViewNow)["wordOrder"], "low-word-first");
  const Mapping one_word = Device("A", EntryOf("int16", "object.t"), 40);
  EXPECT_TRUE(RegisterViewJson(one_word, one_word.resgister[0], {}, kViewNow)["wordOrder"].is_null());
}

// The comparison is strict: an age equal to the 90 s limit is not stale yet, and one nanosecond
// more is. A missing limit wins over a device that was never heard.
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

// A leading sign alone does not make a formula: -12.5 and +3e2 parse as numbers and pass
// unchanged, while -inf holds letters a plain decimal cannot have and gets the apostrophe. The
// literals in ControlCharacters are split because a hex escape takes in the hex digits after it,
// so "\x01b" would be the single byte 0x1B. Both control bytes come out as EF BF BD, U+FFFD in
// UTF-8.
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

// Parts of the board that nothing has reported on must still appear, with null or false. Comparing
// dumped text also fixes the order of the keys.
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
  EXPECT_EQ(j["config"].dump(), R"({"rolledBack":false,"error":null})");
  board.ConfigRolledBack("listen tcp 127.0.0.1:1: bind: permission denied");
  // `j` was built before the rollback, so the board has to be read again.
  EXPECT_EQ(StatusJson(board.Read(), now)["config"].dump(),
            R"({"rolledBack":true,"error":"listen tcp 127.0.0.1:1: bind: permission denied"})");
}

}  // namespace
}  // namespace kestor::webapi
