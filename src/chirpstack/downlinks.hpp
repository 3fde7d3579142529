#pragma once
// Turning Modbus writes into LoRaWAN downlinks queued in the network server (ChirpStack v3's REST
// API or v4's gRPC API, whichever the daemon was started for). The holding-register handler calls
// these on the Modbus task, while it handles the request.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/error.hpp"

namespace kestor {

struct DeviceDownlinkResponse {
  std::uint32_t f_cnt = 0;  // the frame counter, where the server numbers downlinks as it queues them
  std::string dev_eui;
  std::string queue_item_id{};  // the queue item's id, where the server gives one instead (v4)
};

class Downlinker {
 public:
  virtual ~Downlinker() = default;
  // Queues the configured payload of the "downlink" register at the address.
  virtual Result<DeviceDownlinkResponse> AddDownlink(std::uint16_t address) = 0;
  // Queues the payload written into a "downlink-var" register's data registers; nullopt (and no
  // error) when the address is not a configured register.
  virtual Result<std::optional<DeviceDownlinkResponse>> AddVarDownlink(std::uint16_t address, std::uint8_t port,
                                                                       std::span<const std::uint8_t> payload) = 0;
  // The same for the registers of the Modbus unit `unit` (a mapping's unitId). A downlinker that
  // knows one address space only takes every unit's registers for the default unit's.
  virtual Result<DeviceDownlinkResponse> AddDownlinkInUnit(std::uint8_t /*unit*/, std::uint16_t address) {
    return AddDownlink(address);
  }
  virtual Result<std::optional<DeviceDownlinkResponse>> AddVarDownlinkInUnit(std::uint8_t /*unit*/,
                                                                             std::uint16_t address, std::uint8_t port,
                                                                             std::span<const std::uint8_t> payload) {
    return AddVarDownlink(address, port, payload);
  }
};

}  // namespace kestor
