// The Modbus RTU slave over a real pseudo-terminal, driven by independent masters: libmodbus from
// this process, and mbpoll and pymodbus as separate programs over a socat pty pair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixture.hpp"

namespace kestor::modbus::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the serial slave through reads, writes, exceptions, damaged framing, a lost port and
// shutdown, and judges it by three things: the bytes or values a master gets back, the downlinks
// recorded in dl_, and the log lines in logs_. SetUp here only fills map_, so a test changes
// config_ first and then calls Start() or builds a ServiceThread itself. ExternalMasterTest
// instead starts the service in its own SetUp, because its masters are separate programs that need
// a slave already running at the other end of the line.
class RtuSlaveTest : public PtySlaveTest {
 protected:
  void SetUp() override { ServeStandardLayout(map_); }
};

TEST_F(RtuSlaveTest, ReadsHoldingRegisters) {
  Start();
  EXPECT_THAT(master_->Read(0, 3).value(), ElementsAre(111, 222, 333));
  EXPECT_THAT(master_->Read(2, 3).value(), ElementsAre(333, 0, 0));
  // 125 registers is the protocol's limit for one read: 3 bytes of head, 250 of data and 2 of CRC
  // make 255, just inside the 256-byte RTU frame.
  EXPECT_EQ(master_->Read(0, 125).value().size(), 125u);
}

TEST_F(RtuSlaveTest, WriteSingleRegisterQueuesTheDownlink) {
  Start();
  EXPECT_EQ(master_->WriteOne(10, 5), 0);
  EXPECT_THAT(dl_.Calls(), ElementsAre("dl 10"));
  EXPECT_THAT(master_->Read(10, 1).value(), ElementsAre(5));
  EXPECT_THAT(logs_.Text(), HasSubstr("Downlink queuing successful."));
}

TEST_F(RtuSlaveTest, WriteMultipleDataThenTriggerSendsVariableDownlink) {
  Start();
  EXPECT_EQ(master_->WriteMany(21, {0x1122, 0x3344}), 0);
  EXPECT_TRUE(dl_.Calls().empty());
  // The high byte is the port and the low byte the length: 0x0203 sends 3 bytes on port 2.
  // Registers 21 and 22 hold 11 22 33 44, so the final 44 is left out. The data must be written
  // before the trigger, since this write is what sends it.
  EXPECT_EQ(master_->WriteOne(20, 0x0203), 0);
  EXPECT_THAT(dl_.Calls(), ElementsAre("var 20 port 2: 11 22 33"));
  EXPECT_THAT(master_->Read(20, 3).value(), ElementsAre(0x0203, 0x1122, 0x3344));
}

TEST_F(RtuSlaveTest, ExceptionsReachTheMaster) {
  Start();
  std::uint16_t regs[1];
  EXPECT_EQ(modbus_read_input_registers(**master_, 0, 1, regs), -1);
  EXPECT_EQ(errno, EMBXILFUN);

  EXPECT_EQ(master_->WriteOne(0, 1), EMBXILADD);  // uplink value: not writable
  EXPECT_THAT(master_->Read(0, 1).value(), ElementsAre(111));

  dl_.FailAt(10);
  EXPECT_EQ(master_->WriteOne(10, 1), EMBXSFAIL);
  // A write whose downlink fails must not be kept, or the master would read back a value that was
  // never queued.
  EXPECT_THAT(master_->Read(10, 1).value(), ElementsAre(0));

  // Quantities libmodbus would refuse to send: made by hand.
  EXPECT_THAT(Raw({kSlave, 3, 0, 0, 0, 126}), ElementsAre(kSlave, 0x83, 3));
  // An exception reply carries the function code with its top bit set, so 3 becomes 0x83. A
  // quantity of 0 gives code 3, as 126 does.
  EXPECT_THAT(Raw({kSlave, 3, 0, 0, 0, 0}), ElementsAre(kSlave, 0x83, 3));
  // The quantity is valid here, but two registers from 65535 would run past the last address, so
  // the code is 2.
  EXPECT_THAT(Raw({kSlave, 3, 0xFF, 0xFF, 0, 2}), ElementsAre(kSlave, 0x83, 2));
  // Any other function code is a 5-byte frame, answered with exception 1.
  EXPECT_THAT(Raw({kSlave, 0x2B, 0x0E}), ElementsAre(kSlave, 0xAB, 1));
}

