/*
 * Turns the loader's loosely typed settings into the typed Config and offers smaller readings of
 * single sections and settings. LoadConfig works on the merged settings and hands one DecodeErrors
 * through the section decoders, so a load reports its bad keys together and fails at the end.
 * GetChirpstack shares DecodeChirpstack but feeds it the section as written, which is why the two
 * can differ in keys the file leaves out. The mapping list is decoded in the loader's cache and
 * shared by LoadConfig, GetMappings and DecodedMappings. SetupDefaultConfig has to have run on a
 * loader before LoadConfig for the defaults to appear.
 */
#include "config/config.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "util/codec.hpp"
#include "util/duration.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace kestor {
namespace {

constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

// The tenant's or application's UUID that a v4 server requires, in its canonical form.
void TakeUuid(std::string& text, std::string_view path, config::DecodeErrors& errs) {
  if (text.empty()) {
    errs.Add(fmt::format("'{}' is required with chirpstack.version 4 (a UUID from ChirpStack's web UI)", path));
    return;
  }
  // Other spellings are accepted and rewritten below: 17c82e96be034f38aef3f83d48582d97 becomes
  // 17c82e96-be03-4f38-aef3-f83d48582d97. On a refusal the text stays as it was and the recorded
  // error makes the load fail.
  auto uuid = ParseUuid(text);
  if (!uuid) {
    errs.Add(fmt::format("'{}' is not a UUID: '{}'", path, text));
    return;
  }
  text = UuidText(*uuid);
}

// What a v4 server needs that v3 settings leave open.
void CheckChirpstackV4(ChirpstackConfig& c, config::DecodeErrors& errs) {
  TakeUuid(c.tenant_id, "chirpstack.tenantId", errs);
  TakeUuid(c.application_id, "chirpstack.applicationId", errs);
  if (c.server.empty()) {
    errs.Add("'chirpstack.server' is required with chirpstack.version 4 (the gRPC API's URL, e.g. http://host:8080)");
  } else if (auto target = GrpcTargetOf(c.server); !target) {
    errs.Add(fmt::format("'chirpstack.server': {}", target.error().Message()));
  }
}

// One warning for the v3 keys a v4 server has no use for, when set to anything but their defaults.
void WarnUnusedV3Keys(const ChirpstackConfig& c) {
  std::string keys;
  const auto note = [&keys](std::int64_t value, std::string_view key) {
    // 1 is what SetupDefaultConfig registers for these three keys, so a key left out and a key set
    // to 1 look the same and neither is named. This holds for the merged settings of LoadConfig;
    // in a section read by GetChirpstack a missing key is 0.
    if (value == 1) return;
    if (!keys.empty()) keys += ", ";
    keys += key;
  };
  note(c.app_id, "chirpstack.appId");
  note(c.org_id, "chirpstack.orgId");
  note(c.network_server_id, "chirpstack.networkServerId");
  if (!keys.empty()) {
    log::With("keys", keys)
        .Warn(
            "ChirpStack v3 settings are ignored with chirpstack.version 4 (see chirpstack.tenantId and "
            "chirpstack.applicationId)");
  }
}

ChirpstackConfig DecodeChirpstack(const config::Json& s, config::DecodeErrors& errs) {
  using namespace config;
  ChirpstackConfig c;
  errs.Take(WeakString(Member(s, "server"), "chirpstack.server"), c.server);
  errs.Take(WeakInt(Member(s, "appId"), "chirpstack.appId", kMin, kMax), c.app_id);
  errs.Take(WeakInt(Member(s, "orgId"), "chirpstack.orgId", kMin, kMax), c.org_id);
  errs.Take(WeakInt(Member(s, "networkServerId"), "chirpstack.networkServerId", kMin, kMax), c.network_server_id);
  errs.Take(WeakString(Member(s, "serviceProfile"), "chirpstack.serviceProfile"), c.service_profile);
  errs.Take(WeakString(Member(s, "username"), "chirpstack.username"), c.username);
  errs.Take(WeakString(Member(s, "password"), "chirpstack.password"), c.password);
  if (const Json& v = Member(s, "version"); !v.is_null()) {
    auto version = WeakInt(v, "chirpstack.version", kMin, kMax);
    // A refused version leaves the record at 3, so the v4 checks below are skipped and the user
    // sees the version error without complaints about v4 keys.
    if (version && (*version == 3 || *version == 4)) {
      c.version = static_cast<int>(*version);
    } else {
      errs.Add(fmt::format("'chirpstack.version' must be 3 or 4, got '{}'", ShowJson(v)));
    }
  }
  errs.Take(WeakString(Member(s, "apiToken"), "chirpstack.apiToken"), c.api_token);
  errs.Take(WeakString(Member(s, "tenantId"), "chirpstack.tenantId"), c.tenant_id);
  errs.Take(WeakString(Member(s, "applicationId"), "chirpstack.applicationId"), c.application_id);
  // Runs last, because it checks and rewrites the server, tenant and application fields filled
  // above.
  if (c.version == 4) CheckChirpstackV4(c, errs);
  return c;
}

// Absent keys keep the defaults of the record.
void DecodeModbusTcp(const config::Json& s, config::DecodeErrors& errs, ModbusTcpConfig& c) {
  using namespace config;
  errs.Take(WeakString(Member(s, "listenAddr"), "modbus.tcp.listenAddr"), c.listen_addr);
  // The null test keeps the record's 16 for a missing key; a value that is present is held to
  // 1..4096, so 0 is an error here, unlike in the cap per address below.
  if (const Json& v = Member(s, "maxConnections"); !v.is_null()) {
    errs.Take(WeakInt(v, "modbus.tcp.maxConnections", 1, 4096), c.max_connections);
  }
  if (const Json& v = Member(s, "maxConnectionsPerAddress"); !v.is_null()) {
    errs.Take(WeakInt(v, "modbus.tcp.maxConnectionsPerAddress", 0, 4096), c.max_connections_per_address);
  }
  // Reads a duration as text and parses it, so 1m30s gives 90 s. A plain 0 is accepted, a bare 60
  // is refused for want of a unit, and so is a negative time. `out` is written on success alone
  // and otherwise keeps its default.
  auto take_duration = [&](std::string_view key, std::chrono::nanoseconds& out) {
    const Json& v = Member(s, key);
    if (v.is_null()) return;
    const std::string path = fmt::format("modbus.tcp.{}", key);
    std::string text;
    errs.Take(WeakString(v, path), text);
    const auto d = ParseDuration(text);
    if (d && d->count() >= 0) {
      out = *d;
    } else {
      errs.Add(fmt::format("'{}' time: invalid duration \"{}\"", path, text));
    }
  };
  take_duration("idleTimeout", c.idle_timeout);
  take_duration("requestTimeout", c.request_timeout);
}

}  // namespace

