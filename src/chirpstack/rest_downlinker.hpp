#pragma once
// The Downlinker that queues downlinks through the application server's REST API. The mappings and
// chirpstack settings are decoded once, at construction; every call looks its register up in the
// mappings' address index, makes its own RestClient and queues one item. The login token is kept
// and reused while it is valid (until a minute before its "exp", or until the server refuses it
// with 401, after which one fresh login and one more try follow); a write does not log in anew.
// Thread-safe (the kept token is behind a mutex, never held across a call).
#include <chrono>
#include <memory>
#include <string>

#include "chirpstack/downlink_request.hpp"
#include "chirpstack/downlinks.hpp"
#include "chirpstack/rest_client.hpp"
#include "config/config.hpp"
#include "config/mappings.hpp"
#include "util/mutex.hpp"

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
  [[nodiscard]] Result<DeviceDownlinkResponse> QueueItem(const DownlinkRequest& request) const override;
  // Logs the client in and keeps its token. Error: "failed to login to loraserver: %w".
  [[nodiscard]] Status LogIn(RestClient& client) const;

  const Result<ChirpstackConfig> settings_;
  const Result<ServerUrl> url_;  // of settings_->server, when the settings decoded
  const DownlinkTimeLimits limits_;
  mutable Mutex token_mu_;
  mutable std::string token_ GUARDED_BY(token_mu_);
  mutable std::chrono::system_clock::time_point token_until_ GUARDED_BY(token_mu_){};
};

// When a login token stops being worth sending: a minute before its "exp" claim, or the far
// future when it has none that reads (it is then kept until the server refuses it).
std::chrono::system_clock::time_point TokenReuseUntil(std::string_view jwt);

}  // namespace kestor::chirpstack
