/*
 * Turns JSON values into text, and checks or parses JSON text from outside. On the way out, both
 * EncodeJson overloads start the recursive Encode at depth 0; it appends to one string, sending
 * strings and member names through QuoteString and floats through FormatNumber. On the way in,
 * DecodeFirstValue has CheckJsonDepth walk the text with the DepthCheck event handler and builds a
 * tree only once that has passed. Parser messages go through ParseErrorText before they become an
 * error.
 */
#include "webapi/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "util/number_text.hpp"
#include "util/quote.hpp"

namespace kestor::webapi {
namespace {

// Bounds the recursion of Encode, and so its use of the call stack. The outermost value has depth
// 0: 1001 arrays inside each other still encode, one more fails.
constexpr int kMaxDepth = 1000;

// On failure `out` keeps what was written so far, so a caller must drop it, as EncodeJson does.
// Member order is simply the iteration order of `v`, which is why one template serves both the
// sorted and the ordered type.
template <typename J>
[[nodiscard]] Status Encode(const J& v, int indent, int depth, std::string& out) {
  if (depth > kMaxDepth) return Fail("json: value nested too deeply");
  // Indent 2 at level 2 gives a line break and 4 blanks; indent 0 gives line breaks without
  // blanks.
  auto newline = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; return {};
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return {};
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); return {};
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return {};
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      // JSON has no literal for NaN or the infinities, so their FormatNumber text goes into the
      // error only.
      if (!std::isfinite(d)) return Fail("json: unsupported value: " + FormatNumber(d));
      out += FormatNumber(d);
      return {};
    }
    case nlohmann::json::value_t::string: out += QuoteString(v.template get_ref<const std::string&>()); return {};
    case nlohmann::json::value_t::binary: return Fail("json: unsupported type: binary");
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (auto st = Encode(e, indent, depth + 1, out); !st) return st;
      }
      // `first` is still true when there were no elements: an empty array stays "[]" even when
      // indenting.
      if (!first) newline(depth);
      out += ']';
      return {};
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        out += QuoteString(it.key());
        out += indent < 0 ? ":" : ": ";
        if (auto st = Encode(it.value(), indent, depth + 1, out); !st) return st;
      }
      if (!first) newline(depth);
      out += '}';
      return {};
    }
  }
  return Fail("json: unsupported type");
}

}  // namespace

std::string QuoteString(std::string_view s) { return Quoted(s, kWebJsonQuote); }

std::string FormatNumber(double v) {
  // Non-finite values are answered here, so AppendJsonNumber gets finite ones only.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  AppendJsonNumber(out, v);
  return out;
}

[[nodiscard]] Result<std::string> EncodeJson(const Json& value, int indent) {
  std::string out;
  if (auto st = Encode(value, indent, 0, out); !st) return Fail(st.error());
  return out;
}

[[nodiscard]] Result<std::string> EncodeJson(const OrderedJson& value, int indent) {
  std::string out;
  if (auto st = Encode(value, indent, 0, out); !st) return Fail(st.error());
  return out;
}

std::string ParseErrorText(const std::exception& e) {
  // nlohmann's parser quotes the text it read last ("; last read: '…'"): a password, for a login.
  std::string text = e.what();
  // Cuts from the marker to the end, so whatever follows the quoted input goes too; the position
  // and the reason stand before it and stay. A message without the marker is kept whole.
  if (const auto at = text.find("; last read:"); at != std::string::npos) text.erase(at);
  return text;
}

namespace {

// Walks the first value of the text without building it: nesting deeper than the bound, or a
// syntax error, ends the walk.
class DepthCheck : public nlohmann::json_sax<OrderedJson> {
 public:
  // Returning true lets the parser go on, false stops it. Scalars and keys do not change the
  // nesting, so they just pass.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override { return Enter(); }
  bool end_array() override { return Leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = ParseErrorText(e);
    return false;
  }
  const std::string& Error() const { return error_; }

 private:
  // Counts before it compares: the 64th open bracket passes, the 65th stops the walk. The count is
  // not taken back on failure, so a DepthCheck serves one walk only.
  bool Enter() {
    if (++depth_ > kMaxJsonDepth) {
      error_ = fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    return true;
  }
  bool Leave() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace

[[nodiscard]] Status CheckJsonDepth(std::string_view text, bool first_value_only) {
  DepthCheck check;
  try {
    // The last argument is the parser's strict flag: when set, text after the first value is a
    // syntax error.
    const bool ok = OrderedJson::sax_parse(text, &check, nlohmann::json::input_format_t::json, !first_value_only);
    if (!ok && !check.Error().empty()) return Fail(check.Error());
  } catch (const std::exception& e) {
    return Fail(ParseErrorText(e));
  }
  return {};
}

[[nodiscard]] Result<OrderedJson> DecodeFirstValue(std::string_view text) {
  // Runs before any value is built, so too deep a text costs no tree. It also reports syntax
  // errors, empty text among them.
  if (auto st = CheckJsonDepth(text, true); !st) return Fail(st.error());
  try {
    // Reading from a stream stops after the first value, where a plain parse would refuse the text
    // that follows it.
    std::istringstream in{std::string(text)};
    OrderedJson v;
    in >> v;
    return v;
  } catch (const nlohmann::json::exception& e) {
    return Fail(ParseErrorText(e));
  }
}

}  // namespace kestor::webapi
