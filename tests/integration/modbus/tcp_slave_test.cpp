// The Modbus TCP slave over real loopback sockets, driven by independent masters: libmodbus from
// this process, raw sockets for the framing edge cases, and mbpoll and pymodbus as separate
// programs. Also the serial and TCP slaves served at once from one register map.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.hpp"
#include "metrics/metrics.hpp"
#include "modbus/modbus_tcp_service.hpp"
#include "raw_tcp.hpp"
#include "util/status_board.hpp"

namespace kestor::modbus::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ModbusTcpService::Run on a thread of its own, stopped on destruction.
class TcpServiceThread {
 public:
  TcpServiceThread(const ModbusConfig& config, RegisterMap& map, Downlinker& dl) : service_(&config, &map, dl) {
    if (auto st = service_.Init(ctx_); !st) ADD_FAILURE() << st.error().Message();
    thread_ = std::jthread([this] { result_ = service_.Run(ctx_); });
  }
  ~TcpServiceThread() {
    ctx_.Cancel();
    thread_.join();
    EXPECT_TRUE(result_) << result_.error().Message();
  }

 private:
  Context ctx_ = Context::Background().WithCancel();
  ModbusTcpService service_;
  Status result_;
  std::jthread thread_;
};

// A libmodbus TCP master, connected.
class TcpMaster : public Master {
 public:
  TcpMaster(int port, int unit) : Master(modbus_new_tcp("127.0.0.1", port), unit) {
    EXPECT_EQ(modbus_connect(**this), 0) << modbus_strerror(errno);
  }
};

double CounterValue(const std::string& name) { return metrics::NewCounter(name, "").Value(); }
double GaugeValue(const std::string& name) { return metrics::NewGauge(name, "").Value(); }

class TcpSlaveTest : public SlaveTestBase {
 protected:
  void SetUp() override {
    config_.disabled = true;  // the serial slave's switch: the TCP slave runs regardless
    config_.slave_id = kSlave;
    config_.tcp.listen_addr = "127.0.0.1:" + std::to_string(port_);
    ServeStandardLayout(map_);
  }
  void Start() {
    service_ = std::make_unique<TcpServiceThread>(config_, map_, dl_);
    ASSERT_TRUE(logs_.WaitCount("Modbus TCP server running at " + config_.tcp.listen_addr + " ...", 1)) << logs_.Text();
  }

  int port_ = kestor::test::FreePort();
  std::unique_ptr<TcpServiceThread> service_;
};

TEST_F(TcpSlaveTest, LibmodbusReadsWritesAndTriggersDownlinks) {
  Start();
  TcpMaster master(port_, kSlave);
  EXPECT_THAT(master.Read(0, 3).value(), ElementsAre(111, 222, 333));
  EXPECT_EQ(master.Read(0, 125).value().size(), 125u);
  EXPECT_EQ(master.WriteOne(10, 5), 0);
  EXPECT_THAT(dl_.Calls(), ElementsAre("dl 10"));
  EXPECT_EQ(master.WriteMany(21, {0x1122, 0x3344}), 0);
  EXPECT_EQ(master.WriteOne(20, 0x0203), 0);
  EXPECT_THAT(dl_.Calls(), ElementsAre("dl 10", "var 20 port 2: 11 22 33"));
  EXPECT_THAT(master.Read(20, 3).value(), ElementsAre(0x0203, 0x1122, 0x3344));
  EXPECT_THAT(logs_.Text(), HasSubstr("Downlink queuing successful."));
}

