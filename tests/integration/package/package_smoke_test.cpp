// A packaged daemon, possibly built for another architecture and run here under an emulator,
// against this machine's real peers: a mosquitto broker, the ChirpStack simulator, a socat pty
// pair with libmodbus as the master, HTTP over loopback. scripts/package-smoke extracts the
// package and runs this with
//   KESTOR_SMOKE_DAEMON=<the extracted usr/bin/kestor-modbus-server>
//   KESTOR_SMOKE_EMULATOR=<qemu-aarch64-static, qemu-arm-static; empty for this machine's>
// It prints the time from the start to "Http Server running at" (a figure, not a check).
#include <gtest/gtest.h>
#include <httplib.h>
#include <modbus.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

#include "support/chirpstack_sim.hpp"
#include "support/process.hpp"

namespace kestor::test {
namespace {

using SmokeJson = nlohmann::json;

// The same EUI goes into the mapping in SetUp and into the topic and payload of the published
// uplink, so both ends must keep using this one constant for the value to reach register 0.
constexpr const char* kSmokeSensor = "70b3d57ed0000001";
// Emulation makes every step several times slower: deadlines, not expectations of speed.
constexpr auto kSmokeDeadline = 90s;

// Puts the emulator, when one is set and not empty, in front of the daemon, because an emulator
// takes the program to run as its first argument. With qemu-arm-static set, {"--help"} becomes
// {"qemu-arm-static", daemon, "--help"}; without it the daemon is argv[0].
std::vector<std::string> SmokeDaemonCommand(std::vector<std::string> args) {
  std::vector<std::string> argv;
  const char* emulator = std::getenv("KESTOR_SMOKE_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') argv.emplace_back(emulator);
  const char* daemon = std::getenv("KESTOR_SMOKE_DAEMON");
  // A std::string must not be built from a null pointer, hence the fallback to an empty name.
  // SetUp has already failed the test when the variable is unset.
  argv.emplace_back(daemon != nullptr ? daemon : "");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

class PackageSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* daemon = std::getenv("KESTOR_SMOKE_DAEMON");
    // The null check comes first, as a path cannot be made from a null pointer. A fatal failure
    // here makes gtest skip the test body.
    ASSERT_TRUE(daemon != nullptr && std::filesystem::exists(daemon))
        << "KESTOR_SMOKE_DAEMON must name the daemon binary to check (scripts/package-smoke sets it)";
    http_port_ = FreePort();
    // The configuration names this pty as the Modbus port, so the pair has to be there before a
    // test starts the daemon.
    ASSERT_TRUE(line_.WaitReady()) << line_.Proc().Output();
    // The line settings and slaveId are repeated by the libmodbus master in the test, and the
    // password by its login request; change them together. The factor of 10 lets an int16 register
    // carry one decimal place.
    WriteFile(dir_ / "modbus-server.yaml",
              "dataDir: " + (dir_ / "data").string() + "\nfiles:\n  localConf: " + (dir_ / "none.json").string() +
                  "\nhttp:\n  listenAddr: 127.0.0.1:" + std::to_string(http_port_) +
                  "\nchirpstack:\n  server: http://" + sim_.Host() + ":8080\n  broker: " + broker_.Url() +
                  "\n  username: admin\n  password: smoke-pw\nmodbus:\n  port: " + (dir_ / "tty-daemon").string() +
                  "\n  baud: 19200\n  parity: none\n  slaveId: 7\nmapping:\n  - devEUI: \"" + kSmokeSensor +
                  "\"\n    appKey: \"2b3f4c92420bce57e3989dce43c2c7c5\"\n    devProfile: temp-sensor-otaa\n"
                  "    register:\n      - {addr: 0, port: 2, type: int16, value: object.temperature, factor: 10}\n");
  }
  // gtest calls this after a failed ASSERT too, so the master is released on every path. It stays
  // null in tests that never open the line.
  void TearDown() override {
    if (master_ != nullptr) {
      modbus_close(master_);
      modbus_free(master_);
    }
  }

  TempDir dir_;
  int http_port_ = 0;
  Mosquitto broker_;
  ChirpstackSim sim_;
  // Members are built in declaration order and this initializer reads dir_, so dir_ must stay
  // declared above it.
  PtyPair line_{dir_ / "tty-daemon", dir_ / "tty-master"};
  modbus_t* master_ = nullptr;
};

TEST_F(PackageSmoke, PrintsItsVersion) {
  auto p = Process::Start(SmokeDaemonCommand({"--help"}));
  ASSERT_EQ(p.Wait(kSmokeDeadline), 0) << p.PlainOutput();
  // rfind with position 0 matches only at the very start, so the banner must be the first output.
  // The version is joined in at compile time, while the commit is left open.
  EXPECT_EQ(p.PlainOutput().rfind("Starting kestor-modbus-server: version " KESTOR_SMOKE_VERSION ", commit ", 0), 0u)
      << p.PlainOutput();
}

TEST_F(PackageSmoke, ServesHttpAndModbusThenStopsInOrder) {
  // Taken before the process is started, so the printed figure includes loading the binary and the
  // emulator's own start.
  const auto started = std::chrono::steady_clock::now();
  auto daemon = Process::Start(SmokeDaemonCommand({"--config", (dir_ / "modbus-server.yaml").string()}));
  ASSERT_TRUE(daemon.WaitForOutput("Http Server running at ", kSmokeDeadline)) << daemon.PlainOutput();
  const auto startup =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cout << "start-up to \"Http Server running at\": " << startup.count() << " ms" << std::endl;
  // mosquitto_pub sends at QoS 0 without the retain flag by default, so an uplink published before
  // this subscription would be lost.
  ASSERT_TRUE(daemon.WaitForOutput("Subscribed to topic: 'application/+/device/+/event/up'", kSmokeDeadline))
      << daemon.PlainOutput();

  httplib::Client web("127.0.0.1", http_port_);
  web.set_read_timeout(30, 0);
  auto version = web.Get("/version");
  // The result is false when no response came at all, and must be checked before it is
  // dereferenced.
  ASSERT_TRUE(version) << daemon.PlainOutput();
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(SmokeJson::parse(version->body).value("version", ""), KESTOR_SMOKE_VERSION) << version->body;

  // The web UI is in the binary.
  auto index = web.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("<div id=\"root\">"), std::string::npos) << index->body.substr(0, 400);

