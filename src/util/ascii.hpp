#pragma once
// ASCII case folding. Names on the wire (HTTP headers, URL schemes, EUIs, setting names) are
// case-insensitive in ASCII only; these never consult the locale and leave other bytes alone.
#include <string>
#include <string_view>

namespace kestor {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
void AsciiLowerInPlace(std::string& s);
void AsciiUpperInPlace(std::string& s);
// The text with its first character lower-cased ("No such file" -> "no such file").
std::string AsciiLowerFirst(std::string s);

bool AsciiEqualFold(std::string_view a, std::string_view b);
bool AsciiStartsWithFold(std::string_view s, std::string_view prefix);

}  // namespace kestor