TEST_F(TcpSlaveTest, ExceptionsAndUnitIds) {
  Start();
  TcpMaster master(port_, kSlave);
  std::uint16_t regs[1];
  EXPECT_EQ(modbus_read_input_registers(*master, 0, 1, regs), -1);
  EXPECT_EQ(errno, EMBXILFUN);
  EXPECT_EQ(master.WriteOne(0, 1), EMBXILADD);
  dl_.FailAt(10);
  EXPECT_EQ(master.WriteOne(10, 1), EMBXSFAIL);
  EXPECT_THAT(master.Read(10, 1).value(), ElementsAre(0));

  // The TCP default unit (255) and 0 reach the same registers; any other unit fails fast.
  EXPECT_THAT(TcpMaster(port_, 255).Read(1, 1).value(), ElementsAre(222));
  EXPECT_THAT(TcpMaster(port_, 0).Read(2, 1).value(), ElementsAre(333));
  TcpMaster other(port_, 9);
  EXPECT_EQ(other.Read(0, 1).error(), EMBXGTAR);
  EXPECT_EQ(other.WriteOne(21, 77), EMBXGTAR);
  EXPECT_THAT(master.Read(21, 1).value(), ElementsAre(0));

  // Requests libmodbus would refuse to send.
  RawConnection raw(port_);
  raw.Send(Adu(0x0102, kSlave, {3, 0, 0, 0, 126}));
  EXPECT_THAT(raw.Receive(9), ElementsAre(1, 2, 0, 0, 0, 3, kSlave, 0x83, 3));
  raw.Send(Adu(0x0103, kSlave, {0x2B, 0x0E}));
  EXPECT_THAT(raw.Receive(9), ElementsAre(1, 3, 0, 0, 0, 3, kSlave, 0xAB, 1));
}

TEST_F(TcpSlaveTest, PipelinedAndSplitRequestsAreAnsweredInOrder) {
  Start();
  const double requests_before = CounterValue("modbus_tcp_requests_total");
  RawConnection raw(port_);
  // 200 requests in one write, reads and writes mixed, each with its own transaction id.
  Bytes burst;
  Bytes want;
  for (std::uint16_t i = 0; i < 200; ++i) {
    const std::uint16_t tid = static_cast<std::uint16_t>(0x8000 + i * 7);
    const auto th = static_cast<std::uint8_t>(tid >> 8), tl = static_cast<std::uint8_t>(tid);
    if (i % 2 == 0) {
      const auto Add = [&](const Bytes& b) { burst.insert(burst.end(), b.begin(), b.end()); };
      Add(Adu(tid, kSlave, {6, 0, 21, 0, static_cast<std::uint8_t>(i)}));
      Bytes echo = {th, tl, 0, 0, 0, 6, kSlave, 6, 0, 21, 0, static_cast<std::uint8_t>(i)};
      want.insert(want.end(), echo.begin(), echo.end());
    } else {
      const Bytes req = Adu(tid, kSlave, {3, 0, 21, 0, 1});
      burst.insert(burst.end(), req.begin(), req.end());
      // Reads the value the write just before it stored: proof of order.
      Bytes reply = {th, tl, 0, 0, 0, 5, kSlave, 3, 2, 0, static_cast<std::uint8_t>(i - 1)};
      want.insert(want.end(), reply.begin(), reply.end());
    }
  }
  raw.Send(burst);
  EXPECT_EQ(raw.Receive(want.size()), want);

  // One request in single bytes, the next one's first bytes in the same write as its last.
  const Bytes a = Adu(0x0A0B, kSlave, {3, 0, 0, 0, 2});
  const Bytes b = Adu(0x0C0D, 255, {3, 0, 2, 0, 1});
  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    raw.Send({a[i]});
    EXPECT_TRUE(raw.Receive(1, 20ms).empty());
  }
  Bytes rest = {a.back()};
  rest.insert(rest.end(), b.begin(), b.begin() + 3);
  raw.Send(rest);
  EXPECT_THAT(raw.Receive(13), ElementsAre(0x0A, 0x0B, 0, 0, 0, 7, kSlave, 3, 4, 0, 111, 0, 222));
  raw.Send(Bytes(b.begin() + 3, b.end()));
  EXPECT_THAT(raw.Receive(11), ElementsAre(0x0C, 0x0D, 0, 0, 0, 5, 255, 3, 2, 1, 77));
  EXPECT_EQ(CounterValue("modbus_tcp_requests_total") - requests_before, 202);
}

