// Uplink decoding and state saving at a realistic scale: 100 mapped devices with 8 register
// entries each, ChirpStack v3 "event/up" documents, 1,000 stored device documents.
//   build-store/bench/store/store_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "util/log.hpp"

namespace kestor {
namespace {

namespace fs = std::filesystem;

constexpr int kDevices = 100;

std::string Eui(int i) { return fmt::format("0004a30b00{:06x}", i); }

// The mapping list: per device temperature, humidity, CO2, battery, light, motion, pressure and
// the gateway RSSI, from objectJSON (written as object.*) and the rxInfo array.
std::string MappingYaml() {
  std::string y = "mapping:\n";
  for (int i = 0; i < kDevices; ++i) {
    const int a = i * 12;
    y += fmt::format(
        "  - devEUI: {}\n    appKey: 000102030405060708090a0b0c0d0e0f\n    devName: room-{}\n    register:\n"
        "      - {{addr: {}, port: 2, type: int16, value: object.temperature, factor: 10}}\n"
        "      - {{addr: {}, port: 2, type: uint16, value: object.humidity, factor: 10}}\n"
        "      - {{addr: {}, type: uint16, value: objectJSON.co2}}\n"
        "      - {{addr: {}, type: float32, value: object.battery}}\n"
        "      - {{addr: {}, type: uint32, value: object.light}}\n"
        "      - {{addr: {}, type: uint16, value: object.motion}}\n"
        "      - {{addr: {}, type: float32, value: object.pressure}}\n"
        "      - {{addr: {}, type: int16, value: rxInfo.0.rssi}}\n",
        Eui(i), i, a, a + 1, a + 2, a + 3, a + 5, a + 7, a + 8, a + 10);
  }
  return y;
}

// A ChirpStack v3 uplink event as the MQTT integration publishes it (JSON marshaler).
std::string Uplink(int i, int fcnt) {
  return fmt::format(
      R"({{"applicationID":"1","applicationName":"building","deviceName":"room-{0}","devEUI":"AASjCwAAAA{1:02}",)"
      R"("rxInfo":[{{"gatewayID":"qqqqqqqqqqo=","time":"2025-10-09T16:11:27.123456Z","timeSinceGPSEpoch":null,)"
      R"("rssi":-{2},"loRaSNR":9.8,"channel":1,"rfChain":1,"board":0,"antenna":0,"location":{{"latitude":52.0907,)"
      R"("longitude":5.1214,"altitude":12,"source":"UNKNOWN","accuracy":0}},"fineTimestampType":"NONE",)"
      R"("context":"1dgwvA==","uplinkID":"2e6e6c5a-1f0b-4cf5-9b6e-4d1f2a3b4c5d","crcStatus":"CRC_OK"}}],)"
      R"("txInfo":{{"frequency":868100000,"modulation":"LORA","loRaModulationInfo":{{"bandwidth":125,)"
      R"("spreadingFactor":7,"codeRate":"4/5","polarizationInversion":false}}}},"adr":true,"dr":5,"fCnt":{3},)"
      R"("fPort":2,"data":"AQIDBAUGBwgJCgsM",)"
      R"("objectJSON":"{{\"temperature\":21.{4},\"humidity\":45.2,\"co2\":{5},\"battery\":3.61,\"light\":320,)"
      R"(\"motion\":true,\"pressure\":1013.25,\"voc\":117}}","tags":{{"floor":"1"}},"confirmedUplink":false,)"
      R"("devAddr":"AXdCnQ==","publishedAt":"2025-10-09T16:11:27.123456Z"}})",
      i, i % 100, 40 + i % 60, fcnt, fcnt % 10, 400 + fcnt % 500);
}

class TempDir {
 public:
  explicit TempDir(fs::path base = fs::temp_directory_path()) {
    std::string t = (base / "kestor-bench-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Path() const { return path_.string(); }

 private:
  fs::path path_;
};

class Quiet {
 public:
  Quiet() {
    log::SetSinkForTest([](std::string_view) {});
  }  // lines are still formatted, not written
  ~Quiet() { log::SetSinkForTest(nullptr); }
};

void BM_SaveDeviceData(benchmark::State& state) {
  Quiet quiet;
  TempDir dir;
  config::Loader loader;
  if (!loader.ReadText(MappingYaml(), "yaml")) state.SkipWithError("mapping");
  Config config;
  config.data_dir = dir.Path();
  config.mapping = DecodedMappings(loader);
  Store store(config, StoreOptions{std::chrono::hours(1)});
  std::vector<std::string> uplinks;
  for (int i = 0; i < kDevices; ++i) uplinks.push_back(Uplink(i, 1000 + i));
  std::vector<std::string> euis;
  for (int i = 0; i < kDevices; ++i) euis.push_back(Eui(i));
  std::size_t n = 0, bytes = 0;
  for (auto _ : state) {
    const std::size_t i = n++ % kDevices;
    if (!store.SaveDeviceData(euis[i], uplinks[i])) state.SkipWithError("uplink failed");
    bytes += uplinks[i].size();
  }
  if (store.RegisterMap().Get(0) != 210) state.SkipWithError("register 0 not written");
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SaveDeviceData);

// The same with info logging off (log level warning), as a production box might run.
void BM_SaveDeviceDataNoInfoLog(benchmark::State& state) {
  log::SetLevel(Level::kWarning);
  BM_SaveDeviceData(state);
  log::SetLevel(Level::kInfo);
}
BENCHMARK(BM_SaveDeviceDataNoInfoLog);

// range(0): device documents; range(1): 1 = data directory on tmpfs (/dev/shm), where fsync
// costs nothing, to show the save's own work apart from the storage flushes.
void BM_SaveStore(benchmark::State& state) {
  Quiet quiet;
  if (state.range(1) == 1 && !fs::is_directory("/dev/shm")) {
    state.SkipWithError("no /dev/shm");
    return;
  }
  TempDir dir(state.range(1) == 1 ? fs::path("/dev/shm") : fs::temp_directory_path());
  config::Loader loader;
  if (!loader.ReadText(MappingYaml(), "yaml")) state.SkipWithError("mapping");
  Config config;
  config.data_dir = dir.Path();
  config.mapping = DecodedMappings(loader);
  Store store(config, StoreOptions{std::chrono::hours(1)});
  store.LoadStore();
  const int documents = static_cast<int>(state.range(0));
  // 1,000 device documents: 100 mapped devices on 10 ports each (a fresh EUI per port set).
  for (int d = 0; d < documents; ++d) {
    std::string up = Uplink(d % kDevices, d);
    up.replace(up.find("\"fPort\":2"), 9, fmt::format("\"fPort\":{}", 2 + d / kDevices));
    if (!store.SaveDeviceData(Eui(d % kDevices), up)) state.SkipWithError("uplink failed");
  }
  for (int a = 0; a < kDevices; ++a) {
    DeviceActivation act;
    act.dev_eui = {0, 4, 0xa3, 0x0b, 0, 0, 0, static_cast<std::uint8_t>(a)};
    act.dev_addr = {1, 2, 3, static_cast<std::uint8_t>(a)};
    act.s_nwk_s_int_key = act.f_nwk_s_int_key = act.nwk_s_enc_key = std::vector<std::uint8_t>(16, 0x5a);
    act.f_cnt_up = 1000;
    act.n_f_cnt_down = 12;
    store.Activations().Set(Eui(a), act);
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!store.SaveStore()) state.SkipWithError("save failed");
  }
  for (const char* f : {"devicedata.json", "register-map.json", "activations.json"}) {
    bytes += fs::file_size(fs::path(dir.Path()) / f);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
  state.counters["registers"] = static_cast<double>(store.RegisterMap().Len());
}
BENCHMARK(BM_SaveStore)->ArgNames({"docs", "tmpfs"})->Args({1000, 0})->Args({1000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestor
