/*
 * Checks how a configured register entry maps to 16-bit words: how many addresses it claims, which
 * words a value becomes, and what is read back from them. LayoutEntry and HighFirst build the
 * entries, each LayoutCase row pairs one with its expected results, and LayoutTest runs the same
 * body over the whole table. Decoding starts from the row's own words rather than from the
 * encoder's output, so matching mistakes in the two directions cannot cancel out. The separate
 * tests after the table cover short input, type names, age entries and word-order texts.
 */
#include "config/register_layout.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "config/mappings.hpp"
#include "support/register_entry.hpp"

namespace kestor {
namespace {

// The defaults describe a plain entry: the table expects factor 0 to leave a value unscaled and
// len 0 to claim just the words of the type.
RegisterInfo LayoutEntry(std::string type, std::string value = "object.v", double factor = 0, std::uint16_t len = 0) {
  return test::EntryOf(std::move(type), std::move(value), factor, len);
}

// Changes its own copy, so wrapping it around LayoutEntry inside a table row affects that row
// alone.
RegisterInfo HighFirst(RegisterInfo entry) {
  entry.word_order = WordOrder::kHighFirst;
  return entry;
}

// Rows are filled by position, so the order of these fields is part of each row in the table; a
// field added in the middle would shift the meaning of the values after it.
struct LayoutCase {
  const char* name;
  RegisterInfo entry;
  // Needs more than 16 bits: a downlink-var entry with len 65535 claims one word more than its
  // len, 65536 in all.
  std::uint32_t span;                // EntrySpan
  bool encodes;                      // EncodeValue gives cells (then they are `cells`)
  double value;                      // given to EncodeValue
  std::vector<std::uint16_t> cells;  // the encoded cells, or what DecodeValue reads when none
  // May differ from value, since encoding can lose part of it: -12.99 as int16 reads back as -12.
  // With nullopt the read must give nothing.
  std::optional<double> decoded;     // DecodeValue of the cells
};

class LayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, SpanEncodeAndDecode) {
  const auto& c = GetParam();
  EXPECT_EQ(EntrySpan(c.entry), c.span);
  // Called for refused rows too, which pass the ordinary value 1, so that the refusal comes from
  // the entry and not from the number.
  const auto encoded = EncodeValue(c.entry, c.value);
  if (c.encodes) {
    // Stops the case here when there is no result, because the next checks dereference it.
    ASSERT_TRUE(encoded);
    EXPECT_EQ(std::vector<std::uint16_t>(encoded->Words().begin(), encoded->Words().end()), c.cells);
    // The number of words written follows the kind, not the claimed span: an int16 with len 4
    // claims four addresses but encodes one word.
    EXPECT_EQ(encoded->Words().size(), static_cast<std::size_t>(RegisterCount(c.entry.kind)));
  } else {
    EXPECT_FALSE(encoded);
  }
  // Reads the row's words, so rows that cannot be encoded are covered as well: an age entry with
  // the word 42 must read as 42.
  const auto decoded = DecodeValue(c.entry, c.cells);
  if (!c.decoded) {
    // The streamed value is evaluated only when the check fails, which is when decoded holds
    // something to show.
    EXPECT_FALSE(decoded) << *decoded;
  } else if (std::isinf(*c.decoded)) {
    // Infinity minus infinity is NaN, which no tolerance can judge, so the float32 overflow row is
    // compared exactly.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *c.decoded);
  } else {
    ASSERT_TRUE(decoded);
    // The relative part allows for float32 rounding: 0.1 reads back about 1.5e-9 too high, well
    // inside the 1.01e-7 allowed here. The absolute part keeps the tolerance above zero when the
    // expected value is 0.
    EXPECT_NEAR(*decoded, *c.decoded, std::abs(*c.decoded) * 1e-6 + 1e-9);
  }
}

// The narrowing cast drops the upper half, so Low(0x11223344) is 0x3344 and High gives 0x1122.
constexpr std::uint16_t Low(std::uint32_t bits) { return static_cast<std::uint16_t>(bits); }
constexpr std::uint16_t High(std::uint32_t bits) { return static_cast<std::uint16_t>(bits >> 16); }
// The bits are 0xC1480000, so the low word is 0 and the high word 0xC148. The factor rows reach
// the same bits from -6.25 times 2.
const std::uint32_t kMinus12_5 = std::bit_cast<std::uint32_t>(-12.5f);
constexpr double kInf = std::numeric_limits<double>::infinity();

// Encoding multiplies by the factor and decoding divides by it: -12.5 with factor 10 becomes -125,
// stored as 0xFF83, and 70 with factor 0.1 becomes 7. For int16, 70000 keeps its low 16 bits,
// 70000 - 65536 = 4464, while 3e9 first saturates to 0x7FFFFFFF and so leaves 0xFFFF, read as -1.
// The span of an int32 is two words per len, modulo 65536, so len 32768 gives 0. The name of a row
// becomes the suffix of its test, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    RegisterLayout, LayoutTest,
    testing::Values(
        // 16-bit values: cut toward zero to 32 bits (saturating), the low 16 bits kept.
        LayoutCase{"Int16Negative", LayoutEntry("int16"), 1, true, -125, {0xFF83}, -125},
        LayoutCase{"Int16Factor", LayoutEntry("int16", "object.t", 10), 1, true, -12.5, {0xFF83}, -12.5},
        LayoutCase{"Int16CutTowardZero", LayoutEntry("int16"), 1, true, -12.99, {65524}, -12},
        LayoutCase{"Int16Overflow", LayoutEntry("int16"), 1, true, 70000, {4464}, 4464},
        LayoutCase{"Int16SaturatesHigh", LayoutEntry("int16"), 1, true, 3e9, {0xFFFF}, -1},
        LayoutCase{"Int16SaturatesLow", LayoutEntry("int16"), 1, true, -3e9, {0}, 0},
        LayoutCase{"Int16NanIsZero", LayoutEntry("int16"), 1, true, std::nan(""), {0}, 0},
        LayoutCase{"Int16LenFourClaimsFour", LayoutEntry("int16", "object.v", 0, 4), 4, true, 7, {7}, 7},
        LayoutCase{"Uint16KeepsHighBit", LayoutEntry("uint16"), 1, true, 65411, {0xFF83}, 65411},
        LayoutCase{"Uint16Negative", LayoutEntry("uint16"), 1, true, -1, {65535}, 65535},
        LayoutCase{"Uint16Factor100", LayoutEntry("uint16", "object.t", 100), 1, true, 23.5, {2350}, 23.5},
        LayoutCase{"Uint16LenOneIsOne", LayoutEntry("uint16", "object.v", 0, 1), 1, true, 1, {1}, 1},
        // 32-bit values: two words, low word first.
        LayoutCase{"Int32LowWordFirst", LayoutEntry("int32"), 2, true, 123456, {0xE240, 0x0001}, 123456},
        LayoutCase{"Int32NegativeTwosComplement", LayoutEntry("int32"), 2, true, -2.7, {0xFFFE, 0xFFFF}, -2},
        LayoutCase{"Int32SaturatesLow", LayoutEntry("int32"), 2, true, -3e9, {0, 0x8000}, -2147483648.0},
        // Above the signed range the unsigned cut is kept: the view reads it back as negative.
        LayoutCase{"Int32AboveItsRange", LayoutEntry("int32"), 2, true, 3e9, {0x5E00, 0xB2D0}, -1294967296.0},
        LayoutCase{"Int32LenFourClaimsEight", LayoutEntry("int32", "object.v", 0, 4), 8, true, 1, {1, 0}, 1},
        LayoutCase{"Int32SpanIsModulo65536", LayoutEntry("int32", "object.v", 0, 32768), 0, true, 1, {1, 0}, 1},
        LayoutCase{"Uint32LowWordFirst", LayoutEntry("uint32"), 2, true, 0x11223344, {0x3344, 0x1122}, 0x11223344},
        LayoutCase{"Uint32Saturates", LayoutEntry("uint32"), 2, true, 5e9, {0xFFFF, 0xFFFF}, 4294967295.0},
        LayoutCase{"Uint32NegativeIsZero", LayoutEntry("uint32"), 2, true, -2, {0, 0}, 0},
        LayoutCase{"Uint32FactorTenth", LayoutEntry("uint32", "fCnt", 0.1), 2, true, 70, {7, 0}, 70},
        LayoutCase{"Uint32Now", LayoutEntry("uint32", "@now"), 2, true, 1737514496, {0x5E00, 0x6790}, 1737514496},
        LayoutCase{"Float32One", LayoutEntry("float32"), 2, true, 1, {0x0000, 0x3F80}, 1},
        LayoutCase{
            "Float32Negative", LayoutEntry("float32"), 2, true, -12.5, {Low(kMinus12_5), High(kMinus12_5)}, -12.5},
        LayoutCase{"Float32Factor",
                   LayoutEntry("float32", "object.t", 2),
                   2,
                   true,
                   -6.25,
                   {Low(kMinus12_5), High(kMinus12_5)},
                   -6.25},
        LayoutCase{"Float32Rounds", LayoutEntry("float32"), 2, true, 0.1, {0xCCCD, 0x3DCC}, 0.1},
        LayoutCase{"Float32Overflow", LayoutEntry("float32"), 2, true, 1e300, {0x0000, 0x7F80}, kInf},
        LayoutCase{"Float32OneAndAHalf", LayoutEntry("float32"), 2, true, 1.5, {0x0000, 0x3FC0}, 1.5},
        // High word first: the same 32 bits, the words swapped; one-word types do not change.
        LayoutCase{
            "Uint32HighWordFirst", HighFirst(LayoutEntry("uint32")), 2, true, 0x11223344, {0x1122, 0x3344}, 0x11223344},
        LayoutCase{"Int32HighWordFirstNegative", HighFirst(LayoutEntry("int32")), 2, true, -2, {0xFFFF, 0xFFFE}, -2},
        LayoutCase{
            "Int32HighWordFirstCarry", HighFirst(LayoutEntry("int32")), 2, true, 123456, {0x0001, 0xE240}, 123456},
        LayoutCase{"Float32HighWordFirst",
                   HighFirst(LayoutEntry("float32", "object.t", 2)),
                   2,
                   true,
                   -6.25,
                   {High(kMinus12_5), Low(kMinus12_5)},
                   -6.25},
        LayoutCase{"Uint32NowHighWordFirst",
                   HighFirst(LayoutEntry("uint32", "@now")),
                   2,
                   true,
                   1737514496,
                   {0x6790, 0x5E00},
                   1737514496},
        LayoutCase{"Int16IgnoresWordOrder", HighFirst(LayoutEntry("int16")), 1, true, -125, {0xFF83}, -125},
        // No value of their own: downlinks (the master writes them), age registers, unknown types.
        LayoutCase{"Downlink", LayoutEntry("downlink", "0x0101"), 1, false, 1, {1}, std::nullopt},
        LayoutCase{"DownlinkVarTriggerAndData",
                   LayoutEntry("downlink-var", "", 0, 2),
                   3,
                   false,
                   1,
                   {515, 4386, 13124},
                   std::nullopt},
        LayoutCase{
            "DownlinkVarWithoutLenIsTheTrigger", LayoutEntry("downlink-var", ""), 1, false, 1, {0}, std::nullopt},
        LayoutCase{"DownlinkVarLongest", LayoutEntry("downlink-var", "", 0, 65535), 65536, false, 1, {0}, std::nullopt},
        LayoutCase{"AgeReadsMinutesWithoutFactor", LayoutEntry("uint16", "@age", 10), 1, false, 1, {42}, 42},
        LayoutCase{"AgeOfA32BitType", LayoutEntry("uint32", "@age"), 2, false, 1, {42}, 42},
        LayoutCase{"UnknownTypeCaseCounts", LayoutEntry("INT16"), 1, false, 1, {1}, std::nullopt},
        LayoutCase{"EmptyTypeWithLen", LayoutEntry("", "object.v", 0, 3), 3, false, 1, {1}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Too few words must give no value instead of a partial one: a two-word float32 gets one word
// here, and the one-word reads get none.
TEST(RegisterLayout, DecodeNeedsEveryWordOfTheValue) {
  EXPECT_FALSE(DecodeValue(LayoutEntry("float32"), std::vector<std::uint16_t>{0}));
  EXPECT_FALSE(DecodeValue(LayoutEntry("int16"), std::vector<std::uint16_t>{}));
  EXPECT_FALSE(DecodeValue(LayoutEntry("uint16", "@age"), std::vector<std::uint16_t>{}));
}

TEST(RegisterLayout, KindsAndWritability) {
  // Type names match exactly, so another case or a leading blank makes the type unknown.
  const std::pair<const char*, RegisterKind> kinds[] = {{"int16", RegisterKind::kInt16},
                                                        {"uint16", RegisterKind::kUint16},
                                                        {"int32", RegisterKind::kInt32},
                                                        {"uint32", RegisterKind::kUint32},
                                                        {"float32", RegisterKind::kFloat32},
                                                        {"downlink", RegisterKind::kDownlink},
                                                        {"downlink-var", RegisterKind::kDownlinkVar},
                                                        {"Float32", RegisterKind::kUnknown},
                                                        {" int16", RegisterKind::kUnknown},
                                                        {"", RegisterKind::kUnknown}};
  for (const auto& [type, kind] : kinds) {
    EXPECT_EQ(KindOfType(type), kind) << type;
    // The expected writability is derived from the kind, so a new row in the list is checked
    // without a column of its own.
    EXPECT_EQ(IsWritableEntry(LayoutEntry(type)), kind == RegisterKind::kDownlink || kind == RegisterKind::kDownlinkVar)
        << type;
  }
  // The value text decides this, whatever the type is, and its case counts.
  EXPECT_TRUE(IsAgeEntry(LayoutEntry("downlink", "@age")));
  EXPECT_FALSE(IsAgeEntry(LayoutEntry("uint16", "@AGE")));
  // LayoutEntry sets no word order itself, so this pins low word first as the default.
  EXPECT_EQ(WordOrderName(EntryWordOrder(LayoutEntry("int32"))), "low-word-first");
  EXPECT_EQ(WordOrderName(EntryWordOrder(HighFirst(LayoutEntry("int32")))), "high-word-first");
}

TEST(RegisterLayout, WordOrderTextsAndTheEntriesTheyApplyTo) {
  // Configuration texts are matched without regard to case, unlike type names.
  EXPECT_EQ(ParseWordOrder("lowFirst"), WordOrder::kLowFirst);
  EXPECT_EQ(ParseWordOrder("HIGHFIRST"), WordOrder::kHighFirst);
  EXPECT_EQ(ParseWordOrder("highfirst"), WordOrder::kHighFirst);
  // The names returned by WordOrderName are for display and are not accepted back as configuration
  // text; trailing blanks are not trimmed either.
  for (const char* bad : {"", "high", "highFirst ", "big-endian", "high-word-first"}) {
    EXPECT_FALSE(ParseWordOrder(bad)) << bad;
  }
  for (const char* type : {"int32", "uint32", "float32"}) EXPECT_TRUE(HasWordOrder(LayoutEntry(type))) << type;
  // One-word, downlink and unknown types have no pair of value words to swap.
  for (const char* type : {"int16", "uint16", "downlink", "downlink-var", "INT32", ""}) {
    EXPECT_FALSE(HasWordOrder(LayoutEntry(type))) << type;
  }
  // An age is read from a single word even when the type is 32 bits wide, so word order does not
  // apply to it.
  EXPECT_FALSE(HasWordOrder(LayoutEntry("uint32", "@age")));
}

}  // namespace
}  // namespace kestor