TEST_F(TcpSlaveTest, MalformedHeaderClosesOnlyThatConnection) {
  Start();
  TcpMaster good(port_, kSlave);
  struct Case {
    const char* name;
    Bytes header;
  };
  for (const Case& c : {Case{"protocol id 1", {0, 1, 0, 1, 0, 6, kSlave}}, Case{"length 0", {0, 1, 0, 0, 0, 0, kSlave}},
                        Case{"length 300", {0, 1, 0, 0, 0x01, 0x2C, kSlave}}}) {
    RawConnection bad(port_);
    // The request before the bad header is still answered, then the connection closes.
    Bytes bytes = Adu(0x0001, kSlave, {3, 0, 0, 0, 1});
    bytes.insert(bytes.end(), c.header.begin(), c.header.end());
    bad.Send(bytes);
    EXPECT_THAT(bad.Receive(11), ElementsAre(0, 1, 0, 0, 0, 5, kSlave, 3, 2, 0, 111)) << c.name;
    EXPECT_TRUE(bad.ClosedWithin(5s)) << c.name;
    EXPECT_THAT(good.Read(1, 1).value(), ElementsAre(222)) << c.name;
  }
}

TEST_F(TcpSlaveTest, AFullTableGivesTheIdlestPlaceToANewcomerAndSilentOnesAreClosed) {
  config_.tcp.max_connections = 2;
  config_.tcp.idle_timeout = 300ms;
  Start();
  const double evicted_before = CounterValue("modbus_tcp_connections_evicted_total");
  const double open_before = GaugeValue("modbus_tcp_connections");
  const Bytes read = Adu(1, kSlave, {3, 0, 0, 0, 1});
  RawConnection first(port_), second(port_);
  second.Send(read);
  ASSERT_EQ(second.Receive(11).size(), 11u);
  first.Send(read);  // first spoke last: second is idle longest
  ASSERT_EQ(first.Receive(11).size(), 11u);
  EXPECT_EQ(GaugeValue("modbus_tcp_connections") - open_before, 2);

  RawConnection third(port_);  // every place is taken: second makes room
  third.Send(read);
  EXPECT_EQ(third.Receive(11).size(), 11u);
  EXPECT_TRUE(second.ClosedWithin(2s));
  EXPECT_EQ(CounterValue("modbus_tcp_connections_evicted_total") - evicted_before, 1);
  EXPECT_EQ(GaugeValue("modbus_tcp_connections") - open_before, 2);

  // A connection that keeps talking stays; the silent one goes after the idle time.
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < end) {
    first.Send(read);
    ASSERT_EQ(first.Receive(11).size(), 11u);
    std::this_thread::sleep_for(50ms);  // pacing the talker, not waiting for a state
  }
  EXPECT_TRUE(third.ClosedWithin(1ms)) << "silent connection still open after 1.5 s";
  EXPECT_TRUE(first.ClosedWithin(5s));  // now silent too
  EXPECT_TRUE(kestor::test::WaitFor([&] { return GaugeValue("modbus_tcp_connections") == open_before; }, 5s));

  // The freed places take new connections.
  RawConnection fourth(port_);
  fourth.Send(read);
  EXPECT_EQ(fourth.Receive(11).size(), 11u);

  const std::string text = metrics::RenderText();
  for (const char* name :
       {"modbus_tcp_connections ", "modbus_tcp_connections_refused_total ", "modbus_tcp_connections_evicted_total ",
        "modbus_tcp_requests_timed_out_total ", "modbus_tcp_requests_total ", "modbus_tcp_exceptions_total "}) {
    EXPECT_THAT(text, HasSubstr(std::string("\n") + name)) << name;
  }
}

