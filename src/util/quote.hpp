#pragma once
// Text as a double-quoted literal with backslash escapes: the strings of JSON documents and the
// quoted values of log lines. One quoter for all of them; where the forms differ (each is fixed
// by what reads it: state files, browsers, people reading logs) the difference is an option of
// the style. Pure functions; thread-safe.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestor {

struct QuoteStyle {
  enum class Hex : std::uint8_t {
    kJson,  // \u00XX
    kGo,    // \xXX
  };
  // The control characters written as a letter escape (\n); a subset of "\a\b\f\n\r\t\v". The
  // others below U+0020 are written in hex. '"' and '\' are always escaped.
  std::string_view letter_escapes;
  Hex hex = Hex::kJson;
  bool escape_del = false;              // DEL (0x7F) in hex too
  bool escape_markup = false;           // "<", ">", "&" as \u003c, \u003e, \u0026 (safe inside HTML)
  bool escape_line_separators = false;  // U+2028, U+2029 as \u2028, \u2029 (line ends in JavaScript)
  bool replace_invalid_utf8 = false;    // each byte that is not part of valid UTF-8 as \ufffd;
                                        // otherwise bytes of 0x80 and above are copied as they are
};

// Plain JSON: only what RFC 8259 requires, with \n \r \t by letter. Any other byte, also invalid
// UTF-8, is copied. The form of the state files and of device data.
inline constexpr QuoteStyle kJsonQuote{.letter_escapes = "\n\r\t"};

// JSON that may be read by a browser: also markup characters and the JavaScript line separators
// escaped, invalid UTF-8 replaced. The form of the web API's replies.
inline constexpr QuoteStyle kWebJsonQuote{.letter_escapes = "\b\f\n\r\t",
                                          .escape_markup = true,
                                          .escape_line_separators = true,
                                          .replace_invalid_utf8 = true};

// A quoted value of a log line (the Go form): every C letter escape, other control characters and
// DEL as \xXX, bytes of 0x80 and above copied.
inline constexpr QuoteStyle kLogQuote{.letter_escapes = "\a\b\f\n\r\t\v",
                                      .hex = QuoteStyle::Hex::kGo,
                                      .escape_del = true};

// Appends the text, quoted in the style, to `out`.
void AppendQuoted(std::string& out, std::string_view s, const QuoteStyle& style);
[[nodiscard]] std::string Quoted(std::string_view text, const QuoteStyle& style);

}  // namespace kestor
