#include "util/quote.hpp"

#include <gtest/gtest.h>

namespace kestor {
namespace {

// One row per awkward input, one column per style: the bytes each form has always had.
TEST(Quote, StylesTable) {
  struct Case {
    std::string in, json, web, log;
  };
  const Case cases[] = {
      {"", R"("")", R"("")", R"("")"},
      {"q\"b\\/", R"("q\"b\\/")", R"("q\"b\\/")", R"("q\"b\\/")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")", R"("\b\f")", R"("\b\f")"},
      {"\a\v\x1f", R"("\u0007\u000b\u001f")", R"("\u0007\u000b\u001f")", R"("\a\v\x1f")"},
      {std::string("\0\x7f", 2), "\"\\u0000\x7f\"", "\"\\u0000\x7f\"", R"("\x00\x7f")"},
      {"<>&", R"("<>&")", R"("\u003c\u003e\u0026")", R"("<>&")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xf0\x9f\x98\x80\"",
       "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"a\xff"
       "b\xe2\x82",
       "\"a\xff"
       "b\xe2\x82\"",
       R"("a\ufffdb\ufffd\ufffd")",
       "\"a\xff"
       "b\xe2\x82\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in, kJsonQuote), c.json) << c.json;
    EXPECT_EQ(Quoted(c.in, kWebJsonQuote), c.web) << c.web;
    EXPECT_EQ(Quoted(c.in, kLogQuote), c.log) << c.log;
  }
}

TEST(Quote, OptionsActAlone) {
  const std::string in = "<\xe2\x80\xa8\xff";
  QuoteStyle separators_only = kJsonQuote;
  separators_only.escape_line_separators = true;
  EXPECT_EQ(Quoted(in, separators_only), "\"<\\u2028\xff\"");
  QuoteStyle replace_only = kJsonQuote;
  replace_only.replace_invalid_utf8 = true;
  EXPECT_EQ(Quoted(in, replace_only), "\"<\xe2\x80\xa8\\ufffd\"");
  std::string out = "prefix";
  AppendQuoted(out, "x", kJsonQuote);
  EXPECT_EQ(out, R"(prefix"x")");
}

}  // namespace
}  // namespace kestor
