#pragma once
// The web API's HTTP service: one plain-HTTP server on http.listenAddr serving the embedded UI,
// "/metrics", "/version", "/api/login" and the token-protected "/api" routes.
//
// Start-up builds the service, fills its router with InitRoutes() and registers it; the container
// then calls Init() and Run(). Run() serves until its context ends, then shuts the server down
// gracefully (open requests get 10 s). A listen address that cannot be bound ends the process
// through a fatal log. Thread-safe as the container uses it.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "resources/embedded.hpp"
#include "service/container.hpp"
#include "util/listen_addr.hpp"
#include "util/status_board.hpp"
#include "webapi/config_api.hpp"
#include "webapi/files.hpp"
#include "webapi/registers_api.hpp"
#include "webapi/router.hpp"

namespace kestor::webapi {

// What InitRoutes needs beyond the configuration record. The defaults are the real system.
struct RouteOptions {
  // Path of the configuration file in use (the "config" row of the file endpoints).
  std::string config_file;
  // What the start refuses beyond the decode, run on a configuration saved through the API.
  ConfigCheck config_check;
  // Folder of the token secret when http.tokenSecret is empty (the store's data directory).
  std::string data_dir;
  // The file system root of "/etc/network/interfaces".
  std::filesystem::path root = "/";
  // The reboot command.
  std::vector<std::string> reboot_command = {"reboot", "--reboot"};
  // The UI tree served at "/".
  std::span<const EmbeddedFile> ui_files = ReactFrontendFiles();
  // The tables of the "/api/registers" routes; without a register map the routes are not added.
  RegistersSource registers;
  // The board of "/api/status"; without one the route is not added.
  const StatusBoard* status = nullptr;
  // The last uplink of a device the configuration does not map, for "/api/config/preview".
  UnmappedUplink unmapped_uplink;
  // Asks for the restart of "/api/config/apply"; without it the route is not added.
  std::function<void()> apply;
};

// Installs the middlewares and routes on the router. Fails when the token secret can neither be
// read nor created. Logs a warning when the login is disabled (user name or password empty).
[[nodiscard]] Status InitRoutes(Router& router, const Config& config, const RouteOptions& options);

// Largest request body accepted (413 above it).
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
// Largest login body accepted (413 above it): a user name and a password.
inline constexpr std::size_t kMaxLoginBodyBytes = 4096;

class HttpService : public Runner, public Initer {
 public:
  // `config` must outlive the service; nullptr makes Init() fail with "config is nil".
  explicit HttpService(const HttpConfig* config);
  ~HttpService() override;

  // The router, created on first use.
  Router& GetRouter();
  // Called on Run's thread once the server listens. Set before the service runs.
  void OnListening(std::function<void()> listening) { on_listening_ = std::move(listening); }

  [[nodiscard]] Status Init(const Context& ctx) override;
  [[nodiscard]] Status Run(const Context& ctx) override;
  std::string Name() const override { return "*webapi.HttpService"; }

  // For tests only: the port the server listens on once Run() has bound it, else 0 (tests listen
  // on port 0).
  int BoundPortForTest() const { return bound_port_.load(); }

 private:
  const HttpConfig* config_;
  std::shared_ptr<Router> mux_;
  std::atomic<int> bound_port_{0};
  std::function<void()> on_listening_;
};

}  // namespace kestor::webapi
