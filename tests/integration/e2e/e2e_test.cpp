// The whole daemon with all its real peers at once: a mosquitto broker, the ChirpStack v3
// simulator (REST + network-server gRPC) on its own loopback address, a socat pty pair as the
// serial line with libmodbus as the Modbus master on the far end, and HTTP over loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <modbus.h>
#include <signal.h>

#include <map>

#include <nlohmann/json.hpp>

#include "support/chirpstack_sim.hpp"
#include "support/process.hpp"

namespace kestor::test {
namespace {

using Json = nlohmann::json;

// This EUI is used as it stands in the YAML mapping, the MQTT topic and the simulator's JSON keys,
// so its lower-case spelling has to match in all three.
constexpr const char* kSensor = "70b3d57ed0000001";
constexpr const char* kMeter = "70b3d57ed0000002";
// The sensor's key alone; Config() gives the meter a different one. A search for this string
// therefore speaks for the sensor, both in the simulator's key store and in the daemon's log.
constexpr const char* kAppKey = "2b3f4c92420bce57e3989dce43c2c7c5";

// One stack per test, on its own loopback address for the simulator (port 8000 is fixed).
class EndToEnd : public ::testing::Test {
 protected:
  // The broker, the simulator and the pty pair are members, so they are constructed before this
  // runs; only the files remain to be written. The daemon is left to the test body, which may
  // first rewrite the YAML.
  void SetUp() override {
    // Every test runs in a process of its own, in parallel with others: a loopback address of its
    // own keeps the simulator's fixed ports apart.
    http_port_ = FreePort();
    ASSERT_TRUE(line_.WaitReady()) << line_.Proc().Output();
    // The leading comment makes this more than plain JSON, and the gateway ID is in upper case.
    // The provisioning test expects the same ID in lower case at the simulator, so both the
    // comment and the case are part of the input under test.
    WriteFile(dir_ / "local_conf.json",
              "/* packet forwarder */ {\"gateway_conf\": {\"gateway_ID\": \"B827EBFFFE6C3A11\"}}");
    WriteFile(dir_ / "modbus-server.yaml", Config());
  }
  // googletest runs this even when SetUp or the test body stopped at a fatal assertion, and not
  // every test opens a master, hence the null check.
  void TearDown() override {
    if (master_ != nullptr) {
      modbus_close(master_);
      modbus_free(master_);
    }
  }

  // Registers taken: 0 int16, 1-2 float32, 3-4 uint32, 5 age, 10 the fixed downlink, 20 the
  // variable downlink's trigger with its two data registers at 21-22, and 100-101 the meter's
  // int32. Some tests edit this text by searching for whole lines such as slaveId, and one appends
  // a register entry at the end, so those lines must keep their spelling and the meter's register
  // list must stay last.
  std::string Config() const {
    return "dataDir: " + (dir_ / "data").string() + "\nfiles:\n  localConf: " + (dir_ / "local_conf.json").string() +
           "\nhttp:\n  listenAddr: 127.0.0.1:" + std::to_string(http_port_) + "\nchirpstack:\n  server: http://" +
           sim_.Host() + ":8080\n  broker: " + broker_.Url() +
           "\n  username: admin\n  password: admin\nmodbus:\n  port: " + (dir_ / "tty-daemon").string() +
           "\n  baud: 19200\n  parity: none\n  slaveId: 7\n"
           "mapping:\n"
           "  - devEUI: \"" +
           std::string(kSensor) + "\"\n    appKey: \"" + kAppKey +
           "\"\n"
           "    devProfile: temp-sensor-otaa\n    devName: hall-sensor\n    register:\n"
           "      - {addr: 0, port: 2, type: int16, value: object.temperature, factor: 10}\n"
           "      - {addr: 1, port: 2, type: float32, value: object.temperature}\n"
           "      - {addr: 3, type: uint32, value: fCnt}\n"
           "      - {addr: 5, type: uint16, value: \"@age\"}\n"
           "      - {addr: 10, port: 10, type: downlink, value: \"0x0101\", confirm: true}\n"
           "      - {addr: 20, type: downlink-var, len: 2}\n"
           "  - devEUI: \"" +
           std::string(kMeter) +
           "\"\n    appKey: \"009e604a6e419cd6a010ed980eea3d8a\"\n"
           "    devProfile: power-meter-abp\n    register:\n"
           "      - {addr: 100, port: 3, type: int32, value: objectJSON.power}\n";
  }

  // Waits for the subscription first, because an uplink published before it would be lost:
  // mosquitto_pub sends without the retain flag here. Then it waits for the HTTP port.
  // Provisioning may still be running on return, so tests that need a device at the simulator poll
  // for it. A fatal assertion here leaves only this helper, not the calling test.
  void StartDaemon(const std::string& verbosity = "0") {
    daemon_ = Process::Start({DaemonPath(), "-v", verbosity, "--config", (dir_ / "modbus-server.yaml").string()});
    ASSERT_TRUE(daemon_.WaitForOutput("Subscribed to topic: 'application/+/device/+/event/up'", 20s))
        << daemon_.PlainOutput();
    ASSERT_TRUE(WaitFor([&] { return CanConnect("127.0.0.1", http_port_); })) << daemon_.PlainOutput();
  }

  // The exit status must be 0, so each test that ends with this call also checks an orderly
  // shutdown on SIGTERM. The Process object stays, so its output can still be searched afterwards.
  void StopDaemon() {
    daemon_.Signal(SIGTERM);
    EXPECT_EQ(daemon_.Wait(20s), 0) << daemon_.PlainOutput();
  }

  // Waiting for mosquitto_pub to exit shows only that the client finished without an error. The
  // daemon handles the message in its own time, so callers poll a register before they compare
  // values. The kind is the topic's tail: "rx" gives application/1/device/<EUI>/rx.
  void Publish(const std::string& dev_eui, const Json& uplink, const std::string& kind = "event/up") {
    auto pub = Process::Start({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_.Port()), "-t",
                               "application/1/device/" + dev_eui + "/" + kind, "-m", uplink.dump()});
    ASSERT_EQ(pub.Wait(), 0) << pub.Output();
  }

  // Opened on first use and then kept for the whole test, even across a daemon restart, since the
  // pty pair stays up. Speed, parity and slave 7 must agree with Config(). TearDown frees the
  // context.
  modbus_t* Master() {
    if (master_ == nullptr) {
      master_ = modbus_new_rtu((dir_ / "tty-master").c_str(), 19200, 'N', 8, 1);
      EXPECT_NE(master_, nullptr);
      modbus_set_slave(master_, 7);
      // The arguments are seconds and microseconds, so a reply may take 2 s before a read counts
      // as failed.
      modbus_set_response_timeout(master_, 2, 0);
      EXPECT_EQ(modbus_connect(master_), 0) << modbus_strerror(errno);
    }
    return master_;
  }

  // Reads holding registers (function 3). A failed read marks the test as failed even inside a
  // WaitFor loop that later succeeds, so poll with this only while the daemon is answering on the
  // line. The empty result then compares unequal to any expected list that has values.
  std::vector<std::uint16_t> Read(int address, int count) {
    std::vector<std::uint16_t> regs(static_cast<std::size_t>(count));
    if (modbus_read_registers(Master(), address, count, regs.data()) != count) {
      ADD_FAILURE() << "read failed: " << modbus_strerror(errno);
      return {};
    }
    return regs;
  }

  // A failed request gives a null value, on which contains() is false, so a polling loop simply
  // tries again. Indexing a const null value by key would throw, so check contains() before using
  // the answer.
  Json SimGet(const std::string& path) {
    httplib::Client client(sim_.Host(), 8080);
    auto res = client.Get(path);
    if (!res || res->status != 200) return Json();
    return Json::parse(res->body);
  }

  httplib::Client Web() { return httplib::Client("127.0.0.1", http_port_); }

  // Declaration order matters: line_ builds its tty paths from dir_, so dir_ has to come first.
  // Members are destroyed in reverse, which puts daemon_ before its peers and the directory last.
  TempDir dir_;
  int http_port_ = 0;
  Mosquitto broker_;
  ChirpstackSim sim_{{"--activate-on-keys"}};
  PtyPair line_{dir_ / "tty-daemon", dir_ / "tty-master"};
  Process daemon_;
  modbus_t* master_ = nullptr;
};

// One temperature feeds two registers of different types, and the meter's value comes from a
// string that has to be parsed as JSON first, so both payload forms are followed from the broker
// to the serial line.
TEST_F(EndToEnd, UplinkValuesReachTheModbusMaster) {
  StartDaemon();
  Publish(kSensor, {{"devEUI", kSensor}, {"fPort", 2}, {"fCnt", 70000}, {"object", {{"temperature", -12.5}}}});
  // The second device sends its decoded payload as a JSON text on the older topic form.
  Publish(kMeter, {{"fPort", 3}, {"objectJSON", "{\"power\": 123456}"}}, "rx");
  // -12.5 times the factor 10 is -125, which a 16-bit register holds as 0xFF83. Only this register
  // is polled; the reads of the sensor's other registers below rely on the same uplink having
  // filled them too.
  ASSERT_TRUE(WaitFor([&] { return Read(0, 1) == std::vector<std::uint16_t>{static_cast<std::uint16_t>(-125)}; }))
      << daemon_.PlainOutput();
  // -12.5 as float32 is 0xC1480000, low word first; fCnt 70000 = 0x00011170, low word first.
  EXPECT_EQ(Read(1, 4), (std::vector<std::uint16_t>{0x0000, 0xC148, 0x1170, 0x0001}));
  EXPECT_EQ(Read(5, 1), std::vector<std::uint16_t>{0});  // age in minutes: just now
  // 123456 is 0x0001E240, so the low word 0xE240 comes first. The meter's message was published
  // separately, so it needs a wait of its own.
  ASSERT_TRUE(WaitFor([&] { return Read(100, 2) == std::vector<std::uint16_t>{0xE240, 0x0001}; }));
  // Value registers are read-only for the master: exception 2.
  EXPECT_EQ(modbus_write_register(Master(), 0, 1), -1);
  // libmodbus reports a Modbus exception through errno, so this check has to follow the refused
  // write before another library call can change the value.
  EXPECT_EQ(errno, EMBXILADD);
  StopDaemon();
}

TEST_F(EndToEnd, ModbusWritesQueueDownlinks) {
  StartDaemon();
  // Provisioning goes on after StartDaemon returns, so the test waits until the simulator knows
  // the sensor before it queues anything for it.
  ASSERT_TRUE(WaitFor([&] { return SimGet("/sim/devices").contains(kSensor); }, 20s)) << daemon_.PlainOutput();
  // The written 1 only triggers the entry. The payload is the configured 0x0101, the bytes 01 01,
  // which is "AQE=" in base64.
  ASSERT_EQ(modbus_write_register(Master(), 10, 1), 1) << modbus_strerror(errno) << daemon_.PlainOutput();
  // Variable downlink: data registers first, then the trigger (port 2, three bytes).
  const std::uint16_t data[] = {0x1122, 0x3344};
  ASSERT_EQ(modbus_write_registers(Master(), 21, 2, data), 2);
  // The high byte of 0x0203 is the port and the low byte the length. The data registers hold 11 22
  // 33 44, of which the first three bytes go out: "ESIz" in base64. The data must be written
  // before this, as this write is the one that sends.
  ASSERT_EQ(modbus_write_register(Master(), 20, 0x0203), 1) << modbus_strerror(errno);
  // Read once, without polling: a write answered with success must already have its item in the
  // simulator's queue.
  const Json queue = SimGet("/sim/queue");
  ASSERT_TRUE(queue.contains(kSensor)) << queue.dump();
  const Json& items = queue[kSensor];
  ASSERT_EQ(items.size(), 2u) << queue.dump();
  EXPECT_EQ(items[0]["data"], "AQE=");
  EXPECT_EQ(items[0]["fPort"], 10);
  EXPECT_EQ(items[0]["confirmed"], true);
  EXPECT_EQ(items[1]["data"], "ESIz");
  EXPECT_EQ(items[1]["fPort"], 2);
  EXPECT_EQ(items[1]["confirmed"], false);
  EXPECT_NE(daemon_.PlainOutput().find("Downlink queuing successful."), std::string::npos);
  // Five bytes where four are reserved: refused (exception 4) and counted as failed.
  EXPECT_EQ(modbus_write_register(Master(), 20, 0x0205), -1);
  auto metrics = Web().Get("/metrics");
  ASSERT_TRUE(metrics);
  // The newline in front ties the match to the start of a line and the one behind to the end of
  // the value, so neither a help line nor a total of 20 can pass for 2.
  EXPECT_NE(metrics->body.find("\ndownlink_sent_total 2\n"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("\ndownlink_failed_total 1\n"), std::string::npos) << metrics->body;
  StopDaemon();
}

TEST_F(EndToEnd, ModbusTcpMasterQueuesDownlinksBesideTheLine) {
  const std::string tcp_port = std::to_string(FreePort());
  std::string config = Config();
  // 13 is the length of the searched line with its two leading spaces and its newline. The tcp
  // block goes in right after it, still under "modbus:".
  config.replace(config.find("  slaveId: 7\n"), 13,
                 "  slaveId: 7\n  tcp: {listenAddr: \"127.0.0.1:" + tcp_port + "\"}\n");
  // Replaces the file SetUp wrote, so it has to come before StartDaemon.
  WriteFile(dir_ / "modbus-server.yaml", config);
  StartDaemon();
  ASSERT_TRUE(daemon_.WaitForOutput("Modbus TCP server running at 127.0.0.1:" + tcp_port + " ..."))
      << daemon_.PlainOutput();
  ASSERT_TRUE(WaitFor([&] { return SimGet("/sim/devices").contains(kSensor); }, 20s)) << daemon_.PlainOutput();
  // Each call is a connection of its own that polls once (-1) with addresses counted from 0 (-0).
  // Values after the host make it a write, none make it a read. The exit status is not looked at;
  // callers judge by the printed output or by the simulator's queue.
  auto mbpoll = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"mbpoll", "-m", "tcp", "-p", tcp_port, "-a", "7", "-0", "-1"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = Process::Start(argv);
    p.Wait(10s);
    return p.Output();
  };
  mbpoll({"-r", "10", "127.0.0.1", "1"});              // function 6 on a downlink register
  mbpoll({"-r", "21", "127.0.0.1", "4386", "13124"});  // function 16: the data registers
  mbpoll({"-r", "20", "127.0.0.1", "515"});            // the trigger: port 2, three bytes
  // In decimal the master wrote 4386 = 0x1122, 13124 = 0x3344 and the trigger 515 = 0x0203, the
  // same words as in the serial test, so the same two payloads are expected.
  const Json queue = SimGet("/sim/queue");
  ASSERT_TRUE(queue.contains(kSensor)) << queue.dump() << daemon_.PlainOutput();
  ASSERT_EQ(queue[kSensor].size(), 2u) << queue.dump();
  EXPECT_EQ(queue[kSensor][0]["data"], "AQE=");
  EXPECT_EQ(queue[kSensor][1]["data"], "ESIz");
  EXPECT_EQ(queue[kSensor][1]["fPort"], 2);
  // Register 0 holds an uplink value, so this write is refused. It is the one exception in the TCP
  // counters below.
  EXPECT_NE(mbpoll({"-r", "0", "127.0.0.1", "1"}).find("Illegal data address"), std::string::npos);
  EXPECT_NE(mbpoll({"-r", "20", "-c", "3", "127.0.0.1"}).find("[22]: \t13124"), std::string::npos);
  // The serial line serves the same registers meanwhile.
  EXPECT_EQ(Read(20, 3), (std::vector<std::uint16_t>{515, 4386, 13124}));

  auto metrics = Web().Get("/metrics");
  ASSERT_TRUE(metrics);
  // Five mbpoll calls with one request each: three writes that queue or hold data, the refused
  // write and the read of 20-22. The read on the serial line does not count here, and the
  // connection gauge is back at 0 because each mbpoll has exited.
  EXPECT_NE(metrics->body.find("\nmodbus_tcp_requests_total 5\n"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("\nmodbus_tcp_exceptions_total 1\n"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("\nmodbus_tcp_connections 0\n"), std::string::npos) << metrics->body;
  StopDaemon();
  EXPECT_NE(daemon_.PlainOutput().find("Modbus TCP server stopped gracefully"), std::string::npos);
}

TEST_F(EndToEnd, DevicesKeysAndGatewayAreProvisioned) {
  StartDaemon();
  ASSERT_TRUE(WaitFor(
      [&] {
        // One snapshot answers for both devices, and the gateway is looked up only when both are
        // there. Its ID is expected in lower case although local_conf.json has it in upper case.
        const Json devices = SimGet("/sim/devices");
        return devices.contains(kSensor) && devices.contains(kMeter) &&
               SimGet("/sim/gateways").contains("b827ebfffe6c3a11");
      },
      20s))
      << daemon_.PlainOutput();
  const Json devices = SimGet("/sim/devices");
  EXPECT_EQ(devices[kSensor]["name"], "hall-sensor");
  EXPECT_EQ(devices[kMeter]["name"], kMeter);  // no devName: the EUI
  EXPECT_EQ(devices[kSensor]["description"], "Created by Modbus Server");
  const Json keys = SimGet("/sim/keys");
  ASSERT_TRUE(keys.contains(kSensor)) << keys.dump();
  // Searching the dumped entry keeps the check independent of the field in which the simulator
  // stores the key.
  EXPECT_NE(keys[kSensor].dump().find(kAppKey), std::string::npos);
  // Stopped before the log is searched, so that what the daemon prints while shutting down is
  // covered as well.
  StopDaemon();
  // Secrets never reach the log.
  EXPECT_EQ(daemon_.PlainOutput().find(kAppKey), std::string::npos);
  EXPECT_EQ(daemon_.PlainOutput().find("password=admin"), std::string::npos);
}

TEST_F(EndToEnd, StateSurvivesARestartAndLostActivationsAreRestored) {
  StartDaemon("1");
  // 21.7 times the factor 10 gives 217, the value that register 0 must still hold after the
  // restart.
  Publish(kSensor, {{"fPort", 2}, {"fCnt", 5}, {"object", {{"temperature", 21.7}}}});
  ASSERT_TRUE(WaitFor([&] { return Read(0, 1) == std::vector<std::uint16_t>{217}; })) << daemon_.PlainOutput();
  // The simulator activates a device when its keys are set; the daemon keeps a copy.
  ASSERT_TRUE(WaitFor([&] { return SimGet("/sim/activations").contains(kSensor); }, 20s));
  // Kept to compare after the restart: the device must come back with this address, not merely be
  // active again.
  const std::string dev_addr = SimGet("/sim/activations")[kSensor]["devAddr"];
  // An activation at the simulator does not yet mean that the daemon holds its copy. Stopping
  // before this line appears could leave activations.json without the device.
  ASSERT_TRUE(daemon_.WaitForOutput("Saving DeviceActivation " + std::string(kSensor) + ": {", 20s))
      << daemon_.PlainOutput();
  StopDaemon();
  const Json saved = Json::parse(ReadFile(dir_ / "data" / "activations.json"));
  ASSERT_TRUE(saved.contains(kSensor)) << saved.dump();
  // Device data is kept per EUI and port, so the uplink on port 2 is found under
  // "70b3d57ed0000001-2".
  EXPECT_TRUE(Json::parse(ReadFile(dir_ / "data" / "devicedata.json")).contains(std::string(kSensor) + "-2"));

  // A network server that has lost everything, and a daemon that starts from its files.
  sim_.Kill();
  // The daemon's configuration file is not rewritten, so the simulator has to come back on the
  // same address.
  ASSERT_TRUE(sim_.Restart()) << sim_.Proc().Output();
  StartDaemon();
  // Read once and without a new uplink, so the 217 can only come from the saved state.
  EXPECT_EQ(Read(0, 1), std::vector<std::uint16_t>{217});
  ASSERT_TRUE(WaitFor([&] { return SimGet("/sim/activations").contains(kSensor); }, 20s)) << daemon_.PlainOutput();
  EXPECT_EQ(SimGet("/sim/activations")[kSensor]["devAddr"], dev_addr);
  StopDaemon();
}

TEST_F(EndToEnd, WebLoginAndConfigurationFileSave) {
  StartDaemon();
  auto web = Web();
  // A wrong password is answered with 400, while a request without a token gets 401 further down.
  auto bad = web.Post("/api/login", R"({"user": "admin", "password": "wrong"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto login = web.Post("/api/login", R"({"user": "admin", "password": "admin"})", "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  const std::string token = Json::parse(login->body)["access_token"];
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};

  // Reading wraps the file in a JSON object under "text"; saving takes the bare text as the body.
  // The round trip therefore unpacks the one and posts the other.
  auto file = web.Get("/api/file/?key=config", auth);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->status, 200) << file->body;
  const std::string text = Json::parse(file->body)["text"];
  EXPECT_NE(text.find(kSensor), std::string::npos);

  // A trailing YAML comment leaves the settings as they were and still changes the bytes, so the
  // comparison with the file shows that the text is stored exactly as sent.
  const std::string edited = text + "\n# edited from the web UI\n";
  auto save = web.Post("/api/file/?key=config", auth, edited, "text/plain");
  ASSERT_TRUE(save);
  EXPECT_LT(save->status, 300) << save->body << daemon_.PlainOutput();
  EXPECT_EQ(ReadFile(dir_ / "modbus-server.yaml"), edited);
  // The bracket is never closed, so the text already fails as YAML, before any setting in it could
  // be judged.
  auto invalid = web.Post("/api/file/?key=config", auth, "mapping: [unclosed", "text/plain");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->status, 400);
  EXPECT_NE(invalid->body.find("validation failed: error converting YAML to JSON: "), std::string::npos)
      << invalid->body;
  EXPECT_EQ(ReadFile(dir_ / "modbus-server.yaml"), edited);  // a refused save changes nothing

  auto unauth = web.Get("/api/health");
  ASSERT_TRUE(unauth);
  EXPECT_EQ(unauth->status, 401);
  // Sent without the token, like the health request above, yet answered: metrics need no login.
  auto metrics = web.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("mqtt_connected 1"), std::string::npos) << metrics->body;
  StopDaemon();
}