// A default does more than fill a gap: it makes the key known, and LoadConfig sees an environment
// override of a known key only. Taking http.listenAddr out of this list would also stop its
// override from working with a file that does not name it. The ids are registered as text and
// become integers in the weak decode.
void SetupDefaultConfig(config::Loader& loader) {
  loader.SetDefault("http.listenAddr", ":8081");
  loader.SetDefault("chirpstack.networkServerId", "1");
  loader.SetDefault("chirpstack.orgId", "1");
  loader.SetDefault("chirpstack.appId", "1");
  loader.SetDefault("files.interfaces", "/etc/network/interfaces");
  loader.SetDefault("files.network", "/etc/dhcpcd.conf");
  loader.SetDefault("files.deviceData", "devicedata.json");
  loader.SetDefault("files.registerMap", "register-map.json");
  loader.SetDefault("files.localConf", "/tmp/github/packet_forwarder/lora_pkt_fwd/local_conf.json");
  loader.SetDefault("modbus.slaveId", 1);
}

// The line settings beyond the serial parameters; a missing key keeps the default.
static void DecodeModbusLine(const config::Json& modbus, ModbusConfig& m, config::DecodeErrors& errs) {
  using namespace config;
  // Both helpers pass over a null value before the range is looked at, so a missing key cannot be
  // refused by a minimum of 1.
  auto take_int = [&](const Json& v, std::string_view path, std::int64_t min, std::int64_t max, std::int64_t& out) {
    if (!v.is_null()) errs.Take(WeakInt(v, path, min, max), out);
  };
  auto take_bool = [&](const Json& v, std::string_view path, bool& out) {
    if (!v.is_null()) errs.Take(WeakBool(v, path), out);
  };
  take_int(Member(modbus, "realtimePriority"), "modbus.realtimePriority", 0, 99, m.realtime_priority);
  take_int(Member(modbus, "masterTimeoutMs"), "modbus.masterTimeoutMs", 0, kMax, m.master_timeout_ms);
  // The two downlink limits start at 1, while masterTimeoutMs above may be 0.
  take_int(Member(modbus, "downlinkConnectTimeoutMs"), "modbus.downlinkConnectTimeoutMs", 1, kMax,
           m.downlink_connect_timeout_ms);
  take_int(Member(modbus, "downlinkTimeoutMs"), "modbus.downlinkTimeoutMs", 1, kMax, m.downlink_timeout_ms);
  take_bool(Member(modbus, "inputRegisters"), "modbus.inputRegisters", m.input_registers);
  take_int(Member(modbus, "maxPendingDownlinksPerDevice"), "modbus.maxPendingDownlinksPerDevice", 1, 10000,
           m.max_pending_downlinks_per_device);
  take_int(Member(modbus, "maxPendingDownlinks"), "modbus.maxPendingDownlinks", 1, 10000, m.max_pending_downlinks);
  // Without an rs485 section this is null, and so are the members read from it, which leaves the
  // record's defaults in place.
  const Json& rs = Member(modbus, "rs485");
  take_bool(Member(rs, "enabled"), "modbus.rs485.enabled", m.rs485.enabled);
  take_bool(Member(rs, "rtsOnSend"), "modbus.rs485.rtsOnSend", m.rs485.rts_on_send);
  take_bool(Member(rs, "rtsAfterSend"), "modbus.rs485.rtsAfterSend", m.rs485.rts_after_send);
  take_int(Member(rs, "delayBeforeSendMs"), "modbus.rs485.delayBeforeSendMs", 0, 1000, m.rs485.delay_before_send_ms);
  take_int(Member(rs, "delayAfterSendMs"), "modbus.rs485.delayAfterSendMs", 0, 1000, m.rs485.delay_after_send_ms);
  take_bool(Member(rs, "rxDuringTx"), "modbus.rs485.rxDuringTx", m.rs485.rx_during_tx);
  take_bool(Member(rs, "echo"), "modbus.rs485.echo", m.rs485.echo);
}

