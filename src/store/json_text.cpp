/*
 * Covers a document's way between text and values: Encode writes one out, Parse reads one in,
 * Lookup finds a value inside it, and AsNumber and AsInt read that value as a number. Encoding is
 * a recursive walk that appends to one string. Parsing is recursive descent by a Reader made for
 * one text, whose methods share a cursor and an error message and stop at the first failure.
 * Doubles link the two: Parse makes every number a double, and AppendEncoded converts the other
 * number kinds to double before writing.
 */
#include "store/json_text.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "util/number_text.hpp"
#include "util/quote.hpp"
#include "util/utf8.hpp"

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

// Cuts toward zero and clamps, because casting a double outside the int64 range is undefined. The
// upper literal rounds to 2^63 as a double, one past the largest int64, so >= must catch it as
// well. Infinities land on the limits.
std::int64_t DoubleToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

void AppendString(std::string& out, std::string_view s) { AppendQuoted(out, s, kJsonQuote); }

void AppendEncoded(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    // Integers are rounded to what a double can hold: 9007199254740993 comes out as
    // 9007199254740992.
    case T::number_integer: AppendNumber(out, static_cast<double>(v.get<std::int64_t>())); return;
    case T::number_unsigned: AppendNumber(out, static_cast<double>(v.get<std::uint64_t>())); return;
    case T::number_float: AppendNumber(out, v.get<double>()); return;
    case T::string: AppendString(out, v.get_ref<const std::string&>()); return;
    // Bytes have no JSON counterpart, so a binary value becomes an empty string and the text stays
    // valid.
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

namespace {

// A JSON reader for uplink documents and device data. Written here rather than taken from
// nlohmann::json's parser for two reasons: every number must become a 64-bit float (the uplink
// form keeps no integers apart), and the library's lexer alone took most of the uplink time
// budget. It follows RFC 8259; invalid UTF-8 and lone surrogates in strings are replaced by
// U+FFFD (as ChirpStack's own Go decoder does) rather than failing the whole uplink.
class Reader {
 public:
  // Holds a view, not a copy: the caller's text must stay alive until Document returns. A Reader
  // can't be reused, since nothing rewinds pos_ or clears error_.
  explicit Reader(std::string_view text) : s_(text) {}

  Result<nlohmann::json> Document() {
    nlohmann::json out;
    SkipSpace();
    if (!Value(out, 0)) return Fail(error_);
    SkipSpace();
    // One value is the whole document, so "1 2" fails here, at the 2.
    if (pos_ != s_.size()) {
      Bad("syntax error after the value: unexpected '" + Quote(s_[pos_]) + "'");
      return Fail(error_);
    }
    return out;
  }

 private:
  // Caps how deep Value, Object and Array may call each other, so a long run of '[' ends in an
  // error and not in a stack overflow. Counting starts at 1 for the outermost container: level 512
  // passes, 513 fails.
  static constexpr int kMaxDepth = 512;

  static std::string Quote(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) return fmt::format("\\x{:02x}", u);
    return std::string(1, c);
  }

  // Always returns false, so returning its result both records and reports the failure. pos_ must
  // still be at the spot to blame, as the position is worked out from it: line and column start at
  // 1, a newline resets the column, and columns count bytes, not characters. A message already set
  // is kept.
  bool Bad(std::string reason) {
    if (!error_.empty()) return false;
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    error_ = fmt::format("parse error at line {}, column {}: {}", line, col, reason);
    return false;
  }

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }

  bool Literal(std::string_view word) {
    // Checks the word alone; the tail of "truex" is left at pos_ and rejected by whichever method
    // reads on.
    if (s_.substr(pos_, word.size()) != word) return Bad("syntax error: invalid literal");
    pos_ += word.size();
    return true;
  }

  // Dispatches on one byte, so spaces must be skipped beforehand. Containers get depth + 1, while
  // scalars ignore depth. On failure out may hold a partial value, which Document doesn't return.
  bool Value(nlohmann::json& out, int depth) {
    if (pos_ >= s_.size()) return Bad("syntax error: unexpected end of input; expected a value");
    switch (s_[pos_]) {
      case '{': return Object(out, depth + 1);
      case '[': return Array(out, depth + 1);
      case '"': {
        std::string str;
        if (!String(str)) return false;
        out = std::move(str);
        return true;
      }
      case 't': out = true; return Literal("true");
      case 'f': out = false; return Literal("false");
      case 'n': out = nullptr; return Literal("null");
      default: return Number(out);
    }
  }

  bool Object(nlohmann::json& out, int depth) {
    if (depth > kMaxDepth) return Bad("nesting too deep");
    ++pos_;  // {
    out = nlohmann::json::object();
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    std::string key;
    while (true) {
      if (pos_ >= s_.size() || s_[pos_] != '"') return Bad("syntax error: expected a member name");
      // The buffer is reused for each name and String only appends, so without this the names
      // would run together.
      key.clear();
      if (!String(key)) return false;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Bad("syntax error: expected ':' after a member name");
      ++pos_;
      SkipSpace();
      nlohmann::json value;
      if (!Value(value, depth)) return false;
      members.insert_or_assign(key, std::move(value));  // a repeated name: the last one wins
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        // After the comma the loop demands a quote, so {"a":1,} fails for want of a member name.
        SkipSpace();
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Bad("syntax error: expected ',' or '}' in an object");
    }
  }

  bool Array(nlohmann::json& out, int depth) {
    if (depth > kMaxDepth) return Bad("nesting too deep");
    ++pos_;  // [
    out = nlohmann::json::array();
    auto& items = out.get_ref<nlohmann::json::array_t&>();
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      // The item is created as null and filled in place. Nested calls add to their own arrays, so
      // this reference holds until the next round.
      items.emplace_back();
      if (!Value(items.back(), depth)) return false;
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        SkipSpace();
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Bad("syntax error: expected ',' or ']' in an array");
    }
  }

  bool Hex4(std::uint32_t& out) {
    // One check up front covers the four reads below.
    if (pos_ + 4 > s_.size()) return Bad("syntax error: '\\u' must be followed by 4 hex digits");
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return Bad("syntax error: '\\u' must be followed by 4 hex digits");
      }
    }
    return true;
  }

  // Starts on the opening quote and ends past the closing one; out is appended to, not cleared.
  // The inner loop skims bytes that need no decoding, and the byte that stops it decides what
  // follows.
  bool String(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      // Copy the run of plain ASCII in one piece.
      const std::size_t start = pos_;
      while (pos_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.data() + start, pos_ - start);
      if (pos_ >= s_.size()) return Bad("syntax error: unterminated string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Bad("syntax error: control character in a string must be escaped");
      if (c >= 0x80) {
        // A length of 0 marks a byte that starts no valid sequence. It is replaced alone, so the
        // bytes after it are looked at afresh and good text behind it survives.
        if (const std::size_t n = Utf8SequenceLength(s_, pos_)) {
          out.append(s_.data() + pos_, n);
          pos_ += n;
        } else {
          AppendUtf8(out, 0xFFFD);
          ++pos_;
        }
        continue;
      }
      // Backslash escape.
      if (++pos_ >= s_.size()) return Bad("syntax error: unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            const std::size_t save = pos_;
            pos_ += 2;
            std::uint32_t lo = 0;
            if (!Hex4(lo)) return false;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;  // not a pair: the high half alone is replaced below
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // lone surrogate
          AppendUtf8(out, cp);
          break;
        }
        // pos_ is already past the letter; stepping back puts the reported column on it.
        default: --pos_; return Bad("syntax error: invalid escape '\\" + Quote(e) + "' in a string");
      }
    }
  }

  // Walks the grammar by hand and leaves only the conversion to from_chars, which by itself would
  // accept "01" and "1.". With "01" the scan stops after the zero, and the 1 is then an error for
  // the caller.
  bool Number(nlohmann::json& out) {
    const std::size_t start = pos_;
    const auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (!digit()) {
      // Points back at the first character, even after a minus was skipped. s_[start] exists
      // because Value checked the bounds.
      pos_ = start;
      return Bad("syntax error: invalid character '" + Quote(s_[start]) + "' looking for a value");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return Bad("syntax error: expected a digit after the decimal point");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return Bad("syntax error: expected a digit in the exponent");
      while (digit()) ++pos_;
    }
    double d = 0;
    const auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, d);
    // This code covers both ends of the range and leaves d as it was. strtod settles it: 1e-400 is
    // taken as 0, while 1e400 becomes infinity and is refused. It needs a terminated string, hence
    // the copy.
    if (ec == std::errc::result_out_of_range) {
      d = std::strtod(std::string(s_.substr(start, pos_ - start)).c_str(), nullptr);
      if (std::isinf(d)) {
        return Bad(fmt::format("number {} is out of range", s_.substr(start, pos_ - start)));
      }
    } else if (ec != std::errc() || ptr != s_.data() + pos_) {
      return Bad("syntax error: invalid number");
    }
    out = d;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