TEST_F(TcpSlaveTest, OneAddressHoldsAtMostItsShareOfConnections) {
  config_.tcp.max_connections = 4;
  config_.tcp.max_connections_per_address = 2;
  Start();
  const double refused_before = CounterValue("modbus_tcp_connections_refused_total");
  const Bytes read = Adu(1, kSlave, {3, 0, 0, 0, 1});
  RawConnection a(port_, "127.0.0.1"), b(port_, "127.0.0.1");
  for (RawConnection* c : {&a, &b}) {
    c->Send(read);
    ASSERT_EQ(c->Receive(11).size(), 11u);
  }
  RawConnection c(port_, "127.0.0.1");  // a third from the same address: closed at once
  c.Send(read);
  EXPECT_TRUE(c.ClosedWithin(2s));
  EXPECT_EQ(CounterValue("modbus_tcp_connections_refused_total") - refused_before, 1);
  // Another address still gets its places, and neither of the first two lost theirs.
  RawConnection d(port_, "127.0.0.2"), e(port_, "127.0.0.2");
  for (RawConnection* x : {&d, &e, &a, &b}) {
    x->Send(read);
    EXPECT_EQ(x->Receive(11).size(), 11u);
  }
}

TEST_F(TcpSlaveTest, ARequestNotWholeInTimeClosesItsConnection) {
  config_.tcp.request_timeout = 300ms;
  config_.tcp.idle_timeout = 0ns;
  Start();
  const double timed_out_before = CounterValue("modbus_tcp_requests_timed_out_total");
  const Bytes read = Adu(1, kSlave, {3, 0, 0, 0, 1});
  // Split within the time: answered. A whole request, then the start of the next one, which is
  // never finished: the first is answered, the connection closed for the second.
  RawConnection split(port_), stuck(port_), silent(port_);
  split.Send(Bytes(read.begin(), read.begin() + 3));
  std::this_thread::sleep_for(50ms);  // the master's pause between the parts
  split.Send(Bytes(read.begin() + 3, read.end()));
  EXPECT_EQ(split.Receive(11).size(), 11u);
  Bytes one_and_a_bit = read;
  one_and_a_bit.insert(one_and_a_bit.end(), read.begin(), read.begin() + 8);
  stuck.Send(one_and_a_bit);
  EXPECT_EQ(stuck.Receive(11).size(), 11u);
  EXPECT_TRUE(stuck.ClosedWithin(3s));
  EXPECT_EQ(CounterValue("modbus_tcp_requests_timed_out_total") - timed_out_before, 1);
  // A connection that sends nothing has no request under way: it stays (no idle limit here).
  EXPECT_FALSE(silent.ClosedWithin(500ms));
  silent.Send(read);
  EXPECT_EQ(silent.Receive(11).size(), 11u);
  EXPECT_FALSE(split.ClosedWithin(1ms));
}

TEST_F(TcpSlaveTest, ARequestFinishedInTimeWhileADownlinkHeldTheSlaveIsAnswered) {
  config_.tcp.request_timeout = 300ms;
  dl_.DelayBy(1000ms);
  Start();
  const Bytes read = Adu(1, kSlave, {3, 0, 0, 0, 1});
  RawConnection reader(port_), writer(port_);
  reader.Send(Bytes(read.begin(), read.begin() + 4));
  ASSERT_FALSE(reader.ClosedWithin(50ms));           // the slave has read the first part
  writer.Send(Adu(2, kSlave, {6, 0, 10, 0, 1}));     // a downlink: the slave is busy for a second
  std::this_thread::sleep_for(100ms);                // the reader's pause, well within its time
  reader.Send(Bytes(read.begin() + 4, read.end()));  // arrives while the slave is still busy
  EXPECT_EQ(reader.Receive(11, 3s).size(), 11u);
  EXPECT_EQ(writer.Receive(12, 3s).size(), 12u);
}

TEST_F(TcpSlaveTest, ListenAddressInUseIsRetriedUntilFree) {
  // Something else holds the port: the service warns and retries instead of failing the daemon.
  kestor::test::PortHolder blocker(port_);
  ASSERT_EQ(blocker.Port(), port_);
  service_ = std::make_unique<TcpServiceThread>(config_, map_, dl_);
  ASSERT_TRUE(logs_.WaitCount("failed to start Modbus TCP server", 1)) << logs_.Text();
  EXPECT_THAT(logs_.Text(), HasSubstr("listen tcp " + config_.tcp.listen_addr + ": bind: address already in use"));
  // The status page shows the service retrying, with the reason.
  auto tcp_status = [] { return ProcessStatus().Read().services.at("modbus-tcp"); };
  EXPECT_EQ(tcp_status().state, StatusBoard::State::kRetrying);
  EXPECT_THAT(tcp_status().last_error.value_or(""), HasSubstr("address already in use"));
  blocker.Release();
  ASSERT_TRUE(logs_.WaitCount("Modbus TCP server running at", 1, 10s)) << logs_.Text();
  EXPECT_EQ(tcp_status().state, StatusBoard::State::kRunning);
  EXPECT_FALSE(tcp_status().last_error);
  EXPECT_THAT(TcpMaster(port_, kSlave).Read(0, 1).value(), ElementsAre(111));
  service_.reset();
  EXPECT_EQ(tcp_status().state, StatusBoard::State::kStopped);
}

TEST_F(TcpSlaveTest, OffWithoutAddressAndRefusedWithoutPort) {
  struct Case {
    std::string addr;
    std::string error;  // empty: returns at once without an error
  };
  for (const Case& c :
       {Case{"", ""}, Case{"127.0.0.1", "modbus.tcp.listenAddr: listen tcp 127.0.0.1: missing port in address"},
        Case{"127.0.0.1:70000", "modbus.tcp.listenAddr: listen tcp 127.0.0.1:70000: invalid port"}}) {
    config_.tcp.listen_addr = c.addr;
    ModbusTcpService service(&config_, &map_, dl_);
    ASSERT_TRUE(service.Init(Context::Background()));
    const Status st = service.Run(Context::Background());
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.addr;
    } else {
      ASSERT_FALSE(st) << c.addr;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  EXPECT_TRUE(logs_.Lines().empty()) << logs_.Text();  // off is silent, as before the TCP slave existed
  EXPECT_EQ(ModbusTcpService(nullptr, &map_, dl_).Init(Context::Background()).error().Message(),
            "ModbusTcpService config is nil");
  EXPECT_EQ(ModbusTcpService(&config_, nullptr, dl_).Init(Context::Background()).error().Message(),
            "ModbusTcpService store is nil");
}

TEST_F(TcpSlaveTest, Mbpoll) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/mbpoll")) << "mbpoll not installed (scripts/setup)";
  Start();
  const std::vector<std::string> base = {"mbpoll", "-m", "tcp", "-p", std::to_string(port_), "-a", "7", "-0", "-1"};
  auto run = [&](std::vector<std::string> more) {
    auto v = base;
    v.insert(v.end(), more.begin(), more.end());
    auto p = kestor::test::Process::Start(v);
    p.Wait(10s);
    return p.Output();
  };
  const std::string read = run({"-r", "0", "-c", "3", "127.0.0.1"});
  EXPECT_THAT(read, HasSubstr("[0]: \t111"));
  EXPECT_THAT(read, HasSubstr("[2]: \t333"));
  run({"-r", "21", "127.0.0.1", "4386", "13124"});  // two values: function 16
  EXPECT_THAT(map_.GetMany(21, 2), ElementsAre(4386, 13124));
  run({"-r", "20", "127.0.0.1", "515"});  // one value: function 6, the trigger
  EXPECT_THAT(dl_.Calls(), ElementsAre("var 20 port 2: 11 22 33"));
  EXPECT_THAT(run({"-r", "0", "127.0.0.1", "1"}), HasSubstr("Illegal data address"));
  EXPECT_EQ(map_.Get(0), 111);
}

TEST_F(TcpSlaveTest, Pymodbus) {
  Start();
  const std::string out = RunPymodbusMaster({"--tcp", "127.0.0.1", std::to_string(port_)});
  EXPECT_THAT(out, HasSubstr("read [111, 222, 333]"));
  EXPECT_THAT(out, HasSubstr("write16 ok"));
  EXPECT_THAT(out, HasSubstr("write6 ok"));
  EXPECT_THAT(out, HasSubstr("refused 2"));
  EXPECT_THAT(out, HasSubstr("input 1"));
  EXPECT_THAT(out, HasSubstr("unit9 11"));
  EXPECT_THAT(dl_.Calls(), ElementsAre("var 20 port 2: 11 22 33"));
}

// Counts downlinks in flight at once; each takes a little while, as a REST call does.
class ProbeDownlinker : public Downlinker {
 public:
  Result<DeviceDownlinkResponse> AddDownlink(std::uint16_t) override {
    Enter();
    return DeviceDownlinkResponse{.f_cnt = 1, .dev_eui = "0102030405060708"};
  }
  Result<std::optional<DeviceDownlinkResponse>> AddVarDownlink(std::uint16_t, std::uint8_t,
                                                               std::span<const std::uint8_t>) override {
    Enter();
    return std::optional(DeviceDownlinkResponse{.f_cnt = 1, .dev_eui = "0102030405060708"});
  }
  int MaxInFlight() const { return max_; }
  int Calls() const { return calls_; }

 private:
  void Enter() {
    const int now = ++in_flight_;
    int seen = max_;
    while (now > seen && !max_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(2ms);  // the width of a REST call, so overlaps would show
    --in_flight_;
    ++calls_;
  }
  std::atomic<int> in_flight_{0}, max_{0}, calls_{0};
};

TEST(RtuAndTcp, ServedTogetherWithDownlinksOneAtATime) {
  LogCapture logs{Level::kInfo};
  kestor::test::TempDir dir;
  PtyLink pty(dir.Path());
  ModbusConfig config;
  config.port = pty.Path();
  config.baud = 115200;
  config.parity = "none";
  config.slave_id = kSlave;
  const int port = kestor::test::FreePort();
  config.tcp.listen_addr = "127.0.0.1:" + std::to_string(port);
  RegisterMap map;
  map.InitDownlinkRegister(10, "downlink");
  map.InitDownlinkRegister(11, "downlink");
  ProbeDownlinker dl;
  ServiceThread rtu(config, map, dl);
  TcpServiceThread tcp(config, map, dl);
  ASSERT_TRUE(logs.WaitCount("Modbus server running ...", 1));
  ASSERT_TRUE(logs.WaitCount("Modbus TCP server running at", 1));

  constexpr int kRounds = 40;
  // Writes the value and reads it back; false when either fails or the value differs.
  const auto round = [](const auto& m, int address, int value) {
    return m.WriteOne(address, static_cast<std::uint16_t>(value)) == 0 &&
           m.Read(address, 1).value_or(std::vector<std::uint16_t>{}) ==
               std::vector<std::uint16_t>{static_cast<std::uint16_t>(value)};
  };
  std::atomic<int> rtu_failures{0}, tcp_failures{0};
  std::jthread rtu_master([&] {
    Master m(pty.Master(), kSlave, 115200);
    for (int i = 1; i <= kRounds; ++i) {
      if (!round(m, 10, i)) ++rtu_failures;
    }
  });
  std::jthread tcp_master([&] {
    TcpMaster m(port, kSlave);
    for (int i = 1; i <= kRounds; ++i) {
      if (!round(m, 11, 1000 + i)) ++tcp_failures;
    }
  });
  rtu_master.join();
  tcp_master.join();
  EXPECT_EQ(rtu_failures, 0);
  EXPECT_EQ(tcp_failures, 0);
  EXPECT_EQ(dl.Calls(), 2 * kRounds);
  EXPECT_EQ(dl.MaxInFlight(), 1);
  // Each side sees the other's writes.
  EXPECT_THAT(TcpMaster(port, kSlave).Read(10, 2).value(), ElementsAre(kRounds, 1000 + kRounds));
  EXPECT_THAT(Master(pty.Master(), kSlave, 115200).Read(10, 2).value(), ElementsAre(kRounds, 1000 + kRounds));
}

}  // namespace
}  // namespace kestor::modbus::test
