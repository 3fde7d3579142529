#include "util/number_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace kestor {

void AppendJsonNumber(std::string& out, double d, LargeIntegers large) {
  char buf[64];
  std::to_chars_result r{};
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
  // Below 2^53 the shortest digits of a double in fixed form are those of ECMAScript; above, the
  // fixed form prints the exact integer.
  if (large == LargeIntegers::kExact || a < 9007199254740992.0) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  // The shortest digits, padded with zeros up to the point (|d| >= 2^53 has no fraction digits).
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exp);  // "e+XX"
  std::size_t digits = 0;
  for (const char c : sci.substr(0, e)) {
    if (c == '.') continue;
    out += c;
    if (c != '-') ++digits;
  }
  if (static_cast<std::size_t>(exp) + 1 > digits) out.append(static_cast<std::size_t>(exp) + 1 - digits, '0');
}

std::string GoNumberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in exponent form, then choose the form: plain decimal unless the
  // exponent is below -4 or at least 6.
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  const auto e = text.find('e');
  int exp = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(text);
  char fixed[64];
  res = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, res.ptr);
}

}  // namespace kestor