// The line counters as an operator scrapes them: libmodbus traffic, then "/metrics".
TEST_F(EndToEnd, LineCountersOnMetrics) {
  // The totals below are exact, so this test must put just three requests on the line. A polled
  // Read() would add an unknown number of them.
  StartDaemon();
  // An RTU request is address, function, two bytes each for start and count, and two of CRC: 8. A
  // reply has 5 bytes around its data, so one register makes 7 and two make 9; an exception reply
  // is 5. In sum 3 x 8 = 24 bytes come in and 7 + 9 + 5 = 21 go out.
  ASSERT_EQ(Read(0, 1).size(), 1u);  // 8 bytes in, 7 out
  ASSERT_EQ(Read(0, 2).size(), 2u);  // 8 in, 9 out
  std::uint16_t regs[1];
  EXPECT_EQ(modbus_read_input_registers(Master(), 0, 1, regs), -1);  // 8 in, 5 out: exception 1
  // The line thread counts a reply once it is written, so the master may hold the last reply a
  // moment before its counters show: scrape until they have all settled.
  const std::vector<std::string> want = {"modbus_requests_total{function=\"3\"} 2\n",
                                         "modbus_requests_total{function=\"4\"} 1\n",
                                         "modbus_exceptions_total{code=\"1\"} 1\n",
                                         "modbus_received_bytes_total 24\n",
                                         "modbus_sent_bytes_total 21\n",
                                         "modbus_reply_delay_seconds_count 3\n",
                                         "modbus_crc_errors_total 0\n",
                                         "modbus_port_reopens_total 0\n",
                                         "mqtt_connected 1\n"};
  std::string body;
  auto all_there = [&] {
    for (const auto& line : want) {
      if (body.find(line) == std::string::npos) return false;
    }
    return true;
  };
  const bool settled = WaitFor([&] {
    auto metrics = Web().Get("/metrics");
    // A failed scrape leaves the body empty, so no line is found and the loop tries again.
    body = metrics ? metrics->body : std::string();
    return all_there();
  });
  EXPECT_TRUE(settled);
  // Repeats the search line by line so that, after a timeout, the failure names the missing
  // counter and shows the last scrape.
  for (const auto& line : want) EXPECT_NE(body.find(line), std::string::npos) << line << body;
  StopDaemon();
}

