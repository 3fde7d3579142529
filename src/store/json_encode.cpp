/*
 * Turns a document into text by one recursive walk that appends to a caller's string. Encode
 * starts the walk with an empty string, AppendEncoded calls itself for array items and member
 * values, and names and texts go through AppendString. Numbers of each kind become doubles first,
 * so they share one formatting path.
 */
#include "store/json_encode.hpp"

#include <cmath>

#include "util/number_text.hpp"
#include "util/quote.hpp"

namespace kestor::jsontext {
namespace {

void AppendNumber(std::string& out, double d) {
  // Not representable in JSON; the parser never produces these.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  AppendJsonNumber(out, d, LargeIntegers::kExact);
}

}  // namespace

void AppendString(std::string& out, std::string_view text) { AppendQuoted(out, text, kJsonQuote); }

void AppendEncoded(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    // Going through double rounds beyond 53 bits: 9007199254740993 is written as 9007199254740992.
    case T::number_integer: AppendNumber(out, static_cast<double>(v.get<std::int64_t>())); return;
    case T::number_unsigned: AppendNumber(out, static_cast<double>(v.get<std::uint64_t>())); return;
    case T::number_float: AppendNumber(out, v.get<double>()); return;
    case T::string: AppendString(out, v.get_ref<const std::string&>()); return;
    // Binary has no JSON form; an empty string literal keeps the output valid.
    case T::binary: AppendString(out, ""); return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        // The comma goes before each item but the first, so none trails.
        if (!first) out += ',';
        first = false;
        AppendEncoded(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      // nlohmann::json keeps members in a std::map: already sorted by name.
      out += '{';
      bool first = true;
      for (const auto& [name, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, name);
        out += ':';
        AppendEncoded(out, e);
      }
      out += '}';
      return;
    }
  }
}

std::string Encode(const nlohmann::json& doc) {
  std::string out;
  out.reserve(256);
  AppendEncoded(out, doc);
  return out;
}

}  // namespace kestor::jsontext
