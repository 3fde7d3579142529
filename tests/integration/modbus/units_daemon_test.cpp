// The daemon's Modbus options for integrators against independent masters: word order of 32-bit
// values, input registers, device templates and a unit per device. The whole daemon runs with a
// mosquitto broker, the ChirpStack v3 simulator (downlink queues), a socat pty pair as the serial
// line and its Modbus TCP slave on loopback; libmodbus, mbpoll and pymodbus are the masters.
#include <gtest/gtest.h>
#include <httplib.h>
#include <modbus.h>
#include <signal.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/chirpstack_sim.hpp"
#include "support/process.hpp"

namespace kestor::test {
namespace {

using Json = nlohmann::json;
using Regs = std::vector<std::uint16_t>;

constexpr int kDefaultUnit = 7;
constexpr int kBaud = 19200;

// One daemon with its peers per test; the configuration is the fixture's base plus what a test
// adds to the modbus section, the templates and the mapping list.
class UnitsDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(line_.WaitReady()) << line_.Proc().Output();
    WriteFile(dir_ / "local_conf.json", "{\"gateway_conf\": {\"gateway_ID\": \"B827EBFFFE6C3A11\"}}");
  }
  void TearDown() override { CloseRtuMasters(); }

  // The configuration file: `modbus` lines go under modbus: (indented by the caller), `rest` is
  // appended as it stands (templates, mapping).
  void Configure(const std::string& modbus, const std::string& rest) {
    const std::string yaml = fmt::format(
        "dataDir: {data}\nfiles:\n  localConf: {conf}\nhttp:\n  listenAddr: 127.0.0.1:{http}\n"
        "chirpstack:\n  server: {sim}\n  broker: {broker}\n  username: admin\n  password: admin\n"
        "modbus:\n  port: {tty}\n  baud: {baud}\n  parity: none\n  slaveId: {unit}\n"
        "  tcp: {{listenAddr: \"127.0.0.1:{tcp}\"}}\n{modbus}{rest}",
        fmt::arg("data", (dir_ / "data").string()), fmt::arg("conf", (dir_ / "local_conf.json").string()),
        fmt::arg("http", http_port_), fmt::arg("sim", sim_.Url()), fmt::arg("broker", broker_.Url()),
        fmt::arg("tty", (dir_ / "tty-daemon").string()), fmt::arg("baud", kBaud), fmt::arg("unit", kDefaultUnit),
        fmt::arg("tcp", tcp_port_), fmt::arg("modbus", modbus), fmt::arg("rest", rest));
    WriteFile(dir_ / "modbus-server.yaml", yaml);
  }

  void StartDaemon() {
    daemon_ = Process::Start({DaemonPath(), "--config", (dir_ / "modbus-server.yaml").string()});
    ASSERT_TRUE(daemon_.WaitForOutput("Subscribed to topic: 'application/+/device/+/event/up'", 20s))
        << daemon_.PlainOutput();
    ASSERT_TRUE(daemon_.WaitForOutput(fmt::format("Modbus TCP server running at 127.0.0.1:{} ...", tcp_port_)))
        << daemon_.PlainOutput();
    ASSERT_TRUE(WaitFor([&] { return CanConnect("127.0.0.1", http_port_); })) << daemon_.PlainOutput();
  }

  void StopDaemon() {
    CloseRtuMasters();
    daemon_.Signal(SIGTERM);
    EXPECT_EQ(daemon_.Wait(20s), 0) << daemon_.PlainOutput();
  }

  // The daemon must refuse to start; gives its output.
  std::string FailedStart() {
    daemon_ = Process::Start({DaemonPath(), "--config", (dir_ / "modbus-server.yaml").string()});
    EXPECT_EQ(daemon_.Wait(20s), 1) << daemon_.PlainOutput();
    return daemon_.PlainOutput();
  }