// ---- the operator's view: register table, device health, points list ----

httplib::Headers LoginHeaders(httplib::Client& web) {
  // Any failure gives empty headers instead of an assertion. A caller that goes on with them is
  // treated as not logged in and gets 401.
  auto login = web.Post("/api/login", R"({"user": "admin", "password": "admin"})", "application/json");
  if (!login || login->status != 200) return {};
  return {{"Authorization", "Bearer " + Json::parse(login->body)["access_token"].get<std::string>()}};
}

// The register entry at an address in an /api/registers answer (null when absent).
Json EntryAt(const Json& body, int address) {
  // Matches only the first register of an entry: address 3 finds the uint32 over 3-4, address 4
  // finds nothing.
  for (const auto& r : body["registers"]) {
    if (r["address"] == address) return r;
  }
  return Json();
}

Json DeviceOf(const Json& body, const std::string& eui) {
  for (const auto& d : body["devices"]) {
    if (d["devEui"] == eui) return d;
  }
  return Json();
}

TEST_F(EndToEnd, AgeRegisterOfADeviceNeverHeardReadsNeverSetFromTheStart) {
  StartDaemon();
  // No register-map.json yet: before this, the master read 0 ("just heard") here.
  EXPECT_EQ(Read(5, 1), std::vector<std::uint16_t>{65535});
  auto web = Web();
  const auto auth = LoginHeaders(web);
  auto res = web.Get("/api/registers", auth);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const Json age = EntryAt(Json::parse(res->body), 5);
  // 65535 is the register's raw marker for "never". The API passes it on as raw but leaves the
  // decoded value null, so it cannot be taken for an age of 65535 minutes.
  EXPECT_EQ(age["raw"], Json::array({65535}));
  EXPECT_EQ(age["neverSet"], true);
  EXPECT_TRUE(age["decoded"].is_null());
  Publish(kSensor, {{"fPort", 2}, {"object", {{"temperature", 1}}}});
  ASSERT_TRUE(WaitFor([&] { return Read(5, 1) == std::vector<std::uint16_t>{0}; })) << daemon_.PlainOutput();
  StopDaemon();
}

