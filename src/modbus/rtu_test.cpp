/*
 * Checks the RTU protocol layer from the bottom up: checksum and line timing, the predicted length
 * of a request, the checks on its body, the answer to a whole frame, and the assembly of frames
 * from timed reads. Test bytes are mostly written without their CRC and completed by a helper, so
 * the frames stay readable. A fake handler logs its calls, which lets a test assert both the reply
 * and what reached the registers, including that nothing did. Assembly runs on made-up time points
 * instead of sleeping, so limits of about a millisecond are tested exactly.
 */
#include "modbus/rtu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestor::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Takes the frame by value and extends that copy by two bytes, so a caller's own bytes stay bare
// and a braced list can be passed directly.
Bytes WithCrc(Bytes frame) {
  AppendCrc(frame);
  return frame;
}

// A register image with a call log; writes to addresses >= 1000 fail with the given error.
class FakeHandler : public RegisterHandler {
 public:
  // Each value shows where it came from: the address in the high byte, the position within this
  // read in the low byte. Reading 2 registers from 2 gives 0x0200 and 0x0301. The cast keeps the
  // low 16 bits, so register 65535 reads as 0xFF00. The log entry tells a test that the request
  // passed the checks in front of the handler.
  Result<std::vector<std::uint16_t>> ReadHoldingRegisters(std::uint16_t start, std::uint16_t quantity) override {
    calls.push_back("read " + std::to_string(start) + " " + std::to_string(quantity));
    std::vector<std::uint16_t> out;
    for (std::uint16_t i = 0; i < quantity; ++i) out.push_back(static_cast<std::uint16_t>(0x0100 * (start + i) + i));
    return out;
  }
  // The call is logged before the address decides the result, so a failing write still shows up in
  // the log: "write 1000 1" stands next to exception 4 in the case table.
  Status WriteHoldingRegisters(std::uint16_t start, std::span<const std::uint16_t> values) override {
    std::string call = "write " + std::to_string(start);
    for (auto v : values) call += " " + std::to_string(v);
    calls.push_back(call);
    // 1000 is 0x03E8, which is why the failing frames carry the address bytes 0x03, 0xE8.
    if (start >= 1000) return Fail(write_error);
    return {};
  }
  std::vector<std::string> calls;
  // A plain error carries no Modbus exception code and is answered with exception 4. A test can
  // replace it with an error that does carry a code.
  Error write_error = Error("downlink creation failed");
};

// 0x4B37 is the published check value of CRC-16/MODBUS for the digits 1 to 9, so a wrong
// polynomial, start value or bit order shows up here at once.
TEST(Crc16Test, KnownVectors) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc16(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0x4B37);
  // With no input the start value comes back untouched.
  EXPECT_EQ(Crc16(Bytes{}), 0xFFFF);
  // Examples from the serial-line guide: the CRC goes on the wire low byte first.
  EXPECT_THAT(WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), ElementsAre(1, 3, 0, 0, 0, 0x0A, 0xC5, 0xCD));
  EXPECT_THAT(WithCrc({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}), ElementsAre(0x11, 3, 0, 0x6B, 0, 3, 0x76, 0x87));
  // A frame with its own CRC appended checks to zero.
  EXPECT_EQ(Crc16(WithCrc({0x07, 0x10, 0xAB})), 0);
}

TEST(TimingTest, SilentIntervalAndCharacterTime) {
  EXPECT_EQ(SilentInterval(9600).count(), 4'010'417);  // 38.5 bits, rounded up
  EXPECT_EQ(SilentInterval(19200).count(), 2'005'209);
  // Above 19200 baud the interval is a fixed 1.75 ms instead of following the speed. 19200 still
  // gets the computed 2,005,209 ns, and one baud more switches over.
  EXPECT_EQ(SilentInterval(19201).count(), 1'750'000);
  EXPECT_EQ(SilentInterval(115200).count(), 1'750'000);
  // A speed of 0 falls back to 9600 instead of dividing by zero.
  EXPECT_EQ(SilentInterval(0), SilentInterval(9600));
  // One character is 11 bits: 11 / 9600 s is 1,145,833.3 ns, rounded up.
  EXPECT_EQ(CharacterTime(9600).count(), 1'145'834);
  EXPECT_EQ(CharacterTime(115200).count(), 95'487);
}

// The name becomes the suffix of the generated test, so it must be unique within its table and
// consist of letters and digits.
struct LengthCase {
  std::string name;
  Bytes collected;
  std::size_t expected;
};

class ExpectedLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ExpectedLengthTest, Length) { EXPECT_EQ(ExpectedRequestLength(GetParam().collected), GetParam().expected); }

