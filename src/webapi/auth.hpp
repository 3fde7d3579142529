#pragma once
// Bearer-token authentication of the web API: JSON Web Tokens in compact form signed with
// HMAC-SHA512 ("HS512"), issued by the login handler and checked by AuthContextMiddleware.
//
// JWT is done here on OpenSSL rather than with a JWT library: Debian has none for C++, and the
// program needs only HS512 signing, verification with a key chosen by "alg"/"kid", and the
// "exp"/"nbf" checks. Signatures and passwords are compared in constant time.
//
// TokenParser and the login settings are filled once at start-up; reads are thread-safe afterwards.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "webapi/json.hpp"
#include "webapi/router.hpp"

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

// Validation of a token's claims at `now` (whole seconds since the epoch): "exp" must lie after
// now, "nbf" not after now; either may be absent (0 counts as absent). "iat" and the rest are
// ignored. Errors: "token is expired", "token is not valid yet" (the latter when both fail).
Status ValidateClaims(const Json& claims, std::int64_t now);

// Verifies compact tokens. RSA keys are not configured in this system, so "RS*" tokens never find
// a key.
class TokenParser {
 public:
  void AddHmacSecret(HmacSecret s) { hmac_secrets_.push_back(std::move(s)); }
  const std::vector<HmacSecret>& HmacSecrets() const { return hmac_secrets_; }

  // Splits and decodes the token, selects the key by the header's "alg" and "kid", verifies the
  // signature with that algorithm and validates the claims at `now`.
  Result<ParsedToken> Parse(std::string_view token, std::int64_t now) const;
  Result<ParsedToken> Parse(std::string_view token) const;

  // The key for a decoded header: the first secret whose alg equals the header's and whose kid
  // matches (a header without "kid" matches any).
  Result<std::string> SelectKey(const Json& header) const;

 private:
  std::vector<HmacSecret> hmac_secrets_;
};

// The token record handed out by login.
struct TokenRecord {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  std::chrono::system_clock::time_point expiry;
};

// The bearer token of the "Authorization" header ("bearer" in any case, a blank, the token up to
// the next blank), or nothing.
std::optional<TokenRecord> GetTokenFromHeader(const Request& req);

// HMAC-SHA512 signature (raw bytes) of data.
std::string SignHs512(std::string_view secret, std::string_view data);

// Signs header and claims (already in their final member order) as a compact token.
Result<std::string> SignToken(const OrderedJson& header, const OrderedJson& claims, std::string_view secret);

// A new token for the user: issuer, subject (left out when empty), audience [""], expiry now + 365
// days, issue time. Signed with the parser's "OauthTokenSecret" secret.
Result<TokenRecord> CreateUserToken(const TokenParser& parser, const std::string& user);

using TokenParserPtr = std::shared_ptr<const TokenParser>;

// 401 "no token" without a bearer token; 401 "invalid token" when it fails to parse, verify or
// validate; otherwise the request goes on.
Middleware AuthContextMiddleware(TokenParserPtr parser);

// The credentials a login must present. Logins are refused while either is empty.
struct LoginSettings {
  std::string username;
  std::string password;
};

// POST /api/login: {"user","password"} -> 200 {"access_token","refresh_token","token_type","expires_in"}
// or 400 "invalid login credentials"; a body that is not a JSON object with text members is 500.
// A refused login is logged at warning level with the client address and the user name; an
// address with many failures in a row gets 429 "too many failed logins" with Retry-After for a
// while (see LoginThrottle).
Handler LoginHandler(TokenParserPtr parser, LoginSettings settings);

// The token secret: http.tokenSecret when set; else 64 random bytes kept in
// `<data_dir>/token-secret` (mode 0600), created on first use and read back afterwards.
Result<std::string> LoadOrCreateTokenSecret(const std::string& configured, const std::string& data_dir);

// Constant-time equality: SHA-256 digests of both sides are compared, so neither the position of
// a difference nor a difference in length shows in the time taken.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kestor::webapi