TEST_F(EndToEnd, RegistersApiShowsDecodedValuesDeviceHealthAndStaleness) {
  std::string config = Config();
  // 25 and, in the next call, 32 are the lengths of the searched lines with indent and newline.
  // The meter's name has a leading equals sign, a comma and quotes on purpose: it tests the CSV
  // quoting and the metrics label escaping further down.
  config.replace(config.find("    devName: hall-sensor\n"), 25, "    devName: hall-sensor\n    staleAfter: 3s\n");
  config.replace(config.find("    devProfile: power-meter-abp\n"), 32,
                 "    devProfile: power-meter-abp\n    devName: '=meter, \"A\"'\n    staleAfter: 1h\n");
  // A repeat count on a value type: the view and the points list show the three registers the
  // start's overlap check claims.
  config += "      - {addr: 102, port: 3, type: uint16, value: objectJSON.voltage, len: 3}\n";
  WriteFile(dir_ / "modbus-server.yaml", config);
  StartDaemon();
  auto web = Web();
  for (const char* path : {"/api/registers", "/api/registers.csv", "/api/status"}) {
    auto unauth = web.Get(path);
    ASSERT_TRUE(unauth);
    EXPECT_EQ(unauth->status, 401) << path;
  }
  auto unauth = web.Get(std::string("/api/registers/uplink?devEui=") + kSensor);
  ASSERT_TRUE(unauth);
  EXPECT_EQ(unauth->status, 401);
  const auto auth = LoginHeaders(web);
  ASSERT_FALSE(auth.empty());

  // Two gateways heard the uplink, and the better value of each kind sits in a different entry:
  // -71 in the second, 9.5 in the first. The device view is expected to show both.
  Publish(kSensor, {{"devEUI", kSensor},
                    {"fPort", 2},
                    {"fCnt", 70000},
                    {"object", {{"temperature", -12.5}}},
                    {"rxInfo", {{{"rssi", -110}, {"loRaSNR", 9.5}}, {{"rssi", -71}, {"loRaSNR", -3}}}}});
  ASSERT_TRUE(WaitFor([&] {
    return Read(3, 2) == std::vector<std::uint16_t>{0x1170, 0x0001};
  })) << daemon_.PlainOutput();
  auto res = web.Get("/api/registers", auth);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Json body = Json::parse(res->body);

  // The braces for raw make a JSON array even around one number, as the API sends it, and nullptr
  // stands for a null decoded value. never_set also decides whether updatedAt must be null, so the
  // unwritten downlink entries are expected to carry a time.
  struct Want {
    int address;
    int count;
    const char* source;
    Json raw;
    Json decoded;
    bool never_set;
    const char* access;
  };
  const Want wants[] = {
      {0, 1, "path", {0xFF83}, -12.5, false, "read"},          // int16, factor 10
      {1, 2, "path", {0x0000, 0xC148}, -12.5, false, "read"},  // float32, low word first
      {3, 2, "path", {0x1170, 0x0001}, 70000, false, "read"},  // uint32
      {5, 1, "@age", {0}, 0, false, "read"},                   // just heard
      {10, 1, "downlink", {0}, nullptr, false, "read/write"},
      {20, 3, "downlink-var", {0, 0, 0}, nullptr, false, "read/write"},
      {100, 2, "path", {0, 0}, nullptr, true, "read"},     // the meter: never heard
      {102, 3, "path", {0, 0, 0}, nullptr, true, "read"},  // len 3
  };
  // Equal sizes rule out extra entries, which the lookup by address in the loop would not notice.
  ASSERT_EQ(body["registers"].size(), std::size(wants));
  for (const auto& w : wants) {
    SCOPED_TRACE(w.address);
    const Json r = EntryAt(body, w.address);
    EXPECT_EQ(r["count"], w.count);
    EXPECT_EQ(r["source"], w.source);
    EXPECT_EQ(r["raw"], w.raw);
    if (w.decoded.is_number()) {
      EXPECT_NEAR(r["decoded"].get<double>(), w.decoded.get<double>(), 1e-6);
    } else {
      EXPECT_TRUE(r["decoded"].is_null()) << r.dump();
    }
    EXPECT_EQ(r["neverSet"], w.never_set);
    EXPECT_EQ(r["updatedAt"].is_null(), w.never_set);
    EXPECT_EQ(r["access"], w.access);
  }
  Json sensor = DeviceOf(body, kSensor);
  EXPECT_EQ(sensor["name"], "hall-sensor");
  EXPECT_EQ(sensor["fPort"], 2);
  EXPECT_EQ(sensor["fCnt"], 70000);
  EXPECT_EQ(sensor["rssi"], -71);
  EXPECT_EQ(sensor["snr"], 9.5);
  EXPECT_EQ(sensor["uplinkCount"], 1);
  EXPECT_EQ(sensor["staleAfterSeconds"], 3);
  // Holds only while the answer was fetched within 3 s of the uplink, so nothing slow should be
  // put between the publish and that request.
  EXPECT_EQ(sensor["stale"], false) << sensor.dump();
  EXPECT_LE(sensor["ageSeconds"].get<int>(), 3);
  Json meter = DeviceOf(body, kMeter);
  EXPECT_TRUE(meter["lastUplink"].is_null());
  EXPECT_TRUE(meter["ageSeconds"].is_null());
  EXPECT_EQ(meter["uplinkCount"], 0);
  EXPECT_EQ(meter["stale"], true);  // a limit and never heard

  // The last uplink document as the daemon keeps it; 404 for a device without one or unknown.
  auto doc = web.Get(std::string("/api/registers/uplink?devEui=") + kSensor, auth);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->status, 200);
  EXPECT_EQ(Json::parse(doc->body)["fCnt"], 70000);
  // The meter is configured but was never heard, the other EUI is not in the mapping at all; both
  // get the same 404 with an error text.
  for (const std::string eui : {std::string(kMeter), std::string("ffffffffffffffff")}) {
    auto none = web.Get("/api/registers/uplink?devEui=" + eui, auth);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404);
    EXPECT_TRUE(Json::parse(none->body).contains("error")) << none->body;
  }

  // Past the 3 s limit the sensor turns stale, and not before.
  ASSERT_TRUE(WaitFor(
      [&] {
        body = Json::parse(web.Get("/api/registers", auth)->body);
        return DeviceOf(body, kSensor)["stale"] == true;
      },
      15s));
  EXPECT_GE(DeviceOf(body, kSensor)["ageSeconds"].get<int>(), 3);

  auto csv = web.Get("/api/registers.csv", auth);
  ASSERT_TRUE(csv);
  ASSERT_EQ(csv->status, 200);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv->get_header_value("Content-Disposition"), "attachment; filename=\"points.csv\"");
  // Rows end in CRLF, word order is filled only for the two-register types, and an unset factor or
  // port shows as 0. Texts that begin with "=" or "@" get an apostrophe in front so that a
  // spreadsheet takes them as text, and quotes inside a field are doubled.
  EXPECT_EQ(csv->body,
            "address,count,type,word_order,factor,access,device_name,dev_eui,source,port\r\n"
            "0,1,int16,,10,read,hall-sensor,70b3d57ed0000001,object.temperature,2\r\n"
            "1,2,float32,low-word-first,0,read,hall-sensor,70b3d57ed0000001,object.temperature,2\r\n"
            "3,2,uint32,low-word-first,0,read,hall-sensor,70b3d57ed0000001,fCnt,0\r\n"
            "5,1,uint16,,0,read,hall-sensor,70b3d57ed0000001,\"'@age\",0\r\n"
            "10,1,downlink,,0,read/write,hall-sensor,70b3d57ed0000001,downlink,10\r\n"
            "20,3,downlink-var,,0,read/write,hall-sensor,70b3d57ed0000001,downlink-var,0\r\n"
            "100,2,int32,low-word-first,0,read,\"'=meter, \"\"A\"\"\",70b3d57ed0000002,objectJSON.power,3\r\n"
            "102,3,uint16,,0,read,\"'=meter, \"\"A\"\"\",70b3d57ed0000002,objectJSON.voltage,3\r\n");

  auto metrics = web.Get("/metrics");
  ASSERT_TRUE(metrics);
  const std::string& text = metrics->body;
  EXPECT_NE(text.find("\ndevice_uplinks_total{dev_eui=\"70b3d57ed0000001\",name=\"hall-sensor\"} 1\n"),
            std::string::npos)
      << text;
  // The label carries the plain name, without the apostrophe of the CSV, and its quotes are
  // escaped with backslashes. A device never heard still has this counter, at 0.
  EXPECT_NE(text.find("\ndevice_uplinks_total{dev_eui=\"70b3d57ed0000002\",name=\"=meter, \\\"A\\\"\"} 0\n"),
            std::string::npos)
      << text;
  // Only the start of the value is fixed: a present-day Unix time is above 1.7e9, which begins
  // with "1." when written with an exponent.
  EXPECT_NE(text.find("\ndevice_last_uplink_timestamp_seconds{dev_eui=\"70b3d57ed0000001\",name=\"hall-sensor\"} 1."),
            std::string::npos)
      << text;
  // Without an uplink the meter has no timestamp sample at all, where a 0 would read as 1970.
  EXPECT_EQ(text.find("device_last_uplink_timestamp_seconds{dev_eui=\"70b3d57ed0000002\""), std::string::npos);
  EXPECT_NE(text.find("\ndevice_stale_devices 2\n"), std::string::npos) << text;  // both past their limit now
  StopDaemon();
}

