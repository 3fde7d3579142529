#pragma once
// The Downlinker for ChirpStack v4: each downlink is one DeviceService/Enqueue on the API client's
// kept-open channel (no new connection, and no login while the token is good). Writes are checked
// and logged as under v3 (downlink_request.hpp), within the same per-write time limits: the
// channel must be ready within the connect limit, the whole downlink (a login included) within the
// whole limit. Thread-safe (immutable after construction; the client is thread-safe).
#include <memory>

#include "chirpstack/api_client.hpp"
#include "chirpstack/downlink_request.hpp"
#include "chirpstack/downlinks.hpp"
#include "chirpstack/rest_downlinker.hpp"
#include "config/mappings.hpp"

namespace kestor::chirpstack {

class ApiDownlinker : public ResolvingDownlinker {
 public:
  // `mappings`: the daemon's one decoded mapping list, shared with the other services.
  ApiDownlinker(std::shared_ptr<const Mappings> mappings, std::shared_ptr<ApiClient> client,
                DownlinkTimeLimits limits = {});

 private:
  // One Enqueue. The answer carries the queue item's id; v4 numbers a downlink only when it sends it.
  [[nodiscard]] Result<DeviceDownlinkResponse> QueueItem(const DownlinkRequest& request) const override;

  const std::shared_ptr<ApiClient> client_;
  const DownlinkTimeLimits limits_;
};

}  // namespace kestor::chirpstack
