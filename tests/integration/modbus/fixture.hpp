#pragma once
// Test parts for the Modbus RTU slave: a pseudo-terminal pair reached through a symlink (so that a
// "replugged" port comes back under the same path), log capture, the service on a thread of its
// own, and a libmodbus master on the pty's master side.
#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "modbus/modbus_service.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "util/log.hpp"

namespace kestor::modbus::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A bit-by-bit CRC-16/MODBUS for hand-made frames, written apart from the slave's table version.
inline Bytes Framed(Bytes f) {
  std::uint16_t crc = 0xFFFF;
  for (auto b : f) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  f.push_back(crc & 0xFF);
  f.push_back(crc >> 8);
  return f;
}

// A pty whose slave side is reachable as `<dir>/ttyTEST`. The test holds the master side.
class PtyLink {
 public:
  explicit PtyLink(const std::filesystem::path& dir) : link_(dir / "ttyTEST") { Plug(); }
  ~PtyLink() { Unplug(); }
  // A fresh pty behind the link.
  void Plug() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) ADD_FAILURE() << "no pty";
    const std::filesystem::path tmp = link_.string() + ".new";
    std::filesystem::remove(tmp);
    std::filesystem::create_symlink(::ptsname(master_), tmp);
    std::filesystem::rename(tmp, link_);
  }
  // The adapter vanishes: the device node goes away and the master side closes. The link goes
  // too: the pty's number is free again and another test may be given it.
  void Unplug() {
    std::error_code ec;
    std::filesystem::remove(link_, ec);
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  int Master() const { return master_; }
  std::string Path() const { return link_.string(); }

  void WriteRaw(const Bytes& b) const {
    ASSERT_EQ(::write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  // Everything that arrives within `first` of the call and then within `quiet` of the previous byte.
  Bytes ReadAvailable(std::chrono::milliseconds first, std::chrono::milliseconds quiet = 100ms) const {
    Bytes out;
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      const auto wait = out.empty() ? first : quiet;
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0 || !(p.revents & POLLIN)) return out;
      std::uint8_t buf[512];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return out;
      out.insert(out.end(), buf, buf + n);
    }
  }

 private:
  std::filesystem::path link_;
  int master_ = -1;
};

using kestor::test::LogCapture;

// Records downlink calls; fails the listed addresses.
class FakeDownlinker : public Downlinker {
 public:
  Result<DeviceDownlinkResponse> AddDownlink(std::uint16_t address) override {
    std::this_thread::sleep_for(delay_.load());  // the time of a REST call, when set
    std::lock_guard lock(mu_);
    calls_.push_back("dl " + std::to_string(address));
    if (fail_ == address) return Fail("downlink creation failed: 500");
    return DeviceDownlinkResponse{.f_cnt = 3, .dev_eui = "0102030405060708"};
  }
  Result<std::optional<DeviceDownlinkResponse>> AddVarDownlink(std::uint16_t address, std::uint8_t port,
                                                               std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(mu_);
    std::string call = "var " + std::to_string(address) + " port " + std::to_string(port) + ":";
    for (auto b : payload) call += fmt::format(" {:02X}", b);
    calls_.push_back(call);
    if (fail_ == address) return Fail("dl-var too long");
    return std::optional(DeviceDownlinkResponse{.f_cnt = 4, .dev_eui = "0102030405060708"});
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void FailAt(std::uint16_t address) {
    std::lock_guard lock(mu_);
    fail_ = address;
  }
  // Each downlink takes this long from now on.
  void DelayBy(std::chrono::milliseconds delay) { delay_ = delay; }

 private:
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  int fail_ = -1;
};

// ModbusService::Run on a thread of its own; Stop() ends it and gives its result.
class ServiceThread {
 public:
  ServiceThread(const ModbusConfig& config, RegisterMap& map, Downlinker& dl, ModbusServiceOptions options = {})
      : service_(&config, &map, dl, options) {
    if (auto st = service_.Init(ctx_); !st) ADD_FAILURE() << st.error().Message();
    thread_ = std::jthread([this] {
      result_ = service_.Run(ctx_);
      done_ = true;
    });
  }
  ~ServiceThread() { Stop(); }
  Status Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  bool Done() const { return done_; }

