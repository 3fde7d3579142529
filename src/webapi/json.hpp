#pragma once
// JSON text for the web API. Written by hand on top of nlohmann::json because the wire form must be
// exact: object members in the order of the value (nlohmann::json objects are sorted by key, so
// maps come out sorted; ordered_json keeps a record's field order), "<", ">", "&", U+2028 and
// U+2029 escaped, invalid UTF-8 replaced by U+FFFD, and numbers in the ECMAScript form.
// Pure functions; thread-safe.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestor::webapi {

using Json = nlohmann::json;                 // objects sorted by key
using OrderedJson = nlohmann::ordered_json;  // objects in insertion order (records)

// The value, or null when there is none.
template <typename T>
OrderedJson OrNull(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// Compact when indent < 0; else one member per line, indented by `indent` blanks per level.
// Fails only for values nested deeper than 1000 levels.
[[nodiscard]] Result<std::string> EncodeJson(const Json& value, int indent = -1);
[[nodiscard]] Result<std::string> EncodeJson(const OrderedJson& value, int indent = -1);

// The shortest text that reads back as the same double, laid out as ECMAScript writes numbers:
// plain decimal from 1e-6 up to below 1e21, exponent form ("1e+21", "1.5e-7") outside.
std::string FormatNumber(double v);

// A JSON string literal with the escapes above.
std::string QuoteString(std::string_view s);

// Deepest nesting of arrays and objects accepted from outside input.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The message of a JSON parser error without the input it quotes.
std::string ParseErrorText(const std::exception& e);

// Fails when the text (or only its first value) nests deeper than kMaxJsonDepth or does not parse;
// costs no memory beyond the text.
[[nodiscard]] Status CheckJsonDepth(std::string_view text, bool first_value_only = false);

// Parses the first JSON value of the text (trailing text is ignored, as a stream decoder does).
// Members keep their document order. Nesting is bounded by kMaxJsonDepth; errors never quote the
// text.
[[nodiscard]] Result<OrderedJson> DecodeFirstValue(std::string_view text);

}  // namespace kestor::webapi
