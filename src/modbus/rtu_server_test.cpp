#include "modbus/rtu_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <thread>

#include "modbus/holding_registers.hpp"
#include "support/process.hpp"

namespace kestor::modbus {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A line whose bytes arrive at scripted times on its own clock: the engine's reads, waits and
// writes move that clock, so where each reply lands is exact and independent of the machine.
class ScriptedLine final : public SerialLine {
 public:
  struct Piece {
    Clock::time_point at;
    std::vector<std::uint8_t> bytes;
  };
  struct Written {
    Clock::time_point at;
    std::vector<std::uint8_t> bytes;
  };

  ScriptedLine(std::deque<Piece> pieces, std::vector<Written>* written)
      : pieces_(std::move(pieces)), written_(written) {}

  Result<std::size_t> ReadFor(std::span<std::uint8_t> buf, std::chrono::nanoseconds timeout) override {
    if (closed_) return Fail("closed");
    const auto until = now_ + std::max(timeout, std::chrono::nanoseconds(0));
    if (pieces_.empty()) {
      // The script is over: the engine's idle wait ends the serving.
      if (timeout >= 500ms) return Fail("end of script");
      now_ = until;
      return std::size_t{0};
    }
    auto& next = pieces_.front();
    if (next.at > until) {
      now_ = until;
      return std::size_t{0};
    }
    now_ = std::max(now_, next.at);
    const std::size_t n = std::min(buf.size(), next.bytes.size());
    std::copy_n(next.bytes.begin(), n, buf.begin());
    next.bytes.erase(next.bytes.begin(), next.bytes.begin() + static_cast<long>(n));
    if (next.bytes.empty()) pieces_.pop_front();
    return n;
  }
  Status Write(std::span<const std::uint8_t> data) override {
    if (closed_) return Fail("closed");
    written_->push_back({now_, {data.begin(), data.end()}});
    return {};
  }
  Status WaitUntil(Clock::time_point deadline) override {
    if (closed_) return Fail("closed");
    now_ = std::max(now_, deadline);
    return {};
  }
  void Close() override { closed_ = true; }
  Clock::time_point Now() const override { return now_; }

 private:
  std::deque<Piece> pieces_;
  std::vector<Written>* written_;
  Clock::time_point now_{1s};
  bool closed_ = false;
};

class Registers final : public RegisterHandler {
 public:
  Result<std::vector<std::uint16_t>> ReadHoldingRegisters(std::uint16_t start, std::uint16_t quantity) override {
    std::vector<std::uint16_t> v(quantity);
    for (std::uint16_t i = 0; i < quantity; ++i) v[i] = static_cast<std::uint16_t>(start + i);
    return v;
  }
  Status WriteHoldingRegisters(std::uint16_t, std::span<const std::uint16_t>) override { return {}; }
};

constexpr std::uint8_t kUnit = 7;

std::vector<std::uint8_t> Request(std::vector<std::uint8_t> pdu) {
  pdu.insert(pdu.begin(), kUnit);
  AppendCrc(pdu);
  return pdu;
}

std::vector<std::uint8_t> ReadRequest(std::uint16_t start) {
  return Request(
      {kReadHoldingRegisters, static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start), 0, 10});
}

// Runs the engine over the script until it is over; gives what was written.
std::vector<ScriptedLine::Written> Serve(std::int64_t baud, std::deque<ScriptedLine::Piece> pieces) {
  std::vector<ScriptedLine::Written> written;
  RtuServer server(std::make_unique<ScriptedLine>(std::move(pieces), &written), baud, kUnit);
  Registers registers;
  const Error end = server.Serve(registers);
  EXPECT_EQ(end.Message(), "end of script");
  return written;
}

class SplitRequestTest : public ::testing::TestWithParam<std::int64_t> {};

// A driver may hand over a request in pieces (a pty, a USB adapter's transfers), the rest well
// before the line time of the missing bytes has passed. Wherever the request is split, its reply
// starts one silent interval after the piece that completed it arrived: never earlier, and not
// later either.
TEST_P(SplitRequestTest, ReplyIsDueOneSilentIntervalAfterThePieceThatCompletesTheRequest) {
  const std::int64_t baud = GetParam();
  const auto silent = SilentInterval(baud);
  const auto gap = CharacterTime(baud) / 2;
  const auto request = ReadRequest(3);
  std::deque<ScriptedLine::Piece> pieces;
  std::vector<Clock::time_point> completed;
  auto t = Clock::time_point(2s);
  for (std::size_t split = 1; split < request.size(); ++split) {
    pieces.push_back({t, {request.begin(), request.begin() + static_cast<long>(split)}});
    t += gap;
    pieces.push_back({t, {request.begin() + static_cast<long>(split), request.end()}});
    completed.push_back(t);
    t += 50ms;
  }
  const auto written = Serve(baud, pieces);
  ASSERT_EQ(written.size(), completed.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "split after " << i + 1 << " bytes");
    EXPECT_EQ(written[i].at, completed[i] + silent);
    ASSERT_EQ(written[i].bytes.size(), 25u);
    EXPECT_EQ(written[i].bytes[1], kReadHoldingRegisters);
  }
}