// Lengths count the unit address and the CRC. Functions 1 to 6 have a fixed 8 bytes; 5 stands for
// "not known", either because the function code is still to come or because its length is
// undefined. Functions 15 and 16 need 9 bytes until the byte count at index 6 is in, then 9 plus
// that count: 4 gives 13. The result isn't capped, so a count of 255 gives 264, more than a frame
// may hold; cutting is left to the assembler.
INSTANTIATE_TEST_SUITE_P(Rtu, ExpectedLengthTest,
                         ::testing::Values(LengthCase{"Nothing", {}, 5}, LengthCase{"UnitOnly", {1}, 5},
                                           LengthCase{"ReadCoils", {1, 1}, 8}, LengthCase{"ReadHolding", {1, 3, 0}, 8},
                                           LengthCase{"WriteSingle", {1, 6}, 8}, LengthCase{"Fc7", {1, 7}, 5},
                                           LengthCase{"Fc0", {1, 0}, 5},
                                           LengthCase{"WriteMultipleNoCountYet", {1, 16, 0, 0, 0, 2}, 9},
                                           LengthCase{"WriteMultipleCount4", {1, 16, 0, 0, 0, 2, 4}, 13},
                                           LengthCase{"WriteCoilsCount1", {1, 15, 0, 0, 0, 3, 1}, 10},
                                           LengthCase{"WriteMultipleCount255", {1, 16, 0, 0, 0, 2, 255}, 264}),
                         [](const auto& info) { return info.param.name; });

// The PDU starts at the function code, without unit address and CRC. An empty exception means that
// the request may go to the handler.
struct CheckCase {
  std::string name;
  Bytes pdu;
  std::optional<std::uint8_t> exception;
};

class CheckRequestTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckRequestTest, Exception) { EXPECT_EQ(CheckRequest(GetParam().pdu), GetParam().exception); }

// The cases pin the order of the checks. A known code with fewer than 3 bytes gives exception 2,
// while an unknown code gives 1 at any length. Next comes the body: a coil write with 6 bytes gets
// 3, and only a well-formed one gets 1 for being unsupported. For function 16 the byte count must
// match both the data present and twice the quantity. Its start plus quantity may reach 65535 but
// not 65536: 0xFFFE with one register passes, 0xFFFF with one gets exception 2.
INSTANTIATE_TEST_SUITE_P(
    Rtu, CheckRequestTest,
    ::testing::Values(CheckCase{"ReadHoldingOk", {3, 0, 0, 0, 10}, std::nullopt},
                      CheckCase{"WriteSingleOk", {6, 0, 5, 0x12, 0x34}, std::nullopt},
                      CheckCase{"WriteMultipleOk", {16, 0, 5, 0, 2, 4, 1, 2, 3, 4}, std::nullopt},
                      CheckCase{"ValidCodePduTwoBytes", {3, 0}, kIllegalDataAddress},
                      CheckCase{"ValidCodePduOneByte", {16}, kIllegalDataAddress},
                      CheckCase{"UnknownCodeShort", {7}, kIllegalFunction},
                      CheckCase{"UnknownCode", {0x2B, 0x0E, 1, 0}, kIllegalFunction},
                      CheckCase{"Fc0", {0, 0, 0, 0, 1}, kIllegalFunction},
                      CheckCase{"ReadPduThreeBytes", {3, 0, 0}, kIllegalDataValue},
                      CheckCase{"ReadInputPduFourBytes", {4, 0, 0, 0}, kIllegalDataValue},
                      CheckCase{"ReadCoilsWellFormed", {1, 0, 0, 0, 8}, kIllegalFunction},
                      CheckCase{"ReadDiscreteWellFormed", {2, 0, 0, 0, 8}, kIllegalFunction},
                      CheckCase{"ReadInputWellFormed", {4, 0, 0, 0, 1}, kIllegalFunction},
                      CheckCase{"WriteCoilWellFormed", {5, 0, 0, 0xFF, 0}, kIllegalFunction},
                      CheckCase{"WriteSinglePduFourBytes", {6, 0, 0, 1}, kIllegalDataValue},
                      CheckCase{"WriteSinglePduSixBytes", {6, 0, 0, 1, 2, 3}, kIllegalDataValue},
                      CheckCase{"WriteCoilPduSixBytes", {5, 0, 0, 1, 2, 3}, kIllegalDataValue},
                      CheckCase{"WriteMultiplePduSixBytes", {16, 0, 0, 0, 0, 0}, kIllegalDataValue},
                      CheckCase{"WriteMultipleByteCountTooBig", {16, 0, 0, 0, 1, 3, 1, 2}, kIllegalDataValue},
                      CheckCase{"WriteMultipleByteCountTooSmall", {16, 0, 0, 0, 1, 1, 1, 2}, kIllegalDataValue},
                      CheckCase{"WriteMultipleNotTwiceQuantity", {16, 0, 0, 0, 2, 2, 1, 2}, kIllegalDataValue},
                      CheckCase{"WriteMultipleEndsAt65535", {16, 0xFF, 0xFE, 0, 1, 2, 1, 2}, std::nullopt},
                      CheckCase{"WriteMultiplePast65535", {16, 0xFF, 0xFF, 0, 1, 2, 1, 2}, kIllegalDataAddress},
                      CheckCase{"WriteCoilsWellFormed", {15, 0, 0, 0, 9, 2, 0xFF, 1}, kIllegalFunction},
                      CheckCase{"WriteCoilsBadCount", {15, 0, 0, 0, 9, 1, 0xFF}, kIllegalDataValue}),
    [](const auto& info) { return info.param.name; });

