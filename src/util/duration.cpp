/*
 * Converts between nanosecond counts and text such as "1m30s". Printing works on an unsigned
 * magnitude and puts larger units in front of smaller ones. Parsing strips number and unit pairs
 * from the left, sums them in long double and applies the sign last.
 */
#include "util/duration.hpp"

#include <cstdint>
#include <limits>

namespace kestor {
namespace {

// Writes v / 10^prec with trailing zeros of the fraction dropped.
std::string Fraction(std::uint64_t v, int prec, std::uint64_t* rest) {
  std::string frac;
  bool print = false;
  // Digits come off from the right and are kept from the first nonzero one on: 1500 with prec 3
  // drops two zeros, keeps ".5" and leaves 1 for rest.
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) frac.insert(frac.begin(), '.');
  *rest = v;
  return frac;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Negating the most negative count would overflow, so 1 is added before negating and given back
  // in unsigned arithmetic.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    std::string unit;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::uint64_t whole = 0;
    const std::string frac = Fraction(u, prec, &whole);
    out = std::to_string(whole) + frac + unit;
  } else {
    std::uint64_t whole = 0;
    const std::string frac = Fraction(u, 9, &whole);
    out = std::to_string(whole % 60) + frac + "s";
    whole /= 60;
    if (whole > 0) {
      // Once a larger unit shows, zero smaller ones stay: 3600 seconds builds "0s", "0m0s", then
      // "1h0m0s".
      out = std::to_string(whole % 60) + "m" + out;
      whole /= 60;
      if (whole > 0) out = std::to_string(whole) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace kestor

namespace kestor {

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  struct Unit {
    std::string_view name;
    long double ns;
  };
  // Longer names first, so that "ms" is not read as "m" followed by "s".
  static constexpr Unit kUnits[] = {{"ns", 1},   {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
                                    {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9}};
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;
  long double total = 0;
  while (!text.empty()) {
    long double value = 0;
    bool digits = false;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      value = value * 10 + (text.front() - '0');
      digits = true;
      text.remove_prefix(1);
    }
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      long double scale = 0.1L;
      while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
        value += (text.front() - '0') * scale;
        scale /= 10;
        digits = true;
        text.remove_prefix(1);
      }
    }
    // A digit on either side of the point is enough: ".5s" and "5.s" pass, ".s" fails.
    if (!digits) return std::nullopt;
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (text.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return std::nullopt;
    text.remove_prefix(unit->name.size());
    // Units may repeat or come in any order, so "1s1m" gives 61 seconds.
    total += value * unit->ns;
  }
  if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  // Rounds the magnitude to the nearest nanosecond: "1.6ns" becomes 2.1, then 2, and "-1.6ns"
  // gives -2.
  const auto ns = static_cast<std::int64_t>(total + 0.5L);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

}  // namespace kestor
