/*
 * Checks the holding-register handler against a real register map and a fake downlinker that
 * records calls and fails chosen addresses. A test sets up the map, writes through the handler,
 * then compares the returned exception, the registers left behind, the recorded downlinks and the
 * captured log. The first fixture sends each downlink on the calling thread, so its effects are
 * there when the write returns. The second puts a one-place queue in between and starts the worker
 * only on request, which lets a test hold a downlink back for as long as it needs.
 */
#include "modbus/holding_registers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace kestor::modbus {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

// Records every call; fails the addresses listed in `fail`.
class FakeDownlinker : public Downlinker {
 public:
  struct VarCall {
    std::uint16_t address;
    std::uint8_t port;
    Bytes payload;
    bool operator==(const VarCall&) const = default;
  };

  Result<DeviceDownlinkResponse> AddDownlink(std::uint16_t address) override {
    // Recorded before the failure check, so a test sees failed attempts in the list too.
    fixed.push_back(address);
    if (fail.contains(address)) return Fail("downlink creation failed: boom");
    return DeviceDownlinkResponse{.f_cnt = 42, .dev_eui = "0102030405060708"};
  }
  Result<std::optional<DeviceDownlinkResponse>> AddVarDownlink(std::uint16_t address, std::uint8_t port,
                                                               std::span<const std::uint8_t> payload) override {
    // The payload is copied because the span refers to a buffer that belongs to the handler's
    // write and is gone once that ends.
    var.push_back({address, port, Bytes(payload.begin(), payload.end())});
    if (fail.contains(address)) return Fail("dl-var too long: 5 bytes requested, but only 4 bytes reserved");
    // Success without a response: the handler then neither counts a sent downlink nor logs one.
    if (unconfigured.contains(address)) return std::optional<DeviceDownlinkResponse>();
    return std::optional(DeviceDownlinkResponse{.f_cnt = 7, .dev_eui = "0a0b0c0d0e0f0001"});
  }

  std::vector<std::uint16_t> fixed;
  std::vector<VarCall> var;
  std::set<std::uint16_t> fail;
  std::set<std::uint16_t> unconfigured;
};

// The map as the store builds it: value registers 0..1 (uplink data), a downlink register at 10,
// a variable downlink with trigger 20 and two data registers 21..22, an age register at 30.
class HandlerTest : public ::testing::Test {
 protected:
  // Registers 9 and 11 stay absent, so tests can use them as refused neighbours of register 10.
  void SetUp() override {
    map_.Set(0, 111);
    map_.InitDownlinkRegister(10, "downlink");
    map_.InitDownlinkTrigger(20);
    map_.InitDownlinkRegister(21, "downlink-var");
    map_.InitDownlinkRegister(22, "downlink-var");
    map_.SetAge(30);
  }

  // Goes to the handler without a queue; the queue tests call their own handler directly.
  Status Write(std::uint16_t start, std::vector<std::uint16_t> values) {
    return handler_.WriteHoldingRegisters(start, values);
  }
  // Gives nothing for success and the code of a Modbus exception when the error holds one. A plain
  // error counts as exception 4, so a failed downlink can be compared like the coded refusals.
  static std::optional<int> ExceptionOf(const Status& st) {
    if (st) return std::nullopt;
    const Error* e = st.error().Find(ErrorKind::kModbusException);
    return e ? e->Code() : kServerDeviceFailure;
  }
  std::string Log() const { return logs_.Text(); }

  // The map and the fake come before the handler, which keeps references to both and so must be
  // destroyed first.
  RegisterMap map_;
  FakeDownlinker dl_;
  HoldingRegisterHandler handler_ = HandleHoldingRegisters(map_, dl_, "server");
  // Debug level, because the handler builds its read and write trace lines only when that level is
  // enabled.
  test::LogCapture logs_{Level::kDebug};
};