// The frame is what arrives on the line, CRC included. An empty list of calls is an assertion too:
// the request must be answered or dropped without touching the registers.
struct FrameCase {
  std::string name;
  Bytes frame;
  FrameOutcome::Kind kind;
  Bytes reply;  // without CRC; empty when nothing is answered
  std::vector<std::string> calls;
};

// The table's cases run as Rtu/HandleFrameTest, the single tests further down as HandleFrameTest,
// so a test filter has to cover both names.
class HandleFrameTest : public ::testing::TestWithParam<FrameCase> {};

// The slave is unit 7 in every case. An empty expected reply is compared as it is, because adding
// a CRC to nothing would give the two bytes 0xFF 0xFF and never match a silent outcome.
TEST_P(HandleFrameTest, Outcome) {
  const auto& c = GetParam();
  FakeHandler handler;
  const auto outcome = HandleFrame(c.frame, 7, handler);
  EXPECT_EQ(outcome.kind, c.kind);
  EXPECT_EQ(outcome.reply, c.reply.empty() ? Bytes{} : WithCrc(c.reply));
  EXPECT_EQ(handler.calls, c.calls);
}

// The largest write: 123 registers need 246 data bytes, and with 7 bytes ahead of them and 2 of
// CRC that makes 255. The data counts up from 0, so register i holds the bytes 2i and 2i + 1 and a
// shifted or swapped byte is noticed.
Bytes MaxWrite() {
  Bytes f{7, 16, 0, 0, 0, 123, 246};
  for (int i = 0; i < 246; ++i) f.push_back(static_cast<std::uint8_t>(i));
  return WithCrc(f);  // 255 bytes
}

// Flips one bit of the CRC itself, so unit, function and length stay valid and the checksum alone
// can cause the drop.
Bytes BadCrc() {
  Bytes f = WithCrc({7, 3, 0, 0, 0, 1});
  f.back() ^= 0x01;
  return f;
}

