#pragma once
// The daemon's configuration: records decoded once at start from the loader (file, defaults,
// environment overrides), then read-only.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "config/loader.hpp"
#include "config/mappings.hpp"
#include "util/error.hpp"

namespace kestor {

struct FilesConfig {
  std::string interfaces;
  std::string network;
  std::string device_data;
  std::string register_map;
  std::string local_conf;
};

struct HttpConfig {
  std::string listen_addr;
  // Secret for signing web API tokens; empty: generated once and kept in the data directory.
  std::string token_secret;
  // Origins whose pages may call the API with credentials; empty: every origin ("*"), without.
  std::vector<std::string> cors_origins;
  // Connections one client address (an IPv6 /64 counts as one) holds at most; 0: no such cap.
  std::int64_t max_connections_per_address = 512;
};

struct ChirpstackConfig {
  std::string server;
  std::int64_t app_id = 0;
  std::int64_t org_id = 0;
  std::int64_t network_server_id = 0;
  std::string service_profile;  // deprecated, unused
  std::string username;
  std::string password;
  // The ChirpStack release the daemon speaks to: 3 (REST and network-server gRPC) or 4 (gRPC API).
  int version = 3;
  std::string api_token{};       // v4: the API key; empty: log in with username and password
  std::string tenant_id{};       // v4: UUID, lower case with hyphens once decoded
  std::string application_id{};  // v4: UUID, lower case with hyphens once decoded
};

// The Modbus TCP slave beside the serial line; off while the listen address is empty.
struct ModbusTcpConfig {
  std::string listen_addr;  // ":502", "127.0.0.1:1502", "[::1]:1502"
  std::int64_t max_connections = 16;
  // Connections one client address (an IPv6 /64 counts as one) holds at most; 0: no such cap.
  std::int64_t max_connections_per_address = 8;
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);  // 0: never closed for silence
  // A request must be whole this long after its first byte, or the connection is closed; 0: no limit.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(1);
};

struct ModbusConfig {
  bool disabled = false;
  std::int64_t baud = 0;
  std::int64_t data_bits = 0;
  std::string parity;
  std::string stop_bits;
  std::uint8_t slave_id = 0;
  std::string port;
  // SCHED_FIFO priority of the serving thread (1..99); 0: normal scheduling.
  std::int64_t realtime_priority = 0;
  // How long a master waits for a reply (ms): no reply to a request handled later than that.
  std::int64_t master_timeout_ms = 1000;
  // Time limits of the REST exchanges a downlink write makes (ms).
  std::int64_t downlink_connect_timeout_ms = 1000;
  std::int64_t downlink_timeout_ms = 2000;
  // Function 4 (Read Input Registers) answered from the holding registers; off: exception 1.
  bool input_registers = false;
  // Downlinks of writes that may wait to be sent (or be under way): per device, and in all.
  std::int64_t max_pending_downlinks_per_device = 4;
  std::int64_t max_pending_downlinks = 32;
  struct Rs485 {
    bool enabled = false;
    bool rts_on_send = true;
    bool rts_after_send = false;
    std::int64_t delay_before_send_ms = 0;
    std::int64_t delay_after_send_ms = 0;
    bool rx_during_tx = false;
    bool echo = false;
  } rs485;
  ModbusTcpConfig tcp;
};

struct Config {
  std::string data_dir;
  FilesConfig files;
  HttpConfig http;
  ChirpstackConfig chrisptack;  // key "chirpstack"
  ModbusConfig modbus;
  Mappings mapping;
};

// Default of the setting store.maxUnmappedEntries.
inline constexpr std::size_t kDefaultMaxUnmappedEntries = 1000;

// Registers the ten defaults.
void SetupDefaultConfig(config::Loader& loader);

// Whether LoadConfig tells the log about deprecated or unused settings.
enum class SettingWarnings { kLog, kQuiet };

// Decodes all settings. Logs the deprecation warning for chirpstack.serviceProfile (and, for
// ChirpStack v4, the v3 settings it does not use) unless told to keep quiet: a check of a text
// that is not the running one.
[[nodiscard]] Result<Config> LoadConfig(const config::Loader& loader, SettingWarnings warnings = SettingWarnings::kLog);
// The chirpstack section as one unit: the file's section as written, or the defaults when the file
// has none. Environment overrides of keys inside it do not apply.
[[nodiscard]] Result<ChirpstackConfig> GetChirpstack(const config::Loader& loader);
// The file's mapping list, decoded once per loader and shared; an absent key is an empty list.
[[nodiscard]] Result<Mappings> GetMappings(const config::Loader& loader);
// The entries of the mapping list that decoded, whether or not some failed (see GetMappings for
// the error). Shared, decoded once.
const Mappings& DecodedMappings(const config::Loader& loader);
// The setting store.maxUnmappedEntries; a value that is not a count is logged as a warning and
// gives the default.
std::size_t GetMaxUnmappedEntries(const config::Loader& loader);
// One warning at start for each entry whose type text is unknown, naming the entry: its uplinks
// will fail to set that register (each one reporting the type).
void WarnUnknownRegisterTypes(const Mappings& mappings);

}  // namespace kestor
