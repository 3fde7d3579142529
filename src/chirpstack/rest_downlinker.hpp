#pragma once
// The Downlinker that queues downlinks through the application server's REST API. The mappings and
// chirpstack settings are decoded once, at construction; every call looks its register up in the
// mappings' address index, makes its own RestClient, logs in and queues one item; nothing is kept
// between calls. Thread-safe (its state is immutable after construction).
#include <chrono>
#include <memory>
#include <string>

#include "chirpstack/downlink_request.hpp"
#include "chirpstack/downlinks.hpp"
#include "chirpstack/rest_client.hpp"
#include "config/config.hpp"
#include "config/mappings.hpp"

namespace kestor::chirpstack {

// Time limits of the REST exchanges of one downlink. The Modbus master waits for the answer to
// the write that triggered it, so these are far shorter than the transport's.
struct DownlinkTimeLimits {
  std::chrono::milliseconds connect{0};  // 0: the transport's
  std::chrono::milliseconds whole{0};    // 0: the transport's
};

class RestDownlinker : public ResolvingDownlinker {
 public:
  // `mappings`: the daemon's one decoded mapping list, shared with the other services.
  // `settings`: the chirpstack section as GetChirpstack gives it; an error is reported by every
  // downlink ("Downlink: Config chirpstack read error").
  RestDownlinker(std::shared_ptr<const Mappings> mappings, Result<ChirpstackConfig> settings,
                 DownlinkTimeLimits limits = {});

 private:
  Result<DeviceDownlinkResponse> QueueItem(const DownlinkRequest& request) const override;

  const Result<ChirpstackConfig> settings_;
  const Result<ServerUrl> url_;  // of settings_->server, when the settings decoded
  const DownlinkTimeLimits limits_;
};

}  // namespace kestor::chirpstack
