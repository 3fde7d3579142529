// The real daemon with chirpstack.version 4 against the simulator in v4 mode, a mosquitto broker,
// a socat pty pair with libmodbus as the Modbus master, and HTTP over loopback: v4 uplinks into
// registers, Modbus writes into Enqueue calls with the Bearer token, provisioning, the activation
// kept and restored, the login renewed when refused, and the settings a v4 start refuses.
#include <gtest/gtest.h>
#include <httplib.h>
#include <modbus.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "support/chirpstack_sim.hpp"
#include "support/process.hpp"

namespace kestor::test {
namespace {

using Json = nlohmann::json;

constexpr const char* kSensor = "70b3d57ed0005a01";
constexpr const char* kAppKey = "2b3f4c92420bce57e3989dce43c2c7c5";
// The key and password are distinctive strings because tests search the daemon's whole output for
// them. The simulator gets the same values through SimArgs, so changing them here changes both
// sides.
constexpr const char* kKey = "daemon-v4-key-3f9b";
constexpr const char* kPassword = "daemon-v4-Pw-81";
constexpr const char* kTenant = "52f14cd4-c6f1-4fbd-8f87-4025e1d49242";
constexpr const char* kApp = "17c82e96-be03-4f38-aef3-f83d48582d97";

// Extra arguments go after the common ones. Restart takes a whole argument list, so a test that
// restarts the simulator through SimArgs drops --activate-on-keys unless it passes it again.
std::vector<std::string> SimArgs(std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--version", "4", "--api-key", kKey, "--user", std::string("admin:") + kPassword};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A v4 uplink document as ChirpStack's JSON integration writes it.
Json Uplink(const std::string& dev_eui, int f_port, int f_cnt, const Json& object) {
  // The deduplicationId and data are the same in every document, whatever the arguments. Tests
  // therefore rely on fCnt and object to tell uplinks apart, and the mapped registers must come
  // from object and fCnt, not from data. The extra braces around rxInfo make it an array holding
  // one gateway object.
  return Json{{"deduplicationId", "5d3f0c7a-2f2e-4b8e-9a55-0c7d1f6b9a21"},
              {"time", "2024-03-18T08:41:07.523194+00:00"},
              {"deviceInfo",
               {{"tenantId", kTenant},
                {"applicationId", kApp},
                {"deviceName", "hall-sensor"},
                {"devEui", dev_eui},
                {"tags", Json::object()}}},
              {"devAddr", "01a2b3c4"},
              {"adr", true},
              {"dr", 5},
              {"fCnt", f_cnt},
              {"fPort", f_port},
              {"confirmed", false},
              {"data", "AQnEAmQ="},
              {"object", object},
              {"rxInfo", {{{"gatewayId", "b827ebfffe6c3a11"}, {"uplinkId", 52134}, {"rssi", -87}, {"snr", 7.5}}}},
              {"txInfo", {{"frequency", 868300000}}}};
}

// Fixture that gives each test its own directory, broker, simulator and serial line. The daemon is
// not started by SetUp: a test calls StartDaemon with the credentials it wants, may restart the
// simulator first, and can stop and start the daemon again on the same data directory. Modbus,
// HTTP and MQTT helpers then drive the daemon from outside, while Calls and the simulator's own
// views show what reached the server.
class DaemonV4 : public ::testing::Test {
 protected:
  void SetUp() override {
    http_port_ = FreePort();
    ASSERT_TRUE(line_.WaitReady()) << line_.Proc().Output();
    // The gateway ID is in upper case here, while the provisioning test looks it up in lower case.
    // The stat_interval of 20 is what it expects back as statsInterval.
    WriteFile(dir_ / "local_conf.json", R"({"gateway_conf": {"gateway_ID": "B827EBFFFE6C3A11", "stat_interval": 20}})");
  }
  void TearDown() override {
    // Stays null in a test that never spoke Modbus. The connection is closed before its context is
    // freed, and both happen before the members, and with them the pty pair, are destroyed.
    if (master_ != nullptr) {
      modbus_close(master_);
      modbus_free(master_);
    }
  }

  // The daemon's configuration; `credentials` are the lines that log it in to ChirpStack.
  std::string Config(const std::string& credentials) const {
    // The credentials are pasted inside the chirpstack block, so they need two spaces of indent
    // and a final newline, or the modbus key that follows would no longer start its own line.
    // Register 0 is scaled by 10, registers 3 and 4 hold the 32-bit fCnt, 10 sends a fixed
    // payload, and 20 is a control register followed by two payload registers, 21 and 22.
    return "dataDir: " + (dir_ / "data").string() + "\nfiles:\n  localConf: " + (dir_ / "local_conf.json").string() +
           "\nhttp:\n  listenAddr: 127.0.0.1:" + std::to_string(http_port_) +
           "\nchirpstack:\n  version: 4\n  server: " + sim_.Url() + "\n  broker: " + broker_.Url() +
           "\n  tenantId: " + kTenant + "\n  applicationId: " + kApp + "\n" + credentials +
           "modbus:\n  port: " + (dir_ / "tty-daemon").string() +
           "\n  baud: 19200\n  parity: none\n  slaveId: 7\n"
           "mapping:\n"
           "  - devEUI: \"" +
           kSensor + "\"\n    appKey: \"" + kAppKey +
           "\"\n"
           "    devProfile: temp-sensor-otaa\n    devName: hall-sensor\n    register:\n"
           "      - {addr: 0, port: 2, type: int16, value: object.temperature, factor: 10}\n"
           "      - {addr: 1, port: 2, type: uint16, value: object.humidity}\n"
           "      - {addr: 3, type: uint32, value: fCnt}\n"
           "      - {addr: 5, type: uint16, value: \"@age\"}\n"
           "      - {addr: 10, port: 10, type: downlink, value: \"0x0101\", confirm: true}\n"
           "      - {addr: 20, type: downlink-var, len: 2}\n";
  }
  // The username and password here serve the daemon's own web login and differ from the
  // simulator's account, so using them against ChirpStack by mistake would be refused.
  std::string ApiKeyLines() const {
    return std::string("  apiToken: ") + kKey + "\n  username: admin\n  password: web-only\n";
  }
  // Without an apiToken the daemon has to log in to ChirpStack with this account, which matches
  // the simulator's --user.
  std::string LoginLines() const { return std::string("  username: admin\n  password: ") + kPassword + "\n"; }

  // The config is written anew at every start, and daemon_ is replaced, so output of an earlier
  // run must be copied before calling this again.
  void StartDaemon(const std::string& credentials, const std::string& verbosity = "0") {
    WriteFile(dir_ / "modbus-server.yaml", Config(credentials));
    daemon_ = Process::Start({DaemonPath(), "-v", verbosity, "--config", (dir_ / "modbus-server.yaml").string()});
    // Messages are published without the retain flag, so one sent before this subscription exists
    // would be lost. The HTTP port is polled as well because tests use it right away.
    ASSERT_TRUE(daemon_.WaitForOutput("Subscribed to topic: 'application/+/device/+/event/up'", 20s))
        << daemon_.PlainOutput();
    ASSERT_TRUE(WaitFor([&] { return CanConnect("127.0.0.1", http_port_); })) << daemon_.PlainOutput();
  }
  void StopDaemon() {
    // An exit code of 0 is part of the check: SIGTERM must lead to an orderly end, not to death by
    // signal.
    daemon_.Signal(SIGTERM);
    EXPECT_EQ(daemon_.Wait(20s), 0) << daemon_.PlainOutput();
  }
  // Until the start's provisioning has ended: devices, gateway and the first activation sync (the
  // next one comes a minute later).
  void WaitProvisioned() {
    // This searches the simulator's request log, so clear that log after this call, not before it.
    // Otherwise the first activation sync may already have been wiped and the wait runs until the
    // next one.
    ASSERT_TRUE(WaitFor([&] { return !Calls("/api.DeviceService/GetActivation").empty(); }, 20s))
        << daemon_.PlainOutput();
  }

  void Publish(const std::string& dev_eui, const std::string& payload) {
    // The device in the topic is given apart from the payload, which lets a test send a document
    // that names a different device than its topic.
    auto pub = Process::Start({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_.Port()), "-t",
                               std::string("application/") + kApp + "/device/" + dev_eui + "/event/up", "-m", payload});
    ASSERT_EQ(pub.Wait(), 0) << pub.Output();
  }

  // Opens the master side on first use and keeps it for the rest of the test. Speed, parity and
  // slave 7 must match Config. The checks are EXPECT because gtest's ASSERT macros cannot be used
  // in a function that returns a value.
  modbus_t* Master() {
    if (master_ == nullptr) {
      master_ = modbus_new_rtu((dir_ / "tty-master").c_str(), 19200, 'N', 8, 1);
      EXPECT_NE(master_, nullptr);
      modbus_set_slave(master_, 7);
      // Three seconds instead of libmodbus's much shorter default, since a write may be answered
      // only after calls to the server, including a renewed login.
      modbus_set_response_timeout(master_, 3, 0);
      EXPECT_EQ(modbus_connect(master_), 0) << modbus_strerror(errno);
    }
    return master_;
  }
  std::vector<std::uint16_t> Read(int address, int count) {
    std::vector<std::uint16_t> regs(static_cast<std::size_t>(count));
    // A failed or short read gives an empty vector, so a comparison inside WaitFor simply fails
    // and is tried again. Code that indexes the result must check its size first.
    if (modbus_read_registers(Master(), address, count, regs.data()) != count) return {};
    return regs;
  }
  // The API calls the simulator saw whose path ends in `method`.
  Json Calls(std::string_view method) {
    Json out = Json::array();
    for (const auto& r : sim_.Requests()) {
      // Matching the end of the path keeps similar names apart: "/api.DeviceService/Update" does
      // not match ".../UpdateKeys".
      if (r["path"].get<std::string>().ends_with(method)) out.push_back(r);
    }
    return out;
  }

  // The order of these members matters: line_ builds its paths from dir_, so dir_ must come first.
  // Destruction runs in reverse, so the daemon goes before the line, simulator, broker and
  // directory it uses.
  TempDir dir_;
  int http_port_ = 0;
  Mosquitto broker_;
  ChirpstackSim sim_{SimArgs({"--activate-on-keys"})};
  PtyPair line_{dir_ / "tty-daemon", dir_ / "tty-master"};
  Process daemon_;
  modbus_t* master_ = nullptr;
};

TEST_F(DaemonV4, UplinksReachTheModbusMasterAndForeignOrBinaryOnesDoNot) {
  StartDaemon(ApiKeyLines());
  // The frame counter is above 65535 on purpose, so that it needs both registers: 70000 is
  // 0x11170, read as 0x1170 and then 0x0001. The temperature -12.5 times 10 is -125, which the
  // master sees as the unsigned 65411.
  Publish(kSensor, Uplink(kSensor, 2, 70000, {{"temperature", -12.5}, {"humidity", 48.0}}).dump());
  ASSERT_TRUE(WaitFor([&] {
    return Read(0, 2) == std::vector<std::uint16_t>{static_cast<std::uint16_t>(-125), 48};
  })) << daemon_.PlainOutput();
  EXPECT_EQ(Read(3, 3), (std::vector<std::uint16_t>{0x1170, 0x0001, 0}));  // fCnt low word first; age: just now

  // A document naming another device than its topic: refused whole, with a warning.
  Publish(kSensor, Uplink("70b3d57ed0005aff", 2, 70001, {{"temperature", 99.0}}).dump());
  ASSERT_TRUE(daemon_.WaitForOutput("the document names device '70b3d57ed0005aff'", 10s)) << daemon_.PlainOutput();
  EXPECT_NE(daemon_.PlainOutput().find("Failed to save uplink data"), std::string::npos);
  // ChirpStack set to binary protobuf: one warning naming its setting, not one per message.
  for (int i = 0; i < 3; ++i) Publish(kSensor, std::string("\x0a\x24") + "5d3f0c7a-2f2e-4b8e-9a55-0c7d1f6b9a21");
  // A good uplink sent last shows that the daemon still works after the bad ones and marks when
  // they have been handled: once register 0 reads 200, the warnings can be counted.
  Publish(kSensor, Uplink(kSensor, 2, 70002, {{"temperature", 20.0}, {"humidity", 50.0}}).dump());
  ASSERT_TRUE(WaitFor([&] { return Read(0, 1) == std::vector<std::uint16_t>{200}; })) << daemon_.PlainOutput();
  EXPECT_EQ(Read(3, 1), std::vector<std::uint16_t>{0x1172});
  const std::string out = daemon_.PlainOutput();
  std::size_t warnings = 0;
  for (auto at = out.find("the payload is not JSON; set json = true under [integration.mqtt] in chirpstack.toml");
       at != std::string::npos; at = out.find("the payload is not JSON", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << out;

  // The operator's view shows the v4 radio facts; the web login stays chirpstack.username/password.
  auto web = httplib::Client("127.0.0.1", http_port_);
  auto login = web.Post("/api/login", R"({"user": "admin", "password": "web-only"})", "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  const std::string token = Json::parse(login->body)["access_token"];
  auto registers = web.Get("/api/registers", httplib::Headers{{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(registers);
  ASSERT_EQ(registers->status, 200) << registers->body;
  Json device;
  const Json view = Json::parse(registers->body);
  for (const auto& d : view["devices"]) {
    if (d["devEui"] == kSensor) device = d;
  }
  ASSERT_TRUE(device.is_object()) << registers->body;
  EXPECT_EQ(device["fCnt"], 70002);
  EXPECT_EQ(device["fPort"], 2);
  EXPECT_EQ(device["rssi"], -87);
  EXPECT_EQ(device["snr"], 7.5);
  // Two of the six messages count: the foreign document and the three binary payloads leave the
  // device's counter alone.
  EXPECT_EQ(device["uplinkCount"], 2);
  StopDaemon();
}

TEST_F(DaemonV4, TheSimulatorsOwnV4UplinksAreDecoded) {
  // The simulator now publishes uplinks to the broker itself, every half second, so this test
  // checks the daemon against documents not built by Uplink.
  ASSERT_TRUE(sim_.Restart(
      SimArgs({"--mqtt", broker_.Url(), "--uplink", std::string(kSensor) + ":2", "--uplink-interval", "0.5"})))
      << sim_.Proc().Output();
  StartDaemon(ApiKeyLines());
  // Its temperature drifts between 18 and 24 °C; the humidity between 35 and 55 %.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto r = Read(0, 2);
        // The temperature is scaled by 10, so 18 to 24 degrees becomes 180 to 240. The size check
        // comes first because a failed read returns no registers.
        return r.size() == 2 && r[0] >= 180 && r[0] <= 240 && r[1] >= 35 && r[1] <= 55;
      },
      15s))
      << daemon_.PlainOutput();
  StopDaemon();
}

TEST_F(DaemonV4, ModbusWritesEnqueueWithTheBearerToken) {
  StartDaemon(ApiKeyLines());
  WaitProvisioned();
  // Clears the calls made by provisioning, so the log holds just what the Modbus writes cause.
  ASSERT_EQ(sim_.Delete("requests"), 200);
  ASSERT_EQ(modbus_write_register(Master(), 10, 1), 1) << modbus_strerror(errno) << daemon_.PlainOutput();
  // The payload goes into registers 21 and 22 first, because writing register 20 is what sends it.
  // In 0x0203 the high byte is port 2 and the low byte is the length 3, so 11 22 33 is sent and
  // the 44 is left out; in base64 that is "ESIz".
  const std::uint16_t data[] = {0x1122, 0x3344};
  ASSERT_EQ(modbus_write_registers(Master(), 21, 2, data), 2);
  ASSERT_EQ(modbus_write_register(Master(), 20, 0x0203), 1) << modbus_strerror(errno);

  // The queue is read without waiting, so the test also requires that a write is answered after
  // its Enqueue has finished. Two items for three writes show that filling the payload registers
  // sends nothing.
  const Json queue = sim_.Get("queue")[kSensor];
  ASSERT_EQ(queue.size(), 2u) << sim_.Get("queue").dump();
  EXPECT_EQ(queue[0]["data"], "AQE=");
  EXPECT_EQ(queue[0]["fPort"], 10);
  EXPECT_EQ(queue[0]["confirmed"], true);
  EXPECT_EQ(queue[1]["data"], "ESIz");
  EXPECT_EQ(queue[1]["fPort"], 2);
  EXPECT_EQ(queue[1]["confirmed"], false);
  const Json enqueued = Calls("/api.DeviceService/Enqueue");
  ASSERT_EQ(enqueued.size(), 2u) << sim_.Requests().dump();
  for (const auto& r : enqueued) {
    EXPECT_EQ(r["authorization"], std::string("Bearer ") + kKey);
    EXPECT_EQ(r["status"], 0);
  }
  // Both sides are parsed, so the order of members and the spacing do not matter, but an extra or
  // missing member fails the test.
  EXPECT_EQ(Json::parse(enqueued[0]["body"].get<std::string>()),
            Json::parse(std::string(R"({"queueItem":{"devEui":")") + kSensor +
                        R"(","confirmed":true,"fPort":10,"data":"AQE="}})"));
  EXPECT_TRUE(Calls("/api.InternalService/Login").empty()) << "an API key needs no login";
  ASSERT_TRUE(daemon_.WaitForOutput("Downlink queuing successful.", 5s));
  EXPECT_NE(daemon_.PlainOutput().find("queueItemId=" + queue[0]["id"].get<std::string>()), std::string::npos);

  // Five bytes where four are reserved: refused (exception 4) and counted as failed.
  EXPECT_EQ(modbus_write_register(Master(), 20, 0x0205), -1);
  auto metrics = httplib::Client("127.0.0.1", http_port_).Get("/metrics");
  ASSERT_TRUE(metrics);
  // The line breaks on both sides make this match a whole line, so a value of 20 would not pass
  // for 2.
  EXPECT_NE(metrics->body.find("\ndownlink_sent_total 2\n"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("\ndownlink_failed_total 1\n"), std::string::npos) << metrics->body;
  StopDaemon();
  EXPECT_EQ(daemon_.PlainOutput().find(kKey), std::string::npos) << "the API key reached the log";
}

TEST_F(DaemonV4, TheLoginIsRenewedWhenTheServerRefusesIt) {
  StartDaemon(LoginLines());
  WaitProvisioned();
  ASSERT_EQ(sim_.Get("logins")["logins"], 1);
  // The server no longer takes the daemon's token (its secret changed, say).
  ASSERT_EQ(sim_.Delete("tokens"), 200);
  ASSERT_EQ(sim_.Delete("requests"), 200);
  ASSERT_EQ(modbus_write_register(Master(), 10, 1), 1) << modbus_strerror(errno) << daemon_.PlainOutput();
  std::vector<std::string> calls;
  for (const auto& r : sim_.Requests()) calls.push_back(r["path"].get<std::string>() + " " + r["status"].dump());
  // Status 16 is gRPC's UNAUTHENTICATED. A single Modbus write must cover the refusal, one login
  // and one repeat, and still succeed for the master; the queue below then holds one item, not
  // two.
  EXPECT_EQ(calls, (std::vector<std::string>{"/api.DeviceService/Enqueue 16", "/api.InternalService/Login 0",
                                             "/api.DeviceService/Enqueue 0"}));
  EXPECT_EQ(sim_.Get("logins")["logins"], 2);
  EXPECT_EQ(sim_.Get("queue")[kSensor].size(), 1u);
  StopDaemon();
  EXPECT_EQ(daemon_.PlainOutput().find(kPassword), std::string::npos);
}

TEST_F(DaemonV4, ProvisionsTheDeviceAndTheGateway) {
  StartDaemon(ApiKeyLines());
  WaitProvisioned();
  ASSERT_TRUE(WaitFor([&] { return sim_.Get("gateways").contains("b827ebfffe6c3a11"); }, 10s)) << daemon_.PlainOutput();
  const Json device = sim_.Get("devices")[kSensor];
  EXPECT_EQ(device["name"], "hall-sensor");
  EXPECT_EQ(device["applicationId"], kApp);
  // The config gives the profile by name, temp-sensor-otaa, and the daemon has to resolve it to
  // this ID.
  EXPECT_EQ(device["deviceProfileId"], "f293e453-6d9c-4a22-8c4d-99b2dbe4e94f");
  EXPECT_EQ(sim_.Get("keys")[kSensor]["nwkKey"], kAppKey);
  const Json gateway = sim_.Get("gateways")["b827ebfffe6c3a11"];
  EXPECT_EQ(gateway["tenantId"], kTenant);
  EXPECT_EQ(gateway["statsInterval"], 20);
  EXPECT_EQ(gateway["downlinkPriority"], 10);
  StopDaemon();

  // The next start finds the device and the gateway and only updates.
  ASSERT_EQ(sim_.Delete("requests"), 200);
  StartDaemon(ApiKeyLines());
  // The gateway comes after the devices, so once this line is logged the device calls counted
  // below are complete.
  ASSERT_TRUE(daemon_.WaitForOutput("Gateway already exists", 20s)) << daemon_.PlainOutput();
  EXPECT_EQ(Calls("/api.DeviceService/Update").size(), 1u);
  EXPECT_EQ(Calls("/api.DeviceService/UpdateKeys").size(), 1u);
  EXPECT_TRUE(Calls("/api.DeviceService/Create").empty());
  EXPECT_TRUE(Calls("/api.GatewayService/Create").empty());
  StopDaemon();
  EXPECT_EQ(daemon_.PlainOutput().find(kAppKey), std::string::npos);
}

TEST_F(DaemonV4, TheActivationIsKeptAndRestoredAfterTheServerLosesIt) {
  // Verbosity 1 is there for the "Saving DeviceActivation" line waited for below. As that line
  // prints the activation, it is also where session keys could show up in the log.
  StartDaemon(ApiKeyLines(), "1");
  ASSERT_TRUE(WaitFor([&] { return sim_.Get("activations").contains(kSensor); }, 20s)) << daemon_.PlainOutput();
  const Json session = sim_.Get("activations")[kSensor];
  ASSERT_TRUE(daemon_.WaitForOutput("Saving DeviceActivation " + std::string(kSensor) + ": {", 20s))
      << daemon_.PlainOutput();
  StopDaemon();
  // Kept now because the next StartDaemon replaces daemon_, and the search for keys at the end
  // covers both runs.
  const std::string first_run = daemon_.PlainOutput();
  const Json saved = Json::parse(ReadFile(dir_ / "data" / "activations.json"));
  ASSERT_TRUE(saved.contains(kSensor)) << saved.dump();
  EXPECT_TRUE(saved[kSensor].contains("app_s_key")) << saved.dump();

  // A server that has lost everything (and makes no session of its own), and a daemon that starts
  // from its files.
  sim_.Kill();
  ASSERT_TRUE(sim_.Restart(SimArgs())) << sim_.Proc().Output();
  StartDaemon(ApiKeyLines());
  // This simulator runs without --activate-on-keys, so a session can appear only if the daemon
  // sends its kept copy.
  ASSERT_TRUE(WaitFor([&] { return sim_.Get("activations").contains(kSensor); }, 20s)) << daemon_.PlainOutput();
  const Json restored = sim_.Get("activations")[kSensor];
  for (const char* k : {"devAddr", "appSKey", "sNwkSIntKey", "fNwkSIntKey", "nwkSEncKey", "fCntUp", "nFCntDown"}) {
    EXPECT_EQ(restored[k], session[k]) << k;
  }
  EXPECT_NE(daemon_.PlainOutput().find("Restore Device Activation for " + std::string(kSensor)), std::string::npos);
  StopDaemon();
  const std::string out = first_run + daemon_.PlainOutput();
  for (const char* k : {"appSKey", "nwkSEncKey", "sNwkSIntKey"}) {
    EXPECT_EQ(out.find(session[k].get<std::string>()), std::string::npos) << k << " reached the log";
  }
}

// Needs no fixture: Modbus is disabled and the server address is just a placeholder port, as the
// daemon must give up while loading its config. Each case breaks one setting and expects exit code
// 1 and a message naming that key.
TEST(DaemonV4Settings, BadSettingsStopTheStartNamingTheKey) {
  struct Case {
    std::string chirpstack;
    std::string expect;
  } cases[] = {
      {"  version: 5\n", "'chirpstack.version' must be 3 or 4, got '5'"},
      {std::string("  version: 4\n  server: http://127.0.0.1:1\n  applicationId: ") + kApp + "\n",
       "'chirpstack.tenantId' is required with chirpstack.version 4"},
      {std::string("  version: 4\n  server: http://127.0.0.1:1\n  tenantId: ") + kTenant + "\n  applicationId: 42\n",
       "'chirpstack.applicationId' is not a UUID: '42'"},
  };
  for (const auto& c : cases) {
    DaemonDirs dirs;
    dirs.WriteConfig("http:\n  listenAddr: 127.0.0.1:" + std::to_string(FreePort()) +
                     "\nmodbus:\n  disabled: true\nchirpstack:\n" + c.chirpstack);
    auto daemon = dirs.Start();
    EXPECT_EQ(daemon.Wait(15s), 1) << daemon.PlainOutput();
    const std::string out = daemon.PlainOutput();
    EXPECT_NE(out.find("failed to load config"), std::string::npos) << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace kestor::test