// Byte i comes from register i / 2, high byte for even i. Length 3 over 0x1122 0x3344 therefore
// stops before 0x44, and over the single register 0xABCD its third byte asks for register 1, which
// is missing and counts as zero.
TEST(UnpackTriggerPayloadTest, HighByteFirstAndOddLengthDropsLastLowByte) {
  const std::vector<std::uint16_t> regs{0x1122, 0x3344};
  EXPECT_THAT(UnpackTriggerPayload(regs, 3), ElementsAre(0x11, 0x22, 0x33));
  EXPECT_THAT(UnpackTriggerPayload(regs, 4), ElementsAre(0x11, 0x22, 0x33, 0x44));
  EXPECT_THAT(UnpackTriggerPayload(regs, 1), ElementsAre(0x11));
  EXPECT_TRUE(UnpackTriggerPayload(regs, 0).empty());
  EXPECT_THAT(UnpackTriggerPayload(std::vector<std::uint16_t>{0xABCD}, 3), ElementsAre(0xAB, 0xCD, 0x00));
}

TEST_F(HandlerTest, ReadGivesValuesAndZerosForAbsentCells) {
  auto got = handler_.ReadHoldingRegisters(0, 3);
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre(111, 0, 0));
  EXPECT_THAT(Log(), HasSubstr("server ReadHoldingRegisters from 0, quantity 3: [111 0 0]"));
  EXPECT_THAT(*handler_.ReadHoldingRegisters(30, 1), ElementsAre(0));  // age: 0 minutes
}

TEST_F(HandlerTest, WritingAValueRegisterIsRefusedWithException2) {
  const auto st = Write(0, {5});
  EXPECT_EQ(ExceptionOf(st), kIllegalDataAddress);
  EXPECT_EQ(map_.Get(0), 111);
  EXPECT_THAT(Log(), HasSubstr("Modbus write failed!"));
  EXPECT_THAT(Log(), HasSubstr("register is not a writable register"));
  EXPECT_THAT(Log(), HasSubstr("server WriteHoldingRegisters from 0, quantity 1 - try write [5]"));
  EXPECT_TRUE(dl_.fixed.empty());
}

TEST_F(HandlerTest, DownlinkRegisterQueuesItsDownlink) {
  ASSERT_TRUE(Write(10, {1}));
  EXPECT_THAT(dl_.fixed, ElementsAre(10));
  EXPECT_EQ(map_.Get(10), 1);
  EXPECT_THAT(Log(), HasSubstr("Downlink queuing successful."));
  EXPECT_THAT(Log(), HasSubstr("fCnt"));
}

// With deferred logs, a request's info and error lines wait until the reply went out, in order.
TEST_F(HandlerTest, DeferredLogsAreWrittenAfterTheReply) {
  // Two requests pile up before one AfterReply, which shows that kept lines run in the order they
  // were made. Debug lines are not deferred, so the checks look for the info and error texts
  // alone.
  handler_.DeferLogs(true);
  ASSERT_TRUE(Write(10, {1}));
  EXPECT_FALSE(Write(0, {5}));
  EXPECT_THAT(Log(), Not(HasSubstr("Downlink queuing successful.")));
  EXPECT_THAT(Log(), Not(HasSubstr("Modbus write failed!")));
  handler_.AfterReply();
  const std::string log = Log();
  ASSERT_THAT(log, HasSubstr("Downlink queuing successful."));
  EXPECT_LT(log.find("Downlink queuing successful."), log.find("Modbus write failed!"));
  logs_.Clear();
  handler_.AfterReply();  // each line once
  EXPECT_EQ(Log(), "");
}

TEST_F(HandlerTest, FailedDownlinkResetsRegisterAndGivesException4) {
  dl_.fail = {10};
  const auto st = Write(10, {9});
  EXPECT_EQ(ExceptionOf(st), kServerDeviceFailure);
  EXPECT_THAT(st.error().Message(), HasSubstr("dl reg 10: downlink creation failed"));
  EXPECT_EQ(map_.Get(10), 0);
}

TEST_F(HandlerTest, RefusedRegisterWinsOverQueuedDownlink) {
  // Registers 10 (downlink) and 11 (absent, read-only): 10 is stored and queued, answer exception 2.
  const auto st = Write(10, {3, 4});
  EXPECT_EQ(ExceptionOf(st), kIllegalDataAddress);
  EXPECT_THAT(dl_.fixed, ElementsAre(10));
  EXPECT_EQ(map_.Get(10), 3);
  EXPECT_EQ(map_.Get(11), 0);
}

