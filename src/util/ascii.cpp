/*
 * Folds case byte by byte through the char overloads of the header, so conversions and comparisons
 * follow the same rule.
 */
#include "util/ascii.hpp"

#include <algorithm>

namespace kestor {

void AsciiLowerInPlace(std::string& s) {
  for (auto& c : s) c = AsciiLower(c);
}

void AsciiUpperInPlace(std::string& s) {
  for (auto& c : s) c = AsciiUpper(c);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  AsciiLowerInPlace(out);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  AsciiUpperInPlace(out);
  return out;
}

std::string AsciiLowerFirst(std::string s) {
  if (!s.empty()) s[0] = AsciiLower(s[0]);
  return s;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  // The form of std::equal with both ends also compares the lengths, so texts of different size
  // are unequal and neither is overrun.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool AsciiStartsWithFold(std::string_view s, std::string_view prefix) {
  // The size test comes first, so that substr yields exactly as many bytes as the prefix has.
  return s.size() >= prefix.size() && AsciiEqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace kestor