  void Publish(const std::string& dev_eui, const Json& uplink) {
    auto pub = Process::Start({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_.Port()), "-t",
                               "application/1/device/" + dev_eui + "/event/up", "-m", uplink.dump()});
    ASSERT_EQ(pub.Wait(), 0) << pub.Output();
  }

  // A libmodbus RTU master on the far end of the line, addressing `unit` (0: broadcast).
  modbus_t* Rtu(int unit) {
    if (rtu_ == nullptr) {
      rtu_ = modbus_new_rtu((dir_ / "tty-master").c_str(), kBaud, 'N', 8, 1);
      modbus_set_response_timeout(rtu_, 1, 0);
      EXPECT_EQ(modbus_connect(rtu_), 0) << modbus_strerror(errno);
    }
    modbus_set_slave(rtu_, unit);
    return rtu_;
  }
  // Before another master (pymodbus) opens the line's far end: one reader of the pty at a time.
  void CloseRtuMasters() {
    if (rtu_ == nullptr) return;
    modbus_close(rtu_);
    modbus_free(rtu_);
    rtu_ = nullptr;
  }
  // Registers read over the line with function 3, or empty with the errno in `error`.
  Regs RtuRead(int unit, int address, int count, int* error = nullptr) {
    Regs regs(static_cast<std::size_t>(count));
    if (modbus_read_registers(Rtu(unit), address, count, regs.data()) != count) {
      if (error != nullptr) *error = errno;
      return {};
    }
    return regs;
  }

  // mbpoll over TCP: the output of one call (`args` after the connection options).
  std::string Mbpoll(int unit, std::vector<std::string> args) {
    std::vector<std::string> argv = {"mbpoll", "-m", "tcp", "-p", std::to_string(tcp_port_), "-a", std::to_string(unit),
                                     "-0",     "-1", "-o",  "2"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = Process::Start(argv);
    p.Wait(15s);
    return p.Output();
  }

  // pymodbus_steps.py over the line (rtu) or TCP: one JSON value per step.
  std::vector<Json> Pymodbus(bool tcp, const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {"/usr/bin/python3", SourcePath("tests/integration/modbus/pymodbus_steps.py")};
    if (tcp) {
      argv.insert(argv.end(), {"--tcp", "127.0.0.1", std::to_string(tcp_port_)});
    } else {
      argv.insert(argv.end(), {"--rtu", (dir_ / "tty-master").string(), std::to_string(kBaud)});
    }
    argv.insert(argv.end(), steps.begin(), steps.end());
    auto run = Process::Start(argv);
    EXPECT_EQ(run.Wait(30s), 0) << run.Output();
    std::vector<Json> out;
    std::istringstream lines(run.Output());
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
    }
    EXPECT_EQ(out.size(), steps.size()) << run.Output();
    return out;
  }

  httplib::Headers Login() {
    httplib::Client web("127.0.0.1", http_port_);
    auto login = web.Post("/api/login", R"({"user": "admin", "password": "admin"})", "application/json");
    if (!login || login->status != 200) return {};
    return {{"Authorization", "Bearer " + Json::parse(login->body)["access_token"].get<std::string>()}};
  }
  std::string WebGet(const std::string& path) {
    httplib::Client web("127.0.0.1", http_port_);
    auto res = web.Get(path, Login());
    EXPECT_TRUE(res && res->status == 200) << path;
    return res ? res->body : std::string();
  }

  TempDir dir_;
  const int http_port_ = FreePort();
  const int tcp_port_ = FreePort();
  Mosquitto broker_;
  ChirpstackSim sim_;
  PtyPair line_{dir_ / "tty-daemon", dir_ / "tty-master"};
  Process daemon_;
  modbus_t* rtu_ = nullptr;
};

constexpr const char* kMeterA = "70b3d57ed0000a01";
constexpr const char* kMeterB = "70b3d57ed0000b02";
constexpr const char* kHall = "70b3d57ed0000c03";

// ---- word order ----