// An exception reply is the unit, the function code with its top bit set and the exception code: 3
// becomes 0x83. Three bytes are dropped unanswered, but four with a valid CRC count as a frame and
// get exception 2 for their short body. A quantity of 0 or 126 gives exception 3, and a read
// running past register 65535 gives 2; neither reaches the handler. A broadcast stays unanswered
// even where the same request sent to unit 7 would get an exception.
INSTANTIATE_TEST_SUITE_P(
    Rtu, HandleFrameTest,
    ::testing::Values(
        FrameCase{"ReadTwo",
                  WithCrc({7, 3, 0, 2, 0, 2}),
                  FrameOutcome::Kind::kHandled,
                  {7, 3, 4, 0x02, 0x00, 0x03, 0x01},
                  {"read 2 2"}},
        FrameCase{"ReadLastRegister",
                  WithCrc({7, 3, 0xFF, 0xFF, 0, 1}),
                  FrameOutcome::Kind::kHandled,
                  {7, 3, 2, 0xFF, 0x00},
                  {"read 65535 1"}},
        FrameCase{"WriteSingle",
                  WithCrc({7, 6, 0, 9, 0xBE, 0xEF}),
                  FrameOutcome::Kind::kHandled,
                  {7, 6, 0, 9, 0xBE, 0xEF},
                  {"write 9 48879"}},
        FrameCase{"WriteMultiple",
                  WithCrc({7, 16, 0, 1, 0, 2, 4, 0, 1, 0, 2}),
                  FrameOutcome::Kind::kHandled,
                  {7, 16, 0, 1, 0, 2},
                  {"write 1 1 2"}},
        FrameCase{"ThreeBytes", {7, 3, 0}, FrameOutcome::Kind::kDropped, {}, {}},
        FrameCase{"FourBytesValidCrcGetsChecked", WithCrc({7, 3}), FrameOutcome::Kind::kHandled, {7, 0x83, 2}, {}},
        FrameCase{"BadCrc", BadCrc(), FrameOutcome::Kind::kDropped, {}, {}},
        FrameCase{"OtherUnit", WithCrc({8, 6, 0, 9, 0, 1}), FrameOutcome::Kind::kDropped, {}, {}},
        FrameCase{
            "BroadcastWriteCarriedOut", WithCrc({0, 6, 0, 9, 0, 1}), FrameOutcome::Kind::kBroadcast, {}, {"write 9 1"}},
        FrameCase{"BroadcastExceptionNotAnswered", WithCrc({0, 4, 0, 0, 0, 1}), FrameOutcome::Kind::kBroadcast, {}, {}},
        FrameCase{"Exception1ReadInput", WithCrc({7, 4, 0, 0, 0, 1}), FrameOutcome::Kind::kHandled, {7, 0x84, 1}, {}},
        FrameCase{"Exception1UnknownCode", WithCrc({7, 0x11}), FrameOutcome::Kind::kHandled, {7, 0x91, 1}, {}},
        FrameCase{"Exception2ReadPast65535",
                  WithCrc({7, 3, 0xFF, 0xFF, 0, 2}),
                  FrameOutcome::Kind::kHandled,
                  {7, 0x83, 2},
                  {}},
        FrameCase{"Exception3ReadZero", WithCrc({7, 3, 0, 0, 0, 0}), FrameOutcome::Kind::kHandled, {7, 0x83, 3}, {}},
        FrameCase{"Exception3Read126", WithCrc({7, 3, 0, 0, 0, 126}), FrameOutcome::Kind::kHandled, {7, 0x83, 3}, {}},
        FrameCase{"Exception4HandlerFailure",
                  WithCrc({7, 6, 0x03, 0xE8, 0, 1}),
                  FrameOutcome::Kind::kHandled,
                  {7, 0x86, 4},
                  {"write 1000 1"}}),
    [](const auto& info) { return info.param.name; });

// 125 registers is the most one read may ask for. The reply has 3 bytes of header, 250 of data and
// 2 of CRC, and its byte count of 250 still fits in one byte.
TEST(HandleFrameTest, Read125GivesFullReply) {
  FakeHandler handler;
  const auto outcome = HandleFrame(WithCrc({7, 3, 0, 0, 0, 125}), 7, handler);
  ASSERT_EQ(outcome.reply.size(), 3u + 250u + 2u);
  EXPECT_EQ(outcome.reply[2], 250);
  EXPECT_EQ(Crc16(outcome.reply), 0);
}

TEST(HandleFrameTest, MaxWriteOf123Registers) {
  FakeHandler handler;
  const Bytes frame = MaxWrite();
  ASSERT_EQ(frame.size(), 255u);
  const auto outcome = HandleFrame(frame, 7, handler);
  EXPECT_EQ(outcome.reply, WithCrc({7, 16, 0, 0, 0, 123}));
  std::string want = "write 0";
  // Registers travel high byte first, so register 1, sent as the bytes 2 and 3, must arrive as 2 *
  // 256 + 3 = 515.
  for (int i = 0; i < 123; ++i) want += " " + std::to_string((2 * i) << 8 | (2 * i + 1));
  EXPECT_THAT(handler.calls, ElementsAre(want));
}

// The exception code has to be found through the wrapping: the outer error is plain text, yet the
// reply carries the inner code 2 instead of the general 4. The write starts at 1000 so that the
// fake fails.
TEST(HandleFrameTest, HandlerExceptionCodeIsAnswered) {
  FakeHandler handler;
  handler.write_error = Error::Wrap("write: %w", ModbusException(kIllegalDataAddress, "not writable"));
  const auto outcome = HandleFrame(WithCrc({7, 16, 0x03, 0xE8, 0, 1, 2, 0, 1}), 7, handler);
  EXPECT_EQ(outcome.reply, WithCrc({7, 0x90, 2}));
}

