#include "chirpstack/api_downlinker.hpp"

#include <algorithm>
#include <limits>

#include "util/codec.hpp"

namespace kestor::chirpstack {
namespace {

using namespace std::chrono_literals;

// The transport's limits stand in for a limit of 0, as on the REST path.
constexpr auto kDefaultConnect = 5s;
constexpr auto kDefaultWhole = 30s;

}  // namespace

ApiDownlinker::ApiDownlinker(std::shared_ptr<const Mappings> mappings, std::shared_ptr<ApiClient> client,
                             DownlinkTimeLimits limits)
    : ResolvingDownlinker(std::move(mappings)), client_(std::move(client)), limits_(limits) {}

Result<DeviceDownlinkResponse> ApiDownlinker::QueueItem(const DownlinkRequest& request) const {
  const auto start = std::chrono::system_clock::now();
  const auto whole = limits_.whole.count() > 0 ? std::chrono::nanoseconds(limits_.whole) : kDefaultWhole;
  const auto connect = limits_.connect.count() > 0 ? std::chrono::nanoseconds(limits_.connect) : kDefaultConnect;
  const auto deadline = start + std::chrono::duration_cast<std::chrono::system_clock::duration>(whole);
  const auto connected_by =
      std::min(deadline, start + std::chrono::duration_cast<std::chrono::system_clock::duration>(connect));

  auto data = Base64Decode(request.data_base64);  // checked when the request was resolved
  if (!data) return Fail(data.error());
  api::DeviceQueueItem item;
  item.set_dev_eui(request.mapping->dev_eui);
  item.set_confirmed(request.reg->confirm);
  // The API takes 1..255 and refuses anything else itself; a port beyond 32 bits is refused here.
  if (request.port < 0 || request.port > std::numeric_limits<std::uint32_t>::max()) {
    const Error err("Validation error: FPort must be between 1 - 255");
    LogDownlinkFailed(request, err);
    return Fail(Error::Wrap("downlink creation failed: %w", err));
  }
  item.set_f_port(static_cast<std::uint32_t>(request.port));
  item.set_data(std::string(data->begin(), data->end()));

  Result<std::string> id = Fail("not sent");
  if (auto ready = client_->WaitReady(connected_by); !ready) {
    id = Fail(ready.error());
  } else {
    id = client_->Enqueue(item, CallLimit{deadline, nullptr}, request.reg->replace_queued);
  }
  if (!id) {
    LogDownlinkFailed(request, id.error());
    return Fail(Error::Wrap("downlink creation failed: %w", id.error()));
  }
  LogDownlinkAdded(request);
  return DeviceDownlinkResponse{0, request.mapping->dev_eui, *id};
}

}  // namespace kestor::chirpstack
