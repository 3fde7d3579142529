#pragma once
// The Downlinker that queues downlinks through the application server's REST API. The mappings and
// chirpstack settings are decoded once, at construction; every call looks its register up in the
// mappings' address index, makes its own RestClient, logs in and queues one item; nothing is kept
// between calls. Thread-safe (its state is immutable after construction).
#include <chrono>
#include <memory>
#include <string>

#include "chirpstack/downlinks.hpp"
#include "chirpstack/rest_client.hpp"
#include "config/config.hpp"
#include "config/mappings.hpp"

namespace kestor::chirpstack {

// The Base64 payload text of a "downlink" register's configured value: "0x" + hex digits is
// decoded and re-encoded; anything else must be valid standard Base64 and is sent unchanged.
// Errors are the decoder's ("encoding/hex: odd length hex string", "illegal base64 data at input
// byte 0", …).
Result<std::string> ConfiguredPayloadBase64(const std::string& value);

// Time limits of the REST exchanges of one downlink. The Modbus master waits for the answer to
// the write that triggered it, so these are far shorter than the transport's.
struct DownlinkTimeLimits {
  std::chrono::milliseconds connect{0};  // 0: the transport's
  std::chrono::milliseconds whole{0};    // 0: the transport's
};

class RestDownlinker : public Downlinker {
 public:
  // `mappings`: the daemon's one decoded mapping list, shared with the other services.
  // `settings`: the chirpstack section as GetChirpstack gives it; an error is reported by every
  // downlink ("Downlink: Config chirpstack read error").
  RestDownlinker(std::shared_ptr<const Mappings> mappings, Result<ChirpstackConfig> settings,
                 DownlinkTimeLimits limits = {});

  Result<DeviceDownlinkResponse> AddDownlink(std::uint16_t address) override;
  Result<std::optional<DeviceDownlinkResponse>> AddVarDownlink(std::uint16_t address, std::uint8_t port,
                                                               std::span<const std::uint8_t> payload) override;

 private:
  Result<DeviceDownlinkResponse> QueueItem(const Mapping& mapping, const RegisterInfo& reg,
                                           const std::string& data_base64, const std::string& data_field,
                                           const std::string& port_field, std::int64_t port) const;

  const std::shared_ptr<const Mappings> mappings_;
  const Result<ChirpstackConfig> settings_;
  const Result<ServerUrl> url_;  // of settings_->server, when the settings decoded
  const DownlinkTimeLimits limits_;
};

}  // namespace kestor::chirpstack
