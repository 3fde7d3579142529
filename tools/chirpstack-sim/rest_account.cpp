// The simulator's login and device-profile routes.
#include "rest_api.hpp"

#include <algorithm>
#include <chrono>

#include "rest_helpers.hpp"
#include "util/ascii.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"

namespace kestor::sim {

// POST /api/internal/login: a JWT-shaped token per login of a configured user.
void RestApi::InstallLogin(httplib::Server& srv) {
  // The credential check, token creation and token storage share one locked block; the reply is
  // written after it, with an empty token standing for a failed login.
  srv.Post("/api/internal/login", [this](const httplib::Request& req, httplib::Response& res) {
    Json body;
    if (!ParseBody(req, res, body)) return;
    std::string user = StrMember(body, "email", "email");
    // The username member counts only when email is missing or empty.
    if (user.empty()) user = StrMember(body, "username", "username");
    const std::string password = StrMember(body, "password", "password");
    std::string token;
    {
      std::lock_guard lock(state_.mu);
      auto it = state_.settings.users.find(user);
      // An unknown user and a wrong password end in the same 401 reply.
      if (it == state_.settings.users.end() || it->second != password) {
        token.clear();
      } else {
        const Json header{{"alg", "HS256"}, {"typ", "JWT"}};
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // Times are whole seconds since the epoch; exp lies 86400 seconds after nbf.
        const Json claims{{"aud", "as"},      {"iss", "as"}, {"sub", "user"},
                          {"username", user}, {"nbf", now},  {"exp", now + 24 * 3600}};
        // Three base64url parts joined by dots, as in a JWT, but the last is 32 random bytes
        // instead of a computed signature. They also keep two logins of one user within the same
        // second apart.
        token = Base64UrlEncode(AsBytes(header.dump())) + "." + Base64UrlEncode(AsBytes(claims.dump())) + "." +
                Base64UrlEncode(RandomBytes(32));
        // Authorized() accepts a token by finding the whole string in this set, so it must be
        // inserted before the client receives it.
        state_.tokens.insert(token);
        ++state_.logins;
      }
    }
    if (token.empty()) {
      ErrorReply(res, 401, kUnauthenticated, "invalid username or password");
      return;
    }
    res.set_header("Set-Cookie", "as_session=" + HexEncode(RandomBytes(8)) + "; Path=/; HttpOnly");
    JsonReply(res, Json{{"jwt", token}});
  });
}

// GET /api/device-profiles, paged and sorted by name.
void RestApi::InstallDeviceProfiles(httplib::Server& srv) {
  srv.Get("/api/device-profiles", [this](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res)) return;
    // Tries the first spelling, then the second. A parameter that is present but empty returns
    // empty text and so keeps its default of 0.
    auto param = [&](const char* a, const char* b) {
      if (req.has_param(a)) return req.get_param_value(a);
      if (req.has_param(b)) return req.get_param_value(b);
      return std::string();
    };
    // With no limit given it stays 0, so the reply has the total count but an empty result list.
    std::int64_t limit = 0, offset = 0, org = 0;
    // std::stoll throws for text that is no number and for values out of range; both end in the
    // 400 reply.
    try {
      if (auto v = param("limit", "limit"); !v.empty()) limit = std::stoll(v);
      if (auto v = param("offset", "offset"); !v.empty()) offset = std::stoll(v);
      if (auto v = param("organizationID", "organization_id"); !v.empty()) org = std::stoll(v);
    } catch (const std::exception&) {
      ErrorReply(res, 400, kInvalidArgument, "strconv.ParseInt: parsing: invalid syntax");
      return;
    }
    Json result = Json::array();
    std::size_t total = 0;
    {
      std::lock_guard lock(state_.mu);
      // Organization 0 means no filter; an id other than the configured one yields an empty list,
      // not an error.
      if (org != 0 && org != state_.settings.organization_id) {
        total = 0;
      } else {
        // Sorts a copy, so the configured order stays as it is; profiles with equal names keep
        // that order.
        auto sorted = state_.settings.profiles;
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        // Counts all profiles before paging. With 5 profiles, offset 3 and limit 10, the reply
        // holds indexes 3 and 4 and a totalCount of "5".
        total = sorted.size();
        // A negative offset starts at 0, since casting it to size_t would give a huge index.
        for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0));
             i < sorted.size() && static_cast<std::int64_t>(result.size()) < limit; ++i) {
          const auto& p = sorted[i];
          result.push_back({{"id", p.id},
                            {"name", p.name},
                            {"organizationID", std::to_string(state_.settings.organization_id)},
                            {"networkServerID", std::to_string(state_.settings.network_server_id)},
                            {"createdAt", p.created_at},
                            {"updatedAt", p.created_at},
                            {"networkServerName", "chirpstack-sim"}});
        }
      }
    }
    JsonReply(res, Json{{"totalCount", std::to_string(total)}, {"result", result}});
  });
}

}  // namespace kestor::sim
