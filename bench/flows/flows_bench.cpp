// CPU cost of the daemon's two data flows for a typical installation: 20 mapped devices with 6
// register entries each (temperature, humidity, light, battery, the age of the last uplink and one
// downlink command).
//   build/bench/flows/flows_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// BM_Uplink: one ChirpStack v3 uplink document (MQTT message bytes) through the store into its
// register writes. BM_DownlinkWrite: a Modbus "write single register" frame to the downlink register
// of the last device through the RTU request handling, the holding-register handler and the REST
// downlinker. The REST server's address does not parse, so the flow ends where the first HTTP
// exchange would begin: what is measured is our own path, not the network or the server.
// BM_PlainWrite is the same frame to an ordinary register, the floor of the request path.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chirpstack/rest_downlinker.hpp"
#include "config/config.hpp"
#include "modbus/holding_registers.hpp"
#include "modbus/rtu.hpp"
#include "store/store.hpp"
#include "util/log.hpp"

namespace kestor {
namespace {

constexpr int kDevices = 20;
constexpr int kBlock = 10;  // registers per device
constexpr std::uint8_t kUnit = 1;

std::string DeviceEui(int i) { return fmt::format("70b3d57ed00{:05x}", i); }

// Register block of device i: 0 temperature, 1 humidity, 2-3 light, 4-5 battery, 6 age,
// 7 downlink command.
std::string ConfigYaml() {
  std::string y =
      "chirpstack:\n  server: \"http://127.0.0.1:8080 unreachable\"\n  username: admin\n  password: admin\n"
      "mapping:\n";
  for (int i = 0; i < kDevices; ++i) {
    const int a = i * kBlock;
    y += fmt::format(
        "  - devEUI: \"{}\"\n    devName: sensor-{}\n    register:\n"
        "      - {{addr: {}, port: 2, type: int16, value: object.temperature, factor: 10}}\n"
        "      - {{addr: {}, port: 2, type: uint16, value: object.humidity}}\n"
        "      - {{addr: {}, type: uint32, value: objectJSON.light}}\n"
        "      - {{addr: {}, type: float32, value: object.battery}}\n"
        "      - {{addr: {}, type: uint16, value: \"@age\"}}\n"
        "      - {{addr: {}, type: downlink, port: 3, value: \"0x0102\"}}\n",
        DeviceEui(i), i, a, a + 1, a + 2, a + 4, a + 6, a + 7);
  }
  return y;
}

std::string UplinkDocument(int i, int fcnt) {
  return fmt::format(
      R"({{"applicationID":"1","applicationName":"site","deviceName":"sensor-{0}","devEUI":"cLPVftAAAA{0:02}",)"
      R"("rxInfo":[{{"gatewayID":"qqqqqqqqqqo=","rssi":-71,"loRaSNR":7.5,"channel":2,"rfChain":0}}],)"
      R"("txInfo":{{"frequency":868500000,"dr":5}},"adr":true,"dr":5,"fCnt":{1},"fPort":2,"data":"AQIDBA==",)"
      R"("objectJSON":"{{\"temperature\":2{2}.5,\"humidity\":48,\"light\":{3},\"battery\":3.6}}"}})",
      i, fcnt, fcnt % 10, 300 + fcnt % 200);
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "kestor-flows-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Lines are still formatted, only not written, and at the level the daemon runs with by default.
class Silenced {
 public:
  Silenced() {
    log::SetSinkForTest([](std::string_view) {});
    log::SetLevel(Level::kInfo);
  }
  ~Silenced() { log::SetSinkForTest(nullptr); }
};

// The configuration as the daemon loads it at start, with its data directory at `data_dir`.
struct Loaded {
  explicit Loaded(const std::string& data_dir) {
    SetupDefaultConfig(loader);
    if (!loader.ReadText(ConfigYaml(), "yaml")) std::abort();
    auto c = LoadConfig(loader);
    if (!c) std::abort();
    config = std::move(*c);
    config.data_dir = data_dir;
  }
  config::Loader loader;
  Config config;
};

// The daemon as far as both flows need it: the configuration loaded, one shared mapping list, and
// the store on a scratch directory with its files read. The periodic save is an hour away.
struct Started {
  Started()
      : loaded(dir.Path()),
        mappings(std::make_shared<const Mappings>(loaded.config.mapping)),
        store(loaded.config, mappings, StoreOptions{std::chrono::hours(1)}) {
    store.LoadStore();
  }
  Silenced quiet;
  ScratchDir dir;
  Loaded loaded;
  std::shared_ptr<const Mappings> mappings;
  Store store;
};

void BM_Uplink(benchmark::State& state) {
  Started daemon;
  Store& store = daemon.store;
  std::vector<std::string> uplinks, euis;
  for (int i = 0; i < kDevices; ++i) {
    uplinks.push_back(UplinkDocument(i, 100 + i));
    euis.push_back(DeviceEui(i));
  }
  std::size_t n = 0;
  for (auto _ : state) {
    const std::size_t i = n++ % kDevices;
    if (!store.SaveDeviceData(euis[i], uplinks[i])) state.SkipWithError("uplink refused");
  }
  if (store.RegisterMap().Get(0) != 205) state.SkipWithError("temperature register not written");
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_Uplink);

std::vector<std::uint8_t> WriteSingle(std::uint16_t address, std::uint16_t value) {
  std::vector<std::uint8_t> f{kUnit,
                              6,
                              static_cast<std::uint8_t>(address >> 8),
                              static_cast<std::uint8_t>(address),
                              static_cast<std::uint8_t>(value >> 8),
                              static_cast<std::uint8_t>(value)};
  modbus::AppendCrc(f);
  return f;
}

// range(0): 1 = the downlink register of the last device, 0 = an ordinary register.
void BM_Write(benchmark::State& state) {
  Started daemon;
  chirpstack::RestDownlinker downlinker(daemon.mappings, GetChirpstack(daemon.loaded.loader));
  auto handler = modbus::HandleHoldingRegisters(daemon.store.RegisterMap(), downlinker, "server");
  const bool downlink = state.range(0) == 1;
  const std::uint16_t address = (kDevices - 1) * kBlock + (downlink ? 7 : 8);
  const auto request = WriteSingle(address, 1);
  for (auto _ : state) {
    auto outcome = modbus::HandleFrame(request, kUnit, handler);
    handler.AfterReply();
    benchmark::DoNotOptimize(outcome.reply.data());
  }
  // A downlink write that reached the (unparseable) server address fails with exception 4.
  const auto check = modbus::HandleFrame(request, kUnit, handler);
  const bool failed_at_send = check.reply.size() > 2 && check.reply[1] == (0x80 | 6) && check.reply[2] == 4;
  if (downlink != failed_at_send) state.SkipWithError("the write did not take the expected path");
}
BENCHMARK(BM_Write)->ArgName("downlink")->Arg(1)->Arg(0);

}  // namespace
}  // namespace kestor

BENCHMARK_MAIN();
