/*
 * Turns loosely typed configuration values into the C++ type a setting needs, or into an error
 * that names the key path. Member looks a key up and gives a null value when it is absent, and the
 * Weak readers turn null into an empty or zero value, so a missing key needs no special handling.
 * WeakUint relies on WeakInt for texts and floats, and WeakStringList on WeakString for its items.
 * DecodeErrors gathers failures so that several can be reported in one message.
 */
#include "config/weak.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "config/text.hpp"
#include "util/number.hpp"

namespace kestor::config {
namespace {

// Integer text with an optional sign and the prefixes 0x, 0o, 0b and a leading 0 for octal.
bool ParseIntText(std::string_view s, std::int64_t* out) {
  bool neg = false;
  // The sign comes off before the prefix is looked at, so "-0x10" reads as -16.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A prefix counts only when something follows it. A lone "0" stays decimal zero, "010" is octal
  // 8, and "08" fails because 8 is no octal digit. "0x" alone falls to the octal branch and fails
  // on the x.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // Reached with nothing left for an empty text or a lone sign.
  if (s.empty()) return false;
  std::uint64_t mag = 0;
  // Parsing into an unsigned type refuses a second sign, as in "--5". The end pointer must reach
  // the end of the text, so "12abc" is refused instead of read as 12.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    // The negative range reaches one further than the positive one: a magnitude of 2^63 is allowed
    // here and becomes the smallest int64. Negating in unsigned arithmetic avoids signed overflow
    // for that value.
    if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
    *out = static_cast<std::int64_t>(0 - mag);
  } else {
    if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    *out = static_cast<std::int64_t>(mag);
  }
  return true;
}

// Gives a text without the JSON quotes, so messages show it as it was written.
std::string Show(const Json& v) { return v.is_string() ? v.get<std::string>() : ShowJson(v); }

}  // namespace

std::string ShowJson(const Json& v, int indent) { return v.dump(indent, ' ', false, Json::error_handler_t::replace); }

// Scans the keys in the object's sorted order and takes the first match, so with both "Port" and
// "port" present the capital one wins. The result refers into obj, which must outlive it.
const Json& Member(const Json& obj, std::string_view key) {
  // Shared by all failed lookups, so a reference can be returned and a lookup on the result is
  // harmless: a null is no object and gives null again.
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  const std::string want = AsciiLower(key);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (AsciiLower(it.key()) == want) return it.value();
  }
  return kNull;
}

[[nodiscard]] Result<std::string> WeakString(const Json& v, std::string_view path) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  // Booleans become digits, so true reads as "1" and not as "true".
  if (v.is_boolean()) return std::string(v.get<bool>() ? "1" : "0");
  if (v.is_number_integer()) return ShowJson(v);
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A whole number is printed through int64, so 5.0 gives "5". The 1e15 bound keeps the cast in
    // range and sends infinity to the general format below.
    if (std::trunc(d) == d && std::fabs(d) < 1e15) return fmt::format("{}", static_cast<std::int64_t>(d));
    return fmt::format("{}", d);
  }
  return Fail(fmt::format("'{}' expected type 'string', got unconvertible type '{}', value: '{}'", path, v.type_name(),
                          ShowJson(v)));
}

[[nodiscard]] Result<std::vector<std::string>> WeakStringList(const Json& v, std::string_view path) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Items of a sequence are not split, so "a, b" inside an array stays one text. The index
      // goes into the path, and the first bad item ends the read.
      auto item = WeakString(v[i], fmt::format("{}[{}]", path, i));
      if (!item) return Fail(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
  auto text = WeakString(v, path);
  if (!text) return Fail(text.error());
  std::size_t i = 0;
  while (i < text->size()) {
    const std::size_t end = text->find_first_of(", \t", i);
    const std::size_t stop = end == std::string::npos ? text->size() : end;
    // Separators in a row give no empty items: "a, b" yields "a", skips the gap between comma and
    // blank, then yields "b".
    if (stop > i) out.push_back(text->substr(i, stop - i));
    i = stop + 1;
  }
  return out;
}