// 255 bytes plus the CRC make 257, one more than a frame may have. Unit and CRC are both right,
// which leaves the size as the reason for the drop.
TEST(HandleFrameTest, OverlongFrameIsDropped) {
  FakeHandler handler;
  Bytes f(kMaxAduSize - 1, 0);
  f[0] = 7;
  f[1] = 16;
  const auto outcome = HandleFrame(WithCrc(f), 7, handler);  // 257 bytes
  EXPECT_EQ(outcome.kind, FrameOutcome::Kind::kDropped);
}

// --- Frame assembly -------------------------------------------------------------------------

class AssemblerTest : public ::testing::Test {
 protected:
  using Clock = FrameAssembler::Clock;
  // The time is when the read returned, counted from an arbitrary zero. Only the differences
  // between feeds matter.
  void Feed(const Bytes& b, std::chrono::milliseconds at) { assembler_.Feed(b, Clock::time_point(at)); }
  // Takes frames until none is complete, since one read can finish a frame and bring bytes of the
  // next. An unfinished rest stays in the assembler.
  std::vector<Bytes> Frames() {
    std::vector<Bytes> out;
    while (auto f = assembler_.TakeFrame()) out.push_back(*f);
    return out;
  }
  // At 9600 baud a character takes about 1.146 ms, which the gap tests below build on: the limit
  // between two reads is 100 ms plus this time for each newly read byte.
  FrameAssembler assembler_{CharacterTime(9600)};
};

// The number of missing bytes follows the best known length. One byte leaves the function open, so
// 5 - 1 = 4 are missing; with five bytes in, function 3 is known to take 8, so 3 are missing.
TEST_F(AssemblerTest, SplitReadsMakeOneFrame) {
  const Bytes req = WithCrc({7, 3, 0, 0, 0, 10});
  Feed(Bytes(req.begin(), req.begin() + 1), std::chrono::milliseconds(1000));
  EXPECT_TRUE(Frames().empty());
  EXPECT_EQ(assembler_.Missing(), 4u);
  Feed(Bytes(req.begin() + 1, req.begin() + 5), std::chrono::milliseconds(1005));
  EXPECT_EQ(assembler_.Missing(), 3u);
  EXPECT_TRUE(Frames().empty());
  Feed(Bytes(req.begin() + 5, req.end()), std::chrono::milliseconds(1010));
  EXPECT_THAT(Frames(), ElementsAre(req));
  EXPECT_EQ(assembler_.Missing(), 0u);
}

TEST_F(AssemblerTest, WriteMultipleWaitsForByteCount) {
  const Bytes req = WithCrc({7, 16, 0, 0, 0, 2, 4, 1, 2, 3, 4});
  Feed(Bytes(req.begin(), req.begin() + 6), std::chrono::milliseconds(0));
  EXPECT_EQ(assembler_.Missing(), 3u);  // 9 until the byte count is known
  Feed(Bytes(req.begin() + 6, req.begin() + 9), std::chrono::milliseconds(5));
  // The byte count of 4 has now arrived and raises the length from 9 to 13. Nine bytes are in, so
  // the frame must not be taken yet although the first estimate is met.
  EXPECT_EQ(assembler_.Missing(), 4u);
  EXPECT_TRUE(Frames().empty());
  Feed(Bytes(req.begin() + 9, req.end()), std::chrono::milliseconds(10));
  EXPECT_THAT(Frames(), ElementsAre(req));
}

// The first frame's CRC holds, so its end is certain and the 3 bytes behind it are kept as the
// start of the next request.
TEST_F(AssemblerTest, BytesAfterAFrameStartTheNext) {
  const Bytes a = WithCrc({7, 3, 0, 0, 0, 1});
  const Bytes b = WithCrc({7, 6, 0, 1, 0, 2});
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.begin() + 3);
  Feed(both, std::chrono::milliseconds(0));
  EXPECT_THAT(Frames(), ElementsAre(a));
  EXPECT_EQ(assembler_.Collected(), 3u);
  Feed(Bytes(b.begin() + 3, b.end()), std::chrono::milliseconds(2));
  EXPECT_THAT(Frames(), ElementsAre(b));
}

