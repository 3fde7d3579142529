/*
 * Checks the JSON reader, the canonical encoder, path lookup and the weak number reading with
 * tables of named cases, then feeds the reader damaged uplinks. A null expectation in a table
 * means that the value must be absent or the text refused. Results are mostly compared as encoded
 * text, so Parse and Encode are tested through each other, and a change in one can fail the table
 * of the other. AppendString is checked on its own, byte by byte.
 */
#include "store/json_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace kestor::jsontext {
namespace {

struct EncodeCase {
  const char* name;
  const char* in;
  const char* want;
};

class EncodeTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, CanonicalText) {
  auto doc = Parse(GetParam().in);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(Encode(*doc), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Json, EncodeTest,
    testing::Values(EncodeCase{"SortedMembers", R"({"b":1,"a":{"d":1,"c":2},"B":0})",
                               R"({"B":0,"a":{"c":2,"d":1},"b":1})"},
                    EncodeCase{"IntegralFloat", "[3.0,-0.0,0,1e2]", "[3,-0,0,100]"},
                    EncodeCase{"Fractions", "[2.50,0.1,-1.25,123456.789]", "[2.5,0.1,-1.25,123456.789]"},
                    EncodeCase{"IntegerRoundedThroughDouble", "[9007199254740993,18446744073709551615]",
                               "[9007199254740992,18446744073709551616]"},
                    EncodeCase{"ExponentBelowMicro", "[0.000001,0.0000001,1.5e-10]", "[0.000001,1e-7,1.5e-10]"},
                    EncodeCase{"ExponentFrom1e21", "[1e20,1e21,-2.5e300]", "[100000000000000000000,1e+21,-2.5e+300]"},
                    EncodeCase{"Strings", R"(["a\"b\\c\n\t\u0001\u00e9/"])", "[\"a\\\"b\\\\c\\n\\t\\u0001\xC3\xA9/\"]"},
                    EncodeCase{"Literals", "[true,false,null,[],{}]", "[true,false,null,[],{}]"}),
    [](const auto& info) { return info.param.name; });

// Holds the awkward names for the path cases: "b.c" has a dot inside a name, "0" is a member of an
// object and no index, and the last but one name is t, one backslash, u once the JSON escape is
// read.
const char* kDoc = R"({"a":{"b.c":{"d":1},"arr":[10,{"x":"y"}],"n":null,"0":"zero"},"t\\u":2,"top":[[5]]})";

struct LookupCase {
  const char* name;
  const char* path;
  const char* want;  // encoded result, or nullptr for absent
};

class LookupTest : public testing::TestWithParam<LookupCase> {};

TEST_P(LookupTest, FindsTheValue) {
  const auto doc = *Parse(kDoc);
  const auto* got = Lookup(doc, GetParam().path);
  if (GetParam().want == nullptr) {
    // The message is built only when the check fails, so got is not null where it is dereferenced.
    EXPECT_EQ(got, nullptr) << Encode(*got);
  } else {
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Encode(*got), GetParam().want);
  }
}

// An unescaped dot separates steps, so a.b\.c.d means a, then "b.c", then d. Digits are an index
// on an array but a name on an object: a.arr.0 gives 10, a.0 gives "zero". A null member counts as
// absent, like an index of 2 in an array of two, a step below a leaf or the empty step after a
// trailing dot.
INSTANTIATE_TEST_SUITE_P(
    Json, LookupTest,
    testing::Values(LookupCase{"Member", "a.arr", "[10,{\"x\":\"y\"}]"}, LookupCase{"Index", "a.arr.0", "10"},
                    LookupCase{"IndexThenMember", "a.arr.1.x", "\"y\""}, LookupCase{"NestedArrays", "top.0.0", "5"},
                    LookupCase{"EscapedDot", R"(a.b\.c.d)", "1"}, LookupCase{"EscapedBackslash", R"(t\\u)", "2"},
                    LookupCase{"DigitsOnAnObjectAreAName", "a.0", "\"zero\""},
                    LookupCase{"NullIsAbsent", "a.n", nullptr}, LookupCase{"Missing", "a.zzz", nullptr},
                    LookupCase{"PastALeaf", "a.arr.0.x", nullptr}, LookupCase{"IndexOutOfRange", "a.arr.2", nullptr},
                    LookupCase{"NameOnArray", "a.arr.x", nullptr}, LookupCase{"NegativeIndex", "a.arr.-1", nullptr},
                    LookupCase{"UnescapedDotSplits", "a.b.c.d", nullptr}, LookupCase{"EmptyPath", "", nullptr},
                    LookupCase{"TrailingDot", "a.", nullptr}),
    [](const auto& info) { return info.param.name; });

struct NumberCase {
  const char* name;
  const char* json;
  double want;
  std::int64_t want_int;
};

class NumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, WeakReading) {
  const auto v = *Parse(GetParam().json);
  const double got = AsNumber(v);
  if (std::isnan(GetParam().want)) {
    EXPECT_TRUE(std::isnan(got));
  } else {
    EXPECT_EQ(got, GetParam().want);
  }
  // The integer reading cuts the fraction off towards zero: -7.9 gives -7.
  EXPECT_EQ(AsInt(v), GetParam().want_int);
}

// Text counts as a number only if all of it is one: "12.5" reads as 12.5, but "12a" and " 1" read
// as 0. Objects, arrays and null read as 0 too. 1e30 fits a double but no int64, so AsInt stops at
// the largest int64.
INSTANTIATE_TEST_SUITE_P(
    Json, NumberTest,
    testing::Values(NumberCase{"Integer", "42", 42, 42}, NumberCase{"Negative", "-7.9", -7.9, -7},
                    NumberCase{"True", "true", 1, 1}, NumberCase{"False", "false", 0, 0},
                    NumberCase{"DecimalText", R"("12.5")", 12.5, 12}, NumberCase{"IntegerText", R"("2")", 2, 2},
                    NumberCase{"PlusText", R"("+3")", 3, 3}, NumberCase{"ExponentText", R"("1e3")", 1000, 1000},
                    // Words are no decimal numbers, whatever from_chars makes of them.
                    NumberCase{"NanText", R"("NaN")", 0, 0}, NumberCase{"InfText", R"("-Inf")", 0, 0},
                    NumberCase{"InfinityText", R"("Infinity")", 0, 0}, NumberCase{"LowerInfText", R"("inf")", 0, 0},
                    NumberCase{"PlusInfText", R"("+inf")", 0, 0}, NumberCase{"NanPayloadText", R"x("nan(1)")x", 0, 0},
                    // Beyond a double: read as 0 like the words, never as an infinity.
                    NumberCase{"OverflowText", R"("1e999")", 0, 0},
                    NumberCase{"NegativeOverflowText", R"("-1E400")", 0, 0},
                    NumberCase{"UnderflowText", R"("1e-400")", 0, 0}, NumberCase{"OtherText", R"("12a")", 0, 0},
                    NumberCase{"SpacedText", R"(" 1")", 0, 0}, NumberCase{"EmptyText", R"("")", 0, 0},
                    NumberCase{"Object", R"({"a":1})", 0, 0}, NumberCase{"Array", "[1]", 0, 0},
                    NumberCase{"Null", "null", 0, 0},
                    NumberCase{"HugeNumber", "1e30", 1e30, std::numeric_limits<std::int64_t>::max()}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestor::jsontext

namespace kestor::jsontext {
namespace {

struct ParseCase {
  const char* name;
  std::string in;
  const char* want;  // encoded result, or nullptr when the text must be refused
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. It prints the name alone and keeps long inputs, such as the 1200 brackets of
// NestingTooDeep, out of the test output.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsOrRefuses) {
  auto doc = Parse(GetParam().in);
  if (GetParam().want == nullptr) {
    // A refused text has no document; Encode runs only when the check fails, and then there is
    // one.
    ASSERT_FALSE(doc) << Encode(*doc);
    EXPECT_THAT(doc.error().Message(), testing::StartsWith("parse error at line "));
  } else {
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(Encode(*doc), GetParam().want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Json, ParseTest,
    testing::Values(ParseCase{"Whitespace", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n", R"({"a":[1,2]})"},
                    ParseCase{"NumbersAreFloats", "[-0,0.5e1,1E2,-1.5e-3]", "[-0,5,100,-0.0015]"},
                    ParseCase{"RepeatedNameLastWins", R"({"a":1,"a":2})", R"({"a":2})"},
                    ParseCase{"Escapes", R"("\"\\\/\b\f\n\r\t\u0041\u00e9")",
                              "\"\\\"\\\\/\\u0008\\u000c\\n\\r\\tA\xC3\xA9\""},
                    ParseCase{"SurrogatePair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
                    ParseCase{"LoneSurrogateIsReplaced", R"("a\ud800b")",
                              "\"a\xEF\xBF\xBD"
                              "b\""},
                    ParseCase{"InvalidUtf8IsReplaced", "\"a\xFF\xC3\"", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
                    ParseCase{"RawUtf8Kept", "\"\xE2\x82\xAC\"", "\"\xE2\x82\xAC\""},
                    ParseCase{"TinyUnderflows", "1e-400", "0"}, ParseCase{"Empty", "", nullptr},
                    ParseCase{"OnlySpace", "  ", nullptr}, ParseCase{"Trailing", "{} x", nullptr},
                    ParseCase{"TwoValues", "1 2", nullptr}, ParseCase{"Unterminated", R"({"a":"b)", nullptr},
                    ParseCase{"MissingValue", R"({"a":})", nullptr}, ParseCase{"TrailingComma", "[1,]", nullptr},
                    ParseCase{"TrailingCommaObject", R"({"a":1,})", nullptr},
                    ParseCase{"UnquotedName", "{a:1}", nullptr}, ParseCase{"SingleQuotes", "'a'", nullptr},
                    ParseCase{"ControlCharacter", "\"a\nb\"", nullptr}, ParseCase{"BadEscape", R"("\x")", nullptr},
                    ParseCase{"ShortUnicodeEscape", R"("\u12")", nullptr}, ParseCase{"LeadingZero", "01", nullptr},
                    ParseCase{"LeadingPlus", "+1", nullptr}, ParseCase{"BareMinus", "-", nullptr},
                    ParseCase{"NoFractionDigits", "1.", nullptr}, ParseCase{"NoIntegerDigits", ".5", nullptr},
                    ParseCase{"NoExponentDigits", "1e+", nullptr}, ParseCase{"Overflow", "1e999", nullptr},
                    ParseCase{"BadLiteral", "tru", nullptr}, ParseCase{"NaN", "NaN", nullptr},
                    ParseCase{"NestingTooDeep", std::string(600, '[') + std::string(600, ']'), nullptr}),
    [](const auto& info) { return info.param.name; });

// Together with the refused 600 levels in the table above, this places the nesting limit at 500 or
// more and below 600.
TEST(Json, DeepButAllowedNesting) {
  auto doc = Parse(std::string(500, '[') + std::string(500, ']'));
  ASSERT_TRUE(doc) << doc.error().Message();
}

TEST(Json, ErrorNamesThePosition) {
  // Lines and columns count from 1: on the second line two spaces, "a", the colon and a space fill
  // columns 1 to 7, so x stands at column 8.
  auto doc = Parse("{\n  \"a\": x}");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message(),
            "parse error at line 2, column 8: syntax error: invalid character 'x' looking for a value");
}

}  // namespace
}  // namespace kestor::jsontext

namespace kestor::jsontext {
namespace {

// Mutated uplinks (bytes flipped, cut, duplicated): the reader never crashes, and whatever it
// accepts encodes to text that reads back to the same encoding.
TEST(Json, MutatedInputIsRefusedOrRoundTrips) {
  const std::string base =
      R"({"devEUI":"AASjCwAcLT4=","rxInfo":[{"rssi":-57,"loRaSNR":9.8,"name":"gw\u00e9\ud83d\ude00"}],)"
      R"("fPort":2,"objectJSON":"{\"t\":21.5,\"a\":[1,2,{\"b\":null}]}","x":[true,false,1e-7,-0.0,12345678901234567890]})";
  const std::string alphabet = "{}[]\",:\\u0123456789.eE+-tfn \x80\xC3\xFF\x01";
  // The fixed seed and the plain use of rng() with %, without a library distribution, repeat the
  // same inputs on every run.
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // A cut at position 0 empties the string, and rng() % 0 would then be undefined, so the edits
    // stop there.
    for (int k = 0; k < edits && !s.empty(); ++k) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: s.erase(at, 1 + rng() % 8); break;
        case 2: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: s.resize(at); break;
      }
    }
    auto doc = Parse(s);
    if (!doc) continue;
    ++accepted;
    const std::string once = Encode(*doc);
    auto again = Parse(once);
    ASSERT_TRUE(again) << "input: " << s << "\nencoded: " << once << "\n" << again.error().Message();
    // Compared with the first encoding and not with s, because s may have other spacing, member
    // order or number forms.
    ASSERT_EQ(Encode(*again), once) << "input: " << s;
  }
  EXPECT_GT(accepted, 100);  // the mutations leave plenty of valid documents too
}

// The bytes the state files hold for awkward text: only '"', '\\' and control characters are
// escaped (\n \r \t by letter, the others as \u00XX); DEL, '/', markup, U+2028/U+2029 and even
// invalid UTF-8 are written as they are.
TEST(JsonTextAppendString, PinnedBytes) {
  struct Case {
    std::string in, out;
  };
  // The row with a NUL gives its length, since a string built from a bare literal would end at
  // that byte. The invalid UTF-8 rows show a difference to Parse, which replaces such bytes.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"\a\v\x01\x1f", R"("\u0007\u000b\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"a/b", R"("a/b")"},
      {"<>&", R"("<>&")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"bad\xff", "\"bad\xff\""},
      {"cut\xe2\x82", "\"cut\xe2\x82\""},
      {"overlong\xc0\xaf", "\"overlong\xc0\xaf\""},
      {"surrogate\xed\xa0\x80", "\"surrogate\xed\xa0\x80\""},
  };
  for (const auto& c : cases) {
    // Starts non-empty to show that AppendString adds to the text and does not replace it.
    std::string out = "x";
    AppendString(out, c.in);
    EXPECT_EQ(out, "x" + c.out) << c.out;
  }
}

}  // namespace
}  // namespace kestor::jsontext