TEST_F(HandlerTest, RefusedRegisterWinsOverFailedDownlink) {
  dl_.fail = {10};
  // Register 9 is refused, yet the loop goes on to 10, whose downlink fails and sets it back to 0.
  // The refused address is checked before the collected errors, so exception 2 is the answer.
  EXPECT_EQ(ExceptionOf(Write(9, {1, 2})), kIllegalDataAddress);
  EXPECT_EQ(map_.Get(10), 0);
}

TEST_F(HandlerTest, TriggerQueuesVariableDownlinkFromDataRegisters) {
  ASSERT_TRUE(Write(21, {0x1122, 0x3344}));
  EXPECT_TRUE(dl_.var.empty());  // data registers only store
  // 0x0203 is port 2 and length 3. Three bytes take (3 + 1) / 2 = 2 data registers, 21 and 22, and
  // the low byte 0x44 of the second is left out.
  ASSERT_TRUE(Write(20, {0x0203}));
  EXPECT_THAT(dl_.var, ElementsAre(FakeDownlinker::VarCall{20, 2, {0x11, 0x22, 0x33}}));
  EXPECT_EQ(map_.Get(20), 0x0203);
}

TEST_F(HandlerTest, FailedVariableDownlinkResetsTrigger) {
  dl_.fail = {20};
  // Port 2, length 5. The fake fails because address 20 is listed, not because it measures the
  // payload.
  const auto st = Write(20, {0x0205});
  EXPECT_EQ(ExceptionOf(st), kServerDeviceFailure);
  EXPECT_THAT(st.error().Message(), HasSubstr("dl-var reg 20: dl-var too long"));
  EXPECT_EQ(map_.Get(20), 0);
}

TEST_F(HandlerTest, TriggerWithPortZeroOnlyStores) {
  // A high byte of 0 means no port, so the trigger branch is skipped whatever the length byte
  // says, and the value stays in the register.
  ASSERT_TRUE(Write(20, {0x00FF}));
  EXPECT_TRUE(dl_.var.empty());
  EXPECT_EQ(map_.Get(20), 0x00FF);
  EXPECT_THAT(Log(), HasSubstr("Data write attempt to modbus register"));
}

TEST_F(HandlerTest, UnconfiguredTriggerLogsNothing) {
  dl_.unconfigured = {20};
  ASSERT_TRUE(Write(20, {0x0101}));
  EXPECT_EQ(dl_.var.size(), 1u);
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("Downlink queuing successful.")));
}

TEST_F(HandlerTest, TriggerFirstSendsPreviousDataContents) {
  ASSERT_TRUE(Write(21, {0xAAAA}));
  // Values are handled in ascending order: the trigger at 20 reads register 21 while it still
  // holds 0xAAAA, and 0xBBBB is stored only afterwards. To send new data, a master has to write it
  // before the trigger.
  ASSERT_TRUE(Write(20, {0x0102, 0xBBBB}));
  EXPECT_THAT(dl_.var, ElementsAre(FakeDownlinker::VarCall{20, 1, {0xAA, 0xAA}}));
  EXPECT_EQ(map_.Get(21), 0xBBBB);
}

TEST_F(HandlerTest, EveryDownlinkRegisterOfARequestIsQueuedAndLaterOnesGoOnAfterAFailure) {
  map_.InitDownlinkRegister(11, "downlink");
  dl_.fail = {10};
  // The failure at 10 is collected rather than returned at once, so 11 is still sent and keeps its
  // value while the whole write answers with exception 4.
  const auto st = Write(10, {1, 1});
  EXPECT_EQ(ExceptionOf(st), kServerDeviceFailure);
  EXPECT_THAT(dl_.fixed, ElementsAre(10, 11));
  EXPECT_EQ(map_.Get(10), 0);
  EXPECT_EQ(map_.Get(11), 1);
}

TEST_F(HandlerTest, WriteWrapsAtTheEndOfTheAddressSpace) {
  // The address is cut to 16 bits, so 65535 + 1 becomes 0. Both ends are made data registers here,
  // which store without asking for a downlink.
  map_.InitDownlinkRegister(65535, "downlink-var");
  map_.InitDownlinkRegister(0, "downlink-var");
  ASSERT_TRUE(Write(65535, {1, 2}));
  EXPECT_EQ(map_.Get(65535), 1);
  EXPECT_EQ(map_.Get(0), 2);
}

