/*
 * Pins the exact text the JSON helpers produce and the input they refuse. The formatting tests
 * compare whole strings, mostly from tables of cases, so a change of one escape, digit or blank
 * shows up. The decoding tests cover trailing text, the nesting bound and error messages that must
 * not repeat the input. ReindentJsonObject, declared with the file handlers, is tested here as
 * well.
 */
#include "webapi/json.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "webapi/files.hpp"

namespace kestor::webapi {
namespace {

// The cases sit on both sides of each change of layout: 1e20 is plain and 1e21 has an exponent,
// 0.000001 is plain and 1e-7 has one. The 21-digit value shows that digits beyond the shortest
// exact text become zeros.
TEST(WebApiFormatNumber, EcmaScriptLayout) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-42, "-42"},
      {1.5, "1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.value), c.text) << c.text;
}

// Bytes that are not valid UTF-8 give one U+FFFD each, not one per broken sequence: the cut
// three-byte character yields two, the encoded surrogate three. Valid multi-byte text, the slash
// and 0x7f pass unchanged. The NUL case needs its explicit length, as a plain literal would end
// before that byte.
TEST(WebApiQuoteString, EscapesMarkupSeparatorsAndBadBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {"\a\v\x01\x1f", R"("\u0007\u000b\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"a/b", R"("a/b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteString(c.in), c.out) << c.out;
}

TEST(WebApiEncodeJson, MapsSortedRecordsInOrderCompact) {
  // Members are given out of order on purpose, as are the record's below: only the map may come
  // out sorted.
  Json map = {{"zeta", 1}, {"alpha", Json::array({true, nullptr, "<"})}, {"mid", Json::object()}};
  EXPECT_EQ(*EncodeJson(map), R"({"alpha":[true,null,"\u003c"],"mid":{},"zeta":1})");
  OrderedJson record;
  record["version"] = "1";
  record["commit"] = "2";
  record["date"] = "3";
  EXPECT_EQ(*EncodeJson(record), R"({"version":"1","commit":"2","date":"3"})");
}

TEST(WebApiEncodeJson, IndentedLayout) {
  Json v = {{"b", Json::array({1, 2})}, {"a", {{"c", Json::array()}}}};
  // The empty array keeps its brackets together although its parent is spread over lines.
  EXPECT_EQ(*EncodeJson(v, 2), "{\n  \"a\": {\n    \"c\": []\n  },\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST(WebApiEncodeJson, RefusesNonFiniteAndTooDeepValues) {
  EXPECT_FALSE(EncodeJson(Json(std::numeric_limits<double>::infinity())).has_value());
  Json deep = Json::array();
  // Each round wraps the value in one more array, so the innermost ends at depth 1100, past the
  // encoder's bound of 1000.
  for (int i = 0; i < 1100; ++i) deep = Json::array({std::move(deep)});
  EXPECT_FALSE(EncodeJson(deep).has_value());
}

// Besides sorting and indenting, reindenting rewrites numbers: 1.0 becomes 1, and the 20-digit
// integer is rounded as a double would be. Input that is not one complete object comes back byte
// for byte.
TEST(WebApiReindentJsonObject, OnlyObjectsAreReindented) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"object", R"({"b":2,"a":{"y":1.0,"x":12345678901234567890}})",
       "{\n  \"a\": {\n    \"x\": 12345678901234567000,\n    \"y\": 1\n  },\n  \"b\": 2\n}"},
      {"empty object", "{}", "{}"},
      {"array", "[1, 2]", "[1, 2]"},
      {"number", "42", "42"},
      {"not JSON", "{\"a\":", "{\"a\":"},
      {"trailing garbage", "{} x", "{} x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReindentJsonObject(c.in), c.out) << c.name;
}

TEST(WebApiDecodeFirstValue, IgnoresTrailingText) {
  auto v = DecodeFirstValue(R"({"b":1,"a":2} and more)");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->begin().key(), "b");  // document order kept
  // Text without a value is an error, not a null.
  EXPECT_FALSE(DecodeFirstValue("").has_value());
  EXPECT_FALSE(DecodeFirstValue("nope").has_value());
}

TEST(WebApiDecodeFirstValue, BoundsDepthAndNeverQuotesTheInput) {
  // Exactly 64 levels pass; the next lines try 65 and expect the depth message, which shows that
  // the bound and not the syntax caused the failure.
  EXPECT_TRUE(DecodeFirstValue(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')));
  const auto deep = DecodeFirstValue(std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "JSON nested deeper than 64 levels");
  // The walk ends at the 65th bracket, so the length of the text does not matter.
  EXPECT_FALSE(DecodeFirstValue(std::string(16 * 1024 * 1024, '[')));
  // The secret stands in an unclosed string, before a stray character and before a missing
  // element. The message must lose it but still say that parsing failed.
  for (const char* text : {R"({"user":"admin","password":"hunter2)", R"({"password":"hunter2" x})", R"(["hunter2",)"}) {
    const auto r = DecodeFirstValue(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message().find("hunter2"), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find("parse error"), std::string::npos) << r.error().Message();
  }
}

}  // namespace
}  // namespace kestor::webapi