 private:
  Context ctx_ = Context::Background().WithCancel();
  ModbusService service_;
  Status result_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

// A libmodbus RTU master speaking through the pty's master descriptor (which it does not own).
class Master {
 public:
  Master(int fd, int slave, int baud = 9600) {
    ctx_ = modbus_new_rtu("/dev/null", baud, 'N', 8, 1);
    modbus_set_socket(ctx_, fd);
    modbus_set_slave(ctx_, slave);
    modbus_set_response_timeout(ctx_, 1, 0);
  }
  // Any other libmodbus context (TCP), owned and closed with the master.
  Master(modbus_t* ctx, int slave) : ctx_(ctx), owned_(true) {
    modbus_set_slave(ctx_, slave);
    modbus_set_response_timeout(ctx_, 1, 0);
  }
  ~Master() {
    if (owned_) modbus_close(ctx_);
    modbus_free(ctx_);
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;
  modbus_t* operator*() const { return ctx_; }

  // Registers, or the errno libmodbus gives (EMBXILFUN, EMBXILADD, ETIMEDOUT, ...).
  std::expected<std::vector<std::uint16_t>, int> Read(int start, int count) const {
    std::vector<std::uint16_t> v(count);
    if (modbus_read_registers(ctx_, start, count, v.data()) != count) return std::unexpected(errno);
    return v;
  }
  int WriteOne(int address, std::uint16_t value) const {
    return modbus_write_register(ctx_, address, value) == 1 ? 0 : errno;
  }
  // A raw request (libmodbus adds the CRC); the reply without CRC, or nothing.
  Bytes Raw(Bytes request) const {
    if (modbus_send_raw_request(ctx_, request.data(), static_cast<int>(request.size())) < 0) return {};
    std::uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    const int n = modbus_receive_confirmation(ctx_, rsp);
    if (n < 3) return {};
    return Bytes(rsp, rsp + n - 2);
  }
  int WriteMany(int start, std::vector<std::uint16_t> values) const {
    const int n = static_cast<int>(values.size());
    return modbus_write_registers(ctx_, start, n, values.data()) == n ? 0 : errno;
  }

 private:
  modbus_t* ctx_;
  bool owned_ = false;
};

// Runs pymodbus_master.py (an independent master) with these arguments and gives its output; a
// pymodbus that cannot load or a script that fails is a test failure, never a pass.
inline std::string RunPymodbusMaster(std::vector<std::string> args) {
  if (std::system("/usr/bin/python3 -c 'import pymodbus.client'") != 0) {
    ADD_FAILURE() << "pymodbus cannot be loaded (python3-pymodbus, python3-serial-asyncio)";
    return "";
  }
  args.insert(args.begin(),
              {"/usr/bin/python3", kestor::test::SourcePath("tests/integration/modbus/pymodbus_master.py")});
  auto run = kestor::test::Process::Start(args);
  EXPECT_EQ(run.Wait(30s), 0) << run.Output();
  return run.Output();
}

// The slave address every test serves.
constexpr int kSlave = 7;

// The register layout most tests serve: three values, a downlink register, a trigger and two
// variable-downlink data registers behind it.
inline void ServeStandardLayout(RegisterMap& map) {
  map.Set(0, 111);
  map.Set(1, 222);
  map.Set(2, 333);
  map.InitDownlinkRegister(10, "downlink");
  map.InitDownlinkTrigger(20);
  map.InitDownlinkRegister(21, "downlink-var");
  map.InitDownlinkRegister(22, "downlink-var");
}

// What every slave test holds: the captured log, the settings, the registers and a downlinker.
class SlaveTestBase : public ::testing::Test {
 protected:
  LogCapture logs_{Level::kInfo};
  ModbusConfig config_;
  RegisterMap map_;
  FakeDownlinker dl_;
};

// The RTU slave on a pty of this test's own, at 115200 bit/s without parity (ptys refuse
// parity); Start() runs the service and connects a libmodbus master to the pty's far end.
class PtySlaveTest : public SlaveTestBase {
 protected:
  PtySlaveTest() {
    config_.port = pty_.Path();
    config_.baud = 115200;
    config_.parity = "none";
    config_.slave_id = kSlave;
  }
  void Start(Downlinker& dl, ModbusServiceOptions options = {}) {
    service_ = std::make_unique<ServiceThread>(config_, map_, dl, options);
    ASSERT_TRUE(logs_.WaitCount("Modbus server running ...", 1));
    master_ = std::make_unique<Master>(pty_.Master(), kSlave, static_cast<int>(config_.baud));
  }
  void Start(ModbusServiceOptions options = {}) { Start(dl_, options); }
  Bytes Raw(Bytes request) { return master_->Raw(std::move(request)); }

  kestor::test::TempDir dir_;
  PtyLink pty_{dir_.Path()};
  std::unique_ptr<ServiceThread> service_;
  std::unique_ptr<Master> master_;
};

}  // namespace kestor::modbus::test
