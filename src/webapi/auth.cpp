/*
 * Checks bearer tokens on requests and hands out new ones at login. AuthContextMiddleware wraps a
 * handler and calls it only when the header holds a token that the parser reads and reports as
 * valid; otherwise it writes the error reply itself. LoginHandler takes a request through the
 * throttle, the JSON body, the credential check and token creation, and each step ends the request
 * when it fails. The throttle's record lasts from one login request to the next.
 */
#include "webapi/auth.hpp"

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/log.hpp"
#include "webapi/login_throttle.hpp"

namespace kestor::webapi {

std::optional<TokenRecord> GetTokenFromHeader(const Request& req) {
  const std::string value = req.get_header_value("Authorization");
  // Seven is the length of "bearer " with its blank, so a shorter value cannot match.
  if (value.size() < 7) return std::nullopt;
  std::string scheme = value.substr(0, 7);
  AsciiLowerInPlace(scheme);
  if (scheme != "bearer ") return std::nullopt;
  // The token is the second blank-separated piece of the header as sent.
  const auto first = value.find(' ');
  const auto second = value.find(' ', first + 1);
  TokenRecord t;
  // For "Bearer abc def" the blanks are at 6 and 10, so three characters from 7 on are taken:
  // "abc". A header with the bare scheme gives an empty token, which is left to the parser to
  // judge.
  t.access_token = value.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  return t;
}

Middleware AuthContextMiddleware(const TokenParserPtr& parser) {
  return [parser](Handler next) -> Handler {
    // The parser is captured by copy, since the reference passed in may be gone when a request
    // arrives.
    return [parser, next = std::move(next)](Request& req, Response& res) {
      const auto token = GetTokenFromHeader(req);
      if (!token) {
        WriteError(res, ApiError::kNoToken);
        return;
      }
      auto parsed = parser->Parse(token->access_token);
      if (!parsed) {
        log::With("error", parsed.error()).Debug("Failed to parse token");
        WriteError(res, ApiError::kInvalidToken);
        return;
      }
      // A token can be read and still not be valid; the client gets the same error in both cases,
      // and only the debug log tells them apart.
      if (!parsed->valid) {
        log::Debug("Invalid token, discarded!");
        WriteError(res, ApiError::kInvalidToken);
        return;
      }
      next(req, res);
    };
  };
}

Handler LoginHandler(const TokenParserPtr& parser, LoginSettings settings) {
  // Made once per handler and held by a shared pointer, so copies of the handler use the same
  // record.
  auto throttle = std::make_shared<LoginThrottle>();
  return [parser, settings = std::move(settings), throttle](Request& req, Response& res) {
    // Comes before the body is decoded, so a refused attempt costs no parsing and never reaches
    // the credential check.
    if (const auto wait = throttle->Admit(req.remote_addr); wait > 0) {
      SetHeader(res, "Retry-After", std::to_string(wait));
      WriteError(res, ApiError::kTooManyLogins);
      return;
    }
    auto body = DecodeFirstValue(req.body);
    if (!body) {
      WriteError(res, ApiError::kInternal, body.error());
      return;
    }
    std::string user;
    std::string password;
    if (body->is_object()) {
      // Member names match without regard to case, as the decoder of record fields does.
      for (auto it = body->begin(); it != body->end(); ++it) {
        std::string name = it.key();
        AsciiLowerInPlace(name);
        std::string* target = name == "user" ? &user : name == "password" ? &password : nullptr;
        // Unknown members and nulls are passed over, so a null leaves the value empty or as an
        // earlier member set it.
        if (target == nullptr || it->is_null()) continue;
        if (!it->is_string()) {
          WriteError(res, ApiError::kInternal,
                     Error(fmt::format("cannot decode member \"{}\": not a string", it.key())));
          return;
        }
        *target = it->get<std::string>();
      }
    } else if (!body->is_null()) {
      // A JSON null is not refused here: it leaves user and password empty and then fails as wrong
      // credentials.
      WriteError(res, ApiError::kInternal, Error("cannot decode the login request: not a JSON object"));
      return;
    }
    // Both comparisons always run, in constant time, and an empty configured credential never
    // matches.
    const bool user_ok = ConstantTimeEquals(user, settings.username);
    const bool password_ok = ConstantTimeEquals(password, settings.password);
    if (settings.username.empty() || settings.password.empty() || !user_ok || !password_ok) {
      throttle->Failed(req.remote_addr);
      log::With("remote", req.remote_addr).With("user", user).Warn("Failed login");
      WriteError(res, ApiError::kInvalidCredentials);
      return;
    }
    throttle->Succeeded(req.remote_addr);
    auto token = CreateUserToken(*parser, user);
    if (!token) {
      WriteError(res, ApiError::kInternal, token.error());
      return;
    }
    const auto expires_in =
        std::chrono::duration_cast<std::chrono::seconds>(token->expiry - std::chrono::system_clock::now()).count();
    OrderedJson response = OrderedJson::object();
    response["access_token"] = token->access_token;
    response["refresh_token"] = token->refresh_token;
    response["token_type"] = token->token_type;
    // The cast drops fractions, so a remaining life of 59.9 seconds is given as 59, and one under
    // a second becomes 0 and leaves the member out.
    if (expires_in != 0) response["expires_in"] = static_cast<std::int64_t>(expires_in);
    WriteJson(res, 200, response);
  };
}

}  // namespace kestor::webapi
