#pragma once
// A downlink asked for by a Modbus write, found in the mappings and checked before any network
// server is asked: the device, the register, the payload and the port. Shared by the downlinkers of
// both ChirpStack versions, so a write is refused, logged and answered alike under either. Pure
// apart from the log lines; thread-safe.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "chirpstack/downlinks.hpp"
#include "config/mappings.hpp"
#include "util/error.hpp"

namespace kestor::chirpstack {

struct DownlinkRequest {
  const Mapping* mapping = nullptr;
  const RegisterInfo* reg = nullptr;
  std::string data_base64;  // the payload, standard Base64
  std::string data_field;   // the payload as the log lines show it
  std::string port_field;   // the port as the log lines show it
  std::int64_t port = 0;
};

// The Base64 payload text of a "downlink" register's configured value: "0x" + hex digits is
// decoded and re-encoded; anything else must be valid standard Base64 and is sent unchanged.
// Errors are the decoder's ("encoding/hex: odd length hex string", "illegal base64 data at input
// byte 0", …).
[[nodiscard]] Result<std::string> ConfiguredPayloadBase64(const std::string& value);

// The "downlink" register at the address, with its configured payload and port. Each refusal is
// logged ("No register match in config!", "Can't add downlink from non-downlink register!",
// "Invalid port for downlink (0)", "Failed to decode hex downlink" / "… base64 downlink") and
// given as "no register found", "invalid register address", "invalid downlink port" or the
// decoder's error.
[[nodiscard]] Result<DownlinkRequest> ResolveDownlink(const Mappings& mappings, std::uint16_t address);
// The same in the unit's address space.
[[nodiscard]] Result<DownlinkRequest> ResolveDownlink(const Mappings& mappings, std::uint8_t unit,
                                                      std::uint16_t address);

// The "downlink-var" trigger at the address with the written port and payload; nullopt (and no
// error) when the address is not a configured register. Errors: "downlink-var: invalid port
// specified", "downlink-var: invalid register type", "dl-var too long: …" (logged as the
// downlinker always has).
[[nodiscard]] Result<std::optional<DownlinkRequest>> ResolveVarDownlink(const Mappings& mappings, std::uint16_t address,
                                                                        std::uint8_t port,
                                                                        std::span<const std::uint8_t> payload);
// The same in the unit's address space.
[[nodiscard]] Result<std::optional<DownlinkRequest>> ResolveVarDownlink(const Mappings& mappings, std::uint8_t unit,
                                                                        std::uint16_t address, std::uint8_t port,
                                                                        std::span<const std::uint8_t> payload);

// A Downlinker that resolves each write as above and hands the request to QueueItem, which the
// network server's downlinker implements. Thread-safe when QueueItem is.
class ResolvingDownlinker : public Downlinker {
 public:
  // `mappings`: the daemon's one decoded mapping list, shared with the other services.
  explicit ResolvingDownlinker(std::shared_ptr<const Mappings> mappings) : mappings_(std::move(mappings)) {}

  [[nodiscard]] Result<DeviceDownlinkResponse> AddDownlink(std::uint16_t address) override;
  [[nodiscard]] Result<std::optional<DeviceDownlinkResponse>> AddVarDownlink(
      std::uint16_t address, std::uint8_t port, std::span<const std::uint8_t> payload) override;
  [[nodiscard]] Result<DeviceDownlinkResponse> AddDownlinkInUnit(std::uint8_t unit, std::uint16_t address) override;
  [[nodiscard]] Result<std::optional<DeviceDownlinkResponse>> AddVarDownlinkInUnit(
      std::uint8_t unit, std::uint16_t address, std::uint8_t port, std::span<const std::uint8_t> payload) override;
  // Resolved now (refusals logged and given at once); `send` is QueueItem. The downlinker must
  // outlive `send`.
  [[nodiscard]] Result<PreparedDownlink> PrepareDownlink(std::uint16_t address) override;
  [[nodiscard]] Result<std::optional<PreparedDownlink>> PrepareVarDownlink(
      std::uint16_t address, std::uint8_t port, std::span<const std::uint8_t> payload) override;
  [[nodiscard]] Result<PreparedDownlink> PrepareDownlinkInUnit(std::uint8_t unit, std::uint16_t address) override;
  [[nodiscard]] Result<std::optional<PreparedDownlink>> PrepareVarDownlinkInUnit(
      std::uint8_t unit, std::uint16_t address, std::uint8_t port, std::span<const std::uint8_t> payload) override;

 protected:
  // Queues one resolved downlink in the network server.
  [[nodiscard]] virtual Result<DeviceDownlinkResponse> QueueItem(const DownlinkRequest& request) const = 0;
  // The request with QueueItem as its call.
  PreparedDownlink Prepared(DownlinkRequest request) const;

  const std::shared_ptr<const Mappings> mappings_;
};

// "Downlink added." (info) and "Downlink creation failed" (error), with the request's fields.
void LogDownlinkAdded(const DownlinkRequest& request);
void LogDownlinkFailed(const DownlinkRequest& request, const Error& err);
// "Downlink queue flush failed" (warning): the device's queue could not be emptied before a
// replacing item; the item is queued all the same.
void LogQueueFlushFailed(const DownlinkRequest& request, const Error& err);

}  // namespace kestor::chirpstack
