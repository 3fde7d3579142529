#include "store/json_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace kestor::jsontext {
namespace {

void AppendNumber(std::string& out, double d) {
  char buf[64];
  std::to_chars_result r{};
  if (!std::isfinite(d)) {
    // Not representable in JSON; the parser never produces these.
    out += "null";
    return;
  }
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    // "1e-07" -> "1e-7": a single-digit negative exponent without the leading zero.
    const std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.substr(0, n - 2));
      out += s[n - 1];
      return;
    }
    out.append(s);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

constexpr char kHex[] = "0123456789abcdef";

std::int64_t DoubleToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the pending run of plain characters
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

void AppendEncoded(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::number_integer: AppendNumber(out, static_cast<double>(v.get<std::int64_t>())); return;
    case T::number_unsigned: AppendNumber(out, static_cast<double>(v.get<std::uint64_t>())); return;
    case T::number_float: AppendNumber(out, v.get<double>()); return;
    case T::string: AppendString(out, v.get_ref<const std::string&>()); return;
    case T::binary: AppendString(out, ""); return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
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

Result<nlohmann::json> Parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its reason.
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos) what.erase(0, p + 2);
    return Fail(what);
  }
}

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
        if (!s.empty() && (s.front() == '-' || s.front() == '+')) return 0;
      }
      double d = 0;
      const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (s.empty() || ptr != s.data() + s.size()) return 0;
      if (ec == std::errc::result_out_of_range) {
        // Too large: infinity with the sign; too small: zero.
        return std::strtod(std::string(s).c_str(), nullptr);
      }
      return ec == std::errc() ? d : 0;
    }
    default: return 0;
  }
}

std::int64_t AsInt(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::number_integer: return DoubleToInt64(static_cast<double>(v.get<std::int64_t>()));
    case T::number_unsigned: return DoubleToInt64(static_cast<double>(v.get<std::uint64_t>()));
    case T::number_float: return DoubleToInt64(v.get<double>());
    case T::boolean: return v.get<bool>() ? 1 : 0;
    case T::string: {
      const std::string& s = v.get_ref<const std::string&>();
      std::int64_t n = 0;
      const char* begin = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
      const auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), n);
      if (ec == std::errc() && ptr == s.data() + s.size() && begin != ptr) return n;
      return DoubleToInt64(AsNumber(v));
    }
    default: return 0;
  }
}

}  // namespace kestor::jsontext