// The handler as the daemon's slaves use it: downlinks through a queue of one place, whose worker
// runs once StartWorker() is called.
class QueuedHandlerTest : public HandlerTest {
 protected:
  // Cancelling comes first, since the worker's loop is given this context and the join would
  // otherwise wait for it without end. Joining here, before any member is destroyed, keeps the
  // queue, map and fake alive for the worker. Tests that never start it have nothing to join.
  ~QueuedHandlerTest() override {
    ctx_.Cancel();
    if (worker_.joinable()) worker_.join();
  }
  void StartWorker() {
    worker_ = std::jthread([this] { (void)queue_.Run(ctx_); });
  }

  DownlinkQueue queue_{DownlinkQueueLimits{.per_device = 1, .overall = 1}};
  // Shares the map and the fake with the base fixture's handler, so the same checks apply to both.
  HoldingRegisterHandler queued_ = HandleHoldingRegisters(map_, dl_, queue_, "server");
  Context ctx_ = Context::Background().WithCancel();
  std::jthread worker_;
};

TEST_F(QueuedHandlerTest, WriteBeyondTheBoundIsServerBusyAtOnce) {
  // With no worker running, a write that waited for its result would block for the default reply
  // wait, which is capped at a day.
  queued_.LeavePending(true);
  ASSERT_TRUE(queued_.WriteHoldingRegisters(10, std::vector<std::uint16_t>{1}));
  auto pending = queued_.TakePending();
  ASSERT_NE(pending, nullptr);
  EXPECT_FALSE(pending->Ready());
  // The first downlink still holds the only place, so the second is refused. That refusal sets the
  // register to 0 although the first is still waiting to be sent.
  EXPECT_EQ(ExceptionOf(queued_.WriteHoldingRegisters(10, std::vector<std::uint16_t>{2})), kServerDeviceBusy);
  EXPECT_EQ(map_.Get(10), 0);  // its downlink is not sent
  StartWorker();
  EXPECT_TRUE(pending->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_THAT(dl_.fixed, ElementsAre(10));
}

TEST_F(QueuedHandlerTest, FailedDownlinkWithinTheReplyWaitGivesException4) {
  StartWorker();
  dl_.fail = {10};
  // An upper bound only: the write returns as soon as the downlink has ended.
  queued_.SetReplyWait(std::chrono::seconds(5));
  EXPECT_EQ(ExceptionOf(queued_.WriteHoldingRegisters(10, std::vector<std::uint16_t>{9})), kServerDeviceFailure);
  EXPECT_EQ(map_.Get(10), 0);
}

TEST_F(QueuedHandlerTest, PastTheReplyWaitTheWriteIsTakenAndALaterFailureResetsTheRegister) {
  dl_.fail = {10};
  queued_.SetReplyWait(std::chrono::milliseconds(20));
  // The worker is not running yet, so the 20 ms must run out; the write is answered as taken and 9
  // stays stored.
  ASSERT_TRUE(queued_.WriteHoldingRegisters(10, std::vector<std::uint16_t>{9}));
  EXPECT_EQ(map_.Get(10), 9);
  StartWorker();
  // The reset happens on the worker's thread, after the write was answered, so it has to be polled
  // for.
  EXPECT_TRUE(test::WaitFor([&] { return map_.Get(10) == 0; }));
}

TEST_F(QueuedHandlerTest, DownlinksOfAMasterThatHasGoneAreDropped) {
  StartWorker();
  queued_.SetMasterGone(true);
  // The handler gives up before submitting, with a plain error that reads as exception 4. The
  // worker is already running, so the single recorded call at the end shows that this downlink
  // never reached the queue.
  EXPECT_EQ(ExceptionOf(queued_.WriteHoldingRegisters(10, std::vector<std::uint16_t>{1})), kServerDeviceFailure);
  EXPECT_EQ(map_.Get(10), 0);
  queued_.SetMasterGone(false);
  queued_.SetReplyWait(std::chrono::seconds(5));
  ASSERT_TRUE(queued_.WriteHoldingRegisters(10, std::vector<std::uint16_t>{1}));
  EXPECT_THAT(dl_.fixed, ElementsAre(10));  // only the second
}

}  // namespace
}  // namespace kestor::modbus
