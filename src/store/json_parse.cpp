/*
 * Reads JSON text by recursive descent in one forward pass. Parse builds a Reader for a single
 * text; Document reads one value and then insists on the end of input. Value picks the method by
 * the first byte, and Object and Array call Value again for their contents. The methods share the
 * cursor pos_ and the message error_: success leaves pos_ just past what was read, and failure
 * returns false, which callers pass straight up to Document.
 */
#include "store/json_parse.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "util/utf8.hpp"

namespace kestor::jsontext {
namespace {

// A JSON reader for uplink documents and device data. Written here rather than taken from
// nlohmann::json's parser for two reasons: every number must become a 64-bit float (the uplink
// form keeps no integers apart), and the library's lexer alone took most of the uplink time
// budget. It follows RFC 8259; invalid UTF-8 and lone surrogates in strings are replaced by
// U+FFFD (as ChirpStack's own Go decoder does) rather than failing the whole uplink.
class Reader {
 public:
  // Keeps a view, so the text must outlive the Reader. pos_ and error_ are never reset, so one
  // Reader serves one Document call.
  explicit Reader(std::string_view text) : s_(text) {}

  [[nodiscard]] Result<nlohmann::json> Document() {
    nlohmann::json out;
    SkipSpace();
    if (!Value(out, 0)) return Fail(error_);
    SkipSpace();
    // Also catches the 1 in "01", since Number stops after a leading zero.
    if (pos_ != s_.size()) {
      Bad("syntax error after the value: unexpected '" + Quote(s_[pos_]) + "'");
      return Fail(error_);
    }
    return out;
  }

 private:
  // Bounds the recursion of Value, Object and Array, and with it the stack use. The outermost
  // container has depth 1, so 512 nested arrays pass and the 513th fails; scalars don't count.
  static constexpr int kMaxDepth = 512;

  // Makes a byte printable for a message: a tab appears as \x09, and a lone byte of a UTF-8
  // sequence is shown in hex too.
  static std::string Quote(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) return fmt::format("\\x{:02x}", u);
    return std::string(1, c);
  }

  // Records the failure at pos_ and returns false, so a caller can fail with a single return. Line
  // and column are counted here from the start of the text, which costs nothing on good input.
  // Columns count bytes from 1: pos_ 3 on the first line is column 4.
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
    if (s_.substr(pos_, word.size()) != word) return Bad("syntax error: invalid literal");
    pos_ += word.size();
    return true;
  }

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
      // out is set before the word is checked; on a mismatch Document returns the error and not
      // the value.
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
      // String appends to its argument, so the previous name must go first.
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
      bool more = false;
      if (!Separator('}', "syntax error: expected ',' or '}' in an object", more)) return false;
      if (!more) return true;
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
      // Parsed in place: the nested call changes only the new item, so the reference from back()
      // stays valid until the next emplace_back.
      items.emplace_back();
      if (!Value(items.back(), depth)) return false;
      SkipSpace();
      bool more = false;
      // After a comma the loop goes on to Value, so in [1,] the ']' is rejected as no value.
      if (!Separator(']', "syntax error: expected ',' or ']' in an array", more)) return false;
      if (!more) return true;
    }
  }

  // After a member or an item: past ',' and the space after it when another one follows (`more`
  // set), past `close` at the end (`more` cleared); anything else is the error.
  bool Separator(char close, const char* error, bool& more) {
    if (pos_ < s_.size() && s_[pos_] == ',') {
      ++pos_;
      SkipSpace();
      more = true;
      return true;
    }
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
      more = false;
      return true;
    }
    return Bad(error);
  }

  // Reads four digits, high one first, shifting by four bits for each: 00e9 gives 0xE9.
  bool Hex4(std::uint32_t& out) {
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

  // Decodes from the opening quote to just past the closing one, appending to out. Each round
  // copies a plain run, then handles the byte that ended it: the quote, a raw control character, a
  // non-ASCII byte or a backslash.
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
        // Zero means no valid sequence starts here; one byte is then replaced, and reading resumes
        // at the next.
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
              // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;  // not a pair: the high half alone is replaced below
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // lone surrogate
          AppendUtf8(out, cp);
          break;
        }
        default: --pos_; return Bad("syntax error: invalid escape '\\" + Quote(e) + "' in a string");
      }
    }
  }

  // Scans the JSON number grammar first, since from_chars is looser and would take forms such as
  // "1." or "01", and then converts just the scanned span.
  bool Number(nlohmann::json& out) {
    const std::size_t start = pos_;
    const auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (!digit()) {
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
    // from_chars reports overflow and underflow alike and leaves d unchanged. strtod tells them
    // apart, so 1e-400 becomes 0 while 1e400 is an error.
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

[[nodiscard]] Result<nlohmann::json> Parse(std::string_view text) { return Reader(text).Document(); }

}  // namespace kestor::jsontext
