#pragma once
// Hex, Base64 and UUID helpers.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kestor {

std::string HexEncode(std::span<const std::uint8_t> bytes);  // lower case
// Two digits per byte, either case. Odd length or a non-hex character is an error.
[[nodiscard]] Result<std::vector<std::uint8_t>> HexDecode(std::string_view text);

std::string Base64Encode(std::span<const std::uint8_t> bytes);  // standard alphabet, padded
// Standard alphabet with padding; length must be a multiple of 4.
[[nodiscard]] Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);
// base64url without padding (JWT).
std::string Base64UrlEncode(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view text);

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using Uuid = std::array<std::uint8_t, 16>;
Uuid NewUuidV4();
std::string UuidText(const Uuid& u);  // 36 lower-case characters, 8-4-4-4-12
// Accepts 32 hex digits; the 36-character hyphenated form; that form in braces; or after
// "urn:uuid:" (either case). Hex digits in either case.
[[nodiscard]] Result<Uuid> ParseUuid(std::string_view text);

// Cryptographically strong random bytes.
std::vector<std::uint8_t> RandomBytes(std::size_t n);

}  // namespace kestor
