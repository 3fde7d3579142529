/*
 * Walks a parsed document along a dotted path and reads what it finds as a number. Lookup handles
 * one path part per round, unescaping it and stepping from the current value into a member or an
 * array element. AsNumber and AsInt give 0 where no number can be read, and AsInt falls back on
 * AsNumber for text that isn't a plain integer.
 */
#include "store/json_path.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "util/number.hpp"

namespace kestor::jsontext {

// The pointer leads into doc, so it holds only while doc lives unchanged. A trailing dot asks for
// a member with an empty name: "a." looks for "" inside a.
const nlohmann::json* Lookup(const nlohmann::json& doc, std::string_view path) {
  if (path.empty()) return nullptr;
  const nlohmann::json* cur = &doc;
  std::string part;
  std::size_t i = 0;
  while (true) {
    part.clear();
    bool escaped = false;
    for (; i < path.size(); ++i) {
      const char c = path[i];
      // A backslash at the very end has nothing to escape and is kept as part of the name.
      if (c == '\\' && i + 1 < path.size()) {
        part += path[++i];
        escaped = true;
        continue;
      }
      if (c == '.') break;
      part += c;
    }
    if (cur->is_object()) {
      const auto it = cur->find(part);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      std::size_t index = 0;
      const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
      // An escaped part is a name, never an index, and the digits must fill the part: "1x", "-1"
      // and an index equal to the size all fail.
      if (escaped || part.empty() || ec != std::errc() || ptr != part.data() + part.size() || index >= cur->size()) {
        return nullptr;
      }
      cur = &(*cur)[index];
    } else {
      return nullptr;
    }
    if (i >= path.size()) break;
    ++i;  // the dot
  }
  return cur->is_null() ? nullptr : cur;
}

const nlohmann::json* Lookup(const nlohmann::json& doc, std::string_view member, std::string_view rest) {
  if (!doc.is_object()) return nullptr;
  const auto it = doc.find(member);
  if (it == doc.end()) return nullptr;
  return Lookup(*it, rest);
}

double AsNumber(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::number_integer: return static_cast<double>(v.get<std::int64_t>());
    case T::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case T::number_float: return v.get<double>();
    case T::boolean: return v.get<bool>() ? 1 : 0;
    case T::string: {
      std::string_view s = v.get_ref<const std::string&>();
      if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        // Without this check, dropping the plus would turn "+-5" into -5.
        if (!s.empty() && (s.front() == '-' || s.front() == '+')) return 0;
      }
      // from_chars also reads "inf", "infinity" and "nan": words, not decimal numbers.
      if (const auto body = s.starts_with('-') ? s.substr(1) : s;
          !body.empty() && std::isalpha(static_cast<unsigned char>(body.front()))) {
        return 0;
      }
      double d = 0;
      const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (s.empty() || ptr != s.data() + s.size()) return 0;
      if (ec == std::errc::result_out_of_range) {
        // Too small: zero or a denormal. Too large: infinity, read as 0 like the words "inf" and
        // "nan" (no text is decoded as a non-finite value).
        const double d_out = std::strtod(std::string(s).c_str(), nullptr);
        return std::isfinite(d_out) ? d_out : 0;
      }
      return ec == std::errc() ? d : 0;
    }
    default: return 0;
  }
}

std::int64_t AsInt(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::number_integer: return SaturatingTrunc<std::int64_t>(static_cast<double>(v.get<std::int64_t>()));
    case T::number_unsigned: return SaturatingTrunc<std::int64_t>(static_cast<double>(v.get<std::uint64_t>()));
    case T::number_float: return SaturatingTrunc<std::int64_t>(v.get<double>());
    case T::boolean: return v.get<bool>() ? 1 : 0;
    case T::string: {
      const std::string& s = v.get_ref<const std::string&>();
      std::int64_t n = 0;
      const char* begin = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
      const auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), n);
      // Reading the digits directly keeps all 64 bits: "9007199254740993" stays exact, while
      // through double it would end in 2. In "42.9" the read stops at the dot, so AsNumber takes
      // over and the result is 42.
      if (ec == std::errc() && ptr == s.data() + s.size() && begin != ptr) return n;
      return SaturatingTrunc<std::int64_t>(AsNumber(v));
    }
    default: return 0;
  }
}

}  // namespace kestor::jsontext
