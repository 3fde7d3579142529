#pragma once
// Activation sync: keeps a copy of every mapped device's network-server activation (session keys,
// device address, frame counters) in the store's activation table, and gives a kept copy back to
// the network server when it holds none for the device.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chirpstack/grpc_client.hpp"
#include "config/mappings.hpp"
#include "model/activations.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace kestor::provisioning {

// The two network-server calls the sync makes. Implementations are safe for concurrent calls.
// Errors carry kind kGrpcStatus and the grpc::StatusCode as code; NotFound (5) means the server
// holds no activation for the device (the v3 network server's answer; other servers' answers are
// given in these terms).
class ActivationServer {
 public:
  using Deadline = std::chrono::system_clock::time_point;
  virtual ~ActivationServer() = default;
  // The activation the network server holds (none when its reply carries none).
  [[nodiscard]] virtual Result<std::optional<DeviceActivation>> GetDeviceActivation(
      const Context& ctx, const std::vector<std::uint8_t>& dev_eui, Deadline deadline) = 0;
  [[nodiscard]] virtual Status ActivateDevice(const Context& ctx, const DeviceActivation& activation,
                                              Deadline deadline) = 0;
};

// ActivationServer over the gRPC NetworkServerService stub. A call ends at its deadline or as soon
// as `ctx` ends (the call is cancelled).
class GrpcActivationServer final : public ActivationServer {
 public:
  explicit GrpcActivationServer(std::shared_ptr<chirpstack::NetworkGrpcClient> client) : client_(std::move(client)) {}
  [[nodiscard]] Result<std::optional<DeviceActivation>> GetDeviceActivation(const Context& ctx,
                                                                            const std::vector<std::uint8_t>& dev_eui,
                                                                            Deadline deadline) override;
  [[nodiscard]] Status ActivateDevice(const Context& ctx, const DeviceActivation& activation,
                                      Deadline deadline) override;

 private:
  std::shared_ptr<chirpstack::NetworkGrpcClient> client_;
};

// Model record <-> gRPC message, member for member.
DeviceActivation FromProto(const ns::DeviceActivation& msg);
ns::DeviceActivation ToProto(const DeviceActivation& activation);

// The activation for a log line, its session keys masked:
// {dev_eui:<hex> dev_addr:<hex> s_nwk_s_int_key:****** … f_cnt_up:7 … skip_f_cnt_check:true}
// (and " app_s_key:******" at the end when it has one).
std::string ActivationLogText(const DeviceActivation& activation);

// Time limit per mapping, covering the lookup and a restore together.
inline constexpr std::chrono::seconds kActivationCallLimit{5};

// For each mapping in order: look the activation up; keep it in `table` under the mapping's
// devEUI as written; on NotFound restore the kept copy, if any. Every failure is logged, and the
// last one is given back (for the status page). A devEUI that is not valid hex is logged and
// skipped. Stops early when ctx ends.
std::optional<Error> SyncActivations(const Context& ctx, Activations& table, const Mappings& mappings,
                                     ActivationServer& server, std::chrono::nanoseconds limit = kActivationCallLimit);

}  // namespace kestor::provisioning
