#include "chirpstack/rest_downlinker.hpp"

#include <fmt/format.h>

#include "chirpstack/rest_client.hpp"
#include "config/config.hpp"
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
    : ResolvingDownlinker(std::move(mappings)),
      settings_(std::move(settings)),
      url_(ParseSettingsUrl(settings_)),
      limits_(limits) {}

// The last steps of both operations: settings, login, queue.
Result<DeviceDownlinkResponse> RestDownlinker::QueueItem(const DownlinkRequest& request) const {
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
  auto reply =
      client->CreateDownlink(request.mapping->dev_eui, request.data_base64, request.port, request.reg->confirm);
  if (!reply) {
    LogDownlinkFailed(request, reply.error());
    return Fail(Error::Wrap("downlink creation failed: %w", reply.error()));
  }
  LogDownlinkAdded(request);
  return *reply;
}

}  // namespace kestor::chirpstack
