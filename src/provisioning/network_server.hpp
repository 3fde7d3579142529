#pragma once
// What the daemon needs from its LoRaWAN network server, whichever ChirpStack release it is: where
// uplinks come from and how their documents read, downlinks for Modbus writes, device and gateway
// provisioning, and the activation calls. One implementation per release (v3: REST API and the
// network server's gRPC API; v4: the gRPC API), chosen once at start by chirpstack.version; the
// Modbus side, the store and the web side only see the parts handed to them.
//
// Threads: Uplinks() and Downlinks() may be used from any thread; Connect, SyncDevices, AddGateway
// and Activations belong to the provisioning service's thread (the activation server it gives is
// thread-safe).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chirpstack/downlinks.hpp"
#include "chirpstack/grpc_client.hpp"
#include "chirpstack/rest_downlinker.hpp"
#include "config/config.hpp"
#include "model/device_activity.hpp"
#include "provisioning/activation_sync.hpp"
#include "util/error.hpp"

namespace kestor::provisioning {

// Where a network server publishes uplinks, and how their documents read.
struct UplinkFormat {
  std::vector<std::string> topics;  // MQTT subscriptions, in order
  UplinkReader read = &ReadUplinkFacts;
  bool json_only = false;  // the server may be set to publish binary payloads, which are not taken
};

// Dials ChirpStack v3's network server for a server URL (tests put another one in).
using NetworkDial = std::function<Result<std::unique_ptr<chirpstack::NetworkGrpcClient>>(std::string_view server_url)>;

class NetworkServer {
 public:
  virtual ~NetworkServer() = default;

  virtual int Version() const = 0;
  virtual UplinkFormat Uplinks() const = 0;
  // Lives as long as the network server.
  virtual Downlinker& Downlinks() = 0;

  // Gets the server ready for the calls below (v3: dials its network server anew; v4: waits for the
  // API channel), logging "Connecting to Chirpstack grpc: '<address>'".
  [[nodiscard]] virtual Status Connect(const Config& config) = 0;
  // Creates or updates every mapped device with its keys.
  [[nodiscard]] virtual Status SyncDevices(const Config& config) = 0;
  // Registers the local gateway named in the packet-forwarder files; a known one is success.
  [[nodiscard]] virtual Status AddGateway(const Config& config, const std::filesystem::path& local_conf) = 0;
  // The activation calls, over what the last successful Connect made.
  virtual std::shared_ptr<ActivationServer> Activations() = 0;
};

// ChirpStack v3: provisioning, gateway and downlinks through the REST API, activations through the
// network server's gRPC API (the REST host, port 8000). `downlink_settings` is the chirpstack section
// as a downlink reads it (GetChirpstack). `dial` empty: chirpstack::NewNetworkGrpcClient.
std::shared_ptr<NetworkServer> NewV3NetworkServer(std::shared_ptr<const Mappings> mappings,
                                                  Result<ChirpstackConfig> downlink_settings,
                                                  chirpstack::DownlinkTimeLimits limits, NetworkDial dial = {});

// ChirpStack v4: everything through the gRPC API at chirpstack.server, on one channel kept open.
// Errors: the server URL's (the configuration decoder refuses such a URL first).
[[nodiscard]] Result<std::shared_ptr<NetworkServer>> NewV4NetworkServer(const ChirpstackConfig& settings,
                                                                        std::shared_ptr<const Mappings> mappings,
                                                                        chirpstack::DownlinkTimeLimits limits);

// The one of the configured version (config.chrisptack.version).
[[nodiscard]] Result<std::shared_ptr<NetworkServer>> NewNetworkServer(const Config& config,
                                                                      std::shared_ptr<const Mappings> mappings,
                                                                      Result<ChirpstackConfig> downlink_settings,
                                                                      chirpstack::DownlinkTimeLimits limits);

// The MQTT topics of ChirpStack v4's uplinks (the application's UUID in place of v3's number).
inline constexpr std::string_view kUplinkTopicV4 = "application/+/device/+/event/up";

}  // namespace kestor::provisioning