TEST_F(UnitsDaemonTest, ThirtyTwoBitValuesInBothWordOrdersDecodeWithPymodbus) {
  // The daemon-wide order is high word first; one entry keeps low word first.
  Configure("  wordOrder: highFirst\n",
            fmt::format("mapping:\n  - devEUI: \"{}\"\n    register:\n"
                        "      - {{addr: 0, type: uint32, value: object.energy}}\n"
                        "      - {{addr: 2, type: float32, value: object.power, wordOrder: lowFirst}}\n"
                        "      - {{addr: 4, type: int32, value: object.flow}}\n"
                        "      - {{addr: 6, type: float32, value: object.power}}\n",
                        kMeterA));
  StartDaemon();
  Publish(kMeterA, {{"fPort", 1}, {"object", {{"energy", 305419896}, {"power", -12.5}, {"flow", -70000}}}});
  // 305419896 = 0x12345678: high word first on the line.
  ASSERT_TRUE(WaitFor([&] { return RtuRead(kDefaultUnit, 0, 2) == Regs{0x1234, 0x5678}; })) << daemon_.PlainOutput();
  CloseRtuMasters();
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "rtu");
    const auto got = Pymodbus(tcp, {fmt::format("decode:{}:0:uint32:high", kDefaultUnit),
                                    fmt::format("decode:{}:2:float32:low", kDefaultUnit),
                                    fmt::format("decode:{}:4:int32:high", kDefaultUnit),
                                    fmt::format("decode:{}:6:float32:high", kDefaultUnit),
                                    // Read in the other order, the words do not make the value.
                                    fmt::format("decode:{}:0:uint32:low", kDefaultUnit)});
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], 305419896);
    EXPECT_EQ(got[1], -12.5);
    EXPECT_EQ(got[2], -70000);
    EXPECT_EQ(got[3], -12.5);
    EXPECT_EQ(got[4], 0x56781234);
  }
  // The operator's view and the points list say which order each entry has.
  const Json view = Json::parse(WebGet("/api/registers"));
  std::map<int, Json> by_address;
  for (const auto& r : view["registers"]) by_address[r["address"]] = r;
  EXPECT_EQ(by_address[0]["wordOrder"], "high-word-first");
  EXPECT_EQ(by_address[0]["decoded"], 305419896);
  EXPECT_EQ(by_address[2]["wordOrder"], "low-word-first");
  EXPECT_EQ(by_address[4]["decoded"], -70000);
  const std::string csv = WebGet("/api/registers.csv");
  EXPECT_NE(csv.find("\r\n0,2,uint32,high-word-first,0,read,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\n2,2,float32,low-word-first,0,read,"), std::string::npos) << csv;
  StopDaemon();
}

// ---- input registers ----

TEST_F(UnitsDaemonTest, InputRegistersAreTheHoldingRegistersWhenSwitchedOn) {
  const std::string mapping = fmt::format(
      "mapping:\n  - devEUI: \"{}\"\n    register:\n"
      "      - {{addr: 0, type: int16, value: object.t, factor: 10}}\n"
      "      - {{addr: 1, type: uint32, value: fCnt}}\n"
      "      - {{addr: 3, type: downlink-var, len: 1}}\n",
      kMeterA);
  Configure("  inputRegisters: true\n", mapping);
  StartDaemon();
  Publish(kMeterA, {{"fPort", 1}, {"fCnt", 70000}, {"object", {{"t", -4.5}}}});
  ASSERT_TRUE(WaitFor([&] { return RtuRead(kDefaultUnit, 0, 1) == Regs{static_cast<std::uint16_t>(-45)}; }))
      << daemon_.PlainOutput();
  CloseRtuMasters();
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "rtu");
    const auto got =
        Pymodbus(tcp, {fmt::format("read:{}:3:0:5", kDefaultUnit), fmt::format("read:{}:4:0:5", kDefaultUnit),
                       fmt::format("read:{}:4:0:126", kDefaultUnit)});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], Json({65491, 0x1170, 1, 0, 0}));
    EXPECT_EQ(got[1], got[0]);
    EXPECT_EQ(got[2], Json({{"exception", 3}}));  // the read limits of function 3 hold
  }
  // Read-only: function 4 has no write, and the writable registers stay writable by function 6.
  EXPECT_NE(Mbpoll(kDefaultUnit, {"-t", "3", "-r", "0", "-c", "4", "127.0.0.1"}).find("[1]: \t4464"),
            std::string::npos);
  StopDaemon();

  // Switched off (the default): function 4 is exception 1 on both.
  Configure("", mapping);
  StartDaemon();
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "rtu");
    const auto got = Pymodbus(tcp, {fmt::format("read:{}:4:0:1", kDefaultUnit)});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Json({{"exception", 1}}));
  }
  EXPECT_NE(Mbpoll(kDefaultUnit, {"-t", "3", "-r", "0", "127.0.0.1"}).find("Illegal function"), std::string::npos);
  StopDaemon();
}