// Decodes section by section without stopping at an error, then gives back either the whole record
// or one error built from all that was collected.
[[nodiscard]] Result<Config> LoadConfig(const config::Loader& loader, SettingWarnings warnings) {
  using namespace config;
  // Must live to the end of the function: the section references taken below can point into it.
  const Json all = loader.AllSettings();
  DecodeErrors errs;
  Config c;
  errs.Take(WeakString(Member(all, "dataDir"), "dataDir"), c.data_dir);

  const Json& files = Member(all, "files");
  errs.Take(WeakString(Member(files, "interfaces"), "files.interfaces"), c.files.interfaces);
  errs.Take(WeakString(Member(files, "network"), "files.network"), c.files.network);
  errs.Take(WeakString(Member(files, "deviceData"), "files.deviceData"), c.files.device_data);
  errs.Take(WeakString(Member(files, "registerMap"), "files.registerMap"), c.files.register_map);
  errs.Take(WeakString(Member(files, "localConf"), "files.localConf"), c.files.local_conf);

  const Json& http = Member(all, "http");
  errs.Take(WeakString(Member(http, "listenAddr"), "http.listenAddr"), c.http.listen_addr);
  errs.Take(WeakStringList(Member(http, "corsOrigins"), "http.corsOrigins"), c.http.cors_origins);
  if (const Json& v = Member(http, "maxConnectionsPerAddress"); !v.is_null()) {
    errs.Take(WeakInt(v, "http.maxConnectionsPerAddress", 0, 4096), c.http.max_connections_per_address);
  }
  // The token secret honours its override whether or not the file names the key.
  c.http.token_secret = loader.GetString("http.tokensecret");

  c.chrisptack = DecodeChirpstack(Member(all, "chirpstack"), errs);

  const Json& modbus = Member(all, "modbus");
  errs.Take(WeakBool(Member(modbus, "disabled"), "modbus.disabled"), c.modbus.disabled);
  errs.Take(WeakInt(Member(modbus, "baud"), "modbus.baud", kMin, kMax), c.modbus.baud);
  errs.Take(WeakInt(Member(modbus, "dataBits"), "modbus.dataBits", kMin, kMax), c.modbus.data_bits);
  errs.Take(WeakString(Member(modbus, "parity"), "modbus.parity"), c.modbus.parity);
  errs.Take(WeakString(Member(modbus, "stopBits"), "modbus.stopBits"), c.modbus.stop_bits);
  std::uint64_t slave = 0;
  // The maximum of 255 makes the narrowing cast below lossless: 300 is refused here instead of
  // wrapping to 44.
  errs.Take(WeakUint(Member(modbus, "slaveId"), "modbus.slaveId", 255), slave);
  c.modbus.slave_id = static_cast<std::uint8_t>(slave);
  errs.Take(WeakString(Member(modbus, "port"), "modbus.port"), c.modbus.port);
  DecodeModbusLine(modbus, c.modbus, errs);
  DecodeModbusTcp(Member(modbus, "tcp"), errs, c.modbus.tcp);

  const Json& mapping = Member(all, "mapping");
  // Compares the two lists by value. The cached decode belongs to what Section returns, so it may
  // stand in only while the merged settings hold the same list; otherwise the merged one is
  // decoded afresh.
  if (mapping == loader.Section("mapping")) {
    const auto& [m, err] = loader.CachedMappings();
    // Copied, not moved: other callers read the same cached list.
    c.mapping = *m;
    if (err) errs.Add(err->Message());
  } else {
    auto [m, err] = DecodeMappings(mapping, all);
    c.mapping = std::move(m);
    if (err) errs.Add(err->Message());
  }

  // Comes before the error check, so a configuration that is then refused can still log these
  // warnings.
  if (warnings == SettingWarnings::kLog) {
    if (!c.chrisptack.service_profile.empty()) {
      log::Warn("Service profile is deprecated and will no longer be applied to the created gateway.");
    }
    if (c.chrisptack.version == 4) WarnUnusedV3Keys(c.chrisptack);
  }
  if (!errs.Empty()) return Fail(errs.ToError());
  return c;
}