// With a failing CRC the frame's end can't be relied on either, so what follows it in the buffer
// is thrown away. The next request is then collected from its first byte instead of being joined
// to a stray piece.
TEST_F(AssemblerTest, BytesAfterAFrameWithABadCrcAreDropped) {
  Bytes bad = WithCrc({7, 3, 0, 0, 0, 1});
  bad[2] ^= 0x40;  // line noise
  const Bytes next = WithCrc({7, 6, 0, 1, 0, 2});
  Bytes both = bad;
  both.insert(both.end(), next.begin(), next.begin() + 3);
  Feed(both, std::chrono::milliseconds(0));
  EXPECT_THAT(Frames(), ElementsAre(bad));  // handed on, and dropped by its CRC there
  EXPECT_EQ(assembler_.Collected(), 0u);
  Feed(next, std::chrono::milliseconds(150));
  EXPECT_THAT(Frames(), ElementsAre(next));
}

TEST_F(AssemblerTest, GapOver100msDropsIncompleteFrame) {
  const Bytes req = WithCrc({7, 3, 0, 0, 0, 1});
  Feed({0x55, 0x03, 0x11}, std::chrono::milliseconds(0));  // garbage: a frame that never completes
  // 100 ms plus one character (~1.15 ms) is the limit for one new byte: 101 ms is within it.
  Feed(Bytes(req.begin(), req.begin() + 1), std::chrono::milliseconds(101));
  EXPECT_EQ(assembler_.DroppedIncompleteForTest(), 0u);
  EXPECT_EQ(assembler_.Collected(), 4u);
  // 199 ms have passed since the last read, while 8 new bytes allow only about 109 ms. The four
  // old bytes go, and the new ones start a frame of their own.
  Feed(req, std::chrono::milliseconds(300));
  EXPECT_EQ(assembler_.DroppedIncompleteForTest(), 1u);
  EXPECT_THAT(Frames(), ElementsAre(req));
}

TEST_F(AssemblerTest, GapAllowanceGrowsWithTheNewBytes) {
  Feed({0x07, 0x03}, std::chrono::milliseconds(0));
  // 6 new bytes at 9600 take ~6.9 ms: 106 ms since the previous read is still one frame.
  Feed({0, 0, 0, 1, 0x84, 0x6C}, std::chrono::milliseconds(106));
  EXPECT_EQ(assembler_.DroppedIncompleteForTest(), 0u);
  EXPECT_EQ(Frames().size(), 1u);
  Feed({0x07}, std::chrono::milliseconds(200));
  Feed({0x03}, std::chrono::milliseconds(302));  // one byte: ~1.1 ms allowance
  // The gap of 102 ms exceeds the 101.1 ms allowed for one byte. Only the old byte is dropped; the
  // one that revealed the gap is kept as a new start.
  EXPECT_EQ(assembler_.DroppedIncompleteForTest(), 1u);
  EXPECT_EQ(assembler_.Collected(), 1u);
}

// A byte count of 248 asks for 9 + 248 = 257 bytes, one over the maximum. The assembler hands out
// 256 instead of waiting for a length it can't hold.
TEST_F(AssemblerTest, OversizedWriteIsCutAt256Bytes) {
  Bytes f{7, 16, 0, 0, 0, 124, 248};
  f.resize(257, 0xAA);  // the real frame would be 9 + 248 bytes long
  Feed(f, std::chrono::milliseconds(0));
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size(), kMaxAduSize);
  EXPECT_EQ(assembler_.Collected(), 0u);  // the cut frame's CRC fails: its tail starts nothing
  FakeHandler handler;
  EXPECT_EQ(HandleFrame(frames[0], 7, handler).kind, FrameOutcome::Kind::kDropped);
}