// ---- units and templates ----

// Two sensors of one template in units 2 and 3 (the same addresses), a third one of it in the
// default unit at an offset, each with a downlink register.
std::string UnitsMapping() {
  return fmt::format(
      "templates:\n"
      "  th-sensor:\n"
      "    - {{addr: 0, port: 2, type: int16, value: object.t, factor: 10}}\n"
      "    - {{addr: 1, port: 2, type: uint32, value: fCnt}}\n"
      "    - {{addr: 3, port: 9, type: downlink, value: \"0x0A0B\"}}\n"
      "mapping:\n"
      "  - {{devEUI: \"{a}\", appKey: \"000102030405060708090a0b0c0d0e0f\", devProfile: temp-sensor-otaa, "
      "devName: room-2, template: th-sensor, unitId: 2}}\n"
      "  - {{devEUI: \"{b}\", appKey: \"000102030405060708090a0b0c0d0e0f\", devProfile: temp-sensor-otaa, "
      "devName: room-3, template: th-sensor, unitId: 3}}\n"
      "  - {{devEUI: \"{c}\", appKey: \"000102030405060708090a0b0c0d0e0f\", devProfile: temp-sensor-otaa, "
      "devName: hall, template: th-sensor, offset: 100}}\n",
      fmt::arg("a", kMeterA), fmt::arg("b", kMeterB), fmt::arg("c", kHall));
}

TEST_F(UnitsDaemonTest, DevicesOfOneTemplateInTwoUnitsReadTheirOwnValues) {
  Configure("", UnitsMapping());
  StartDaemon();
  Publish(kMeterA, {{"fPort", 2}, {"fCnt", 70000}, {"object", {{"t", 21.5}}}});
  Publish(kMeterB, {{"fPort", 2}, {"fCnt", 3}, {"object", {{"t", -4}}}});
  Publish(kHall, {{"fPort", 2}, {"fCnt", 9}, {"object", {{"t", 18}}}});
  ASSERT_TRUE(WaitFor([&] { return RtuRead(3, 0, 1) == Regs{static_cast<std::uint16_t>(-40)}; }))
      << daemon_.PlainOutput();
  ASSERT_TRUE(WaitFor([&] { return RtuRead(kDefaultUnit, 100, 1) == Regs{180}; })) << daemon_.PlainOutput();
  // The serial line (libmodbus): the same addresses, each unit its own device.
  EXPECT_EQ(RtuRead(2, 0, 3), (Regs{215, 0x1170, 0x0001}));
  EXPECT_EQ(RtuRead(3, 0, 3), (Regs{static_cast<std::uint16_t>(-40), 3, 0}));
  EXPECT_EQ(RtuRead(kDefaultUnit, 100, 3), (Regs{180, 9, 0}));
  EXPECT_EQ(RtuRead(kDefaultUnit, 0, 1), (Regs{0}));  // the default unit has nothing at 0
  int error = 0;
  EXPECT_TRUE(RtuRead(4, 0, 1, &error).empty());  // a unit without mappings stays silent
  EXPECT_EQ(error, ETIMEDOUT);
  // Modbus TCP (mbpoll): routed by unit id; 255 is the default unit; other units get exception 11.
  EXPECT_NE(Mbpoll(2, {"-r", "0", "-c", "3", "127.0.0.1"}).find("[0]: \t215\n[1]: \t4464\n[2]: \t1"),
            std::string::npos);
  const std::string three = Mbpoll(3, {"-r", "0", "-c", "2", "127.0.0.1"});
  EXPECT_NE(three.find("[0]: \t65496 (-40)\n[1]: \t3"), std::string::npos) << three;
  EXPECT_NE(Mbpoll(255, {"-r", "100", "127.0.0.1"}).find("[100]: \t180"), std::string::npos);
  const std::string four = Mbpoll(4, {"-r", "0", "127.0.0.1"});
  EXPECT_NE(four.find("Target device failed to respond"), std::string::npos) << four;
  // pymodbus over both.
  CloseRtuMasters();
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "rtu");
    const auto got = Pymodbus(tcp, {"read:2:3:0:2", "read:3:3:0:2", "decode:2:1:uint32:low"});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], Json({215, 0x1170}));
    EXPECT_EQ(got[1], Json({65496, 3}));
    EXPECT_EQ(got[2], 70000);
  }
  // Requests per unit on /metrics: only the configuration's units have series.
  httplib::Client web("127.0.0.1", http_port_);
  auto metrics = web.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("modbus_unit_requests_total{unit=\"2\"} "), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("modbus_unit_requests_total{unit=\"7\"} "), std::string::npos) << metrics->body;
  EXPECT_EQ(metrics->body.find("modbus_unit_requests_total{unit=\"4\"}"), std::string::npos) << metrics->body;
  StopDaemon();
}

