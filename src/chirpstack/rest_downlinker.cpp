/*
 * Queues one downlink over REST for a request whose register is already resolved. QueueItem makes
 * a client for the call, gives it the kept token or logs in, optionally flushes the device's
 * queue, and then adds the item. Calls on different threads share the token and its reuse time,
 * which LogIn replaces together under the mutex. The settings and the parsed URL are fixed at
 * construction, and their errors are returned from each call.
 */
#include "chirpstack/rest_downlinker.hpp"

#include <fmt/format.h>

#include "chirpstack/rest_client.hpp"
#include "config/config.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"

namespace kestor::chirpstack {
namespace {

using namespace std::chrono_literals;

// Before the token's end, a new login: a downlink sent just before it would be refused.
constexpr auto kTokenMargin = 60s;

// A settings error is passed on unchanged. QueueItem tests the settings first, so in that case the
// URL's copy of the error is not the one reported.
[[nodiscard]] Result<ServerUrl> ParseSettingsUrl(const Result<ChirpstackConfig>& settings) {
  if (!settings) return Fail(settings.error());
  auto url = ParseServerUrl(settings->server);
  if (!url) {
    // fmt fills in the braces and leaves %w alone; Error::Wrap then puts the cause there and keeps
    // it in the chain.
    return Fail(
        Error::Wrap(fmt::format("failed to parse chirpstack server url '{}': %w", settings->server), url.error()));
  }
  return url;
}

}  // namespace

std::chrono::system_clock::time_point TokenReuseUntil(std::string_view jwt) {
  constexpr auto kNoEnd = std::chrono::system_clock::time_point::max();
  const auto first = jwt.find('.');
  const auto second = first == std::string_view::npos ? first : jwt.find('.', first + 1);
  // Fewer than two dots means there is no middle segment to read.
  if (second == std::string_view::npos) return kNoEnd;
  auto claims = Base64UrlDecode(jwt.substr(first + 1, second - first - 1));
  if (!claims) return kNoEnd;
  // With exceptions switched off, a parse failure gives a discarded value, for which is_object()
  // is false, so bad claims end in kNoEnd below.
  const auto json = nlohmann::json::parse(claims->begin(), claims->end(), nullptr, false);
  if (!json.is_object() || !json.contains("exp") || !json["exp"].is_number()) return kNoEnd;
  const double exp = json["exp"].get<double>();
  if (!(exp > 0) || exp > 1e11) return kNoEnd;  // beyond year 5000: taken as no end
  // An exp of 1900000000 gives 1899999940. A token living less than a minute gets a time already
  // past: it serves the call that fetched it and is not reused.
  return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(exp))) - kTokenMargin;
}

// The URL is parsed from the member, since the parameter has been moved from by then. This relies
// on settings_ being declared before url_.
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
  {
    // The block ends the lock before any exchange, so a slow server does not hold up other threads
    // here.
    MutexLock lock(token_mu_);
    if (!token_.empty() && std::chrono::system_clock::now() < token_until_) client->SetJwt(token_);
  }
  // Remembers where the token came from. A 401 for a token fetched in this very call is not
  // retried, as another login would hardly change it.
  const bool kept = !client->Jwt().empty();
  if (!kept) {
    if (auto st = LogIn(*client); !st) return Fail(st.error());
  }
  // A kept token the server no longer takes (it restarted, its secret changed): log in once more.
  bool relogged = false;
  // Success means the client now holds a new token and the refused call may be repeated. The flag
  // is set before the login, so flush and queue share one renewal at most, even if that login
  // fails.
  auto refused_token = [&](const Error& err) -> Status {
    if (!kept || relogged || HttpStatusOf(err) != 401) return Fail(err);
    relogged = true;
    return LogIn(*client);
  };
  // The flush must come before the queueing, or it would delete the new item as well.
  if (request.reg->replace_queued) {
    Status flushed = client->FlushDeviceQueue(request.mapping->dev_eui);
    if (!flushed && refused_token(flushed.error())) flushed = client->FlushDeviceQueue(request.mapping->dev_eui);
    // The new value is queued all the same: a setpoint is never dropped for a failed flush.
    if (!flushed) LogQueueFlushFailed(request, flushed.error());
  }
  auto queue = [&] {
    return client->CreateDownlink(request.mapping->dev_eui, request.data_base64, request.port, request.reg->confirm);
  };
  auto reply = queue();
  if (!reply && !relogged && kept && HttpStatusOf(reply.error()) == 401) {
    if (auto st = refused_token(reply.error()); !st) return Fail(st.error());
    reply = queue();
  }
  if (!reply) {
    LogDownlinkFailed(request, reply.error());
    return Fail(Error::Wrap("downlink creation failed: %w", reply.error()));
  }
  LogDownlinkAdded(request);
  return *reply;
}

Status RestDownlinker::LogIn(RestClient& client) const {
  // The configured user name is sent both as email and as username. The exchange runs before the
  // lock is taken, so two threads may log in at once; the later result is kept.
  auto login = client.Login(settings_->username, settings_->username, settings_->password);
  MutexLock lock(token_mu_);
  if (!login) {
    token_.clear();
    return Fail(Error::Wrap("failed to login to loraserver: %w", login.error()));
  }
  token_ = client.Jwt();
  token_until_ = TokenReuseUntil(token_);
  return {};
}

}  // namespace kestor::chirpstack
