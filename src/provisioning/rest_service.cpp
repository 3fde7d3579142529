/*
 * Provisions the network server on the calling thread. A connect-and-sync attempt is retried until
 * it succeeds, the local gateway is then registered once, and activations are synced until the
 * context ends. Only the first step can make Run fail; later failures are logged or put on the
 * process-wide status board. The activation server is fetched after the retry loop because it
 * works over what the last successful Connect made.
 */
#include "provisioning/rest_service.hpp"

#include "provisioning/activation_sync.hpp"
#include "provisioning/device_sync.hpp"
#include "provisioning/gateway.hpp"
#include "provisioning/scheduler.hpp"
#include "util/backoff.hpp"
#include "util/log.hpp"
#include "util/status_board.hpp"

namespace kestor::provisioning {

RestService::RestService(const Config* config, Store* store, RestServiceOptions options)
    : config_(config), store_(store), options_(std::move(options)) {}

Status RestService::Init(const Context&) {
  if (config_ == nullptr || store_ == nullptr) return Fail("config is nil");
  return {};
}

Status RestService::Run(const Context& ctx) {
  if (config_ == nullptr || store_ == nullptr) return Fail("config is nil");
  const Config& config = *config_;

  std::shared_ptr<NetworkServer> network = options_.network;
  if (!network) {
    // Built with the aliasing constructor over an empty owner, so the pointer refers to
    // config.mapping without owning or deleting it. The Config must therefore outlive the network
    // server.
    network = NewV3NetworkServer(std::shared_ptr<const Mappings>(std::shared_ptr<const Mappings>(), &config.mapping),
                                 config.chrisptack, {}, options_.dial);
  }
  // The network server's connection is made only by the attempts, which all end before any
  // activation run starts.
  auto attempt = [&]() -> Status {
    if (ctx.Done()) return Fail(StoppedError());
    if (auto st = network->Connect(config); !st) return st;
    return network->SyncDevices(config);
  };
  // Each attempt's result on the status board; the service retries until one succeeds.
  auto reported = [&]() -> Status {
    Status st = attempt();
    // A failure seen once the context has ended belongs to the shutdown, so the board does not
    // show it as a provisioning error.
    if (!st && ctx.Done()) return st;
    ProcessStatus().Provisioned(st ? std::nullopt : std::optional<std::string>(st.error().Message()));
    ProcessStatus().SetService("provisioning", st ? StatusBoard::State::kRunning : StatusBoard::State::kRetrying,
                               st ? std::nullopt : std::optional<std::string>(st.error().Message()));
    return st;
  };
  if (auto st = Retry(ctx, Backoff(std::chrono::seconds(10)), reported, WarnOnRetry("failed to sync Chirpstack data"));
      !st) {
    ProcessStatus().SetService("provisioning", StatusBoard::State::kStopped, st.error().Message());
    return Fail(Error::Wrap("finally failed to connect to Chirpstack grpc: %w", st.error()));
  }

  log::Info("Add local gateway...");
  const auto local_conf =
      options_.local_conf.empty() ? std::filesystem::path(config.files.local_conf) : options_.local_conf;
  // A gateway that cannot be registered does not end the service; the activations below are still
  // synced.
  if (auto st = network->AddGateway(config, local_conf); !st) {
    log::With("error", st.error()).Error("Failed to add local gateway!");
  }

  const std::shared_ptr<ActivationServer> activations = network->Activations();
  ActivationServer& server = *activations;
  Activations& table = store_->Activations();
  const auto limit = options_.activation_call_limit;
  auto sync = [&config, &table, &server, limit](const Context& run_ctx) {
    log::Info("Sync LoRaWAN Activations");
    auto failure = SyncActivations(run_ctx, table, config.mapping, server, limit);
    // A run cut short by the shutdown leaves the last reported result in place.
    if (!run_ctx.Done()) {
      ProcessStatus().ActivationsSynced(failure ? std::optional<std::string>(failure->Message()) : std::nullopt);
    }
  };
  // The first sync runs on this thread before the scheduler starts, so it cannot overlap a
  // scheduled one.
  sync(ctx);

  // The scheduler cancels and joins the runs still going before `server` goes out of scope.
  ConstantDelayScheduler scheduler(options_.activation_interval, sync);
  scheduler.Start(ctx);
  ctx.Wait();
  scheduler.Stop();
  return {};
}

}  // namespace kestor::provisioning