TEST_F(EndToEnd, StatusApiShowsServicesLineAndProvisioning) {
  StartDaemon();
  ASSERT_EQ(Read(0, 1).size(), 1u);  // one answered request on the line
  auto web = Web();
  const auto auth = LoginHeaders(web);
  Json status;
  // Provisioning and the first activation sync run in the background after the start.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto res = web.Get("/api/status", auth);
        if (!res || res->status != 200) return false;
        // Kept outside the loop so that the checks below look at the very answer that ended the
        // wait, and a timeout can print the last one seen.
        status = Json::parse(res->body);
        return status["activationSync"]["ok"] == true;
      },
      20s))
      << status.dump() << daemon_.PlainOutput();
  EXPECT_EQ(status["mqtt"]["connected"], true);
  EXPECT_TRUE(status["mqtt"]["since"].is_string());
  EXPECT_EQ(status["modbus"]["open"], true);
  EXPECT_TRUE(status["modbus"]["lastRequest"].is_string()) << status.dump();
  EXPECT_EQ(status["provisioning"]["ok"], true);
  EXPECT_TRUE(status["provisioning"]["error"].is_null());
  std::map<std::string, std::string> states;
  // Keyed by name, so the order of the list does not matter. A missing service reads as an empty
  // string and fails its check.
  for (const auto& s : status["services"]) states[s["name"]] = s["state"];
  EXPECT_EQ(states["mqtt"], "running");
  EXPECT_EQ(states["modbus"], "running");
  EXPECT_EQ(states["provisioning"], "running");
  EXPECT_TRUE(status["stateSave"]["last"].is_null());  // the first periodic save comes after 60 s
  auto health = web.Get("/api/health", auth);          // unchanged beside the new route
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, R"({"Version":"1.9.5","Commit":"","Date":""})");
  StopDaemon();
}

}  // namespace
}  // namespace kestor::test