// Many requests from a master with a driver that splits at random places and pauses at random
// (within the gap a frame may have): every reply lands at its own request's arrival plus the
// silent interval, however the bytes came.
TEST_P(SplitRequestTest, EveryReplyOfARandomlySplitStreamIsDueAtItsArrivalPlusTheSilentInterval) {
  const std::int64_t baud = GetParam();
  const auto silent = SilentInterval(baud);
  std::mt19937 rng(15);
  std::deque<ScriptedLine::Piece> pieces;
  std::vector<Clock::time_point> completed;
  auto t = Clock::time_point(2s);
  for (std::uint16_t i = 0; i < 500; ++i) {
    const auto request = ReadRequest(i % 100);
    std::size_t at = 0;
    while (at < request.size()) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, request.size() - at)(rng);
      pieces.push_back({t, {request.begin() + static_cast<long>(at), request.begin() + static_cast<long>(at + n)}});
      at += n;
      if (at < request.size()) t += std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20'000)(rng));
    }
    completed.push_back(t);
    // The master waits for the reply (silent interval plus its line time) before the next request.
    t += silent + CharacterTime(baud) * 25 +
         std::chrono::microseconds(std::uniform_int_distribution<int>(1, 5'000)(rng));
  }
  const auto written = Serve(baud, pieces);
  ASSERT_EQ(written.size(), completed.size());
  std::size_t off = 0;
  for (std::size_t i = 0; i < written.size(); ++i) off += written[i].at != completed[i] + silent;
  EXPECT_EQ(off, 0u) << "replies not at their arrival plus the silent interval";
}

INSTANTIATE_TEST_SUITE_P(Rtu, SplitRequestTest, ::testing::Values(9600, 115200));

// Two requests in one piece: each reply keeps a silent interval of its own after the previous
// reply has left the line.
TEST(RtuServerTest, TwoRequestsInOnePieceGetASilentIntervalEach) {
  const std::int64_t baud = 9600;
  auto both = ReadRequest(1);
  const auto second = ReadRequest(2);
  both.insert(both.end(), second.begin(), second.end());
  const auto at = Clock::time_point(2s);
  const auto written = Serve(baud, {{at, both}});
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].at, at + SilentInterval(baud));
  EXPECT_EQ(written[1].at, written[0].at + CharacterTime(baud) * 25 + SilentInterval(baud));
}

// A request whose length the slave cannot know ends where the line falls silent: exception 1, one
// silent interval after its last piece (split pieces included).
TEST(RtuServerTest, RequestOfUnknownLengthIsAnsweredOneSilentIntervalAfterItsLastPiece) {
  const std::int64_t baud = 115200;
  const auto request = Request({8, 0, 0, 0xA5, 0x37});  // diagnostics: echo
  const auto first = Clock::time_point(2s);
  const auto last = first + 300us;
  const auto written =
      Serve(baud, {{first, {request.begin(), request.begin() + 3}}, {last, {request.begin() + 3, request.end()}}});
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].at, last + SilentInterval(baud));
  ASSERT_EQ(written[0].bytes.size(), 5u);
  EXPECT_EQ(written[0].bytes[1], 0x88);
  EXPECT_EQ(written[0].bytes[2], kIllegalFunction);
}

// A downlinker whose every downlink fails at once, as a network server that refuses them.
class RefusingDownlinker final : public Downlinker {
 public:
  Result<DeviceDownlinkResponse> AddDownlink(std::uint16_t) override { return Fail("downlink creation failed: 500"); }
  Result<std::optional<DeviceDownlinkResponse>> AddVarDownlink(std::uint16_t, std::uint8_t,
                                                               std::span<const std::uint8_t>) override {
    return Fail("downlink creation failed: 500");
  }
};

// The write's downlink goes through the queue and fails while the master still waits: the reply
// is exception 4 and the register is 0 again; a broadcast of the same write waits for nothing.
TEST(RtuServerTest, AWriteWhoseDownlinkFailsWithinTheWaitGetsException4) {
  RegisterMap map;
  map.InitDownlinkRegister(10, "downlink");
  RefusingDownlinker refusing;
  DownlinkQueue queue;
  const Context ctx = Context::Background().WithCancel();
  std::jthread worker([&] { (void)queue.Run(ctx); });
  auto handler = HandleHoldingRegisters(map, refusing, queue, "server");
  handler.LeavePending(true);

  std::vector<ScriptedLine::Written> written;
  auto broadcast = Request({kWriteSingleRegister, 0, 10, 0, 1});
  broadcast[0] = 0;
  broadcast.resize(broadcast.size() - 2);
  AppendCrc(broadcast);
  RtuServer server(
      std::make_unique<ScriptedLine>(std::deque<ScriptedLine::Piece>{{Clock::time_point(2s),
                                                                      Request({kWriteSingleRegister, 0, 10, 0, 1})},
                                                                     {Clock::time_point(3s), broadcast}},
                                     &written),
      9600, kUnit);
  EXPECT_EQ(server.Serve(handler).Message(), "end of script");
  ASSERT_EQ(written.size(), 1u);  // the broadcast is never answered
  ASSERT_EQ(written[0].bytes.size(), 5u);
  EXPECT_EQ(written[0].bytes[1], kWriteSingleRegister | 0x80);
  EXPECT_EQ(written[0].bytes[2], kServerDeviceFailure);
  EXPECT_TRUE(HasValidCrc(written[0].bytes));
  EXPECT_TRUE(kestor::test::WaitFor([&] { return map.Get(10) == 0; }));
  ctx.Cancel();
}

}  // namespace
}  // namespace kestor::modbus