TEST_F(UnitsDaemonTest, ABroadcastWriteQueuesTheDownlinksOfEveryUnitThatHasTheRegister) {
  Configure("", UnitsMapping());
  StartDaemon();
  ASSERT_TRUE(WaitFor(
      [&] {
        const Json devices = sim_.Get("devices");
        return devices.contains(kMeterA) && devices.contains(kMeterB) && devices.contains(kHall);
      },
      20s))
      << daemon_.PlainOutput();
  // libmodbus sends the request to address 0 (it adds the CRC) and waits for no answer.
  const std::uint8_t broadcast[] = {0, 6, 0, 3, 0, 1};
  ASSERT_EQ(modbus_send_raw_request(Rtu(0), broadcast, sizeof broadcast), 8) << modbus_strerror(errno);
  ASSERT_TRUE(WaitFor([&] {
    const Json queue = sim_.Get("queue");
    return queue.contains(kMeterA) && queue.contains(kMeterB);
  })) << sim_.Get("queue").dump()
      << daemon_.PlainOutput();
  const Json queue = sim_.Get("queue");
  for (const char* eui : {kMeterA, kMeterB}) {
    ASSERT_EQ(queue[eui].size(), 1u) << queue.dump();
    EXPECT_EQ(queue[eui][0]["data"], "Cgs=");
    EXPECT_EQ(queue[eui][0]["fPort"], 9);
  }
  EXPECT_FALSE(queue.contains(kHall)) << queue.dump();  // its downlink register is at 103
  // A write to one unit queues that unit's device only, over TCP too.
  EXPECT_NE(Mbpoll(3, {"-r", "3", "127.0.0.1", "1"}).find("Written 1 references"), std::string::npos);
  EXPECT_EQ(sim_.Get("queue")[kMeterB].size(), 2u);
  EXPECT_EQ(sim_.Get("queue")[kMeterA].size(), 1u);
  StopDaemon();
}

