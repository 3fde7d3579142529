/*
 * Converts bytes to and from hex and two base64 alphabets, and makes and reads UUIDs. Both base64
 * variants share one encoder and one decoder, which take the alphabet and whether padding applies.
 * The UUID functions build on the hex ones and on RandomBytes. Decoders return an error for bad
 * text and no partial result, whereas a failing random source throws.
 */
#include "util/codec.hpp"

#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>

#include "util/ascii.hpp"

namespace kestor {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for anything that is not a hex digit, which the decoder tests as a negative value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string B64Encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form 24 bits, cut into four groups of 6: "Man" is 0x4D616E, giving 19, 22, 5 and
    // 46, so "TWFu".
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  // One byte left over needs two characters and two bytes need three; the missing low bits are
  // filled with zeros.
  if (rest == 1) {
    const std::uint32_t v = in[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

[[nodiscard]] Result<std::vector<std::uint8_t>> B64Decode(std::string_view text, const char* alphabet, bool padded) {
  int table[256];
  for (int& t : table) t = -1;
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
  std::size_t len = text.size();
  std::size_t pads = 0;
  if (padded) {
    // The reported position is the start of the incomplete group: for 6 characters it is 4.
    if (len % 4 != 0) return Fail("illegal base64 data at input byte " + std::to_string(len - len % 4));
    // At most two pads are taken off. Any other '=' is in neither alphabet, so the loop below
    // rejects it at its position.
    while (pads < 2 && len > 0 && text[len - 1] == '=') {
      --len;
      ++pads;
    }
  } else if (len % 4 == 1) {
    // A single character in the last group carries 6 bits, too few for a byte.
    return Fail("illegal base64 data at input byte " + std::to_string(len - 1));
  }
  std::vector<std::uint8_t> out;
  out.reserve(len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail("illegal base64 data at input byte " + std::to_string(i));
    // Old bits shifted out at the top do no harm, since at most the low 12 are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero (strict decoding, as the standard library decoders do).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "QQ==" decodes to one byte, but "QR==" leaves the bits 0001 and ends here. Leftover bits
    // mean at least one character was read, so len - 1 cannot wrap.
    return Fail("illegal base64 data at input byte " + std::to_string(len - 1));
  }
  return out;
}

}  // namespace

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Whole pairs are checked before the length, so a bad digit is reported ahead of an odd length:
// "zz1" names the 'z', while "abc" gives the odd-length error.
[[nodiscard]] Result<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? text[i] : text[i + 1];
      // The mask with 15 matters where char is signed: a byte above 0x7F is negative and its shift
      // would give an index outside kHex.
      return Fail(std::string("encoding/hex: invalid byte: U+00") + kHex[(bad >> 4) & 15] + kHex[bad & 15] + " '" +
                  bad + "'");
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) {
    // The loop above never looks at an unpaired last character, so it is tested here.
    if (HexValue(text.back()) < 0) {
      const char bad = text.back();
      return Fail(std::string("encoding/hex: invalid byte: U+00") + kHex[(bad >> 4) & 15] + kHex[bad & 15] + " '" +
                  bad + "'");
    }
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Base64Encode(std::span<const std::uint8_t> bytes) { return B64Encode(bytes, kB64, true); }
[[nodiscard]] Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  return B64Decode(text, kB64, true);
}
std::string Base64UrlEncode(std::span<const std::uint8_t> bytes) { return B64Encode(bytes, kB64Url, false); }
[[nodiscard]] Result<std::vector<std::uint8_t>> Base64UrlDecode(std::string_view text) {
  return B64Decode(text, kB64Url, false);
}

std::vector<std::uint8_t> RandomBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // Throws so that a caller cannot go on with the zero-filled buffer as if it were random.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return out;
}

Uuid NewUuidV4() {
  Uuid u{};
  const auto r = RandomBytes(16);
  std::copy(r.begin(), r.end(), u.begin());
  // The high half of byte 6 becomes the version 4, and the top two bits of byte 8 become 10, the
  // standard variant: 0xAB turns into 0x4B in the first and 0xFF into 0xBF in the second.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}

std::string UuidText(const Uuid& u) {
  std::string hex = HexEncode(u);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

[[nodiscard]] Result<Uuid> ParseUuid(std::string_view text) {
  std::string_view s = text;
  // The length alone selects the form: 45 is "urn:uuid:" plus 36, 38 is 36 within braces, 36 has
  // hyphens and 32 is bare hex.
  if (s.size() == 45) {
    std::string prefix(s.substr(0, 9));
    AsciiLowerInPlace(prefix);
    if (prefix != "urn:uuid:") return Fail("invalid urn prefix: " + std::string(s.substr(0, 9)));
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return Fail("invalid UUID format");
    s = s.substr(1, 36);
  } else if (s.size() != 36 && s.size() != 32) {
    return Fail("invalid UUID length: " + std::to_string(text.size()));
  }
  std::string hex;
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return Fail("invalid UUID format");
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Only the four expected hyphens are left out; one anywhere else stays in and makes
      // HexDecode fail.
      if (i != 8 && i != 13 && i != 18 && i != 23) hex += s[i];
    }
  } else {
    hex = std::string(s);
  }
  auto bytes = HexDecode(hex);
  if (!bytes || bytes->size() != 16) return Fail("invalid UUID format");
  Uuid u{};
  std::copy(bytes->begin(), bytes->end(), u.begin());
  return u;
}

}  // namespace kestor
