#include "chirpstack/downlink_request.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/codec.hpp"
#include "util/log.hpp"
#include "util/status_board.hpp"

namespace kestor::chirpstack {

[[nodiscard]] Result<std::string> ConfiguredPayloadBase64(const std::string& value) {
  if (value.starts_with("0x")) {
    auto bytes = HexDecode(std::string_view(value).substr(2));
    if (!bytes) return Fail(bytes.error());
    return Base64Encode(*bytes);
  }
  if (auto bytes = Base64Decode(value); !bytes) return Fail(bytes.error());
  return value;
}

[[nodiscard]] Result<DownlinkRequest> ResolveDownlink(const Mappings& mappings, std::uint16_t address) {
  return ResolveDownlink(mappings, mappings.DefaultUnit(), address);
}

[[nodiscard]] Result<DownlinkRequest> ResolveDownlink(const Mappings& mappings, std::uint8_t unit,
                                                      std::uint16_t address) {
  const auto found = mappings.FindByRegAddress(unit, address);
  if (!found) {
    log::With("register", address).Error("No register match in config!");
    return Fail("no register found");
  }
  const Mapping& mapping = *found->mapping;
  const RegisterInfo& reg = *found->entry;
  if (reg.kind != RegisterKind::kDownlink) {
    log::With("register", address).With("type", reg.type).Error("Can't add downlink from non-downlink register!");
    return Fail("invalid register address");
  }
  if (reg.port == 0) {
    log::With("register", address).Error("Invalid port for downlink (0)");
    return Fail("invalid downlink port");
  }
  auto payload = ConfiguredPayloadBase64(reg.value);
  if (!payload) {
    if (reg.value.starts_with("0x")) {
      log::With("register", address).With("error", payload.error()).Error("Failed to decode hex downlink");
    } else {
      log::With("register", address)
          .With("data", reg.value)
          .With("error", payload.error())
          .Error("Failed to decode base64 downlink");
    }
    return Fail(payload.error());
  }
  return DownlinkRequest{&mapping, &reg, *payload, *payload, std::to_string(reg.port), reg.port};
}

[[nodiscard]] Result<std::optional<DownlinkRequest>> ResolveVarDownlink(const Mappings& mappings, std::uint16_t address,
                                                                        std::uint8_t port,
                                                                        std::span<const std::uint8_t> payload) {
  return ResolveVarDownlink(mappings, mappings.DefaultUnit(), address, port, payload);
}

[[nodiscard]] Result<std::optional<DownlinkRequest>> ResolveVarDownlink(const Mappings& mappings, std::uint8_t unit,
                                                                        std::uint16_t address, std::uint8_t port,
                                                                        std::span<const std::uint8_t> payload) {
  if (port == 0) return Fail("downlink-var: invalid port specified");
  const auto found = mappings.FindByRegAddress(unit, address);
  if (!found) {
    log::Debug("Not a main var downlink register, not triggering downlink.");
    return std::optional<DownlinkRequest>();
  }
  const Mapping& mapping = *found->mapping;
  const RegisterInfo& reg = *found->entry;
  if (reg.kind != RegisterKind::kDownlinkVar) {
    log::With("type", reg.type).Error("Invalid register type for variable downlink sending");
    return Fail("downlink-var: invalid register type");
  }
  const std::uint32_t reserved = 2u * static_cast<std::uint32_t>(reg.len);
  if (payload.size() > reserved) {
    log::With("cfgLen", reserved).With("reqLen", payload.size()).Error("DL-Var: Requested length is too long");
    return Fail(
        fmt::format("dl-var too long: {} bytes requested, but only {} bytes reserved", payload.size(), reserved));
  }
  return std::optional<DownlinkRequest>(DownlinkRequest{&mapping, &reg, Base64Encode(payload),
                                                        fmt::format("[{}]", fmt::join(payload, " ")),
                                                        std::to_string(port), port});
}

Result<DeviceDownlinkResponse> ResolvingDownlinker::AddDownlink(std::uint16_t address) {
  return AddDownlinkInUnit(mappings_->DefaultUnit(), address);
}

Result<std::optional<DeviceDownlinkResponse>> ResolvingDownlinker::AddVarDownlink(
    std::uint16_t address, std::uint8_t port, std::span<const std::uint8_t> payload) {
  return AddVarDownlinkInUnit(mappings_->DefaultUnit(), address, port, payload);
}

Result<DeviceDownlinkResponse> ResolvingDownlinker::AddDownlinkInUnit(std::uint8_t unit, std::uint16_t address) {
  auto request = ResolveDownlink(*mappings_, unit, address);
  if (!request) return Fail(request.error());
  return QueueItem(*request);
}

Result<std::optional<DeviceDownlinkResponse>> ResolvingDownlinker::AddVarDownlinkInUnit(
    std::uint8_t unit, std::uint16_t address, std::uint8_t port, std::span<const std::uint8_t> payload) {
  auto request = ResolveVarDownlink(*mappings_, unit, address, port, payload);
  if (!request) return Fail(request.error());
  if (!*request) return std::optional<DeviceDownlinkResponse>();
  auto reply = QueueItem(**request);
  if (!reply) return Fail(reply.error());
  return std::optional<DeviceDownlinkResponse>(*reply);
}

PreparedDownlink ResolvingDownlinker::Prepared(DownlinkRequest request) const {
  std::string dev_eui = request.mapping->dev_eui;
  return PreparedDownlink{std::move(dev_eui),
                          [this, request = std::move(request)]() -> Result<std::optional<DeviceDownlinkResponse>> {
                            auto reply = QueueItem(request);
                            if (!reply) return Fail(reply.error());
                            // For the operator's view: what the entry sent last, and when.
                            ProcessStatus().DownlinkSent(request.mapping->dev_eui, request.reg->address,
                                                         request.data_base64, request.port);
                            return std::optional(*reply);
                          }};
}

Result<PreparedDownlink> ResolvingDownlinker::PrepareDownlink(std::uint16_t address) {
  return PrepareDownlinkInUnit(mappings_->DefaultUnit(), address);
}

Result<std::optional<PreparedDownlink>> ResolvingDownlinker::PrepareVarDownlink(std::uint16_t address,
                                                                                std::uint8_t port,
                                                                                std::span<const std::uint8_t> payload) {
  return PrepareVarDownlinkInUnit(mappings_->DefaultUnit(), address, port, payload);
}

Result<PreparedDownlink> ResolvingDownlinker::PrepareDownlinkInUnit(std::uint8_t unit, std::uint16_t address) {
  auto request = ResolveDownlink(*mappings_, unit, address);
  if (!request) return Fail(request.error());
  return Prepared(std::move(*request));
}

Result<std::optional<PreparedDownlink>> ResolvingDownlinker::PrepareVarDownlinkInUnit(
    std::uint8_t unit, std::uint16_t address, std::uint8_t port, std::span<const std::uint8_t> payload) {
  auto request = ResolveVarDownlink(*mappings_, unit, address, port, payload);
  if (!request) return Fail(request.error());
  if (!*request) return std::optional<PreparedDownlink>();
  return std::optional(Prepared(std::move(**request)));
}

void LogDownlinkAdded(const DownlinkRequest& request) {
  log::With("Device", request.mapping->dev_eui)
      .With("data", request.data_field)
      .With("port", request.port_field)
      .With("confirm", request.reg->confirm)
      .Info("Downlink added.");
}

void LogDownlinkFailed(const DownlinkRequest& request, const Error& err) {
  log::With("Device", request.mapping->dev_eui)
      .With("data", request.data_field)
      .With("port", request.port_field)
      .With("register", request.reg->address)
      .With("confirm", request.reg->confirm)
      .With("error", err)
      .Error("Downlink creation failed");
}

void LogQueueFlushFailed(const DownlinkRequest& request, const Error& err) {
  log::With("Device", request.mapping->dev_eui)
      .With("register", request.reg->address)
      .With("error", err)
      .Warn("Downlink queue flush failed");
}

}  // namespace kestor::chirpstack