Result<nlohmann::json> Parse(std::string_view text) { return Reader(text).Document(); }

// Returns a pointer into doc, valid while doc lives and isn't changed. Each round cuts one part
// off the path and moves cur one level down, so a scalar met before the path ends gives nullptr.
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
      // An index must be all digits and in range; "-1" and "1x" fail. A part with a backslash is a
      // name and can't select an element.
      if (escaped || part.empty() || ec != std::errc() || ptr != part.data() + part.size() || index >= cur->size()) {
        return nullptr;
      }
      cur = &(*cur)[index];
    } else {
      return nullptr;
    }
    // Tested before the dot is skipped, so a path ending in one gets another round: "a." looks for
    // an empty name inside a.
    if (i >= path.size()) break;
    ++i;  // the dot
  }
  return cur->is_null() ? nullptr : cur;
}

// member is taken literally, dots and backslashes included; only rest is split. With an empty rest
// the result is nullptr.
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
        // from_chars takes no plus, so it is removed above, and a second sign must be refused here
        // or "+-5" would read as -5.
        if (!s.empty() && (s.front() == '-' || s.front() == '+')) return 0;
      }
      // from_chars also reads "inf", "infinity" and "nan": words, not decimal numbers.
      if (const auto body = s.starts_with('-') ? s.substr(1) : s;
          !body.empty() && std::isalpha(static_cast<unsigned char>(body.front()))) {
        return 0;
      }
      double d = 0;
      const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      // Half-read text such as "12abc" or "5 " counts as no number; an empty text, or a plus
      // alone, gives 0 too.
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
      // A whole number in text is taken directly, at full 64-bit precision, without passing
      // through double.
      if (ec == std::errc() && ptr == s.data() + s.size() && begin != ptr) return n;
      // Takes the rest: "42.9" becomes 42, "1e3" becomes 1000, and "1e400" reads as infinity and
      // is clamped to the largest int64.
      return DoubleToInt64(AsNumber(v));
    }
    default: return 0;
  }
}

}  // namespace kestor::jsontext
