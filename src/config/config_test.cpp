/*
 * Checks the way from configuration text to the Config record, along with the loader's overrides,
 * file search, masked dump and YAML budget. A typical test registers the defaults, reads a text
 * and compares the fields LoadConfig gives, or looks for a part of the error message. ConfigTest
 * keeps one loader and a made-up environment for its Load helper, while table tests that need a
 * clean start build a loader per case. ConfigSearchTest works on real files in a temporary folder.
 * Since refusals are recognised by their wording, usually the key's path, rewording a decode error
 * can break tests here.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/log_capture.hpp"

namespace kestor {
namespace {

namespace fs = std::filesystem;

// A loader with the daemon's defaults, a fixed environment and a file given as text.
class ConfigTest : public ::testing::Test {
 protected:
  // Returns the fixture's own loader, not a new one. A second Load in the same test replaces the
  // text and the environment of the first, and a reference kept from an earlier call sees the new
  // settings.
  config::Loader& Load(const std::string& yaml, std::map<std::string, std::string> env = {},
                       const std::string& format = "yaml") {
    env_ = std::move(env);
    // The lookup reads env_ when it is asked, so it answers from the map of the latest Load. A
    // name missing from the map counts as unset, whatever the environment of the test process
    // holds.
    loader_.SetEnvLookupForTest([this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
    SetupDefaultConfig(loader_);
    auto st = loader_.ReadText(yaml, format);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a good status. The same pattern is used throughout these tests.
    EXPECT_TRUE(st) << st.error().Message();
    return loader_;
  }
  config::Loader loader_;
  std::map<std::string, std::string> env_;
};

// The ids arrive as the number 1 although their defaults are registered as text. Baud has no
// registered default and stays at the record's 0.
TEST_F(ConfigTest, DefaultsWhenTheFileIsEmpty) {
  auto cfg = LoadConfig(Load(""));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->http.listen_addr, ":8081");
  EXPECT_EQ(cfg->chrisptack.app_id, 1);
  EXPECT_EQ(cfg->chrisptack.org_id, 1);
  EXPECT_EQ(cfg->chrisptack.network_server_id, 1);
  EXPECT_EQ(cfg->files.interfaces, "/etc/network/interfaces");
  EXPECT_EQ(cfg->files.network, "/etc/dhcpcd.conf");
  EXPECT_EQ(cfg->files.device_data, "devicedata.json");
  EXPECT_EQ(cfg->files.register_map, "register-map.json");
  EXPECT_EQ(cfg->files.local_conf, "/tmp/github/packet_forwarder/lora_pkt_fwd/local_conf.json");
  EXPECT_EQ(cfg->modbus.slave_id, 1);
  EXPECT_EQ(cfg->modbus.baud, 0);
  EXPECT_FALSE(cfg->modbus.disabled);
  EXPECT_TRUE(cfg->mapping.empty());
  EXPECT_EQ(cfg->data_dir, "");
}

TEST_F(ConfigTest, KeysIgnoreCaseAndValuesAreWeaklyTyped) {
  // Mixes the spellings a user may choose: keys in other cases, numbers and booleans in quotes,
  // and a plain number where text is wanted. The slave id "0x0A" is read as hexadecimal and gives
  // 10, stopBits 1 becomes the text "1", and the unknown key is passed over without an error.
  auto cfg = LoadConfig(Load(R"(
DATADIR: /var/lib/x
Http: {LISTENADDR: ":9001"}
chirpstack:
  appId: "7"
  orgid: 3
modbus:
  disabled: "true"
  baud: "19200"
  slaveId: "0x0A"
  stopBits: 1
  unknownKey: ignored
)"));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->data_dir, "/var/lib/x");
  EXPECT_EQ(cfg->http.listen_addr, ":9001");
  EXPECT_EQ(cfg->chrisptack.app_id, 7);
  EXPECT_EQ(cfg->chrisptack.org_id, 3);
  EXPECT_TRUE(cfg->modbus.disabled);
  EXPECT_EQ(cfg->modbus.baud, 19200);
  EXPECT_EQ(cfg->modbus.slave_id, 10);
  EXPECT_EQ(cfg->modbus.stop_bits, "1");
}

// A fraction is truncated; one beyond any integer is refused, however large.
TEST_F(ConfigTest, FractionalNumbersTruncateOrOverflow) {
  auto cfg = LoadConfig(Load("modbus: {baud: 19200.9, slaveId: 7.0}\n"));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->modbus.baud, 19200);
  EXPECT_EQ(cfg->modbus.slave_id, 7);
  // A 64-bit integer ends near 9.22e18, so 9.3e18 lies just past the range on either side and
  // 1e300 far past it. They have to be refused before the conversion, since casting such a double
  // to an integer is undefined behaviour.
  for (const char* baud : {"1e300", "-1e300", "9.3e18", "-9.3e18"}) {
    auto big = LoadConfig(Load(std::string("modbus: {baud: ") + baud + "}\n"));
    ASSERT_FALSE(big) << baud;
    EXPECT_NE(big.error().Message().find("overflows"), std::string::npos) << big.error().Message();
  }
}

TEST_F(ConfigTest, ModbusLineSettings) {
  auto defaults = LoadConfig(Load(""));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->modbus.realtime_priority, 0);
  EXPECT_EQ(defaults->modbus.master_timeout_ms, 1000);
  EXPECT_EQ(defaults->modbus.downlink_connect_timeout_ms, 1000);
  EXPECT_EQ(defaults->modbus.downlink_timeout_ms, 2000);
  EXPECT_EQ(defaults->modbus.max_pending_downlinks_per_device, 4);
  EXPECT_EQ(defaults->modbus.max_pending_downlinks, 32);
  EXPECT_FALSE(defaults->modbus.rs485.enabled);
  EXPECT_TRUE(defaults->modbus.rs485.rts_on_send);
  EXPECT_FALSE(defaults->modbus.rs485.echo);

  // Each value in this text differs from its default, so a setting that was not decoded would show
  // up below as the default. Quoted numbers, a quoted boolean and 1 for true go through the weak
  // decode on the way.
  config::Loader loader;
  SetupDefaultConfig(loader);
  ASSERT_TRUE(loader.ReadText(R"(
modbus:
  REALTIMEPRIORITY: "20"
  masterTimeoutMs: 0
  downlinkConnectTimeoutMs: 500
  downlinkTimeoutMs: "1500"
  maxPendingDownlinksPerDevice: 2
  maxPendingDownlinks: "10"
  rs485: {enabled: "true", rtsOnSend: false, rtsAfterSend: true, delayBeforeSendMs: 2, delayAfterSendMs: 3,
          rxDuringTx: 1, echo: true}
)",
                              "yaml"));
  auto cfg = LoadConfig(loader);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->modbus.realtime_priority, 20);
  // 0 is a valid value here and must not be taken for a missing key, which would give 1000.
  EXPECT_EQ(cfg->modbus.master_timeout_ms, 0);
  EXPECT_EQ(cfg->modbus.downlink_connect_timeout_ms, 500);
  EXPECT_EQ(cfg->modbus.downlink_timeout_ms, 1500);
  EXPECT_EQ(cfg->modbus.max_pending_downlinks_per_device, 2);
  EXPECT_EQ(cfg->modbus.max_pending_downlinks, 10);
  EXPECT_TRUE(cfg->modbus.rs485.enabled);
  EXPECT_FALSE(cfg->modbus.rs485.rts_on_send);
  EXPECT_TRUE(cfg->modbus.rs485.rts_after_send);
  EXPECT_EQ(cfg->modbus.rs485.delay_before_send_ms, 2);
  EXPECT_EQ(cfg->modbus.rs485.delay_after_send_ms, 3);
  EXPECT_TRUE(cfg->modbus.rs485.rx_during_tx);
  EXPECT_TRUE(cfg->modbus.rs485.echo);
}

TEST_F(ConfigTest, BadValuesNameTheKey) {
  struct Case {
    std::string yaml;
    // Several values lie just outside their range, such as priority 100 against 0..99 and 10001
    // waiting downlinks against 10000. Register address 70000 is past the 65535 that Modbus can
    // address. For list entries the path has to carry both positions, as in
    // mapping[0].register[0].addr.
    std::string expect;
  } cases[] = {
      {"modbus: {baud: abc}", "modbus.baud"},
      {"modbus: {slaveId: 300}", "modbus.slaveId"},
      {"modbus: {disabled: maybe}", "modbus.disabled"},
      {"modbus: {realtimePriority: 100}", "modbus.realtimePriority"},
      {"modbus: {masterTimeoutMs: -1}", "modbus.masterTimeoutMs"},
      {"modbus: {downlinkTimeoutMs: 0}", "modbus.downlinkTimeoutMs"},
      {"modbus: {maxPendingDownlinksPerDevice: 0}", "modbus.maxPendingDownlinksPerDevice"},
      {"modbus: {maxPendingDownlinks: 10001}", "modbus.maxPendingDownlinks"},
      {"mapping: [{devEUI: x, register: [{addr: 1, replaceQueued: often}]}]", "mapping[0].register[0].replaceQueued"},
      {"modbus: {rs485: {enabled: perhaps}}", "modbus.rs485.enabled"},
      {"modbus: {rs485: {delayAfterSendMs: 5000}}", "modbus.rs485.delayAfterSendMs"},
      {"mapping: [{devEUI: x, register: [{addr: 70000}]}]", "mapping[0].register[0].addr"},
  };
  for (const auto& c : cases) {
    // A new loader for each case, so a refusal can come from this case's text alone.
    config::Loader loader;
    SetupDefaultConfig(loader);
    ASSERT_TRUE(loader.ReadText(c.yaml, "yaml"));
    auto cfg = LoadConfig(loader);
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_NE(cfg.error().Message().find(c.expect), std::string::npos) << cfg.error().Message();
  }
}

TEST_F(ConfigTest, EnvironmentOverridesKnownKeys) {
  // The names in the map are matched exactly, so the loader has to ask for the key http.listenAddr
  // as HTTP.LISTENADDR, in upper case with the dot kept.
  auto& loader = Load("chirpstack: {password: fromfile}\n", {{"HTTP.LISTENADDR", ":9000"},
                                                             {"CHIRPSTACK.PASSWORD", "fromenv"},
                                                             {"SPAM", "true"},
                                                             {"CHIRPSTACK.BROKER", "tcp://127.0.0.1:1883"},
                                                             {"MODBUS.PORT", "/dev/ttyS9"}});
  auto cfg = LoadConfig(loader);
  ASSERT_TRUE(cfg);
  // This key is known through its default and the password below through the file, which is what
  // lets LoadConfig take their overrides.
  EXPECT_EQ(cfg->http.listen_addr, ":9000");
  EXPECT_EQ(cfg->chrisptack.password, "fromenv");
  // modbus.port is known neither from the file nor from the defaults: the record keeps its zero value.
  EXPECT_EQ(cfg->modbus.port, "");
  // Direct reads honour overrides whether or not the key is known.
  EXPECT_TRUE(loader.GetBool("spam"));
  EXPECT_EQ(loader.GetString("chirpstack.broker"), "tcp://127.0.0.1:1883");
}

TEST_F(ConfigTest, CorsOriginsAreAListOrOneTextOfThem) {
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> origins;
  };
  const Case cases[] = {
      {"absent", "", {}},
      {"a sequence",
       "http: {corsOrigins: [https://a.example, 'http://b.example:8080']}\n",
       {"https://a.example", "http://b.example:8080"}},
      {"one text, commas and blanks",
       "http: {corsOrigins: 'https://a.example, https://b.example'}\n",
       {"https://a.example", "https://b.example"}},
      {"empty sequence", "http: {corsOrigins: []}\n", {}},
  };
  // The cases share the fixture's loader, so the closing empty sequence also shows that the
  // origins of the case before it are gone.
  for (const Case& c : cases) {
    auto cfg = LoadConfig(Load(c.yaml));
    ASSERT_TRUE(cfg) << c.name;
    EXPECT_EQ(cfg->http.cors_origins, c.origins) << c.name;
  }
  auto bad = LoadConfig(Load("http: {corsOrigins: [{a: 1}]}\n"));
  ASSERT_FALSE(bad);
  // The element's position belongs to the expected text: in a list of several origins it tells the
  // user which one is wrong.
  EXPECT_NE(bad.error().Message().find("'http.corsOrigins[0]' expected type 'string'"), std::string::npos)
      << bad.error().Message();
}

TEST_F(ConfigTest, WebConnectionsPerAddress) {
  struct Case {
    std::string yaml;
    std::int64_t max;
    bool ok;
  };
  // 0 and 4096 are the two ends of the accepted range, -1 and 4097 the first values beyond them.
  // The lower-case key with a quoted '0' must work like the plain form. In the refused rows `max`
  // is not compared.
  const Case cases[] = {
      {"", 512, true},
      {"http: {maxConnectionsPerAddress: 16}\n", 16, true},
      {"http: {maxconnectionsperaddress: '0'}\n", 0, true},
      {"http: {maxConnectionsPerAddress: 4096}\n", 4096, true},
      {"http: {maxConnectionsPerAddress: 4097}\n", 0, false},
      {"http: {maxConnectionsPerAddress: -1}\n", 0, false},
      {"http: {maxConnectionsPerAddress: many}\n", 0, false},
  };
  for (const Case& c : cases) {
    auto cfg = LoadConfig(Load(c.yaml));
    ASSERT_EQ(cfg.has_value(), c.ok) << c.yaml;
    if (cfg) {
      EXPECT_EQ(cfg->http.max_connections_per_address, c.max) << c.yaml;
    } else {
      EXPECT_NE(cfg.error().Message().find("http.maxConnectionsPerAddress"), std::string::npos)
          << cfg.error().Message();
    }
  }
}

TEST_F(ConfigTest, EmptyEnvironmentVariablesOverrideNothing) {
  // Covers a key known from a default, keys known from the file and direct reads through the
  // loader. If an empty variable counted as a value, the listen address and the password would
  // come out empty here.
  auto& loader = Load("chirpstack: {password: fromfile, broker: tcp://h:1883}\nspam: true\n",
                      {{"HTTP.LISTENADDR", ""}, {"CHIRPSTACK.PASSWORD", ""}, {"SPAM", ""}, {"CHIRPSTACK.BROKER", ""}});
  auto cfg = LoadConfig(loader);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->http.listen_addr, ":8081");
  EXPECT_EQ(cfg->chrisptack.password, "fromfile");
  EXPECT_TRUE(loader.GetBool("spam"));
  EXPECT_EQ(loader.GetString("chirpstack.broker"), "tcp://h:1883");
}

TEST_F(ConfigTest, ChirpstackSectionIsDecodedAsOneUnit) {
  {
    auto& loader = Load("chirpstack: {server: http://h:8080}\n", {{"CHIRPSTACK.SERVER", "http://other"}});
    // LoadConfig merges the registered defaults into the section, so the missing appId is 1 in
    // this reading and 0 in the next one.
    EXPECT_EQ(LoadConfig(loader)->chrisptack.app_id, 1);
    auto section = GetChirpstack(loader);
    ASSERT_TRUE(section);
    EXPECT_EQ(section->app_id, 0);                // the section as written: defaults do not apply inside it
    EXPECT_EQ(section->server, "http://h:8080");  // and neither do overrides
  }
  config::Loader without;
  SetupDefaultConfig(without);
  // This text has no chirpstack section at all. GetChirpstack then falls back to the defaults, and
  // both readings agree on 1.
  ASSERT_TRUE(without.ReadText("http: {listenAddr: ':1'}", "yaml"));
  EXPECT_EQ(LoadConfig(without)->chrisptack.app_id, 1);
  EXPECT_EQ(GetChirpstack(without)->app_id, 1);
}

TEST_F(ConfigTest, MappingsDecodeWithWeakTypes) {
  auto& loader = Load(R"(
mapping:
  - DevEUI: "0004A30B001C0530"
    appkey: 00112233445566778899AABBCCDDEEFF
    register:
      - {addr: "40", port: 2, type: float32, value: object.temp, factor: "0.1"}
      - {ADDR: 50, type: downlink-var, len: 2, confirm: "true", value: 1, replaceQueued: "1"}
)");
  auto m = GetMappings(loader);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->size(), 1u);
  // The first entry gives its address and factor as text, the second its value as a number. Each
  // has to end in the type of its field: 40, 0.1 and the text "1".
  const auto& regs = (*m)[0].resgister;
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ((*m)[0].dev_eui, "0004A30B001C0530");
  EXPECT_EQ(regs[0].address, 40);
  EXPECT_DOUBLE_EQ(regs[0].factor, 0.1);
  EXPECT_EQ(regs[1].address, 50);
  EXPECT_TRUE(regs[1].confirm);
  EXPECT_EQ(regs[1].value, "1");
  EXPECT_EQ(regs[1].len, 2);
  EXPECT_TRUE(regs[1].replace_queued);
  EXPECT_FALSE(regs[0].replace_queued);  // off unless set
  // One mapping with two registers counts as 1, and LoadConfig has to give the same list as
  // GetMappings.
  EXPECT_EQ(LoadConfig(loader)->mapping.size(), 1u);
  // An absent list is empty, not an error.
  config::Loader empty;
  // This loader has neither defaults nor a text, so the mapping key is missing altogether.
  EXPECT_TRUE(GetMappings(empty)->empty());
}

TEST_F(ConfigTest, DeprecatedServiceProfileWarns) {
  // Has to exist before the load whose lines it collects. The test wants exactly one line, so
  // further logging added to the load of this text would fail it.
  test::LogCapture logs;
  auto cfg = LoadConfig(Load("chirpstack: {serviceProfile: abc}\n"));
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Service profile is deprecated and will no longer be applied to the created gateway."),
            std::string::npos);
}

// The same two settings are written in four formats. Dotenv has neither sections nor number types,
// so its dotted names must turn into the same tree and its 4800 must pass through the weak integer
// decode. Its upper-case name also relies on keys ignoring case.
TEST(ConfigFormats, JsonTomlAndDotenvGiveTheSameRecord) {
  struct Case {
    std::string format, text;
  } cases[] = {
      {"json", R"({"http": {"listenAddr": ":7000"}, "modbus": {"baud": 4800}})"},
      {"toml", "[http]\nlistenAddr = \":7000\"\n[modbus]\nbaud = 4800\n"},
      {"dotenv", "# comment\nHTTP.LISTENADDR=\":7000\"\nmodbus.baud=4800\n"},
      {"yaml", "http:\n  listenAddr: ':7000'\nmodbus:\n  baud: 4800\n"},
  };
  for (const auto& c : cases) {
    config::Loader loader;
    SetupDefaultConfig(loader);
    auto st = loader.ReadText(c.text, c.format);
    ASSERT_TRUE(st) << c.format << ": " << st.error().Message();
    auto cfg = LoadConfig(loader);
    ASSERT_TRUE(cfg) << c.format;
    EXPECT_EQ(cfg->http.listen_addr, ":7000") << c.format;
    EXPECT_EQ(cfg->modbus.baud, 4800) << c.format;
  }
}

TEST(ConfigFormats, MalformedFilesGiveTheParsersReasonWithThePosition) {
  config::Loader loader;
  // The list is never closed, so the parser itself fails. Only a word of the position is looked
  // for, which leaves the rest of the parser's message free to change.
  auto st = loader.ReadText("http:\n  listenAddr: [unclosed\n", "yaml");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("line"), std::string::npos) << st.error().Message();
  auto js = loader.ReadText("{\"a\": }", "json");
  ASSERT_FALSE(js);
  EXPECT_NE(js.error().Message().find("column"), std::string::npos) << js.error().Message();
  // For TOML the refusal alone is checked, not the position.
  EXPECT_FALSE(loader.ReadText("a = = b", "toml"));
}

// The file search: working directory before home, extensions in order, found files read as YAML.
class ConfigSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder. Within
    // one process the tests run in turn, and TearDown removes the folder between them.
    root_ = fs::temp_directory_path() / ("kestor-cfg-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "home");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before a search reads it. An existing file of that name is overwritten.
  void Put(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  // Runs one search with a new loader and sums it up as text: the chosen file relative to root_, a
  // blank and its listen address, for example "work/modbus-server.yml work". No defaults are
  // registered, so the address can come only from the file. A failure gives a text starting with
  // "error: ".
  std::string Found() {
    config::Loader loader;
    loader.SetSearchPath({root_ / "work", root_ / "home"});
    auto st = loader.ReadConfig();
    if (!st) return "error: " + st.error().Message();
    return fs::relative(loader.ConfigFileUsed(), root_).string() + " " + loader.GetString("http.listenaddr");
  }
  fs::path root_;
};

TEST_F(ConfigSearchTest, WorkingDirectoryWinsOverHome) {
  // The home file is found while the work folder is still empty. It stays in place when the second
  // file arrives, so the second result shows precedence and not a mere replacement.
  Put("home/modbus-server.yml", "http: {listenAddr: home}");
  EXPECT_EQ(Found(), "home/modbus-server.yml home");
  Put("work/modbus-server.yml", "http: {listenAddr: work}");
  EXPECT_EQ(Found(), "work/modbus-server.yml work");
}

TEST_F(ConfigSearchTest, ExtensionsInOrderAndAlwaysReadAsYaml) {
  // Files are added from the least to the most preferred name and none is removed. Each new result
  // therefore shows that the added name wins over those already there: .json over .yml, and .yml
  // over the bare name.
  Put("work/modbus-server", "http: {listenAddr: bare}");
  EXPECT_EQ(Found(), "work/modbus-server bare");
  Put("work/modbus-server.yml", "http: {listenAddr: yml}");
  EXPECT_EQ(Found(), "work/modbus-server.yml yml");
  Put("work/modbus-server.json", "http:\n  listenAddr: json-as-yaml\n");  // YAML inside a .json name
  EXPECT_EQ(Found(), "work/modbus-server.json json-as-yaml");
}

// Both folders exist but are empty, so the search itself fails and Found passes its message on.
TEST_F(ConfigSearchTest, NothingFoundIsAnError) { EXPECT_NE(Found().find("Not Found"), std::string::npos); }

TEST_F(ConfigSearchTest, ExplicitFileFollowsItsExtension) {
  Put("work/conf.toml", "[http]\nlistenAddr = \"toml\"\n");
  // This file exists, unlike none.yaml below, so the two refusals cover a file that cannot be used
  // and one that cannot be found.
  Put("work/conf.ini", "x=1");
  config::Loader loader;
  loader.SetConfigFile((root_ / "work/conf.toml").string());
  ASSERT_TRUE(loader.ReadConfig());
  // The text is TOML and would not give this value as YAML, so an explicitly named file is read by
  // its extension, while the search reads what it finds as YAML.
  EXPECT_EQ(loader.GetString("http.listenAddr"), "toml");
  config::Loader ini;
  ini.SetConfigFile((root_ / "work/conf.ini").string());
  EXPECT_FALSE(ini.ReadConfig());
  config::Loader missing;
  missing.SetConfigFile((root_ / "work/none.yaml").string());
  EXPECT_FALSE(missing.ReadConfig());
}

TEST(ConfigDump, SecretsAreMasked) {
  config::Loader loader;
  SetupDefaultConfig(loader);
  ASSERT_TRUE(
      loader.ReadText("chirpstack: {password: hunter2, mqttPassword: mqttpw9, broker: 'tcp://bob:urlpw7@h:1883'}\n"
                      "http: {tokenSecret: s3cr3t}\nmapping: [{devEUI: '01', appKey: 'AABBCC'}]\n",
                      "yaml"));
  const std::string dump = loader.Dump();
  for (const char* secret : {"hunter2", "s3cr3t", "AABBCC", "mqttpw9", "urlpw7"}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
  }
  // The dump shows keys in lower case, though the text says devEUI.
  EXPECT_NE(dump.find("deveui"), std::string::npos);  // the rest of the file is shown
  // In a URL only the password is replaced; the user, host and port stay readable.
  EXPECT_NE(dump.find("tcp://bob:***@h:1883"), std::string::npos) << dump;
}

// Bytes that are not UTF-8 in a value (found by fuzzing): the debug dump and the decode errors show
// them as U+FFFD instead of throwing out of the JSON encoder.
TEST(ConfigDump, BytesThatAreNotUtf8) {
  config::Loader loader;
  SetupDefaultConfig(loader);
  // \xd4 opens a two-byte sequence, but the "2" after it (\x32) is no continuation byte, and \xe9
  // opens a longer sequence at the very end of its text. The listen address is a list on purpose:
  // the wrong type makes the decode error quote the broken bytes.
  ASSERT_TRUE(loader.ReadText("http: {listenAddr: [\"int\xd4\x32\"]}\nnote: \"caf\xe9\"\n", "yaml"));
  std::string dump;
  ASSERT_NO_THROW(dump = loader.Dump());
  // ef bf bd is the UTF-8 form of U+FFFD.
  EXPECT_NE(dump.find("caf\xef\xbf\xbd"), std::string::npos) << dump;
  // Declared outside the macro so that it can be examined afterwards. It starts as a failure with
  // a different text, which the message check below would not accept.
  Result<Config> config = Fail("not run");
  ASSERT_NO_THROW(config = LoadConfig(loader));
  ASSERT_FALSE(config);
  // The literal is split before the "2" because a hex escape takes in all hex digits that follow,
  // so \xbd2 would be read as one escape. The 2 itself must survive, as only the byte before it is
  // invalid.
  EXPECT_NE(config.error().Message().find("[\"int\xef\xbf\xbd"
                                          "2\"]"),
            std::string::npos)
      << config.error().Message();
}

// A text on which yaml-cpp's parser reports the same document again and again (found by fuzzing):
// the budget check and the load end.
TEST(ConfigBudget, ParserThatMakesNoProgress) {
  std::ifstream in(std::string(KESTOR_SOURCE_DIR) + "/fuzz/corpus/config/regress-yaml-no-progress", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Guards the input itself: a corpus file that cannot be opened gives an empty text, on which the
  // checks below would say nothing about the parser.
  ASSERT_EQ(text.size(), 70u);
  EXPECT_TRUE(config::CheckYamlBudget(text));
  config::Loader loader;
  EXPECT_TRUE(loader.ReadText(text, "yaml"));
}

// An alias inside the node it names (found by fuzzing) is refused by the budget check instead of
// recursing without end while the tree is converted.
TEST(ConfigBudget, AliasInsideItsOwnNode) {
  // The alias sits directly in its own list in the first text and two maps deep in the second, so
  // comparing it with the immediate parent alone would not catch both.
  for (const std::string text : {"b: &b [x, *b]\n", "m: &m {k: {j: *m}}\n"}) {
    const Status st = config::CheckYamlBudget(text);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().Message(), "While parsing config: the document has an alias inside the node it refers to");
    config::Loader loader;
    EXPECT_FALSE(loader.ReadText(text, "yaml"));
  }
  // The node is complete before it is named, so repeated aliases to it are no cycle and must pass.
  EXPECT_TRUE(config::CheckYamlBudget("a: &a [x]\nb: [*a, *a]\n"));
}

TEST_F(ConfigTest, ModbusTcpSettings) {
  // The last two fields have defaults equal to the record's own, so rows that do not care about
  // them can leave them out.
  struct Case {
    std::string yaml;
    std::string listen;
    std::int64_t max_connections;
    std::chrono::nanoseconds idle;
    std::string error;  // part of the decode error, empty when the file decodes
    std::int64_t per_address = 8;
    std::chrono::nanoseconds request = std::chrono::seconds(1);
  };
  using namespace std::chrono_literals;
  // A plain 0 counts as a duration, but 60 and 1 lack a unit and are refused, while 1m30s gives 90
  // s. Switching the serial side off with disabled leaves the tcp section decoded as usual.
  const std::vector<Case> cases = {
      {"", "", 16, 60s, ""},
      {"modbus: {disabled: true, tcp: {listenAddr: ':1502'}}", ":1502", 16, 60s, ""},
      {"modbus: {tcp: {listenaddr: '[::1]:1502', maxConnections: '4', idleTimeout: 1m30s}}", "[::1]:1502", 4, 90s, ""},
      {"modbus: {tcp: {idleTimeout: 0}}", "", 16, 0s, ""},
      {"modbus: {tcp: {idleTimeout: 250ms}}", "", 16, 250ms, ""},
      {"modbus: {tcp: {idleTimeout: 60}}", "", 16, 60s, "'modbus.tcp.idleTimeout' time: invalid duration \"60\""},
      {"modbus: {tcp: {idleTimeout: -1s}}", "", 16, 60s, "invalid duration \"-1s\""},
      {"modbus: {tcp: {maxConnections: 0}}", "", 16, 60s, "modbus.tcp.maxConnections"},
      {"modbus: {tcp: {requestTimeout: 2500ms, maxConnectionsPerAddress: 2}}", "", 16, 60s, "", 2, 2500ms},
      {"modbus: {tcp: {requestTimeout: 0, maxConnectionsPerAddress: 0}}", "", 16, 60s, "", 0, 0s},
      {"modbus: {tcp: {requestTimeout: 1}}", "", 16, 60s, "'modbus.tcp.requestTimeout' time: invalid duration \"1\""},
      {"modbus: {tcp: {maxConnectionsPerAddress: -1}}", "", 16, 60s, "modbus.tcp.maxConnectionsPerAddress"},
      {"modbus: {tcp: {maxConnectionsPerAddress: 4097}}", "", 16, 60s, "modbus.tcp.maxConnectionsPerAddress"},
  };
  for (const auto& c : cases) {
    config::Loader loader;
    SetupDefaultConfig(loader);
    ASSERT_TRUE(loader.ReadText(c.yaml, "yaml")) << c.yaml;
    auto cfg = LoadConfig(loader);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg) << c.yaml;
      EXPECT_NE(cfg.error().Message().find(c.error), std::string::npos) << cfg.error().Message();
      // The expected values of a refused row are not compared, as there is no record to compare
      // them with.
      continue;
    }
    ASSERT_TRUE(cfg) << c.yaml << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->modbus.tcp.listen_addr, c.listen) << c.yaml;
    EXPECT_EQ(cfg->modbus.tcp.max_connections, c.max_connections) << c.yaml;
    EXPECT_EQ(cfg->modbus.tcp.idle_timeout, c.idle) << c.yaml;
    EXPECT_EQ(cfg->modbus.tcp.max_connections_per_address, c.per_address) << c.yaml;
    EXPECT_EQ(cfg->modbus.tcp.request_timeout, c.request) << c.yaml;
  }
}

TEST(ConfigYamlBudget, AliasesCountInFullAndSizeAndDepthAreBounded) {
  // Nine levels of nine aliases each: 600 bytes that stand for 9^9 nodes.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  // Each level names the one before it nine times: a0 holds 9 items, a1 stands for 81, a4 for
  // 59049 and a5 for 531441. The limit of 100000 nodes is therefore passed long before a9,
  // although the text stays tiny.
  for (int i = 1; i <= 9; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) laughs += (j == 0 ? "*a" : ", *a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  // Aliases that stay within the budget are fine.
  std::string small = "base: &b {baud: 9600}\n";
  // A hundred aliases to a map with one pair expand to a few hundred nodes, so aliases as such are
  // not what gets refused.
  for (int i = 0; i < 100; ++i) small += "k" + std::to_string(i) + ": *b\n";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: within the budget
  };
  // The size case fills the limit with the value alone, so the key and quotes push it over. The
  // bomb after "---" shows that later documents in the stream count too. The broken list passes
  // the budget because reporting it is the parser's task.
  const Case cases[] = {
      {"alias bomb", laughs, "While parsing config: the document expands to more than 100000 nodes"},
      {"too deep", std::string(100, '[') + std::string(100, ']'),
       "While parsing config: the document is nested deeper than 64 levels"},
      {"too large", "a: \"" + std::string(config::kMaxConfigBytes, 'x') + "\"\n",
       "While parsing config: the document is "},
      {"bomb in a second document", "a: 1\n---\n" + laughs, "While parsing config: the document expands"},
      {"aliases within the budget", small, ""},
      {"syntax error is left to the parser", "a: [1, 2\n", ""},
  };
  for (const auto& c : cases) {
    const auto st = config::CheckYamlBudget(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      // rfind from position 0 can match only at the start, so this asks whether the message begins
      // with the expected text. The size case needs that, since its expected text stops before the
      // figure.
      EXPECT_EQ(st.error().Message().rfind(c.error, 0), 0u) << c.name << ": " << st.error().Message();
    }
  }
  // The loader applies the budget before it builds anything.
  config::Loader loader;
  const auto st = loader.ReadText(laughs, "yaml");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("expands to more than"), std::string::npos);
  // The same loader takes a good text after the refusal, so a failed read does not leave it
  // unusable.
  EXPECT_TRUE(loader.ReadText(small, "yaml"));
}

// ---- ChirpStack v4 ----------------------------------------------------------------------------

constexpr const char* kV4 =
    "chirpstack:\n  version: 4\n  server: http://cs.local:8080\n"
    "  tenantId: 52F14CD4-C6F1-4FBD-8F87-4025E1D49242\n  applicationId: 17c82e96be034f38aef3f83d48582d97\n";

TEST_F(ConfigTest, VersionThreeIsTheDefaultAndFourTakesItsKeys) {
  auto v3 = LoadConfig(Load(""));
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->chrisptack.version, 3);
  EXPECT_EQ(v3->chrisptack.tenant_id, "");

  config::Loader loader;
  SetupDefaultConfig(loader);
  // kV4 ends inside the chirpstack section, so a line added with two blanks in front becomes
  // another key of that section.
  ASSERT_TRUE(loader.ReadText(std::string(kV4) + "  apiToken: eyJ.key.sig\n", "yaml"));
  auto v4 = LoadConfig(loader);
  ASSERT_TRUE(v4) << v4.error().Message();
  EXPECT_EQ(v4->chrisptack.version, 4);
  EXPECT_EQ(v4->chrisptack.api_token, "eyJ.key.sig");
  // UUIDs in any accepted form become the canonical one the API answers with.
  EXPECT_EQ(v4->chrisptack.tenant_id, "52f14cd4-c6f1-4fbd-8f87-4025e1d49242");
  EXPECT_EQ(v4->chrisptack.application_id, "17c82e96-be03-4f38-aef3-f83d48582d97");
  // The section as a unit (what a downlink reads) decodes alike.
  auto section = GetChirpstack(loader);
  ASSERT_TRUE(section);
  EXPECT_EQ(section->version, 4);
  // A downlink and the running configuration must agree on the id's spelling, although the file
  // gives it in upper case.
  EXPECT_EQ(section->tenant_id, v4->chrisptack.tenant_id);
  // "3" as text is a version too (values are weakly typed).
  config::Loader text;
  SetupDefaultConfig(text);
  ASSERT_TRUE(text.ReadText("chirpstack: {version: '3'}\n", "yaml"));
  EXPECT_TRUE(LoadConfig(text));
}

TEST(ConfigV4, BadSettingsStopTheStartNamingTheKey) {
  const std::string base = kV4;
  // Gives kV4 without one line, cut from its first character through its line break. The line must
  // be in the text: a name that is not found would make erase throw std::out_of_range.
  const auto without = [&](std::string_view line) {
    std::string y = base;
    const auto at = y.find(line);
    return y.erase(at, y.find('\n', at) + 1 - at);
  };
  struct Case {
    std::string yaml;
    std::string expect;
  } cases[] = {
      {"chirpstack: {version: 5}", "'chirpstack.version' must be 3 or 4, got '5'"},
      {"chirpstack: {version: two}", "'chirpstack.version' must be 3 or 4, got '\"two\"'"},
      {"chirpstack: {version: 30}", "'chirpstack.version' must be 3 or 4, got '30'"},
      {without("  tenantId:"), "'chirpstack.tenantId' is required with chirpstack.version 4"},
      {without("  applicationId:"), "'chirpstack.applicationId' is required with chirpstack.version 4"},
      {base + "  tenantId: 52f14cd4-c6f1-4fbd-8f87\n",
       "'chirpstack.tenantId' is not a UUID: '52f14cd4-c6f1-4fbd-8f87'"},
      {base + "  applicationId: 1\n", "'chirpstack.applicationId' is not a UUID: '1'"},
      {without("  server:"), "'chirpstack.server' is required with chirpstack.version 4"},
      {base + "  server: ftp://cs.local\n",
       "'chirpstack.server': chirpstack server url 'ftp://cs.local': scheme 'ftp'"},
      {base + "  server: http://cs.local:8080/api\n", "has a path; the gRPC API takes none"},
      {base + "  server: 'http://cs local'\n", "'chirpstack.server': failed to parse chirpstack server url"},
  };
  for (const auto& c : cases) {
    config::Loader loader;
    SetupDefaultConfig(loader);
    ASSERT_TRUE(loader.ReadText(c.yaml, "yaml")) << c.yaml;
    auto cfg = LoadConfig(loader);
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_NE(cfg.error().Message().find(c.expect), std::string::npos) << c.yaml << "\n" << cfg.error().Message();
  }
  // The v4 keys are not checked for v3, which has no use for them.
  config::Loader v3;
  SetupDefaultConfig(v3);
  ASSERT_TRUE(v3.ReadText("chirpstack: {tenantId: nonsense, server: 'ftp://x/y'}", "yaml"));
  EXPECT_TRUE(LoadConfig(v3));
}

TEST(ConfigV4, V3KeysSetAwayFromTheirDefaultsWarnOnce) {
  kestor::test::LogCapture logs;
  // One capture spans the three loads. The first leaves the v3 keys out and the second sets appId
  // to its default of 1, so neither warns; the third changes two keys and must name both in a
  // single line.
  for (const std::string extra : {"", "  appId: 1\n", "  appId: 7\n  networkServerId: 2\n"}) {
    config::Loader loader;
    SetupDefaultConfig(loader);
    ASSERT_TRUE(loader.ReadText(kV4 + extra, "yaml"));
    ASSERT_TRUE(LoadConfig(loader));
  }
  const auto lines = logs.With("ChirpStack v3 settings are ignored with chirpstack.version 4");
  ASSERT_EQ(lines.size(), 1u) << logs.Text();
  EXPECT_NE(lines[0].find("keys=\"chirpstack.appId, chirpstack.networkServerId\""), std::string::npos) << lines[0];
  // Under v3 the same keys are its own.
  config::Loader v3;
  SetupDefaultConfig(v3);
  ASSERT_TRUE(v3.ReadText("chirpstack: {appId: 7}", "yaml"));
  ASSERT_TRUE(LoadConfig(v3));
  // Counts over the whole test: still 1, so the v3 load added no warning.
  EXPECT_EQ(logs.Count("ChirpStack v3 settings are ignored"), 1);
}

TEST(ConfigV4, ApiTokenIsMaskedInTheDump) {
  config::Loader loader;
  SetupDefaultConfig(loader);
  ASSERT_TRUE(loader.ReadText(std::string(kV4) + "  apiToken: eyJhbGciOi.secret-claims.sig-77\n", "yaml"));
  const std::string dump = loader.Dump();
  EXPECT_EQ(dump.find("secret-claims"), std::string::npos) << dump;
  // The dump shows the value as the file has it. The lower-case form exists only in the decoded
  // record, so the search here is for the upper-case spelling.
  EXPECT_NE(dump.find("52F14CD4"), std::string::npos) << dump;  // the rest of the section is shown
}

}  // namespace
}  // namespace kestor
