// The application-server REST API of the simulator (grpc-gateway v1 style replies and errors),
// plus the "/sim/..." endpoints through which tests and demos look at and change the state.
#include "rest_api.hpp"

#include <algorithm>
#include <regex>

#include "rest_helpers.hpp"
#include "util/log.hpp"

namespace kestor::sim {

RestApi::RestApi(SimState& state) : state_(state) {}

bool RestApi::Authorized(const httplib::Request& req, httplib::Response& res) {
  const std::string token = BearerToken(req);
  bool ok = false;
  {
    std::lock_guard lock(state_.mu);
    ok = !token.empty() && state_.tokens.contains(token);
  }
  if (!ok) {
    ErrorReply(res, 401, kUnauthenticated,
               token.empty() ? "authentication failed: get token from context error: no authorization-data in metadata"
                             : "authentication failed: parse token error: token is malformed");
  }
  return ok;
}

void RestApi::Install(httplib::Server& srv) {
  InstallRequestLog(srv);
  InstallLogin(srv);
  InstallDeviceProfiles(srv);
  InstallDevices(srv);
  InstallDeviceKeys(srv);
  InstallDownlinkQueue(srv);
  InstallGateways(srv);
  InstallSimControl(srv);
  InstallFallback(srv);
}

void RestApi::InstallControl(httplib::Server& srv) {
  InstallSimControl(srv);
  auto not_found = [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("Not Found\n", "text/plain");
  };
  srv.Get(".*", not_found);
  srv.Post(".*", not_found);
  srv.Put(".*", not_found);
  srv.Delete(".*", not_found);
}

// Every call but the inspection traffic goes to /sim/requests and the log.
void RestApi::InstallRequestLog(httplib::Server& srv) {
  // Recorded before the reply goes out (a logger would run after it), so a client that has its
  // reply always finds its request in /sim/requests.
  srv.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/sim/")) return;  // inspection traffic stays out of the log
    RequestRecord rec{req.method,
                      req.target.empty() ? req.path : req.target,
                      req.get_header_value("Authorization"),
                      req.get_header_value("Cookie"),
                      req.get_header_value("Content-Type"),
                      req.body,
                      res.status};
    {
      std::lock_guard lock(state_.mu);
      state_.requests.push_back(rec);
    }
    log::Entry entry = log::With("method", req.method).With("path", rec.path).With("status", res.status);
    if (!req.body.empty()) entry.With("body", MaskedBody(req.body));
    if (res.status >= 400) entry.With("reply", res.body);
    entry.Info("REST call");
  });
}

// Last: what no route above took.
void RestApi::InstallFallback(httplib::Server& srv) {
  // grpc-gateway's answers for unknown paths and wrong methods (plain text).
  static const std::vector<std::regex> kKnown = {std::regex("^/api/internal/login$"),
                                                 std::regex("^/api/device-profiles$"),
                                                 std::regex("^/api/devices$"),
                                                 std::regex("^/api/devices/[^/]+$"),
                                                 std::regex("^/api/devices/[^/]+/keys$"),
                                                 std::regex("^/api/devices/[^/]+/queue$"),
                                                 std::regex("^/api/gateways$")};
  auto fallback = [](const httplib::Request& req, httplib::Response& res) {
    const bool known =
        std::any_of(kKnown.begin(), kKnown.end(), [&](const std::regex& r) { return std::regex_match(req.path, r); });
    if (known) {
      res.status = 405;
      res.set_content("Method Not Allowed\n", "text/plain");
    } else {
      res.status = 404;
      res.set_content("Not Found\n", "text/plain");
    }
  };
  srv.Get(".*", fallback);
  srv.Post(".*", fallback);
  srv.Put(".*", fallback);
  srv.Delete(".*", fallback);
  srv.Patch(".*", fallback);
}

}  // namespace kestor::sim
