// The daemon's downlinks against a slow ChirpStack simulator: reads of other masters (TCP and the
// serial line) go on while writes wait for their downlinks, pending downlinks are bounded (a write
// beyond the bound gets exception 6), the downlinks of a master that left are dropped, and one
// REST login serves many writes. libmodbus masters, and plain sockets where a master library
// would not pipeline or hang up.
#include <modbus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "raw_tcp.hpp"
#include "support/chirpstack_sim.hpp"
#include "support/process.hpp"

namespace kestor::modbus::test {
namespace {

using kestor::test::ChirpstackSim;
using kestor::test::DaemonDirs;
using kestor::test::FreePort;
using kestor::test::Process;
using kestor::test::PtyPair;
using kestor::test::WaitFor;
using Json = nlohmann::json;

constexpr const char* kDeviceA = "70b3d57ed000000a";
constexpr const char* kDeviceB = "70b3d57ed000000b";
constexpr const char* kDeviceC = "70b3d57ed000000c";
constexpr const char* kDeviceD = "70b3d57ed000000d";  // its entry replaces what is queued
// Each device's downlink register.
constexpr int kRegA = 10;
constexpr int kRegB = 20;
constexpr int kRegC = 30;
constexpr int kRegD = 40;

// A libmodbus master: over TCP to the daemon's slave, or on the serial line's far end.
class LibMaster {
 public:
  static LibMaster Tcp(int port, int timeout_s) { return LibMaster(modbus_new_tcp("127.0.0.1", port), timeout_s); }
  static LibMaster Rtu(const std::string& tty, int timeout_s) {
    return LibMaster(modbus_new_rtu(tty.c_str(), 19200, 'N', 8, 1), timeout_s);
  }
  LibMaster(LibMaster&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
  ~LibMaster() {
    if (ctx_ != nullptr) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
  }
  bool Connected() const { return connected_; }
  // 0, or the errno libmodbus gives (EMBXSBUSY, EMBXSFAIL, ETIMEDOUT ...).
  int Write(int address, std::uint16_t value) const {
    return modbus_write_register(ctx_, address, value) == 1 ? 0 : errno;
  }
  bool ReadsOne(int address) const {
    std::uint16_t v = 0;
    return modbus_read_registers(ctx_, address, 1, &v) == 1;
  }
  std::uint16_t Read(int address) const {
    std::uint16_t v = 0xFFFF;
    EXPECT_EQ(modbus_read_registers(ctx_, address, 1, &v), 1) << modbus_strerror(errno);
    return v;
  }

 private:
  LibMaster(modbus_t* ctx, int timeout_s) : ctx_(ctx) {
    modbus_set_slave(ctx_, 1);
    modbus_set_response_timeout(ctx_, static_cast<std::uint32_t>(timeout_s), 0);
    connected_ = modbus_connect(ctx_) == 0;
  }
  modbus_t* ctx_;
  bool connected_ = false;
};

class DownlinkDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(line_.WaitReady()) << line_.Proc().Output(); }

  // Starts the daemon with the downlink settings given (YAML lines under "modbus:") and waits
  // until the four devices are provisioned.
  void StartDaemon(const std::string& modbus_extra = "") {
    std::string mapping;
    for (const auto& [eui, reg] :
         {std::pair{kDeviceA, kRegA}, {kDeviceB, kRegB}, {kDeviceC, kRegC}, {kDeviceD, kRegD}}) {
      mapping += fmt::format(
          "  - devEUI: \"{}\"\n    appKey: \"2b7e151628aed2a6abf7158809cf4f3c\"\n    devProfile: temp-sensor-otaa\n"
          "    register:\n      - {{addr: {}, port: 10, type: downlink, value: \"0x0101\"{}}}\n",
          eui, reg, reg == kRegD ? ", replaceQueued: true" : "");
    }
    dirs_.WriteConfig(
        fmt::format("dataDir: data\nhttp:\n  listenAddr: 127.0.0.1:{}\n"
                    "chirpstack:\n  server: {}\n  username: admin\n  password: admin\n  broker: tcp://127.0.0.1:{}\n"
                    "modbus:\n  port: {}\n  baud: 19200\n  parity: none\n  slaveId: 1\n  downlinkTimeoutMs: 20000\n"
                    "  tcp:\n    listenAddr: 127.0.0.1:{}\n{}"
                    "mapping:\n{}",
                    http_port_, sim_.Url(), FreePort(), (dirs_ / "tty-daemon").string(), tcp_port_, modbus_extra,
                    mapping));
    daemon_ = dirs_.Start();
    ASSERT_TRUE(daemon_.WaitForOutput("Modbus TCP server running at ")) << daemon_.PlainOutput();
    ASSERT_TRUE(WaitFor(
        [&] {
          const Json devices = sim_.Get("devices");
          return devices.contains(kDeviceA) && devices.contains(kDeviceB) && devices.contains(kDeviceC) &&
                 devices.contains(kDeviceD);
        },
        20s))
        << daemon_.PlainOutput();
    // The start's provisioning logs in once more for the gateway; the tests count the downlinks' own.
    ASSERT_TRUE(daemon_.WaitForOutput("Sync LoRaWAN Activations", 20s)) << daemon_.PlainOutput();
  }

