// The simulator's gateway routes.
#include "rest_api.hpp"

#include <regex>

#include "rest_helpers.hpp"
#include "util/ascii.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"

namespace kestor::sim {

// POST /api/gateways.
void RestApi::InstallGateways(httplib::Server& srv) {
  srv.Post("/api/gateways", [this](const httplib::Request& req, httplib::Response& res) {
    Json body;
    if (!ParseBody(req, res, body)) return;
    Json gw = Member(body, "gateway", "gateway");
    if (!gw.is_object()) return ErrorReply(res, 400, kInvalidArgument, "gateway must not be nil");
    // Only null is refused; the contents of the location are stored as sent.
    if (Member(gw, "location", "location").is_null()) {
      return ErrorReply(res, 400, kInvalidArgument, "gateway.location must not be nil");
    }
    // From here on a login is needed, so the id, number and name errors below are seen only by
    // authorized callers.
    if (!Authorized(req, res)) return;
    const std::string id = AsciiLower(StrMember(gw, "id", "id"));
    if (auto e = EuiError(id); !e.empty()) return ErrorReply(res, 400, kInvalidArgument, "bad gateway mac: " + e);
    std::int64_t org = 0, nsid = 0;
    std::string err;
    if (!Int64Member(gw, "organizationID", "organization_id", org, err) ||
        !Int64Member(gw, "networkServerID", "network_server_id", nsid, err)) {
      return ErrorReply(res, 400, kInvalidArgument, err);
    }
    const std::string name = StrMember(gw, "name", "name");
    const std::string service_profile = StrMember(gw, "serviceProfileID", "service_profile_id");
    std::lock_guard lock(state_.mu);
    // Both ids must equal the configured ones, and any non-empty service profile id is answered as
    // an unknown object.
    if (org != state_.settings.organization_id || nsid != state_.settings.network_server_id ||
        !service_profile.empty()) {
      return ErrorReply(res, 404, kNotFound, "object does not exist");
    }
    if (state_.gateways.contains(id)) return ErrorReply(res, 409, kAlreadyExists, "object already exists");
    // Names are unique across all gateways. This runs before the pattern check, so a taken name
    // gives 409. The const lookup needs a name in every stored gateway, which the pattern ensures
    // here by refusing an empty one.
    for (const auto& [other_id, other] : state_.gateways) {
      if (other["name"] == name) return ErrorReply(res, 409, kAlreadyExists, "object already exists");
    }
    // Compiled once, on the first request that reaches it.
    static const std::regex kName("^[A-Za-z0-9_-]+$");
    if (!std::regex_match(name, kName)) return ErrorReply(res, 500, kUnknown, "invalid gateway name");
    // Keeps the whole gateway object from the request; only the id is replaced, by the lower-case
    // form that is also the map key.
    Json stored = gw;
    stored["id"] = id;
    state_.gateways[id] = stored;
    JsonReply(res, Json::object());
  });
}

}  // namespace kestor::sim