// For these codes the minimum of 5 must not be taken as a length: the first request has 7 bytes
// and still isn't given out by the normal way. The caller watches the line and asks for the frame
// once it is silent, which also empties the buffer for the next round.
TEST_F(AssemblerTest, UnknownLengthRequestEndsAtSilence) {
  // Function codes whose length the slave cannot know: the frame is what came before the silence.
  for (const Bytes& req :
       {WithCrc({7, 0x2B, 0x0E, 1, 0}), WithCrc({7, 8, 0, 0, 0xA5, 0x37}), WithCrc({7, 0x11}), WithCrc({7, 7})}) {
    Feed(Bytes(req.begin(), req.begin() + 2), std::chrono::milliseconds(0));
    EXPECT_TRUE(assembler_.AwaitsSilence());
    EXPECT_EQ(assembler_.Missing(), 0u);
    Feed(Bytes(req.begin() + 2, req.end()), std::chrono::milliseconds(1));
    EXPECT_TRUE(Frames().empty());
    const auto frame = assembler_.TakeAtSilence();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, req);
    EXPECT_EQ(assembler_.Collected(), 0u);
    FakeHandler handler;
    const auto outcome = HandleFrame(*frame, 7, handler);
    EXPECT_EQ(outcome.reply, WithCrc({7, static_cast<std::uint8_t>(req[1] | 0x80), 1}));
  }
  // Known lengths never wait for silence.
  Feed({7, 3}, std::chrono::milliseconds(0));
  // Function 3 has a fixed length, so a pause doesn't end the frame and asking at silence gives
  // nothing, even with only two bytes in.
  EXPECT_FALSE(assembler_.AwaitsSilence());
  EXPECT_FALSE(assembler_.TakeAtSilence());
}

// A full buffer ends a frame of unknown length without any silence, since a valid frame can't be
// longer.
TEST_F(AssemblerTest, UnknownLengthFillingTheBufferIsTakenWhole) {
  Bytes f(kMaxAduSize, 0x11);
  f[0] = 7;
  f[1] = 0x41;
  Feed(f, std::chrono::milliseconds(0));
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size(), kMaxAduSize);
}

// The last argument says whether input registers are served. It lifts only the refusal of function
// 4, and the checks on the request's shape stay in force.
TEST(CheckRequestTest, InputRegistersPassWhenServedWithTheReadChecks) {
  EXPECT_EQ(CheckRequest(Bytes{4, 0, 0, 0, 1}, true), std::nullopt);
  EXPECT_EQ(CheckRequest(Bytes{4, 0, 0, 0}, true), kIllegalDataValue);  // the length check comes first
  EXPECT_EQ(CheckRequest(Bytes{4, 0, 0, 0, 1}, false), kIllegalFunction);
  // Only function 4 is added: coils and discrete inputs stay refused.
  EXPECT_EQ(CheckRequest(Bytes{2, 0, 0, 0, 1}, true), kIllegalFunction);
  EXPECT_EQ(CheckRequest(Bytes{1, 0, 0, 0, 1}, true), kIllegalFunction);
}

// With the third constructor argument set, function 4 reads through the same handler call as
// function 3.
TEST(HandleFrameTest, InputRegistersReadTheHoldingRegistersWhenServed) {
  FakeHandler handler;
  SlaveUnits units(7, handler, true);
  const auto fc4 = HandleFrame(WithCrc({7, 4, 0, 2, 0, 2}), units);
  const auto fc3 = HandleFrame(WithCrc({7, 3, 0, 2, 0, 2}), units);
  ASSERT_EQ(fc4.kind, FrameOutcome::Kind::kHandled);
  EXPECT_THAT(fc4.reply, ElementsAreArray(WithCrc({7, 4, 4, 0x02, 0x00, 0x03, 0x01})));
  // Leaves out the unit and function bytes at the front and the CRC at the end, which depends on
  // the function code. The byte count and the register values must be equal.
  EXPECT_EQ(Bytes(fc4.reply.begin() + 2, fc4.reply.end() - 2), Bytes(fc3.reply.begin() + 2, fc3.reply.end() - 2));
  // The limits of function 3 hold for function 4.
  EXPECT_THAT(HandleFrame(WithCrc({7, 4, 0, 0, 0, 126}), units).reply, ElementsAreArray(WithCrc({7, 0x84, 3})));
  EXPECT_THAT(HandleFrame(WithCrc({7, 4, 0xFF, 0xFF, 0, 2}), units).reply, ElementsAreArray(WithCrc({7, 0x84, 2})));
  // Off: exception 1 and the handler is not asked.
  FakeHandler off;
  EXPECT_THAT(HandleFrame(WithCrc({7, 4, 0, 2, 0, 2}), 7, off).reply, ElementsAreArray(WithCrc({7, 0x84, 1})));
  EXPECT_TRUE(off.calls.empty());
}

// A fake whose registers are writable only inside [first, last].
class RangeHandler : public FakeHandler {
 public:
  RangeHandler(std::uint16_t first, std::uint16_t last) : first_(first), last_(last) {}
  // True when the written range shares at least one register with [first, last]. Registers 11 and
  // 12 against 10 to 12: 11 <= 12 and 13 > 10, so it is taken; against 10 alone, 11 <= 10 fails.
  // The sum is formed in 32 bits, so a range ending at the top address doesn't wrap to 0.
  bool Writable(std::uint16_t start, std::uint16_t count) const override {
    return start <= last_ && std::uint32_t{start} + count > first_;
  }

