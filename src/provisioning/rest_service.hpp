#pragma once
// RestService: provisions ChirpStack for the daemon. Run connects to the network server's gRPC API
// and creates or updates every mapped device with its keys (retrying both together under the
// 1 s x1.5 back-off, capped at 10 s), then registers the local gateway once, syncs the device
// activations once and then every 60 s until the run context ends. What it calls is the
// NetworkServer of the configured ChirpStack release (ChirpStack v3's by default).
//
// Holds pointers to the Config and the Store, which the creator owns and keeps alive for longer
// than the service runs. Run is called once, by the container's thread for this service.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "chirpstack/grpc_client.hpp"
#include "config/config.hpp"
#include "provisioning/network_server.hpp"
#include "service/container.hpp"
#include "store/store.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace kestor::provisioning {

struct RestServiceOptions {
  // The packet forwarder's local_conf.json; empty: the configured files.localConf.
  std::filesystem::path local_conf;
  // Delay between activation syncs after the first one.
  std::chrono::nanoseconds activation_interval = std::chrono::seconds(60);
  // Time limit of one mapping's calls in an activation sync.
  std::chrono::nanoseconds activation_call_limit = std::chrono::seconds(5);
  // Dials the network server for a server URL; empty: chirpstack::NewNetworkGrpcClient.
  std::function<Result<std::unique_ptr<chirpstack::NetworkGrpcClient>>(std::string_view server_url)> dial;
  // The network server to provision; empty: ChirpStack v3 as the configuration names it, through
  // `dial`.
  std::shared_ptr<NetworkServer> network{};
};

class RestService final : public Runner, public Initer {
 public:
  RestService(const Config* config, Store* store, RestServiceOptions options = {});

  // "config is nil" when the Config or the Store is absent.
  [[nodiscard]] Status Init(const Context& ctx) override;
  // Nil when ctx ends; "finally failed to connect to Chirpstack grpc: %w" (wrapping
  // "service stopped") when ctx ended before the first connect-and-sync attempt succeeded.
  [[nodiscard]] Status Run(const Context& ctx) override;
  std::string Name() const override { return "*chirpstack.RestService"; }

 private:
  const Config* config_;
  Store* store_;
  RestServiceOptions options_;
};

}  // namespace kestor::provisioning
