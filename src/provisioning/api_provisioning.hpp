#pragma once
// Provisioning through ChirpStack v4's gRPC API: every mapped device with its keys, the local
// gateway, and the two calls of the activation sync. v4 answers a duplicate with INTERNAL and a
// database text, so every "create or update" asks first (Get, GetKeys) and never reads that text.
// The record builders are pure; the rest calls the API through the shared client.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "chirpstack/api_client.hpp"
#include "config/config.hpp"
#include "model/activations.hpp"
#include "provisioning/activation_sync.hpp"
#include "util/codec.hpp"
#include "util/error.hpp"

namespace kestor::provisioning {

// The time limit of one provisioning call, as the REST transport's whole-exchange limit.
inline constexpr std::chrono::seconds kApiCallLimit{30};
// The priority a created gateway asks for: some v4 releases refuse 0, later ones default to 10.
inline constexpr std::uint32_t kGatewayDownlinkPriority = 10;

// The device sent for a mapping: named after its DevEUI when devName is empty, in the configured
// application, frame-counter checks off, as under v3.
api::Device BuildApiDevice(const Mapping& mapping, const Uuid& profile_id, const std::string& application_id);
// The keys sent for a mapping: the app key in nwk_key (what LoRaWAN 1.0.x devices join with) and in
// app_key, as under v3.
api::DeviceKeys BuildApiDeviceKeys(const Mapping& mapping);
// The gateway registered for an EUI in the tenant.
api::Gateway BuildApiGateway(const std::string& eui, const std::string& tenant_id, std::uint32_t stats_interval);

// Lists the tenant's device profiles (the first 1000), then creates or updates every mapped device
// (Get, then Create or Update) and its keys (GetKeys, then CreateKeys or UpdateKeys), in
// configuration order, with v3's log lines. A mapping whose profile is not found is skipped with a
// warning; a failed creation is only logged (its keys then fail). Errors: "failed to get device
// profiles: %w", "failed to create or update device: %w", "failed to set device keys: %w" (the
// remaining mappings are then not processed); a login failure inside them.
[[nodiscard]] Status SyncDevicesV4(const Config& config, chirpstack::ApiClient& client);

// Reads the gateway EUI (and the forwarder's stat_interval) from the packet-forwarder files and
// registers the gateway unless the server knows it. A known gateway counts as success. Errors:
// those of ReadGatewayEui, and "gateway creation failed: %w". Nothing is retried.
[[nodiscard]] Status AddGatewayV4(const Config& config, chirpstack::ApiClient& client,
                                  const std::filesystem::path& local_conf);

// Model record <-> API message. The API's hex texts become bytes; a text that is not hex is an
// error naming the member. The API has no skip_f_cnt_check (the device's own flag applies).
[[nodiscard]] Result<DeviceActivation> FromApi(const api::DeviceActivation& msg);
api::DeviceActivation ToApi(const DeviceActivation& activation);

// ActivationServer over the v4 API, in the terms of the v3 network server: a device without a
// session (v4 answers OK without one) is NotFound, as is a device the server does not know.
class ApiActivationServer final : public ActivationServer {
 public:
  explicit ApiActivationServer(std::shared_ptr<chirpstack::ApiClient> client) : client_(std::move(client)) {}
  [[nodiscard]] Result<std::optional<DeviceActivation>> GetDeviceActivation(const Context& ctx,
                                                                            const std::vector<std::uint8_t>& dev_eui,
                                                                            Deadline deadline) override;
  // A kept copy without an AppSKey (kept under v3) is restored with a warning: v4 takes the empty key
  // as zeros, so payloads do not decrypt until the device joins again.
  [[nodiscard]] Status ActivateDevice(const Context& ctx, const DeviceActivation& activation,
                                      Deadline deadline) override;

 private:
  std::shared_ptr<chirpstack::ApiClient> client_;
};

}  // namespace kestor::provisioning