TEST_F(RtuSlaveTest, BroadcastIsCarriedOutAndNotAnswered) {
  Start();
  // The raw call adds the CRC and returns without waiting for a reply. The six bytes are unit 0,
  // function 6, register 21 and value 99.
  ASSERT_GT(modbus_send_raw_request(**master_, Bytes{0, 6, 0, 21, 0, 99}.data(), 6), 0);
  EXPECT_TRUE(pty_.ReadAvailable(300ms).empty());
  EXPECT_THAT(master_->Read(21, 1).value(), ElementsAre(99));
  // A broadcast write to a downlink register triggers the downlink, still without an answer.
  ASSERT_GT(modbus_send_raw_request(**master_, Bytes{0, 6, 0, 10, 0, 1}.data(), 6), 0);
  EXPECT_TRUE(pty_.ReadAvailable(300ms).empty());
  EXPECT_THAT(dl_.Calls(), ElementsAre("dl 10"));
}

TEST_F(RtuSlaveTest, OtherUnitAddressGetsNoAnswerAndHasNoEffect) {
  Start();
  Master other(pty_.Master(), 9, 115200);
  // The timeout is given as seconds and microseconds, so this is 300 ms. Both calls below are
  // meant to run into it.
  modbus_set_response_timeout(*other, 0, 300'000);
  EXPECT_EQ(other.WriteOne(21, 77), ETIMEDOUT);
  EXPECT_EQ(other.Read(0, 1).error(), ETIMEDOUT);
  EXPECT_THAT(master_->Read(21, 1).value(), ElementsAre(0));
}

TEST_F(RtuSlaveTest, GarbageThenValidRequest) {
  Start();
  // A frame that never completes is given up after the 100 ms gap.
  pty_.WriteRaw({0x07, 0x03, 0x01});
  // The pause must outlast the gap, or the next request would be taken as the rest of these three
  // bytes.
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(master_->Read(1, 1).value(), ElementsAre(222));
  // A complete frame with a wrong CRC is dropped (with whatever was read behind it in the same
  // read: no reliable frame start); the next request is served.
  Bytes bad = Framed({kSlave, 3, 0, 0, 0, 1});
  // Only the last CRC byte changes, so the frame keeps its full length and can fail on the
  // checksum alone.
  bad.back() ^= 0xFF;
  pty_.WriteRaw(bad);
  EXPECT_TRUE(pty_.ReadAvailable(150ms).empty());
  EXPECT_THAT(master_->Read(0, 2).value(), ElementsAre(111, 222));
  // Noise of an unknown function code is dropped by its CRC.
  pty_.WriteRaw({0x07, 0x55, 0x12, 0x34, 0x56});
  // Five bytes are already a whole frame for such a code, with 0x34 0x56 in the CRC's place. The
  // pause keeps the next request from being read, and dropped, together with them.
  std::this_thread::sleep_for(150ms);
  EXPECT_THAT(master_->Read(2, 1).value(), ElementsAre(333));
}

TEST_F(RtuSlaveTest, RequestInPiecesAndTwoRequestsInOneWrite) {
  Start();
  const Bytes req = Framed({kSlave, 3, 0, 1, 0, 2});
  pty_.WriteRaw(Bytes(req.begin(), req.begin() + 3));
  // Far shorter than the 100 ms gap, so the slave has to join both parts into one request.
  std::this_thread::sleep_for(5ms);
  pty_.WriteRaw(Bytes(req.begin() + 3, req.end()));
  EXPECT_EQ(pty_.ReadAvailable(2s), Framed({kSlave, 3, 4, 0, 222, 0x01, 0x4D}));

  Bytes two = Framed({kSlave, 6, 0, 21, 0, 5});
  const Bytes second = Framed({kSlave, 3, 0, 21, 0, 1});
  two.insert(two.end(), second.begin(), second.end());
  pty_.WriteRaw(two);
  // Function 6 is answered with an echo of the request. The 5 in the second reply shows that the
  // write was carried out before the read behind it.
  Bytes want = Framed({kSlave, 6, 0, 21, 0, 5});
  const Bytes want2 = Framed({kSlave, 3, 2, 0, 5});
  want.insert(want.end(), want2.begin(), want2.end());
  EXPECT_EQ(pty_.ReadAvailable(2s, 500ms), want);
}

TEST_F(RtuSlaveTest, RepliesOnlyAfterTheSilentInterval) {
  config_.baud = 9600;
  Start();
  const Bytes req = Framed({kSlave, 3, 0, 0, 0, 1});
  const auto sent = std::chrono::steady_clock::now();
  pty_.WriteRaw(req);
  // Polling takes no bytes from the terminal, so the reply is still there to be compared after the
  // time check.
  pollfd p{pty_.Master(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  // The interval is 3.5 characters of 11 bits: 38.5 / 9600 s is 4.010417 ms. The clock starts
  // before the write, so a slow machine can only lengthen the measured time.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::nanoseconds(4'010'417));
  EXPECT_EQ(pty_.ReadAvailable(2s), Framed({kSlave, 3, 2, 0, 111}));
}

TEST_F(RtuSlaveTest, LostPortIsReopenedWithGrowingWaits) {
  Start();
  ASSERT_TRUE(master_->Read(0, 1));
  // This master was built on the terminal about to go away; a new one is made after Plug().
  master_.reset();
  pty_.Unplug();
  ASSERT_TRUE(logs_.WaitCount("Modbus server stopped, likely due to lost serial port", 1));
  ASSERT_TRUE(logs_.WaitCount("failed to open Modbus serial port", 2, 5s));
  const auto lines = logs_.Lines();
  const int first = logs_.Find("failed to open Modbus serial port");
  EXPECT_THAT(lines[first], HasSubstr("retry=1s"));
  EXPECT_THAT(lines[first], HasSubstr("failed to open serial port '" + pty_.Path() + "'"));
  // The second wait is one and a half times the first. The search starts one line further on, or
  // it would find the first failure again.
  EXPECT_THAT(lines[logs_.Find("failed to open Modbus serial port", first + 1)], HasSubstr("retry=1.5s"));
  EXPECT_THAT(logs_.Text(), HasSubstr("Modbus server closed"));

  pty_.Plug();
  ASSERT_TRUE(logs_.WaitCount("Modbus server running ...", 2, 5s));
  master_ = std::make_unique<Master>(pty_.Master(), kSlave, 115200);
  EXPECT_THAT(master_->Read(0, 2).value(), ElementsAre(111, 222));
}

TEST_F(RtuSlaveTest, PeriodicRestartReopensThePort) {
  Start({.restart_interval = 400ms});
  ASSERT_TRUE(logs_.WaitCount("Modbus server running ...", 2, 5s));
  const int restart = logs_.Find("Restarting Modbus server to ensure it holds the serial port");
  ASSERT_GE(restart, 0);
  // Each search starts at the line found before, so the four messages are checked in order from
  // the first restart on, even if further restarts have been logged.
  const int closed = logs_.Find("Modbus server closed", restart);
  const int stopped = logs_.Find("Modbus server stopped, likely due to lost serial port", closed);
  const int running = logs_.Find("Modbus server running ...", stopped);
  EXPECT_TRUE(closed > restart && stopped > closed && running > stopped) << logs_.Text();
  EXPECT_THAT(logs_.Lines()[stopped], HasSubstr("serial port closed"));
  EXPECT_THAT(master_->Read(0, 1).value(), ElementsAre(111));
}

TEST_F(RtuSlaveTest, StopWhileServingEndsGracefully) {
  Start();
  ASSERT_TRUE(master_->Read(0, 1));
  EXPECT_TRUE(service_->Stop());
  const int closed = logs_.Find("Modbus server closed");
  ASSERT_GE(closed, 0);
  EXPECT_GT(logs_.Find("Modbus server stopped gracefully", closed), closed);
  EXPECT_EQ(logs_.Count("likely due to lost serial port"), 0);
}

TEST_F(RtuSlaveTest, DisabledNeverOpensThePort) {
  config_.disabled = true;
  ServiceThread service(config_, map_, dl_);
  // The service has to end by itself; calling Stop() first would hide one that was still running.
  ASSERT_TRUE(kestor::test::WaitFor([&] { return service.Done(); }, 5s));
  EXPECT_TRUE(service.Stop());
  EXPECT_EQ(logs_.Count("Modbus server disabled!"), 1);
  EXPECT_EQ(logs_.Count("Modbus server running"), 0);
}

TEST_F(RtuSlaveTest, StopWhileOpeningGivesTheError) {
  config_.port = (dir_ / "missing").string();
  ServiceThread service(config_, map_, dl_);
  ASSERT_TRUE(logs_.WaitCount("failed to open Modbus serial port", 1));
  auto st = service.Stop();
  ASSERT_FALSE(st);
  // The error names the stop as the cause, not the missing port that made the earlier attempts
  // fail.
  EXPECT_EQ(st.error().Message(), "finally failed to open Modbus serial port: service stopped");
}

TEST_F(RtuSlaveTest, UnsupportedStopBitsFailEveryOpen) {
  config_.stop_bits = "1.5";
  ServiceThread service(config_, map_, dl_);
  ASSERT_TRUE(logs_.WaitCount("failed to open Modbus serial port", 1));
  EXPECT_THAT(logs_.Text(), HasSubstr("unsupported stop bits"));
  EXPECT_EQ(logs_.Count("Modbus server running"), 0);
}

TEST_F(RtuSlaveTest, InitRefusesMissingReferences) {
  ModbusService no_config(nullptr, &map_, dl_);
  EXPECT_EQ(no_config.Init(Context::Background()).error().Message(), "ModbusService config is nil");
  ModbusService no_store(&config_, nullptr, dl_);
  EXPECT_EQ(no_store.Init(Context::Background()).error().Message(), "ModbusService store is nil");
  // The name is available even though Init has just failed on this object.
  EXPECT_EQ(no_store.Name(), "*modbus.ModbusService");
}

// Separate master programs (mbpoll, built on libmodbus; pymodbus) through a socat pty pair.
class ExternalMasterTest : public SlaveTestBase {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/socat")) GTEST_SKIP() << "socat not installed";
    line_ = std::make_unique<kestor::test::PtyPair>(ours_, theirs_);
    ASSERT_TRUE(line_->WaitReady()) << line_->Proc().Output();
    config_.port = ours_;
    config_.baud = 9600;
    config_.parity = "none";
    config_.slave_id = kSlave;
    map_.Set(0, 111);
    map_.Set(1, 65535);  // register 2 stays unset
    map_.InitDownlinkRegister(10, "downlink");
    map_.InitDownlinkTrigger(20);
    map_.InitDownlinkRegister(21, "downlink-var");
    map_.InitDownlinkRegister(22, "downlink-var");
    service_ = std::make_unique<ServiceThread>(config_, map_, dl_);
    // The programs below send each request once, so the slave must be serving before they start.
    ASSERT_TRUE(logs_.WaitCount("Modbus server running ...", 1));
  }

  // The directory comes first because both paths are built from it. Members are destroyed in
  // reverse, so the service ends before the line it uses, and the directory goes last.
  kestor::test::TempDir dir_;
  const std::string ours_ = (dir_ / "slave").string();
  const std::string theirs_ = (dir_ / "master").string();
  std::unique_ptr<kestor::test::PtyPair> line_;
  std::unique_ptr<ServiceThread> service_;
};

TEST_F(ExternalMasterTest, Mbpoll) {
  if (!std::filesystem::exists("/usr/bin/mbpoll")) GTEST_SKIP() << "mbpoll not installed";
  // With -0 addresses count from 0, as in map_, and -1 makes mbpoll poll once and exit instead of
  // repeating.
  const std::vector<std::string> base = {"mbpoll", "-m", "rtu", "-a", "7", "-b", "9600", "-P", "none", "-0", "-1"};
  auto args = [&](std::vector<std::string> more) {
    auto v = base;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  auto read = kestor::test::Process::Start(args({"-r", "0", "-c", "3", theirs_}));
  ASSERT_EQ(read.Wait(10s), 0) << read.Output();
  EXPECT_THAT(read.Output(), HasSubstr("[0]: \t111"));
  EXPECT_THAT(read.Output(), HasSubstr("[1]: \t65535"));
  EXPECT_THAT(read.Output(), HasSubstr("[2]: \t0"));

  // A value after the device turns the call into a write.
  auto write = kestor::test::Process::Start(args({"-r", "10", theirs_, "42"}));
  ASSERT_EQ(write.Wait(10s), 0) << write.Output();
  EXPECT_EQ(map_.Get(10), 42);
  EXPECT_THAT(dl_.Calls(), ElementsAre("dl 10"));

  auto refused = kestor::test::Process::Start(args({"-r", "0", theirs_, "1"}));
  // The exit code is not checked: the printed exception and the unchanged register decide.
  refused.Wait(10s);
  EXPECT_THAT(refused.Output(), HasSubstr("Illegal data address"));
  EXPECT_EQ(map_.Get(0), 111);
}

TEST_F(ExternalMasterTest, Pymodbus) {
  const std::string out = RunPymodbusMaster({theirs_, "9600"});
  EXPECT_THAT(out, HasSubstr("read [111, 65535, 0]"));
  EXPECT_THAT(out, HasSubstr("write16 ok"));
  EXPECT_THAT(out, HasSubstr("write6 ok"));
  EXPECT_THAT(out, HasSubstr("refused 2"));
  EXPECT_THAT(out, HasSubstr("input 1"));
  // One downlink in all: writing the data registers sends nothing by itself, and the refused write
  // leaves no call behind.
  EXPECT_THAT(dl_.Calls(), ElementsAre("var 20 port 2: 11 22 33"));
  EXPECT_EQ(map_.Get(0), 111);
}

}  // namespace
}  // namespace kestor::modbus::test
