#pragma once
// Bearer-token authentication of the web API: the middleware that checks the token of each
// request and the login handler that issues them. The token codec is in token.hpp, the secret
// file in token_secret.hpp (both included here for the callers of all three).
//
// The login settings are filled once at start-up; reads are thread-safe afterwards.
#include <optional>
#include <string>

#include "webapi/router.hpp"
#include "webapi/token.hpp"         // IWYU pragma: export
#include "webapi/token_secret.hpp"  // IWYU pragma: export

namespace kestor::webapi {

// The bearer token of the "Authorization" header ("bearer" in any case, a blank, the token up to
// the next blank), or nothing.
[[nodiscard]] std::optional<TokenRecord> GetTokenFromHeader(const Request& req);

// 401 "no token" without a bearer token; 401 "invalid token" when it fails to parse, verify or
// validate; otherwise the request goes on.
Middleware AuthContextMiddleware(const TokenParserPtr& parser);

// The credentials a login must present. Logins are refused while either is empty.
struct LoginSettings {
  std::string username;
  std::string password;
};

// POST /api/login: {"user","password"} -> 200 {"access_token","refresh_token","token_type","expires_in"}
// or 400 "invalid login credentials"; a body that is not a JSON object with text members is 500.
// A refused login is logged at warning level with the client address and the user name; an
// address with many failures in a row, or whose network or the whole server spent its budget of
// attempts, gets 429 "too many failed logins" with Retry-After for a while (see LoginThrottle).
Handler LoginHandler(const TokenParserPtr& parser, LoginSettings settings);

}  // namespace kestor::webapi