// Uses the same decoder as LoadConfig, so the v4 requirements and the canonical UUIDs hold here
// too. With a section that names just the server, app_id is 0 here and 1 in LoadConfig.
[[nodiscard]] Result<ChirpstackConfig> GetChirpstack(const config::Loader& loader) {
  config::DecodeErrors errs;
  ChirpstackConfig c = DecodeChirpstack(loader.Section("chirpstack"), errs);
  if (!errs.Empty()) return Fail(errs.ToError());
  return c;
}

// All or nothing: one bad entry gives the error and no list, where DecodedMappings still gives the
// entries that decoded. The result is the caller's own copy.
[[nodiscard]] Result<Mappings> GetMappings(const config::Loader& loader) {
  const auto& [m, err] = loader.CachedMappings();
  if (err) return Fail(*err);
  return *m;
}

// Refers into the loader's cache, so the loader must outlive the use of the reference.
const Mappings& DecodedMappings(const config::Loader& loader) { return *loader.CachedMappings().first; }

std::size_t GetMaxUnmappedEntries(const config::Loader& loader) {
  const auto v = loader.Get("store.maxUnmappedEntries");
  if (v.is_null()) return kDefaultMaxUnmappedEntries;
  // The JSON type keeps unsigned and signed integers apart, so both are tried; a negative number
  // or a fraction such as 2.5 matches neither and ends at the warning.
  if (v.is_number_unsigned()) return v.get<std::size_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::size_t>(v.get<std::int64_t>());
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    std::size_t n = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be digits: "250" gives 250, but "250x" stops short of the end, "-5" does
    // not parse as unsigned, and a number too large for size_t sets ec.
    if (ec == std::errc() && ptr == text.data() + text.size() && !text.empty()) return n;
  }
  log::With("value", v.dump())
      .Warn(fmt::format("store.maxUnmappedEntries is not a count; using {}", kDefaultMaxUnmappedEntries));
  return kDefaultMaxUnmappedEntries;
}

void WarnUnknownRegisterTypes(const Mappings& mappings) {
  // `ref` points into `mappings` rather than holding copies, so the list must stay unchanged
  // during the loop.
  for (const auto& [index, ref] : mappings.UnknownTypeEntries()) {
    log::With("mapping", index)
        .With("devEUI", ref.mapping->dev_eui)
        .With("register", ref.index)
        .With("addr", ref.entry->address)
        .With("type", ref.entry->type)
        .Warn("Unknown register type: uplinks will not set this register");
  }
}

}  // namespace kestor
