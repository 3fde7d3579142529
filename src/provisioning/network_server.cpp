/*
 * Puts ChirpStack versions 3 and 4 behind the one NetworkServer interface, with NewNetworkServer
 * choosing by the configured version. The version 3 class works over separate routes: REST for
 * devices, gateway and downlinks, and a dialled gRPC client for activations. The version 4 class
 * runs all of these through one shared ApiClient. Before a successful Connect, Activations() is
 * null for version 3, whereas version 4 has it from construction.
 */
#include "provisioning/network_server.hpp"

#include "chirpstack/api_client.hpp"
#include "chirpstack/api_downlinker.hpp"
#include "mqtt/uplink_intake.hpp"
#include "provisioning/api_provisioning.hpp"
#include "provisioning/device_sync.hpp"
#include "provisioning/gateway.hpp"

namespace kestor::provisioning {
namespace {

// Connect replaces the gRPC client and the activation server on each attempt; the downlinker is
// built once in the constructor and is not touched by a reconnect.
class V3NetworkServer final : public NetworkServer {
 public:
  // An empty `dial` selects chirpstack::NewNetworkGrpcClient; a caller can pass its own function
  // to replace the connection step. `downlink_settings` is handed on as a Result, unexamined,
  // whether it holds settings or an error.
  V3NetworkServer(std::shared_ptr<const Mappings> mappings, Result<ChirpstackConfig> downlink_settings,
                  chirpstack::DownlinkTimeLimits limits, NetworkDial dial)
      : dial_(dial ? std::move(dial) : NetworkDial(chirpstack::NewNetworkGrpcClient)),
        downlinks_(std::move(mappings), std::move(downlink_settings), limits) {}

  int Version() const override { return 3; }
  UplinkFormat Uplinks() const override {
    return UplinkFormat{{kUplinkTopics.begin(), kUplinkTopics.end()}, &ReadUplinkFacts, false};
  }
  Downlinker& Downlinks() override { return downlinks_; }

  [[nodiscard]] Status Connect(const Config& config) override {
    // Both members are cleared before dialling, so after a failed dial Activations() gives null
    // and not a server tied to the previous connection. A caller that still holds the earlier
    // pointer keeps that object alive.
    activations_.reset();
    client_.reset();  // a new attempt dials anew; the old connection goes first
    auto dialed = dial_(config.chrisptack.server);
    if (!dialed) return Fail(dialed.error());
    client_ = std::move(*dialed);
    activations_ = std::make_shared<GrpcActivationServer>(client_);
    return {};
  }
  [[nodiscard]] Status SyncDevices(const Config& config) override { return SyncChirpstackData(config); }
  [[nodiscard]] Status AddGateway(const Config& config, const std::filesystem::path& local_conf) override {
    // The namespace must be written out: a plain AddGateway would find this member, which takes
    // the same arguments, and call itself without end.
    return provisioning::AddGateway(config, local_conf);
  }
  // Null until Connect has succeeded, and null again after a failed attempt, so callers have to
  // check it.
  std::shared_ptr<ActivationServer> Activations() override { return activations_; }

 private:
  const NetworkDial dial_;
  chirpstack::RestDownlinker downlinks_;
  std::shared_ptr<chirpstack::NetworkGrpcClient> client_;
  std::shared_ptr<ActivationServer> activations_;
};

// Connect works on the existing client and does not replace it, which is why the client and the
// activation server can be const members set up in the constructor.
class V4NetworkServer final : public NetworkServer {
 public:
  V4NetworkServer(std::shared_ptr<chirpstack::ApiClient> client, std::shared_ptr<const Mappings> mappings,
                  chirpstack::DownlinkTimeLimits limits)
      : client_(std::move(client)),
        downlinks_(std::move(mappings), client_, limits),
        activations_(std::make_shared<ApiActivationServer>(client_)) {}

  int Version() const override { return 4; }
  UplinkFormat Uplinks() const override {
    return UplinkFormat{{std::string(kUplinkTopicV4)}, &ReadUplinkFactsV4, true};
  }
  Downlinker& Downlinks() override { return downlinks_; }

  [[nodiscard]] Status Connect(const Config&) override {
    // The deadline is a point in time computed on each call, so every attempt gets the full
    // timeout.
    return client_->Connect(std::chrono::system_clock::now() + chirpstack::kGrpcDialTimeout);
  }
  [[nodiscard]] Status SyncDevices(const Config& config) override { return SyncDevicesV4(config, *client_); }
  [[nodiscard]] Status AddGateway(const Config& config, const std::filesystem::path& local_conf) override {
    return AddGatewayV4(config, *client_, local_conf);
  }
  std::shared_ptr<ActivationServer> Activations() override { return activations_; }

 private:
  // Must stay declared before the two members below. Members are initialised in declaration order,
  // and both are built from client_, not from the constructor argument, which has been moved from
  // by then.
  const std::shared_ptr<chirpstack::ApiClient> client_;
  chirpstack::ApiDownlinker downlinks_;
  const std::shared_ptr<ActivationServer> activations_;
};

}  // namespace

std::shared_ptr<NetworkServer> NewV3NetworkServer(std::shared_ptr<const Mappings> mappings,
                                                  Result<ChirpstackConfig> downlink_settings,
                                                  chirpstack::DownlinkTimeLimits limits, NetworkDial dial) {
  return std::make_shared<V3NetworkServer>(std::move(mappings), std::move(downlink_settings), limits, std::move(dial));
}

[[nodiscard]] Result<std::shared_ptr<NetworkServer>> NewV4NetworkServer(const ChirpstackConfig& settings,
                                                                        std::shared_ptr<const Mappings> mappings,
                                                                        chirpstack::DownlinkTimeLimits limits) {
  auto client =
      chirpstack::ApiClient::New(settings.server,
                                 chirpstack::ApiCredentials{settings.api_token, settings.username, settings.password});
  // A client that cannot be made ends the call here, so a V4NetworkServer is built only around a
  // client that was created.
  if (!client) return Fail(client.error());
  return std::shared_ptr<NetworkServer>(std::make_shared<V4NetworkServer>(*client, std::move(mappings), limits));
}

[[nodiscard]] Result<std::shared_ptr<NetworkServer>> NewNetworkServer(const Config& config,
                                                                      std::shared_ptr<const Mappings> mappings,
                                                                      Result<ChirpstackConfig> downlink_settings,
                                                                      chirpstack::DownlinkTimeLimits limits) {
  // Only the value 4 selects the newer interface; any other number gets version 3.
  // `downlink_settings` plays no part for version 4, even when it holds an error, because
  // downlinks there use the shared client.
  if (config.chrisptack.version == 4) return NewV4NetworkServer(config.chrisptack, std::move(mappings), limits);
  return NewV3NetworkServer(std::move(mappings), std::move(downlink_settings), limits);
}

}  // namespace kestor::provisioning
