#pragma once
// The Downlinker that queues downlinks through the application server's REST API. Every call
// reads the mappings and chirpstack settings of the loaded configuration, makes its own
// RestClient, logs in and queues one item; nothing is kept between calls. Thread-safe (it holds
// only a reference to the configuration loader, which is read-only after start).
#include <chrono>
#include <string>

#include "chirpstack/downlinks.hpp"
#include "config/loader.hpp"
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
  explicit RestDownlinker(const config::Loader& loader = config::Global(), DownlinkTimeLimits limits = {})
      : loader_(loader), limits_(limits) {}

  Result<DeviceDownlinkResponse> AddDownlink(std::uint16_t address) override;
  Result<std::optional<DeviceDownlinkResponse>> AddVarDownlink(std::uint16_t address, std::uint8_t port,
                                                               std::span<const std::uint8_t> payload) override;

 private:
  const config::Loader& loader_;
  DownlinkTimeLimits limits_;
};

}  // namespace kestor::chirpstack