[[nodiscard]] Result<std::int64_t> WeakInt(const Json& v, std::string_view path, std::int64_t min, std::int64_t max) {
  std::int64_t n = 0;
  if (v.is_null()) {
    n = 0;
  } else if (v.is_boolean()) {
    n = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_unsigned()) {
    // Tested before the signed branch, because an unsigned value also counts as an integer and one
    // above the int64 range would turn negative there.
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return Fail(fmt::format("cannot parse '{}', {} overflows", path, u));
    n = static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    // Truncated, as a cast does; a value outside int64 overflows any setting.
    const auto d = CheckedTrunc<std::int64_t>(v.get<double>());
    if (!d) return Fail(fmt::format("cannot parse '{}', {} overflows", path, Show(v)));
    n = *d;
  } else if (v.is_string()) {
    const auto s = v.get<std::string>();
    if (s.empty()) {
      n = 0;
    } else if (!ParseIntText(s, &n)) {
      return Fail(fmt::format("cannot parse '{}' as int: strconv.ParseInt: parsing \"{}\": invalid syntax", path, s));
    }
  } else {
    return Fail(fmt::format("'{}' expected type 'int', got unconvertible type '{}', value: '{}'", path, v.type_name(),
                            ShowJson(v)));
  }
  // The shared range check for all branches, made after truncation: 10.9 passes a max of 10.
  if (n < min || n > max) return Fail(fmt::format("cannot parse '{}', {} overflows", path, Show(v)));
  return n;
}

[[nodiscard]] Result<std::uint64_t> WeakUint(const Json& v, std::string_view path, std::uint64_t max) {
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) {
    return Fail(fmt::format("cannot parse '{}', {} overflows uint", path, v.get<std::int64_t>()));
  }
  // Read directly, since values from 2^63 up are valid here but do not fit WeakInt.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > max) return Fail(fmt::format("cannot parse '{}', {} overflows", path, u));
    return u;
  }
  // The full int64 range is passed so that WeakInt refuses nothing for its size that this type
  // could take from it; the real limits are applied below.
  auto n = WeakInt(v, path, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  if (!n) return Fail(n.error());
  // Catches negative texts and floats, such as "-5". A float of -0.5 truncates to 0 and passes.
  if (*n < 0) return Fail(fmt::format("cannot parse '{}', {} overflows uint", path, *n));
  if (static_cast<std::uint64_t>(*n) > max) return Fail(fmt::format("cannot parse '{}', {} overflows", path, *n));
  return static_cast<std::uint64_t>(*n);
}

[[nodiscard]] Result<bool> WeakBool(const Json& v, std::string_view path) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_string()) {
    const auto s = v.get<std::string>();
    if (s.empty()) return false;
    // Only these spellings are accepted: "yes" and "on" fail, and so does the text "2", although
    // the number 2 is true.
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return Fail(fmt::format("cannot parse '{}' as bool: strconv.ParseBool: parsing \"{}\": invalid syntax", path, s));
  }
  return Fail(fmt::format("'{}' expected type 'bool', got unconvertible type '{}', value: '{}'", path, v.type_name(),
                          ShowJson(v)));
}

[[nodiscard]] Result<double> WeakFloat(const Json& v, std::string_view path) {
  if (v.is_null()) return 0.0;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const auto s = v.get<std::string>();
    if (s.empty()) return 0.0;
    double d = 0;
    // Independent of the locale, and the whole text must be used up, so "1,5" and "1.5 " fail. A
    // leading plus sign is not accepted either.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || p != s.data() + s.size()) {
      return Fail(
          fmt::format("cannot parse '{}' as float: strconv.ParseFloat: parsing \"{}\": invalid syntax", path, s));
    }
    return d;
  }
  return Fail(fmt::format("'{}' expected type 'float64', got unconvertible type '{}', value: '{}'", path, v.type_name(),
                          ShowJson(v)));
}

// Builds the heading even for an empty list, as "0 error(s)", so check Empty() before treating the
// result as a failure.
Error DecodeErrors::ToError() const {
  std::string text = fmt::format("{} error(s) decoding:\n", errors_.size());
  for (const auto& e : errors_) text += "\n* " + e;
  return Error(text);
}

}  // namespace kestor::config
