#pragma once
// The simulator's application-server REST API and its "/sim/..." inspection endpoints.
#include <httplib.h>

#include "sim_state.hpp"

namespace kestor::sim {

class RestApi {
 public:
  explicit RestApi(SimState& state);
  // Registers every route and the request logger on the server.
  void Install(httplib::Server& srv);
  // Only the /sim/... routes (v4: the API is gRPC, served elsewhere).
  void InstallControl(httplib::Server& srv);

 private:
  // True when the request carries a token of a login; otherwise writes the 401 reply.
  bool Authorized(const httplib::Request& req, httplib::Response& res);
  // The route groups Install() registers, in its order (httplib tries routes in registration order,
  // so the fallback comes last).
  void InstallRequestLog(httplib::Server& srv);
  void InstallLogin(httplib::Server& srv);
  void InstallDeviceProfiles(httplib::Server& srv);
  void InstallDevices(httplib::Server& srv);
  void InstallDeviceKeys(httplib::Server& srv);
  void InstallDownlinkQueue(httplib::Server& srv);
  void InstallGateways(httplib::Server& srv);
  void InstallSimControl(httplib::Server& srv);
  void InstallFallback(httplib::Server& srv);

  SimState& state_;
};

}  // namespace kestor::sim
