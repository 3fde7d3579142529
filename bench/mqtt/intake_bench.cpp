// Sustained uplinks through a real mosquitto broker into the uplink intake.
//
// A Paho publisher in this process sends batches of ChirpStack v3 uplink events (QoS 0, ~600 bytes)
// to a mosquitto broker on a loopback port; the MqttService with the uplink intake takes them into
// a sink. Each iteration publishes one batch and waits until the sink has taken all of it (or 10 s
// passed). Counters: uplinks per second, "lost" = messages the sink never saw, "cpu_us_per_uplink"
// (CPU time of this process, publisher and broker client included, per uplink) and "peak_rss_MiB".
//
//   ninja -C build mqtt_intake_bench && build/bench/mqtt/mqtt_intake_bench
//
// BM_IntakeToSink counts uplinks in a sink that only counts; BM_IntakeToStore (built when the store
// library is present) hands them to Store::SaveDeviceData with a mapping for the device, so every
// uplink is decoded into registers. The log is discarded (the store logs every uplink at info).
#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>
#include <sys/resource.h>

#include <atomic>
#include <deque>
#include <memory>

#include "mqtt/mqtt_service.hpp"
#include "mqtt/uplink_intake.hpp"
#include "support/process.hpp"
#include "util/log.hpp"

#ifdef KESTOR_BENCH_WITH_STORE
#include "config/loader.hpp"
#include "store/store.hpp"
#endif

namespace kestor {
namespace {

using namespace std::chrono_literals;

constexpr int kBatch = 2000;

std::string UplinkPayload(int i) {
  return R"({"applicationID":"1","applicationName":"building","deviceName":"room-)" + std::to_string(i % 100) +
         R"(","devEUI":"0102030405060708","rxInfo":[{"gatewayID":"b827ebfffe8b2c3d","uplinkID":"6e3d5b6a-0000-4000-8000-000000000000","name":"gw","rssi":-57,"loRaSNR":9.5,"location":{"latitude":52.1,"longitude":5.1,"altitude":0}}],"txInfo":{"frequency":868100000,"dr":5},"adr":true,"fCnt":)" +
         std::to_string(i) + R"(,"fPort":2,"data":"AQIDBA==","objectJSON":"{\"temperature\":21.5,\"humidity\":)" +
         std::to_string(i % 100) + R"(}"})";
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double PeakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// Runs the intake with the given sink against a fresh broker and measures batches.
void RunIntake(benchmark::State& state, UplinkSink sink, std::atomic<long>& taken) {
  log::SetSinkForTest([](std::string_view) {});
  test::Mosquitto broker;
  MqttConfig cfg;
  cfg.name = "Chirpstack";
  cfg.client_id = "kestor-modbus-server";
  cfg.broker = broker.Url();
  auto ctx = Context::Background().WithCancel();
  auto service = std::make_unique<MqttService>(cfg, 5s, 5s);
  std::atomic<int> subscribed = 0;
  auto intake = UplinkIntake(std::move(sink));
  service->OnConnect([&](MqttService& s) {
    intake(s);
    subscribed = 2;
  });
  if (!service->Run(ctx) || !test::WaitFor([&] { return subscribed.load() == 2; }, 10s)) {
    state.SkipWithError("MQTT service did not start");
    return;
  }

  mqtt::async_client publisher(broker.Url(), "bench-publisher");
  mqtt::connect_options opts;
  opts.set_clean_session(true);
  publisher.connect(opts)->wait();

  std::vector<std::string> payloads;
  for (int i = 0; i < kBatch; ++i) payloads.push_back(UplinkPayload(i));

  long sent = 0;
  long lost = 0;
  const double received_before = GetMqttMetrics().received.Value();
  const long taken_before = taken.load();
  const double cpu_before = CpuSeconds();
  for (auto _ : state) {
    const long target = taken.load() + kBatch;
    // The client buffers a limited number of outgoing messages: keep a window of them in flight.
    std::deque<mqtt::delivery_token_ptr> window;
    for (int i = 0; i < kBatch; ++i) {
      if (window.size() >= 64) {
        window.front()->wait();
        window.pop_front();
      }
      window.push_back(publisher.publish(i % 2 ? "application/1/device/0102030405060708/event/up"
                                               : "application/1/device/0102030405060708/rx",
                                         payloads[static_cast<std::size_t>(i)].data(),
                                         payloads[static_cast<std::size_t>(i)].size(), 0, false));
    }
    for (auto& t : window) t->wait();
    sent += kBatch;
    if (!test::WaitFor([&] { return taken.load() >= target; }, 10s)) {
      lost += target - taken.load();
      // Start the next batch from what actually arrived.
    }
  }
  const double cpu = CpuSeconds() - cpu_before;
  state.SetItemsProcessed(sent);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["cpu_us_per_uplink"] = sent > 0 ? cpu * 1e6 / static_cast<double>(sent) : 0;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  // Messages the client delivered that did not reach the sink (should be 0: delivery is synchronous).
  state.counters["delivered_not_taken"] =
      GetMqttMetrics().received.Value() - received_before - static_cast<double>(taken.load() - taken_before);

  publisher.disconnect()->wait();
  ctx.Cancel();
  service.reset();
  log::SetSinkForTest(nullptr);
}

void BM_IntakeToSink(benchmark::State& state) {
  std::atomic<long> taken = 0;
  RunIntake(
      state,
      [&taken](std::string_view, std::string_view) -> Status {
        taken.fetch_add(1, std::memory_order_relaxed);
        return {};
      },
      taken);
}
BENCHMARK(BM_IntakeToSink)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

#ifdef KESTOR_BENCH_WITH_STORE
void BM_IntakeToStore(benchmark::State& state) {
  test::TempDir dir;
  config::Loader loader;
  if (!loader.ReadText(R"(mapping:
  - devEUI: "0102030405060708"
    register:
      - {addr: 10, type: float32, value: objectJSON.temperature}
      - {addr: 12, type: uint16, value: objectJSON.humidity}
      - {addr: 13, type: uint16, value: fCnt}
)",
                       "yaml")) {
    state.SkipWithError("mapping did not load");
    return;
  }
  Config config;
  config.data_dir = dir.Path().string();
  config.mapping = DecodedMappings(loader);
  Store store(config, StoreOptions{1h});
  std::atomic<long> taken = 0;
  RunIntake(
      state,
      [&](std::string_view eui, std::string_view payload) -> Status {
        auto st = store.SaveDeviceData(eui, payload);
        taken.fetch_add(1, std::memory_order_relaxed);
        return st;
      },
      taken);
  // The last uplink's values are in the registers.
  if (store.RegisterMap().Get(13) != static_cast<std::uint16_t>(kBatch - 1))
    state.SkipWithError("registers not updated");
}
BENCHMARK(BM_IntakeToStore)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
#endif

}  // namespace
}  // namespace kestor

BENCHMARK_MAIN();
