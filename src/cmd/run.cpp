#include <algorithm>
#include <chrono>
#include <thread>

#include "cmd/cmd.hpp"
#include "cmd/restart.hpp"
#include "cmd/shutdown.hpp"
#include "cmd/start_check.hpp"
#include "config/config.hpp"
#include "modbus/modbus_service.hpp"
#include "modbus/modbus_tcp_service.hpp"
#include "mqtt/mqtt_service.hpp"
#include "mqtt/uplink_intake.hpp"
#include "provisioning/network_server.hpp"
#include "provisioning/rest_service.hpp"
#include "service/container.hpp"
#include "store/store.hpp"
#include "util/context.hpp"
#include "util/log.hpp"
#include "util/status_board.hpp"
#include "util/watchdog.hpp"
#include "webapi/http_service.hpp"

namespace kestor {
namespace {

using namespace std::chrono_literals;

// How long the services get, together, to stop: the HTTP grace period (10 s) and the MQTT
// disconnect (2 s quiesce + 1 s) fit in it with room; a service still running then is left behind.
constexpr auto kStopBudget = 15s;

}  // namespace

int Run(const config::Loader& loader) {
  // 1. The root context: cancelled on every way out. `stop` is the request to stop: a signal, a
  // failed service or a fatal error inside one; this thread then stops everything in order.
  const Context root = Context::Background().WithCancel();
  struct CancelOnExit {
    Context ctx;
    ~CancelOnExit() { ctx.Cancel(); }
  } cancel_on_exit{root};
  const Context stop = Context::Background().WithCancel();
  // From here on a stop signal no longer ends the process at once: run stops in order and saves.
  shutdown::Arm(stop, std::this_thread::get_id());

  // 2. The container and the configuration live until the process ends: services may still be
  // finishing in their threads when run returns, and the process exits right after it.
  Container& container = *new Container();

  // 3.
  auto cfg = LoadConfig(loader);
  if (!cfg) {
    restart::FallBackNow(loader, cfg.error().Message());
    log::With("error", cfg.error()).Fatal("failed to load config");
  }
  const Config& config = *new Config(std::move(*cfg));
  // The one decoded mapping list, shared by the store and the downlinker. The configuration is
  // never freed, so the pointer needs no owner.
  const std::shared_ptr<const Mappings> mappings(std::shared_ptr<const Mappings>(), &config.mapping);

  // The network server of the configured ChirpStack release; it lives until the process ends, as
  // the services that use its parts may.
  // The chirpstack section as a unit, as a v3 downlink has always read it (no overrides inside it).
  auto network =
      provisioning::NewNetworkServer(config, mappings, GetChirpstack(loader),
                                     {.connect = std::chrono::milliseconds(config.modbus.downlink_connect_timeout_ms),
                                      .whole = std::chrono::milliseconds(config.modbus.downlink_timeout_ms)});
  if (!network) {
    restart::FallBackNow(loader, network.error().Message());
    log::With("error", network.error()).Fatal("failed to load config");
  }
  const auto& network_server = *new std::shared_ptr<provisioning::NetworkServer>(std::move(*network));
  const provisioning::UplinkFormat uplinks = network_server->Uplinks();

  // 4. The store outlives run: threads left behind by a service that overran its stop may use it.
  auto store = std::make_shared<Store>(config, mappings,
                                       StoreOptions{.max_unmapped_entries = GetMaxUnmappedEntries(loader),
                                                    .read_uplink = uplinks.read});
  store->LoadStore();

  // 5.
  if (auto st = config.mapping.Verify(); !st) {
    log::With("error", st.error()).Warn("invalid register mappings");
  }
  WarnUnknownRegisterTypes(config.mapping);

  // 6.
  provisioning::RestServiceOptions provisioning_options;
  provisioning_options.network = network_server;
  container.Register(
      std::make_shared<provisioning::RestService>(&config, store.get(), std::move(provisioning_options)));

  // 7. The uplink intake subscribes on every connection and hands each uplink to the store, through
  // a gate that closes before the final save.
  const MqttConfig mqtt_config = ChirpstackMqttConfig(loader);
  auto mqtt = std::make_shared<MqttService>(mqtt_config, std::chrono::seconds(5), std::chrono::seconds(5));
  auto gate = std::make_shared<UplinkGate>(
      [store](std::string_view dev_eui, std::string_view payload) { return store->SaveDeviceData(dev_eui, payload); });
  mqtt->OnConnect(
      UplinkIntake([gate](std::string_view dev_eui, std::string_view payload) { return gate->Pass(dev_eui, payload); },
                   [] { shutdown::RequestFailureStop(); }, UplinkSource{uplinks.topics, uplinks.json_only}));
  container.Register(mqtt);

  // 8. The spam task.
  std::jthread spam;
  if (loader.GetBool("spam")) {
    spam = std::jthread([root] {
      while (!root.Done()) {
        log::Info("Add a lot of spam to the log file due to 'spam = true'");
        root.SleepFor(std::chrono::milliseconds(1));
      }
    });
  }

  // 9. Signals are watched since the first line of main (shutdown.hpp); a failed service asks for
  // the same ordered stop instead of the container stopping everything at once.
  container.OnServiceError([] { shutdown::RequestFailureStop(); });

  // 10.
  bool failed = false;
  bool started = false;
  std::optional<Error> start_error;
  // The start is good once the web API listens: from then on the page can tell what goes wrong,
  // and this configuration is the one to fall back to.
  std::atomic<bool> confirmed{false};
  auto http = std::make_shared<webapi::HttpService>(&config.http);
  http->OnListening([&loader, &confirmed] {
    confirmed = true;
    if (restart::OnKnownGood()) return;
    if (auto st = restart::KeepKnownGood(loader.ConfigFileUsed(), loader.Text()); !st) {
      log::With("error", st.error()).Warn("failed to keep the last known-good configuration");
    }
  });
  webapi::RouteOptions routes;
  routes.config_file = loader.ConfigFileUsed();
  routes.config_check = CheckStartable;
  routes.data_dir = store->DataDir().string();
  routes.registers = {&config.mapping, &store->RegisterMap(), &store->Activity(), &store->Units()};
  routes.status = &ProcessStatus();
  routes.apply = [] { shutdown::RequestRestart(); };
  routes.unmapped_uplink = [store](const std::string& dev_eui) { return store->LastUnmappedDocument(dev_eui); };
  if (auto st = webapi::InitRoutes(http->GetRouter(), config, routes); !st) {
    log::With("error", st.error()).Log(Level::kFatal, "Failed to start services");
    failed = true;
    start_error = st.error();
  }
  container.Register(http);

  // 11. Writes to downlink registers queue downlinks in the network server, through one queue for
  // both slaves whose worker stops after them. It outlives run, as the store does: a serving
  // thread left behind may still hand it a write.
  Downlinker& downlinker = network_server->Downlinks();
  const auto& downlinks = *new std::shared_ptr<modbus::DownlinkQueue>(std::make_shared<modbus::DownlinkQueue>(
      modbus::DownlinkQueueLimits{.per_device =
                                      static_cast<std::size_t>(config.modbus.max_pending_downlinks_per_device),
                                  .overall = static_cast<std::size_t>(config.modbus.max_pending_downlinks)}));
  container.Register(downlinks);
  container.Register(
      std::make_shared<modbus::ModbusService>(&config.modbus, store->Units(), downlinker,
                                              modbus::ModbusServiceOptions{.downlinks = downlinks.get()}));
  container.Register(
      std::make_shared<modbus::ModbusTcpService>(&config.modbus, store->Units(), downlinker, downlinks.get()));

  // 12.
  if (!failed && !stop.Done()) {
    if (auto st = container.StartAll(root); !st) {
      log::With("error", st.error()).Log(Level::kFatal, "Failed to start services");
      failed = true;
      start_error = st.error();
    } else {
      started = true;
    }
  }

  // Under a Type=notify unit: ready once the services run, and the watchdog petted while the
  // Modbus loop and the persist task keep turning, so a hung one gets the daemon restarted.
  std::unique_ptr<Watchdog> watchdog;
  // Without a manager to tell (no NOTIFY_SOCKET) there is no watchdog either.
  if (started && Notify("READY=1")) {
    if (const auto interval = WatchdogInterval()) {
      watchdog = std::make_unique<Watchdog>(*interval,
                                            std::vector<std::pair<std::string, const Heartbeat*>>{
                                                {"modbus", &ModbusLoopHeartbeat()}, {"persist", &PersistHeartbeat()}},
                                            [] { (void)Notify("WATCHDOG=1"); });
      watchdog->Start();
    }
  }

  // 13. Until a stop is asked for, or every service has ended by itself.
  if (started) container.WaitAllStopped(stop);
  if (watchdog) watchdog->Stop();
  if (started) (void)Notify("STOPPING=1");

  // Nothing may throw out of the way out: it would end the process without the save.
  const auto stop_in_order = [&]() -> int {
    // 14. The errors that brought the stop about; those a service gives because it is being
    // stopped are no failures.
    const auto errors = container.ServiceErrors();
    if (!errors.empty()) {
      log::Error("Services stopped with errors");
      for (const auto& [name, err] : errors) {
        log::With("service", name).With("error", err).Error("Service error");
      }
    }

    // The ordered stop. Intake first, so the final save holds every uplink that was accepted; then
    // the services in reverse start order, each given what is left of the budget; then one save.
    gate->Close();
    if (started) {
      const auto deadline = std::chrono::steady_clock::now() + kStopBudget;
      for (const auto& name : container.StopInReverse(deadline)) {
        log::With("service", name).Warn("Service did not stop in time");
      }
      // The MQTT service lives on after its Run until it has disconnected.
      const auto until = std::max(deadline, std::chrono::steady_clock::now() + 500ms);
      if (!mqtt->Wait().WaitUntil(until)) log::With("service", mqtt->Name()).Warn("Service did not stop in time");
    }
    root.Cancel();
    // Services the stop itself cut short with an error: told, as the stop goes on.
    for (const auto& [name, err] : container.ServiceErrors()) {
      if (!errors.contains(name)) log::With("service", name).With("error", err).Warn("Service stopped with an error");
    }

    // The one save on the way out ("Persisting data on exit"), made by the persist task as it ends.
    const Status saved = store->Exit();

    // A stop signal that came first is an orderly stop whatever the peers did meanwhile: only a
    // lost final save makes it a failure.
    if (shutdown::StoppedBySignal()) return saved ? 0 : 1;
    const int status = errors.empty() && !failed && !shutdown::FailureRequested() && saved ? 0 : 1;
    // A start that ended before the web API listened: the known-good copy, if any, takes over.
    if (status != 0 && !confirmed) {
      std::string why = log::FirstFatalText();
      if (why.empty() && start_error) why = start_error->Message();
      if (why.empty() && !errors.empty()) why = errors.begin()->second.Message();
      restart::ScheduleFallBack(loader, why);
    }
    return status;
  };
  try {
    return stop_in_order();
  } catch (const std::exception& e) {
    log::With("error", e.what()).Error("Failed to stop in order");
  } catch (...) {
    log::Error("Failed to stop in order");
  }
  // What could not be stopped in order is at least saved.
  try {
    (void)store->Exit();
  } catch (...) {
  }
  return 1;
}

}  // namespace kestor
