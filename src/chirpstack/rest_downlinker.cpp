#include "chirpstack/rest_downlinker.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "chirpstack/rest_client.hpp"
#include "config/config.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"

namespace kestor::chirpstack {
namespace {

Result<ServerUrl> ParseSettingsUrl(const Result<ChirpstackConfig>& settings) {
  if (!settings) return Fail(settings.error());
  auto url = ParseServerUrl(settings->server);
  if (!url) {
    return Fail(
        Error::Wrap(fmt::format("failed to parse chirpstack server url '{}': %w", settings->server), url.error()));
  }
  return url;
}

}  // namespace

RestDownlinker::RestDownlinker(std::shared_ptr<const Mappings> mappings, Result<ChirpstackConfig> settings,
                               DownlinkTimeLimits limits)
    : mappings_(std::move(mappings)),
      settings_(std::move(settings)),
      url_(ParseSettingsUrl(settings_)),
      limits_(limits) {}

// The last steps of both operations: settings, login, queue. `data_field` is the "data" log value.
Result<DeviceDownlinkResponse> RestDownlinker::QueueItem(const Mapping& mapping, const RegisterInfo& reg,
                                                         const std::string& data_base64, const std::string& data_field,
                                                         const std::string& port_field, std::int64_t port) const {
  if (!settings_) {
    log::With("error", settings_.error()).Error("Downlink: Config chirpstack read error");
    return Fail(settings_.error());
  }
  if (!url_) return Fail(url_.error());
  auto client = RestClient::New(url_->Text());
  if (!client) return Fail(client.error());
  client->SetTimeLimits(limits_.connect, limits_.whole);
  if (auto login = client->Login(settings_->username, settings_->username, settings_->password); !login) {
    return Fail(Error::Wrap("failed to login to loraserver: %w", login.error()));
  }
  auto reply = client->CreateDownlink(mapping.dev_eui, data_base64, port, reg.confirm);
  if (!reply) {
    log::With("Device", mapping.dev_eui)
        .With("data", data_field)
        .With("port", port_field)
        .With("register", reg.address)
        .With("confirm", reg.confirm)
        .With("error", reply.error())
        .Error("Downlink creation failed");
    return Fail(Error::Wrap("downlink creation failed: %w", reply.error()));
  }
  log::With("Device", mapping.dev_eui)
      .With("data", data_field)
      .With("port", port_field)
      .With("confirm", reg.confirm)
      .Info("Downlink added.");
  return *reply;
}

Result<std::string> ConfiguredPayloadBase64(const std::string& value) {
  if (value.starts_with("0x")) {
    auto bytes = HexDecode(std::string_view(value).substr(2));
    if (!bytes) return Fail(bytes.error());
    return Base64Encode(*bytes);
  }
  if (auto bytes = Base64Decode(value); !bytes) return Fail(bytes.error());
  return value;
}

Result<DeviceDownlinkResponse> RestDownlinker::AddDownlink(std::uint16_t address) {
  const auto found = mappings_->FindByRegAddress(address);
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
  return QueueItem(mapping, reg, *payload, *payload, std::to_string(reg.port), reg.port);
}

Result<std::optional<DeviceDownlinkResponse>> RestDownlinker::AddVarDownlink(std::uint16_t address, std::uint8_t port,
                                                                             std::span<const std::uint8_t> payload) {
  if (port == 0) return Fail("downlink-var: invalid port specified");
  const auto found = mappings_->FindByRegAddress(address);
  if (!found) {
    log::Debug("Not a main var downlink register, not triggering downlink.");
    return std::optional<DeviceDownlinkResponse>();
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
  const std::string data = Base64Encode(payload);
  auto reply = QueueItem(mapping, reg, data, fmt::format("[{}]", fmt::join(payload, " ")), std::to_string(port), port);
  if (!reply) return Fail(reply.error());
  return std::optional<DeviceDownlinkResponse>(*reply);
}

}  // namespace kestor::chirpstack