TEST_F(UnitsDaemonTest, OtherUnitsRegistersAreKeptAcrossARestart) {
  Configure("", UnitsMapping());
  StartDaemon();
  Publish(kMeterA, {{"fPort", 2}, {"fCnt", 11}, {"object", {{"t", 21.5}}}});
  Publish(kMeterB, {{"fPort", 2}, {"fCnt", 12}, {"object", {{"t", 19}}}});
  Publish(kHall, {{"fPort", 2}, {"fCnt", 13}, {"object", {{"t", 17}}}});
  ASSERT_TRUE(WaitFor([&] {
    return RtuRead(2, 0, 1) == Regs{215} && RtuRead(3, 0, 1) == Regs{190} && RtuRead(kDefaultUnit, 100, 1) == Regs{170};
  })) << daemon_.PlainOutput();
  StopDaemon();
  const auto units_file = dir_ / "data" / "register-map-units.json";
  struct stat st {};
  ASSERT_EQ(::stat(units_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Json::parse(ReadFile(dir_ / "data" / "register-map.json")).size(), 3u);  // the hall's 100 to 102

  // No uplink after the restart: what the master reads comes from the files.
  StartDaemon();
  EXPECT_EQ(RtuRead(2, 0, 3), (Regs{215, 11, 0}));
  EXPECT_EQ(RtuRead(3, 0, 3), (Regs{190, 12, 0}));
  EXPECT_EQ(RtuRead(kDefaultUnit, 100, 3), (Regs{170, 13, 0}));
  EXPECT_NE(Mbpoll(3, {"-r", "0", "127.0.0.1"}).find("[0]: \t190"), std::string::npos);
  StopDaemon();
}

TEST_F(UnitsDaemonTest, OperatorsViewAndPointsListShowEachRegistersUnit) {
  Configure("", UnitsMapping());
  StartDaemon();
  Publish(kMeterB, {{"fPort", 2}, {"fCnt", 12}, {"object", {{"t", 19}}}});
  ASSERT_TRUE(WaitFor([&] { return RtuRead(3, 0, 1) == Regs{190}; })) << daemon_.PlainOutput();
  const Json view = Json::parse(WebGet("/api/registers"));
  // By unit, then address: the default unit 7 last.
  std::vector<std::pair<int, int>> order;
  for (const auto& r : view["registers"]) order.emplace_back(r["unit"], r["address"]);
  EXPECT_EQ(order, (std::vector<std::pair<int, int>>{
                       {2, 0}, {2, 1}, {2, 3}, {3, 0}, {3, 1}, {3, 3}, {7, 100}, {7, 101}, {7, 103}}));
  // Each row shows its own unit's words.
  EXPECT_EQ(view["registers"][3]["raw"], Json({190}));
  EXPECT_EQ(view["registers"][3]["devEui"], kMeterB);
  EXPECT_TRUE(view["registers"][0]["neverSet"]);
  std::map<std::string, int> device_units;
  for (const auto& d : view["devices"]) device_units[d["devEui"]] = d["unit"];
  EXPECT_EQ(device_units, (std::map<std::string, int>{{kMeterA, 2}, {kMeterB, 3}, {kHall, 7}}));

  const std::string csv = WebGet("/api/registers.csv");
  EXPECT_TRUE(
      csv.starts_with("unit,address,count,type,word_order,factor,access,device_name,dev_eui,source,port\r\n"
                      "2,0,1,int16,,10,read,room-2,70b3d57ed0000a01,object.t,2\r\n"))
      << csv;
  EXPECT_NE(csv.find("\r\n3,3,1,downlink,,0,read/write,room-3,70b3d57ed0000b02,downlink,9\r\n"), std::string::npos)
      << csv;
  EXPECT_NE(csv.find("\r\n7,101,2,uint32,low-word-first,0,read,hall,70b3d57ed0000c03,fCnt,2\r\n"), std::string::npos)
      << csv;
  StopDaemon();
}

// ---- start errors ----

TEST_F(UnitsDaemonTest, StartErrorsNameTheMappingOrTheEntry) {
  struct Case {
    std::string config;
    std::string error;
  };
  const Case cases[] = {
      {"mapping:\n  - {devEUI: \"0011223344556677\", template: th}\n",
       "'mapping[0].template' of device '0011223344556677': no template 'th' under 'templates'"},
      {"templates:\n  th: [{addr: 1, type: int16, value: object.t}]\n"
       "mapping:\n  - {devEUI: \"0011223344556677\", template: th, offset: 65535}\n",
       "'mapping[0].offset' of device '0011223344556677': 65535 moves register 1 of template 'th' past 65535"},
      {"mapping:\n  - devEUI: \"0011223344556677\"\n    register: [{addr: 0, type: int16, value: v, wordOrder: "
       "highFirst}]\n",
       "'mapping[0].register[0].wordOrder' of device '0011223344556677': a word order applies only to int32, uint32 "
       "and float32 values, not to type 'int16'"},
      {"mapping:\n  - {devEUI: \"0011223344556677\", unitId: 0}\n",
       "'mapping[0].unitId' of device '0011223344556677': a unit id is 1 to 247, got '0'"},
      {"mapping:\n  - {devEUI: \"0011223344556677\"}\n  - {devEUI: \"0011223344556678\", unitId: 248}\n",
       "'mapping[1].unitId' of device '0011223344556678': a unit id is 1 to 247, got '248'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Configure("", c.config);
    const std::string out = FailedStart();
    EXPECT_NE(out.find("failed to load config"), std::string::npos) << out;
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace kestor::test
