#pragma once
// The token codec of the web API: JSON Web Tokens in compact form signed with HMAC-SHA512
// ("HS512"), issued by the login handler and checked by AuthContextMiddleware (auth.hpp).
//
// JWT is done here on OpenSSL rather than with a JWT library: Debian has none for C++, and the
// program needs only HS512 signing, verification with a key chosen by "alg"/"kid", and the
// "exp"/"nbf" checks. Signatures and passwords are compared in constant time.
//
// TokenParser is filled once at start-up; reads are thread-safe afterwards.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "webapi/json.hpp"

namespace kestor::webapi {

inline constexpr const char* kTokenSecretKid = "OauthTokenSecret";
inline constexpr const char* kTokenIssuer = "kestor-lorawan-modbus-gateway";
inline constexpr std::int64_t kTokenLifetimeSeconds = 365LL * 24 * 3600;

struct HmacSecret {
  std::string kid;
  std::string kty;
  std::string alg;
  std::string secret;  // raw key bytes
};

// A received token after parsing and verification.
struct ParsedToken {
  Json header;
  Json claims;
  bool valid = false;
};

// Verifies compact tokens. RSA keys are not configured in this system, so "RS*" tokens never find
// a key.
class TokenParser {
 public:
  void AddHmacSecret(HmacSecret s) { hmac_secrets_.push_back(std::move(s)); }
  const std::vector<HmacSecret>& HmacSecrets() const { return hmac_secrets_; }

  // Splits and decodes the token, selects the key by the header's "alg" and "kid" (the first
  // secret whose alg equals the header's and whose kid matches; a header without "kid" matches
  // any), verifies the signature with that algorithm and validates the claims at `now` (whole
  // seconds since the epoch): "exp" must lie after now, "nbf" not after now; either may be absent
  // (0 counts as absent), "iat" and the rest are ignored. Claim errors: "token is expired",
  // "token is not valid yet" (the latter when both fail).
  [[nodiscard]] Result<ParsedToken> Parse(std::string_view token, std::int64_t now) const;
  [[nodiscard]] Result<ParsedToken> Parse(std::string_view token) const;

 private:
  [[nodiscard]] Result<std::string> SelectKey(const Json& header) const;

  std::vector<HmacSecret> hmac_secrets_;
};

// The token record handed out by login.
struct TokenRecord {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  std::chrono::system_clock::time_point expiry;
};

// A new token for the user: issuer, subject (left out when empty), audience [""], expiry now + 365
// days, issue time. Signed with the parser's "OauthTokenSecret" secret.
[[nodiscard]] Result<TokenRecord> CreateUserToken(const TokenParser& parser, const std::string& user);

using TokenParserPtr = std::shared_ptr<const TokenParser>;

// Constant-time equality: SHA-256 digests of both sides are compared, so neither the position of
// a difference nor a difference in length shows in the time taken.
[[nodiscard]] bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kestor::webapi
