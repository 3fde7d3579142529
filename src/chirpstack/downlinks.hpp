#pragma once
// Turning Modbus writes into LoRaWAN downlinks queued in the network server (ChirpStack v3's REST
// API or v4's gRPC API, whichever the daemon was started for). The holding-register handler
// prepares each downlink while it handles the request (the checks, no network call) and has the
// network call made on the downlink queue's worker (modbus/downlink_queue.hpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace kestor {

struct DeviceDownlinkResponse {
  std::uint32_t f_cnt = 0;  // the frame counter, where the server numbers downlinks as it queues them
  std::string dev_eui;
  std::string queue_item_id{};  // the queue item's id, where the server gives one instead (v4)
};

// A downlink checked and ready to go: the device it is for and the call that queues it in the
// network server (made once, on any thread; it may take as long as the network server's time
// limits allow). The call gives the response, or nothing when there is nothing to report.
struct PreparedDownlink {
  std::string dev_eui;  // empty when the downlinker does not know it before the call
  std::function<Result<std::optional<DeviceDownlinkResponse>>()> send;
};

class Downlinker {
 public:
  virtual ~Downlinker() = default;
  // The checks of AddDownlink, made now and failing as it fails; the network call is left to
  // `send`. By default everything, checks included, happens in `send`.
  [[nodiscard]] virtual Result<PreparedDownlink> PrepareDownlink(std::uint16_t address) {
    return PreparedDownlink{"", [this, address]() -> Result<std::optional<DeviceDownlinkResponse>> {
                              auto reply = AddDownlink(address);
                              if (!reply) return Fail(reply.error());
                              return std::optional(*reply);
                            }};
  }
  // The same for AddVarDownlink; nullopt (and no error) when the write sends nothing.
  [[nodiscard]] virtual Result<std::optional<PreparedDownlink>> PrepareVarDownlink(
      std::uint16_t address, std::uint8_t port, std::span<const std::uint8_t> payload) {
    return std::optional(
        PreparedDownlink{"", [this, address, port, bytes = std::vector<std::uint8_t>(payload.begin(), payload.end())] {
                           return AddVarDownlink(address, port, bytes);
                         }});
  }

  // Queues the configured payload of the "downlink" register at the address.
  [[nodiscard]] virtual Result<DeviceDownlinkResponse> AddDownlink(std::uint16_t address) = 0;
  // Queues the payload written into a "downlink-var" register's data registers; nullopt (and no
  // error) when the address is not a configured register.
  [[nodiscard]] virtual Result<std::optional<DeviceDownlinkResponse>> AddVarDownlink(
      std::uint16_t address, std::uint8_t port, std::span<const std::uint8_t> payload) = 0;
  // The same for the registers of the Modbus unit `unit` (a mapping's unitId). A downlinker that
  // knows one address space only takes every unit's registers for the default unit's.
  [[nodiscard]] virtual Result<PreparedDownlink> PrepareDownlinkInUnit(std::uint8_t unit, std::uint16_t address) {
    return PreparedDownlink{"", [this, unit, address]() -> Result<std::optional<DeviceDownlinkResponse>> {
                              auto reply = AddDownlinkInUnit(unit, address);
                              if (!reply) return Fail(reply.error());
                              return std::optional(*reply);
                            }};
  }
  [[nodiscard]] virtual Result<std::optional<PreparedDownlink>> PrepareVarDownlinkInUnit(
      std::uint8_t unit, std::uint16_t address, std::uint8_t port, std::span<const std::uint8_t> payload) {
    return std::optional(PreparedDownlink{"", [this, unit, address, port,
                                               bytes = std::vector<std::uint8_t>(payload.begin(), payload.end())] {
                                            return AddVarDownlinkInUnit(unit, address, port, bytes);
                                          }});
  }
  [[nodiscard]] virtual Result<DeviceDownlinkResponse> AddDownlinkInUnit(std::uint8_t /*unit*/, std::uint16_t address) {
    return AddDownlink(address);
  }
  [[nodiscard]] virtual Result<std::optional<DeviceDownlinkResponse>> AddVarDownlinkInUnit(
      std::uint8_t /*unit*/, std::uint16_t address, std::uint8_t port, std::span<const std::uint8_t> payload) {
    return AddVarDownlink(address, port, payload);
  }
};

}  // namespace kestor