  auto refused = web.Post("/api/login", R"({"user":"admin","password":"wrong"})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->status, 200);
  auto login = web.Post("/api/login", R"({"user":"admin","password":"smoke-pw"})", "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  const std::string token = SmokeJson::parse(login->body).value("access_token", "");
  ASSERT_FALSE(token.empty()) << login->body;
  // The same path is asked without and then with the token, so 401 followed by 200 shows that the
  // token makes the difference.
  auto anonymous = web.Get("/api/health");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  auto health = web.Get("/api/health", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;

  // An uplink through the broker reaches the master on the serial line: -12.5 * 10.
  auto pub =
      Process::Start({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_.Port()), "-t",
                      std::string("application/1/device/") + kSmokeSensor + "/event/up", "-m",
                      SmokeJson{{"devEUI", kSmokeSensor}, {"fPort", 2}, {"object", {{"temperature", -12.5}}}}.dump()});
  ASSERT_EQ(pub.Wait(), 0) << pub.Output();
  // The master opens the other end of the pair with the configured 19200 baud, no parity, and
  // addresses slave 7.
  master_ = modbus_new_rtu((dir_ / "tty-master").c_str(), 19200, 'N', 8, 1);
  ASSERT_NE(master_, nullptr);
  modbus_set_slave(master_, 7);
  modbus_set_response_timeout(master_, 5, 0);
  ASSERT_EQ(modbus_connect(master_), 0) << modbus_strerror(errno);
  std::uint16_t reg = 0;
  // The uplink is handled asynchronously, so the read is repeated until the value shows. The
  // register is unsigned: -125 is read as 65536 - 125 = 65411. A read that times out after 5 s
  // just counts as another try.
  EXPECT_TRUE(WaitFor(
      [&] { return modbus_read_registers(master_, 0, 1, &reg) == 1 && reg == static_cast<std::uint16_t>(-125); },
      kSmokeDeadline))
      << "register 0 = " << reg << "\n"
      << daemon.PlainOutput();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(kSmokeDeadline), 0) << daemon.PlainOutput();
  const std::string out = daemon.PlainOutput();
  EXPECT_NE(out.find("Received signal: 'terminated'"), std::string::npos) << out;
  EXPECT_EQ(out.find("Services stopped with errors"), std::string::npos) << out;
  // Finding one save line but not a second pins the count to exactly one.
  EXPECT_TRUE(daemon.WaitForOutputCount("Persisting data on exit", 1, 1s)) << out;
  EXPECT_FALSE(daemon.WaitForOutputCount("Persisting data on exit", 2, 0s)) << out;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "devicedata.json"));
}

}  // namespace
}  // namespace kestor::test
