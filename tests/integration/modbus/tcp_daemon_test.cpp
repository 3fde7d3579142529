// The daemon's Modbus TCP slave against masters that hold its connection places: slow requests
// from several addresses, and one address that keeps many connections busy and opens new ones.
// A probe master on another loopback address counts the answers it gets.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "raw_tcp.hpp"
#include "support/process.hpp"

namespace kestor::modbus::test {
namespace {

using kestor::test::DaemonDirs;
using kestor::test::FreePort;
using kestor::test::Process;

const Bytes kRead = Adu(1, 1, {3, 0, 0, 0, 1});  // one register of unit 1
constexpr std::size_t kReplySize = 11;

// `count` connections from the addresses `from` (in turn), reopened as the slave closes them.
// Slow: each sends a header announcing a long request, then one byte of it every 2 s. Busy: each
// asks for a register every 20 ms and reads the answers.
class Masters {
 public:
  enum class Kind { kSlow, kBusy };
  Masters(int port, std::vector<std::string> from, std::size_t count, Kind kind)
      : port_(port), from_(std::move(from)), conns_(count), kind_(kind) {
    thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
  }
  // Whether as many connections were opened as there are masters.
  bool Started() const { return started_; }

 private:
  void Run(const std::stop_token& stop) {
    const Bytes long_header = {0, 9, 0, 0, 0, 254, 1};  // 253 bytes of PDU announced
    std::size_t opened = 0;
    auto next_byte = std::chrono::steady_clock::now();
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        if (conns_[i]) continue;
        conns_[i] = std::make_unique<RawConnection>(port_, from_[i % from_.size()].c_str());
        if (!conns_[i]->TrySend(kind_ == Kind::kSlow ? long_header : kRead)) conns_[i].reset();
        if (++opened >= conns_.size()) started_ = true;
      }
      const auto now = std::chrono::steady_clock::now();
      const bool send = kind_ == Kind::kBusy || now >= next_byte;
      if (kind_ == Kind::kSlow && send) next_byte = now + 2s;
      for (auto& c : conns_) {
        if (c && send && !c->TrySend(kind_ == Kind::kSlow ? Bytes{3} : kRead)) c.reset();
      }
      fds.clear();
      for (const auto& c : conns_) fds.push_back({c ? c->Fd() : -1, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      std::uint8_t buf[4096];
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents != 0 && ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) conns_[i].reset();
      }
      std::this_thread::sleep_for(20ms);  // the masters' pace
    }
  }

  int port_;
  std::vector<std::string> from_;
  std::vector<std::unique_ptr<RawConnection>> conns_;
  Kind kind_;
  std::atomic<bool> started_{false};
  std::jthread thread_;
};

class TcpDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs_.WriteConfig(
        fmt::format("dataDir: data\nhttp:\n  listenAddr: 127.0.0.1:{}\nmodbus:\n  disabled: true\n  slaveId: 1\n"
                    "  tcp:\n    listenAddr: 127.0.0.1:{}\n    idleTimeout: 20s\n"
                    "chirpstack:\n  username: admin\n  password: pw\n  broker: tcp://127.0.0.1:{}\n",
                    FreePort(), port_, FreePort()));
    daemon_ = dirs_.Start();
    ASSERT_TRUE(daemon_.WaitForOutput("Modbus TCP server running at ")) << daemon_.PlainOutput();
  }

  const int port_ = FreePort();
  DaemonDirs dirs_;
  Process daemon_;
};

TEST_F(TcpDaemonTest, SlowMastersOnSeveralAddressesDoNotLockOthersOut) {
  // Twice the 16 places, from eight addresses, each connection one byte into a request.
  Masters slow(port_,
               {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14", "127.0.0.15", "127.0.0.16",
                "127.0.0.17"},
               32, Masters::Kind::kSlow);
  ASSERT_TRUE(kestor::test::WaitFor([&] { return slow.Started(); }));
  // A connection that arrives while a burst of reconnecting slow masters has just taken every place
  // is refused (none of them is idle yet); the probe then reconnects, as a master does. Locked out
  // would be a poll that finds no place in three tries.
  const auto poll_once = [&] {
    for (int attempt = 0; attempt < 3; ++attempt) {
      RawConnection probe(port_, "127.0.0.2");
      if (probe.TrySend(kRead) && probe.Receive(kReplySize, 2s).size() == kReplySize) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  int served = 0;
  for (int i = 0; i < 10; ++i) {
    if (poll_once()) ++served;
    std::this_thread::sleep_for(300ms);  // the probe's polling pace
  }
  EXPECT_EQ(served, 10);
}

TEST_F(TcpDaemonTest, OneBusyAddressDoesNotPushOthersOut) {
  // One address keeps more connections than the slave has places, all asking all the time, and
  // opens new ones as they are closed; a master elsewhere polls on its one connection.
  Masters busy(port_, {"127.0.0.1"}, 24, Masters::Kind::kBusy);
  ASSERT_TRUE(kestor::test::WaitFor([&] { return busy.Started(); }));
  auto probe = std::make_unique<RawConnection>(port_, "127.0.0.2");
  int served = 0;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(300ms);  // the probe's polling pace
    if (probe->TrySend(kRead) && probe->Receive(kReplySize, 2s).size() == kReplySize) {
      ++served;
    } else {
      probe = std::make_unique<RawConnection>(port_, "127.0.0.2");
    }
  }
  EXPECT_EQ(served, 10);
}

}  // namespace
}  // namespace kestor::modbus::test
