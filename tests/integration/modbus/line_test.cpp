// The serial line's timing and hygiene, driven from the far end of a pseudo-terminal by an
// independent master (libmodbus, or hand-made frames where exact bytes and times matter): the
// silent interval before every reply, no late replies, requests of unknown length, echo
// suppression and the line counters.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include "chirpstack/rest_downlinker.hpp"
#include "config/config.hpp"
#include "fixture.hpp"
#include "metrics/metrics.hpp"

namespace kestor::modbus::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The sample of one series in the exposition text; 0 when it is not there yet.
double Sample(const std::string& series) {
  const std::string text = metrics::RenderText();
  const std::string key = "\n" + series + " ";
  const auto at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::stod(text.substr(at + key.size()));
}

class LineTest : public PtySlaveTest {
 protected:
  void SetUp() override {
    map_.Set(0, 111);
    map_.Set(1, 222);
    map_.InitDownlinkRegister(2, "downlink");
    map_.InitDownlinkRegister(21, "downlink-var");
  }
  // Exactly `n` bytes from the line, or what arrived until the deadline.
  Bytes ReadExactly(std::size_t n, std::chrono::milliseconds timeout = 2s) const {
    Bytes out;
    const auto deadline = Clock::now() + timeout;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{pty_.Master(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) break;
      std::uint8_t buf[256];
      const ssize_t got = ::read(pty_.Master(), buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
};

// --- The silent interval ----------------------------------------------------------------------

class SilentIntervalTest : public LineTest, public ::testing::WithParamInterface<std::int64_t> {};

// Whatever the load and the wake-up latency, no reply ever starts before the silent interval after
// its request has passed: checked over many requests, singly and two in one write.
TEST_P(SilentIntervalTest, NoReplyStartsBeforeTheSilentInterval) {
  config_.baud = GetParam();
  Start();
  // 3.5 characters of 11 bits; a fixed 1.75 ms above 19200 bit/s.
  const std::chrono::nanoseconds silent =
      GetParam() <= 19200 ? std::chrono::nanoseconds(38'500'000'000LL / GetParam()) : std::chrono::microseconds(1750);
  const Bytes req = Framed({kSlave, 3, 0, 0, 0, 1});
  const Bytes want = Framed({kSlave, 3, 2, 0, 111});
  for (int i = 0; i < 150; ++i) {
    const auto sent = Clock::now();
    pty_.WriteRaw(req);
    pollfd p{pty_.Master(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    const auto first_byte = Clock::now();
    ASSERT_GE(first_byte - sent, silent) << "request " << i;
    ASSERT_EQ(ReadExactly(want.size()), want) << "request " << i;
  }
  // Two requests that arrive together: two replies, each after a silent interval of its own.
  Bytes two = req;
  const Bytes second = Framed({kSlave, 3, 0, 1, 0, 1});
  two.insert(two.end(), second.begin(), second.end());
  for (int i = 0; i < 20; ++i) {
    const auto sent = Clock::now();
    pty_.WriteRaw(two);
    ASSERT_EQ(ReadExactly(want.size()), want);
    const auto first_reply = Clock::now();
    ASSERT_GE(first_reply - sent, silent);
    ASSERT_EQ(ReadExactly(7), Framed({kSlave, 3, 2, 0, 222}));
    // The second reply followed the first one's line time plus a silent interval.
    ASSERT_GE(Clock::now() - sent, 2 * silent);
  }
}

INSTANTIATE_TEST_SUITE_P(Line, SilentIntervalTest, ::testing::Values(9600, 115200),
                         [](const auto& info) { return "Baud" + std::to_string(info.param); });

// --- Requests of unknown length -------------------------------------------------------------------

TEST_F(LineTest, FunctionsOfUnknownLengthGetExceptionOneAfterSilence) {
  Start();
  EXPECT_THAT(Raw({kSlave, 7}), ElementsAre(kSlave, 0x87, 1));
  EXPECT_THAT(Raw({kSlave, 8, 0, 0, 0xA5, 0x37}), ElementsAre(kSlave, 0x88, 1));
  EXPECT_THAT(Raw({kSlave, 11}), ElementsAre(kSlave, 0x8B, 1));
  EXPECT_THAT(Raw({kSlave, 12}), ElementsAre(kSlave, 0x8C, 1));
  EXPECT_THAT(Raw({kSlave, 0x2B, 0x0E, 1, 0}), ElementsAre(kSlave, 0xAB, 1));
  std::uint8_t id[64];
  EXPECT_EQ(modbus_report_slave_id(**master_, sizeof id, id), -1);  // function 17
  EXPECT_EQ(errno, EMBXILFUN);
  // The line goes on as before.
  EXPECT_THAT(master_->Read(0, 2).value(), ElementsAre(111, 222));
}

// --- No stale answers -------------------------------------------------------------------------

// A REST peer that accepts connections and never says a word.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "silent peer: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(LineTest, NoLateReplyAndPiledUpRequestsDroppedWhenRestPeerIsSilent) {
  SilentPeer peer;
  config::Loader loader;
  SetupDefaultConfig(loader);
  ASSERT_TRUE(loader.ReadText("chirpstack:\n  server: http://127.0.0.1:" + std::to_string(peer.Port()) +
                                  "\n  username: admin\n  password: admin\n"
                                  "mapping:\n  - devEUI: \"0102030405060708\"\n    register:\n"
                                  "      - {addr: 2, type: downlink, port: 5, value: \"0x01\"}\n",
                              "yaml"));
  chirpstack::RestDownlinker downlinker(loader.CachedMappings().first, GetChirpstack(loader),
                                        {.connect = 300ms, .whole = 800ms});
  config_.master_timeout_ms = 300;
  const double stale_before = Sample("modbus_stale_requests_dropped_total");
  Start(downlinker);
  modbus_set_response_timeout(**master_, 0, 300'000);

  const auto start = Clock::now();
  EXPECT_EQ(master_->WriteOne(2, 1), ETIMEDOUT);  // the master gives up on the write
  // ... and polls on while the slave still waits for the REST peer.
  for (int i = 0; i < 3; ++i) pty_.WriteRaw(Framed({kSlave, 3, 0, 0, 0, 1}));
  ASSERT_TRUE(logs_.WaitCount("no reply, requests that arrived meanwhile dropped", 1, 10s)) << logs_.Text();
  // The downlink's own time limit ended the wait, not the transport's 30 s.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_THAT(logs_.Lines()[logs_.Find("requests that arrived meanwhile dropped")], HasSubstr("piledUp=3"));
  EXPECT_EQ(Sample("modbus_stale_requests_dropped_total") - stale_before, 4);
  // Nothing came late: neither the write's exception nor answers to the abandoned polls.
  EXPECT_TRUE(pty_.ReadAvailable(300ms).empty());
  modbus_set_response_timeout(**master_, 2, 0);
  EXPECT_THAT(master_->Read(0, 2).value(), ElementsAre(111, 222));
}

// A slow downlink within the master's patience is still answered.
TEST_F(LineTest, SlowButTimelyRequestIsAnswered) {
  class SlowDownlinker : public FakeDownlinker {
   public:
    Result<DeviceDownlinkResponse> AddDownlink(std::uint16_t address) override {
      std::this_thread::sleep_for(100ms);  // stands for a REST exchange
      return FakeDownlinker::AddDownlink(address);
    }
  } slow;
  Start(slow);
  EXPECT_EQ(master_->WriteOne(2, 1), 0);
  EXPECT_EQ(logs_.Count("requests that arrived meanwhile dropped"), 0);
}

// --- Echo suppression ---------------------------------------------------------------------------

TEST_F(LineTest, EchoOfTheReplyIsDroppedBeforeTheNextRequest) {
  config_.rs485.echo = true;
  // This thread plays the adapter: on a loaded machine it may hand the echo back late.
  Start(dl_, {.echo_margin = std::chrono::seconds(2)});
  const Bytes req = Framed({kSlave, 3, 0, 0, 0, 1});
  const Bytes want = Framed({kSlave, 3, 2, 0, 111});
  for (int i = 0; i < 20; ++i) {
    pty_.WriteRaw(req);
    const Bytes reply = ReadExactly(want.size());
    ASSERT_EQ(reply, want) << "request " << i;
    pty_.WriteRaw(reply);  // the adapter hands back what was sent
  }
  EXPECT_THAT(master_->Read(1, 1).value(), ElementsAre(222));
}

// --- Real-time priority ---------------------------------------------------------------------------

// The number of this process's threads that run SCHED_FIFO at `priority` (/proc/self/task/*/stat
// fields 40 rt_priority and 41 policy).
int FifoThreads(int priority) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string stat = kestor::test::ReadFile(task.path() / "stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f{"", "", ""};  // fields 1 and 2 are before ')'; index = field number
    for (std::string x; rest >> x;) f.push_back(x);
    if (f.size() > 41 && f[40] == std::to_string(priority) && f[41] == "1") ++n;
  }
  return n;
}

TEST_F(LineTest, RealtimePriorityIsSetOrWarnedAbout) {
  config_.realtime_priority = 7;
  ASSERT_EQ(FifoThreads(7), 0);
  Start();
  ASSERT_TRUE(master_->Read(0, 1));
  const bool warned = logs_.Count("failed to set real-time priority for the Modbus thread") == 1;
  // Privileged (CAP_SYS_NICE), the serving thread runs SCHED_FIFO 7; otherwise the daemon said why not.
  EXPECT_TRUE(warned != (FifoThreads(7) >= 1)) << logs_.Text();
}

// --- RS-485 -------------------------------------------------------------------------------------

// A pty has no RS-485 mode: the open fails with the port and the reason, and is retried.
TEST_F(LineTest, Rs485RefusedByTheDriverFailsTheOpenAndIsRetried) {
  config_.rs485.enabled = true;
  ServiceThread service(config_, map_, dl_);
  ASSERT_TRUE(logs_.WaitCount("failed to open Modbus serial port", 2, 5s)) << logs_.Text();
  const std::string line = logs_.Lines()[logs_.Find("failed to open Modbus serial port")];
  EXPECT_THAT(line, HasSubstr(pty_.Path() + " refuses RS-485 mode: set RS-485 mode: Inappropriate ioctl for device"));
  EXPECT_EQ(logs_.Count("Modbus server running"), 0);
}

// --- Line counters ------------------------------------------------------------------------------

TEST_F(LineTest, LineCountersFollowTheTraffic) {
  const std::map<std::string, double> before = {
      {"fc3", Sample("modbus_requests_total{function=\"3\"}")},
      {"fc4", Sample("modbus_requests_total{function=\"4\"}")},
      {"fc6", Sample("modbus_requests_total{function=\"6\"}")},
      {"ex1", Sample("modbus_exceptions_total{code=\"1\"}")},
      {"ex2", Sample("modbus_exceptions_total{code=\"2\"}")},
      {"crc", Sample("modbus_crc_errors_total")},
      {"other", Sample("modbus_other_unit_frames_total")},
      {"broadcast", Sample("modbus_broadcasts_total")},
      {"in", Sample("modbus_received_bytes_total")},
      {"out", Sample("modbus_sent_bytes_total")},
      {"reopens", Sample("modbus_port_reopens_total")},
      {"delays", Sample("modbus_reply_delay_seconds_count")},
  };
  auto delta = [&](const std::string& key, const std::string& series) { return Sample(series) - before.at(key); };
  Start(dl_, {.restart_interval = 2500ms});

  ASSERT_TRUE(master_->Read(0, 1));  // 8 bytes in, 7 out
  ASSERT_TRUE(master_->Read(0, 2));  // 8 in, 9 out
  std::uint16_t regs[1];
  EXPECT_EQ(modbus_read_input_registers(**master_, 0, 1, regs), -1);  // 8 in, 5 out: exception 1
  EXPECT_EQ(master_->WriteOne(0, 1), EMBXILADD);                      // 8 in, 5 out: exception 2
  Bytes bad = Framed({kSlave, 3, 0, 0, 0, 1});
  bad.back() ^= 0xFF;
  pty_.WriteRaw(bad);  // 8 in
  EXPECT_TRUE(pty_.ReadAvailable(100ms).empty());
  Master other(pty_.Master(), 9, 115200);
  modbus_set_response_timeout(*other, 0, 200'000);
  EXPECT_EQ(other.Read(0, 1).error(), ETIMEDOUT);  // 8 in
  pty_.WriteRaw(Framed({0, 6, 0, 21, 0, 99}));     // 8 in, broadcast
  EXPECT_TRUE(pty_.ReadAvailable(100ms).empty());

  EXPECT_EQ(delta("fc3", "modbus_requests_total{function=\"3\"}"), 2);
  EXPECT_EQ(delta("fc4", "modbus_requests_total{function=\"4\"}"), 1);
  EXPECT_EQ(delta("fc6", "modbus_requests_total{function=\"6\"}"), 2);  // the broadcast too
  EXPECT_EQ(delta("ex1", "modbus_exceptions_total{code=\"1\"}"), 1);
  EXPECT_EQ(delta("ex2", "modbus_exceptions_total{code=\"2\"}"), 1);
  EXPECT_EQ(delta("crc", "modbus_crc_errors_total"), 1);
  EXPECT_EQ(delta("other", "modbus_other_unit_frames_total"), 1);
  EXPECT_EQ(delta("broadcast", "modbus_broadcasts_total"), 1);
  EXPECT_EQ(delta("in", "modbus_received_bytes_total"), 7 * 8);
  EXPECT_EQ(delta("out", "modbus_sent_bytes_total"), 7 + 9 + 5 + 5);
  EXPECT_EQ(delta("delays", "modbus_reply_delay_seconds_count"), 4);
  EXPECT_THAT(metrics::RenderText(), HasSubstr("# TYPE modbus_reply_delay_seconds histogram\n"));

  ASSERT_TRUE(logs_.WaitCount("Modbus server running ...", 2, 10s));
  EXPECT_EQ(delta("reopens", "modbus_port_reopens_total"), 1);
}

}  // namespace
}  // namespace kestor::modbus::test
