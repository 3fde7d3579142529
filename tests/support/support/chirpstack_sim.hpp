#pragma once
// Starts tools/chirpstack-sim on a loopback address of its own (v3: REST on port 8080, gRPC on
// 8000; with "--version 4": the v4 gRPC API on 8080, the /sim routes on 8000) and talks to its
// "/sim/..." inspection endpoints. Reusable by every test that needs a ChirpStack.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace kestor::test {

class ChirpstackSim {
 public:
  // Extra flags are appended to the command line (e.g. "--activate-on-keys").
  // Ready when it has said so and both ports take connections.
  explicit ChirpstackSim(std::vector<std::string> extra_args = {});
  ~ChirpstackSim();
  ChirpstackSim(const ChirpstackSim&) = delete;
  ChirpstackSim& operator=(const ChirpstackSim&) = delete;

  const std::string& Host() const { return host_; }
  // "http://<host>:8080", the daemon's chirpstack.server.
  std::string Url() const { return "http://" + host_ + ":8080"; }
  // "<host>:8080", where a gRPC client of the v4 API connects.
  std::string GrpcAddress() const { return host_ + ":8080"; }
  // The port of the /sim routes: 8080 (v3) or 8000 (v4).
  int ControlPort() const { return control_port_; }
  Process& Proc() { return proc_; }
  // The simulator vanishes at once (SIGKILL), as in a crash.
  void Kill() { proc_.Kill(); }
  // A fresh simulator (empty state) on the same address; false when it does not come up.
  bool Restart(std::vector<std::string> extra_args = {});

  nlohmann::json Get(const std::string& path);  // GET /sim/<path>, parsed
  int Put(const std::string& path, const std::string& body);
  int Delete(const std::string& path);
  int Post(const std::string& path, const std::string& body);
  // Every API request so far: method, path, authorization, cookie, contentType, body, status.
  nlohmann::json Requests() { return Get("requests"); }

 private:
  bool Launch(const std::vector<std::string>& extra_args);

  std::string host_;
  int control_port_ = 8080;
  Process proc_;
};

// A loopback address (127.a.b.c) where ports 8000 and 8080 are free, so tests can run in parallel.
std::string FreeLoopbackHost();

}  // namespace kestor::test