 private:
  std::uint16_t first_, last_;
};

// Separate logs show that no request leaks to another unit. The default unit doesn't stand in for
// unknown addresses: unit 4 isn't registered, so its request is dropped as another slave's.
TEST(HandleFrameTest, EachUnitIsAnsweredByItsOwnHandler) {
  FakeHandler default_unit, two, three;
  SlaveUnits units(1, default_unit);
  units.Add(2, two);
  units.Add(3, three);
  EXPECT_THAT(HandleFrame(WithCrc({2, 3, 0, 5, 0, 1}), units).reply, ElementsAreArray(WithCrc({2, 3, 2, 5, 0})));
  EXPECT_EQ(HandleFrame(WithCrc({3, 6, 0, 5, 0, 9}), units).kind, FrameOutcome::Kind::kHandled);
  EXPECT_EQ(HandleFrame(WithCrc({1, 3, 0, 5, 0, 1}), units).kind, FrameOutcome::Kind::kHandled);
  EXPECT_EQ(HandleFrame(WithCrc({4, 3, 0, 5, 0, 1}), units).dropped, FrameOutcome::Drop::kOtherUnit);
  EXPECT_THAT(two.calls, ElementsAre("read 5 1"));
  EXPECT_THAT(three.calls, ElementsAre("write 5 9"));
  EXPECT_THAT(default_unit.calls, ElementsAre("read 5 1"));
}

// A broadcast write is offered by address: each unit whose writable range overlaps it gets the
// whole write, the others don't see it. The logs grow over the test, so later expectations include
// the earlier calls.
TEST(HandleFrameTest, BroadcastWritesReachEveryUnitThatTakesThem) {
  RangeHandler default_unit(100, 100), two(10, 12), three(10, 10), four(30, 30);
  SlaveUnits units(1, default_unit);
  units.Add(2, two);
  units.Add(3, three);
  units.Add(4, four);
  EXPECT_EQ(HandleFrame(WithCrc({0, 6, 0, 10, 0, 7}), units).kind, FrameOutcome::Kind::kBroadcast);
  EXPECT_THAT(two.calls, ElementsAre("write 10 7"));
  EXPECT_THAT(three.calls, ElementsAre("write 10 7"));
  EXPECT_TRUE(four.calls.empty());
  EXPECT_TRUE(default_unit.calls.empty());
  // A write of several registers goes where any of them is writable.
  EXPECT_EQ(HandleFrame(WithCrc({0, 16, 0, 11, 0, 2, 4, 0, 1, 0, 2}), units).kind, FrameOutcome::Kind::kBroadcast);
  EXPECT_THAT(two.calls, ElementsAre("write 10 7", "write 11 1 2"));
  // Unit 3 has only register 10, so the write to 11 and 12 adds no second call.
  EXPECT_EQ(three.calls.size(), 1u);
  // Where no unit takes it, the default unit carries it out (and refuses it), as with one unit.
  HandleFrame(WithCrc({0, 6, 0, 50, 0, 1}), units);
  EXPECT_THAT(default_unit.calls, ElementsAre("write 50 1"));
  // A broadcast read is the default unit's, unanswered.
  EXPECT_EQ(HandleFrame(WithCrc({0, 3, 0, 10, 0, 1}), units).kind, FrameOutcome::Kind::kBroadcast);
  EXPECT_THAT(default_unit.calls, ElementsAre("write 50 1", "read 10 1"));
}

// The reason tells line noise from traffic meant for another slave. A request that was handled
// must report none, so the field can be read without looking at the kind first.
TEST(HandleFrameTest, DropReasons) {
  FakeHandler handler;
  Bytes bad = WithCrc({7, 3, 0, 0, 0, 1});
  bad.back() ^= 1;
  EXPECT_EQ(HandleFrame(bad, 7, handler).dropped, FrameOutcome::Drop::kBadFrame);
  EXPECT_EQ(HandleFrame(WithCrc({8, 3, 0, 0, 0, 1}), 7, handler).dropped, FrameOutcome::Drop::kOtherUnit);
  EXPECT_EQ(HandleFrame(WithCrc({7, 3, 0, 0, 0, 1}), 7, handler).dropped, FrameOutcome::Drop::kNone);
}

}  // namespace
}  // namespace kestor::modbus
