#pragma once
// Compact JSON Web Tokens signed with HMAC straight on OpenSSL, so the web API's token codec is
// checked against tokens it did not make itself. Header-only: the fuzz harnesses use it too.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

#include "util/codec.hpp"

namespace kestor::test {

// The raw HMAC of `data` under `key`.
inline std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// A token of the two segments' JSON texts, signed with `md` (HS512 unless told).
inline std::string MakeToken(std::string_view header, std::string_view claims, std::string_view key,
                             const EVP_MD* md = EVP_sha512()) {
  const std::string input = Base64UrlEncode(AsBytes(header)) + "." + Base64UrlEncode(AsBytes(claims));
  return input + "." + Base64UrlEncode(AsBytes(Hmac(md, key, input)));
}

}  // namespace kestor::test
