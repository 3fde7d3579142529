#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "cmd/cmd.hpp"
#include "config/config.hpp"
#include "chirpstack/rest_downlinker.hpp"
#include "modbus/modbus_service.hpp"
#include "modbus/modbus_tcp_service.hpp"
#include "mqtt/mqtt_service.hpp"
#include "mqtt/uplink_intake.hpp"
#include "provisioning/rest_service.hpp"
#include "service/container.hpp"
#include "store/store.hpp"
#include "webapi/http_service.hpp"
#include "util/context.hpp"
#include "util/log.hpp"

namespace kestor {
namespace {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return strsignal(sig);
  }
}

}  // namespace

int Run() {
  // 1. The root context: the one stop signal of the process.
  const Context root = Context::Background().WithCancel();
  struct CancelOnExit {
    Context ctx;
    ~CancelOnExit() { ctx.Cancel(); }
  } cancel_on_exit{root};

  // 2. The container and the configuration live until the process ends: services may still be
  // finishing in their threads when run returns, and the process exits right after it.
  Container& container = *new Container();

  // 3.
  auto cfg = LoadConfig();
  if (!cfg) log::With("error", cfg.error()).Fatal("failed to load config");
  const Config& config = *new Config(std::move(*cfg));

  // 4. The store outlives run: the signal watcher may still be saving while run returns.
  auto store = std::make_shared<Store>(config);
  store->LoadStore();

  // 5.
  if (auto st = config.mapping.Verify(); !st) {
    log::With("error", st.error()).Warn("invalid register mappings");
  }

  // 6.
  container.Register(std::make_shared<provisioning::RestService>(&config, store.get()));

  // 7. The uplink intake subscribes on every connection and hands each uplink to the store.
  MqttConfig mqtt_config;
  mqtt_config.name = "Chirpstack";
  mqtt_config.client_id = "kestor-modbus-server";
  mqtt_config.broker = config::Global().GetString("chirpstack.broker");
  mqtt_config.username = config::Global().GetString("chirpstack.mqttUsername");
  mqtt_config.password = config::Global().GetString("chirpstack.mqttPassword");
  mqtt_config.ca_cert = config::Global().GetString("chirpstack.mqttCaCert");
  if (auto cert = config::Global().GetString("chirpstack.mqttCert"), key = config::Global().GetString("chirpstack.mqttKey");
      !cert.empty() || !key.empty()) {
    mqtt_config.tls_config = X509KeyPairConfig{std::move(cert), std::move(key)};
  }
  auto mqtt = std::make_shared<MqttService>(mqtt_config, std::chrono::seconds(5), std::chrono::seconds(5));
  mqtt->OnConnect(UplinkIntake([store](std::string_view dev_eui, std::string_view payload) {
    return store->SaveDeviceData(dev_eui, payload);
  }));
  container.Register(mqtt);

  // 8. The spam task.
  std::jthread spam;
  if (config::Global().GetBool("spam")) {
    spam = std::jthread([root] {
      while (!root.Done()) {
        log::Info("Add a lot of spam to the log file due to 'spam = true'");
        root.SleepFor(std::chrono::milliseconds(1));
      }
    });
  }

  // 9. The signal watcher. SIGINT and SIGTERM are blocked in every thread (main blocks them before
  // any thread starts), so they queue up for sigwait here.
  std::thread([root, store] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    log::Infof("Received signal: '{}'", SignalName(sig));
    log::Info("Persisting data on exit");
    if (auto st = store->SaveStore(); !st) log::With("error", st.error()).Error("Failed to persist data");
    store->Exit();
    root.Cancel();
  }).detach();

  // 10.
  auto http = std::make_shared<webapi::HttpService>(&config.http);
  webapi::RouteOptions routes;
  routes.config_file = config::Global().ConfigFileUsed();
  routes.data_dir = store->DataDir().string();
  if (auto st = webapi::InitRoutes(http->GetRouter(), config, routes); !st) {
    log::With("error", st.error()).Fatal("Failed to start services");
  }
  container.Register(http);

  // 11. Writes to downlink registers queue downlinks through the REST API.
  static chirpstack::RestDownlinker downlinker(
      config::Global(), {.connect = std::chrono::milliseconds(config.modbus.downlink_connect_timeout_ms),
                         .whole = std::chrono::milliseconds(config.modbus.downlink_timeout_ms)});
  container.Register(std::make_shared<modbus::ModbusService>(&config.modbus, &store->RegisterMap(), downlinker));
  container.Register(std::make_shared<modbus::ModbusTcpService>(&config.modbus, &store->RegisterMap(), downlinker));

  // 12.
  if (auto st = container.StartAll(root); !st) {
    log::With("error", st.error()).Fatal("Failed to start services");
  }

  // 13. Returns when every service has stopped or at once when the root context ends.
  container.WaitAllStopped(root);

  // 14.
  const auto errors = container.ServiceErrors();
  if (!errors.empty()) {
    log::Error("Services stopped with errors");
    for (const auto& [name, err] : errors) {
      log::With("service", name).With("error", err).Error("Service error");
    }
  }

  // 15, 16.
  root.Cancel();
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // 17.
  return errors.empty() ? 0 : 1;
}

}  // namespace kestor