  void SlowServer(int ms) { ASSERT_EQ(sim_.Put("delay", fmt::format("{{\"queueMs\": {}}}", ms)), 200); }
  std::size_t Queued(const char* eui) {
    const Json q = sim_.Get("queue");
    return q.contains(eui) ? q[eui].size() : 0;
  }
  int Logins() { return sim_.Get("logins")["logins"].get<int>(); }
  std::string Metrics() {
    auto res = httplib::Client("127.0.0.1", http_port_).Get("/metrics");
    return res ? res->body : "";
  }
  // A write on a connection of its own, its answer (0 or errno) to come.
  std::future<int> WriteInBackground(int address, std::uint16_t value) {
    return std::async(std::launch::async, [this, address, value] {
      auto m = LibMaster::Tcp(tcp_port_, 30);
      return m.Connected() ? m.Write(address, value) : -1;
    });
  }
  // Waits until the daemon holds `n` downlinks not yet answered by the (slow) server.
  bool Pending(int n) {
    return WaitFor([&] { return Metrics().find(fmt::format("\ndownlink_pending {}\n", n)) != std::string::npos; });
  }

  DaemonDirs dirs_;
  ChirpstackSim sim_;
  PtyPair line_{dirs_ / "tty-daemon", dirs_ / "tty-master"};
  const int http_port_ = FreePort();
  const int tcp_port_ = FreePort();
  Process daemon_;
};

TEST_F(DownlinkDaemonTest, OtherMastersReadWhileAWriteWaitsForASlowServer) {
  StartDaemon();
  SlowServer(3000);
  auto write = WriteInBackground(kRegA, 1);
  ASSERT_TRUE(Pending(1));
  // While the server holds the downlink: another TCP master and the serial line are served.
  auto tcp = LibMaster::Tcp(tcp_port_, 1);
  auto rtu = LibMaster::Rtu((dirs_ / "tty-master").string(), 1);
  ASSERT_TRUE(tcp.Connected() && rtu.Connected());
  int tcp_served = 0, rtu_served = 0;
  for (int i = 0; i < 10; ++i) {
    tcp_served += tcp.ReadsOne(kRegB);
    rtu_served += rtu.ReadsOne(kRegB);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(tcp_served, 10);
  EXPECT_EQ(rtu_served, 10);
  // The writer's own answer waited for the downlink, which went through.
  EXPECT_EQ(write.get(), 0) << daemon_.PlainOutput();
  EXPECT_EQ(Queued(kDeviceA), 1u);
  EXPECT_EQ(tcp.Read(kRegA), 1);
}

TEST_F(DownlinkDaemonTest, AWriteOnTheLineIsAnsweredWithinTheMastersTimeout) {
  StartDaemon();
  SlowServer(3000);
  // The master waits 1 s (modbus.masterTimeoutMs, and libmodbus's own timeout): the slave waits
  // for the downlink half of that, then answers the write as taken; the line goes on.
  auto rtu = LibMaster::Rtu((dirs_ / "tty-master").string(), 1);
  ASSERT_TRUE(rtu.Connected());
  EXPECT_EQ(rtu.Write(kRegA, 1), 0) << daemon_.PlainOutput();
  int served = 0;
  for (int i = 0; i < 5; ++i) served += rtu.ReadsOne(kRegB);
  EXPECT_EQ(served, 5);
  // The downlink goes through all the same.
  EXPECT_TRUE(WaitFor([&] { return Queued(kDeviceA) == 1; })) << daemon_.PlainOutput();
  EXPECT_EQ(rtu.Read(kRegA), 1);
}

TEST_F(DownlinkDaemonTest, WritesBeyondTheBoundsGetServerBusy) {
  StartDaemon("  maxPendingDownlinksPerDevice: 1\n  maxPendingDownlinks: 2\n");
  SlowServer(2000);
  auto first_a = WriteInBackground(kRegA, 5);
  ASSERT_TRUE(Pending(1));
  auto master = LibMaster::Tcp(tcp_port_, 1);
  ASSERT_TRUE(master.Connected());
  // Device A holds its one pending downlink: refused at once, and the register is 0 again.
  EXPECT_EQ(master.Write(kRegA, 7), EMBXSBUSY) << daemon_.PlainOutput();
  EXPECT_EQ(master.Read(kRegA), 0);
  // B may have one; then the two of the whole queue are taken and C is refused.
  auto first_b = WriteInBackground(kRegB, 5);
  ASSERT_TRUE(Pending(2));
  EXPECT_EQ(master.Write(kRegC, 7), EMBXSBUSY);
  EXPECT_EQ(first_a.get(), 0);
  EXPECT_EQ(first_b.get(), 0);
  EXPECT_EQ(Queued(kDeviceA), 1u);
  EXPECT_EQ(Queued(kDeviceB), 1u);
  EXPECT_EQ(Queued(kDeviceC), 0u);
  EXPECT_NE(Metrics().find("\ndownlink_busy_total 2\n"), std::string::npos) << Metrics();
}

TEST_F(DownlinkDaemonTest, DownlinksOfAMasterThatHungUpAreDropped) {
  StartDaemon();
  SlowServer(2000);
  auto busy = WriteInBackground(kRegB, 1);  // keeps the server busy
  ASSERT_TRUE(Pending(1));
  {
    // Five writes in one go, and gone before any answer.
    RawConnection leaving(tcp_port_);
    Bytes writes;
    for (std::uint16_t tid = 1; tid <= 5; ++tid) {
      const Bytes one = Adu(tid, 1, {6, 0, kRegA, 0, 9});
      writes.insert(writes.end(), one.begin(), one.end());
    }
    leaving.Send(writes);
    ASSERT_TRUE(Pending(2));
  }
  ASSERT_TRUE(WaitFor([&] { return Metrics().find("\ndownlink_dropped_total 1\n") != std::string::npos; }))
      << Metrics();
  EXPECT_EQ(busy.get(), 0);
  SlowServer(0);
  // A later master's write still goes through; nothing of the one that left was sent.
  auto master = LibMaster::Tcp(tcp_port_, 5);
  EXPECT_EQ(master.Write(kRegC, 1), 0);
  EXPECT_EQ(Queued(kDeviceA), 0u);
  EXPECT_EQ(Queued(kDeviceB), 1u);
  EXPECT_EQ(master.Read(kRegA), 0);
}

TEST_F(DownlinkDaemonTest, OneLoginServesManyWrites) {
  StartDaemon();
  const int before = Logins();
  auto master = LibMaster::Tcp(tcp_port_, 5);
  ASSERT_TRUE(master.Connected());
  for (int i = 0; i < 20; ++i) ASSERT_EQ(master.Write(kRegA, 1), 0) << i << daemon_.PlainOutput();
  EXPECT_EQ(Queued(kDeviceA), 20u);
  EXPECT_EQ(Logins() - before, 1);
  // The server forgets its tokens: the next write logs in once more and goes through.
  ASSERT_EQ(sim_.Delete("tokens"), 200);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(master.Write(kRegA, 1), 0) << i << daemon_.PlainOutput();
  EXPECT_EQ(Queued(kDeviceA), 25u);
  EXPECT_EQ(Logins() - before, 2);
}

TEST_F(DownlinkDaemonTest, AReplacingEntryLeavesOnlyTheNewestItemQueued) {
  StartDaemon();
  auto master = LibMaster::Tcp(tcp_port_, 5);
  ASSERT_TRUE(master.Connected());
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(master.Write(kRegA, 1), 0) << daemon_.PlainOutput();
    ASSERT_EQ(master.Write(kRegD, 1), 0) << daemon_.PlainOutput();
  }
  EXPECT_EQ(Queued(kDeviceA), 5u);  // the default: every write queues an item
  EXPECT_EQ(Queued(kDeviceD), 1u);
  EXPECT_EQ(daemon_.PlainOutput().find("Downlink queue flush failed"), std::string::npos);
  // The operator's view names per downlink entry what it sent last, and when.
  httplib::Client web("127.0.0.1", http_port_);
  auto login = web.Post("/api/login", R"({"user":"admin","password":"admin"})", "application/json");
  ASSERT_TRUE(login && login->status == 200);
  const std::string token = Json::parse(login->body).value("access_token", "");
  auto view = web.Get("/api/registers", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(view && view->status == 200);
  const Json registers = Json::parse(view->body)["registers"];
  std::map<int, Json> last_sent;
  for (const auto& entry : registers) last_sent[entry["address"].get<int>()] = entry["lastSent"];
  ASSERT_TRUE(last_sent[kRegD].is_object()) << view->body;
  EXPECT_EQ(last_sent[kRegD]["data"], "AQE=");
  EXPECT_EQ(last_sent[kRegD]["port"], 10);
  EXPECT_TRUE(last_sent[kRegD]["at"].get<std::string>().ends_with("Z"));
  EXPECT_TRUE(last_sent[kRegC].is_null());  // never written
}

}  // namespace
}  // namespace kestor::modbus::test
