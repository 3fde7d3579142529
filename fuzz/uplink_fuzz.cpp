// An uplink document from the MQTT integration into the store and the register map, for a device
// whose mapping has every value type, factors, port filters, array paths and both forms of the
// decoded payload. The same bytes are also taken as the uplink of a device without a mapping (kept,
// bounded, no register written).
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/loader.hpp"
#include "fuzz/quiet.hpp"
#include "store/store.hpp"

namespace {

using namespace kestor;
using namespace std::chrono_literals;

constexpr std::string_view kMapped = "70b3d57ed0000001";
constexpr std::string_view kUnmapped = "70b3d57ed00000ff";

constexpr const char* kMapping = R"(mapping:
  - devEUI: "70b3d57ed0000001"
    register:
      - {addr: 0, port: 2, type: int16, value: object.temperature, factor: 10}
      - {addr: 1, port: 2, type: uint16, value: object.humidity}
      - {addr: 2, type: int32, value: objectJSON.counter}
      - {addr: 4, type: uint32, value: fCnt}
      - {addr: 6, type: float32, value: object.temperature}
      - {addr: 8, type: int16, value: rxInfo.0.rssi}
      - {addr: 9, type: uint16, value: txInfo.frequency, factor: 0.000001}
      - {addr: 10, type: int16, value: rxInfo.0.loRaSNR, factor: -4}
      - {addr: 11, type: uint16, value: "@age"}
      - {addr: 12, type: uint32, value: "@now"}
      - {addr: 14, port: 3, type: float32, value: object.nested.list.1}
      - {addr: 16, type: downlink, port: 10, value: "0x0101"}
      - {addr: 20, type: downlink-var, len: 4}
)";

struct World {
  World() {
    fuzz::QuietLogs();
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestor-fuzz-uplink-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    if (auto st = loader.ReadText(kMapping, "yaml"); !st) std::abort();
    Config config;
    config.data_dir = dir;
    config.mapping = DecodedMappings(loader);
    // No periodic save while fuzzing: the input is what is under test, not the disk.
    store = std::make_unique<Store>(config, StoreOptions{24h, 16});
  }
  ~World() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  config::Loader loader;
  std::unique_ptr<Store> store;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  (void)world.store->SaveDeviceData(kMapped, payload);
  (void)world.store->SaveDeviceData(kUnmapped, payload);
  return 0;
}
