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

 private:
  // True when the request carries a token of a login; otherwise writes the 401 reply.
  bool Authorized(const httplib::Request& req, httplib::Response& res);
  SimState& state_;
};

}  // namespace kestor::sim
