/*
 * Checks the MBAP functions on byte arrays alone, without sockets. One table hands buffers to
 * ParseMbap and compares verdict and sizes; a second sends whole requests through Reply, which
 * parses and answers them, and compares the bytes that come back. The tests after the tables cover
 * what a single row can't show: writes that last until the next request, routing among several
 * units, and a foreign unit's write that leaves the registers alone.
 */
#include "modbus/mbap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kestor::modbus {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<std::uint8_t>;

// Registers 0..99 hold 1000 + address; writes are recorded and refused at 50 (exception 2).
class MapHandler : public RegisterHandler {
 public:
  Result<std::vector<std::uint16_t>> ReadHoldingRegisters(std::uint16_t start, std::uint16_t quantity) override {
    std::vector<std::uint16_t> v;
    // Counts in 32 bits: a 16-bit counter would wrap from 65535 to 0 and never reach the end of a
    // range that includes the last address.
    for (std::uint32_t a = start; a < std::uint32_t{start} + quantity; ++a) v.push_back(Get(a));
    return v;
  }
  Status WriteHoldingRegisters(std::uint16_t start, std::span<const std::uint16_t> values) override {
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Values before address 50 are already stored when the refusal comes: a write of three
      // registers from 49 keeps the one at 49.
      if (start + i == 50) return Fail(ModbusException(kIllegalDataAddress, "modbus write error"));
      written[static_cast<std::uint16_t>(start + i)] = values[i];
    }
    return {};
  }
  // A written value wins over the default; addresses from 100 up read 0 until written.
  std::uint16_t Get(std::uint32_t a) const {
    auto it = written.find(static_cast<std::uint16_t>(a));
    return it != written.end() ? it->second : static_cast<std::uint16_t>(a < 100 ? 1000 + a : 0);
  }
  std::map<std::uint16_t, std::uint16_t> written;
};

// Header (transaction id, protocol 0, length) in front of unit and PDU.
Bytes Adu(std::uint16_t tid, std::uint8_t unit, Bytes pdu) {
  // The unit id counts in the length: a five-byte PDU gives 6.
  const auto len = static_cast<std::uint16_t>(pdu.size() + 1);
  Bytes out = {static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid), 0,   0,
               static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), unit};
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

struct ParseCase {
  std::string name;
  Bytes buffer;
  MbapParse::Kind kind;
  std::size_t size = 0;  // for kFrame
};

class ParseMbapTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseMbapTest, Judges) {
  const auto& c = GetParam();
  const auto parse = ParseMbap(c.buffer);
  EXPECT_EQ(parse.kind, c.kind);
  // For other verdicts the parser leaves the frame at its defaults, so there is nothing to
  // compare.
  if (c.kind == MbapParse::Kind::kFrame) {
    EXPECT_EQ(parse.frame.size, c.size);
    EXPECT_EQ(parse.frame.pdu.size(), c.size - kMbapHeaderSize);
  }
}

// Keeps the first n bytes; n must not exceed the size, or resize would pad with zeros.
Bytes Cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Seven header bytes and five of PDU make the 12 expected below, also when a second request
// follows in the buffer.
const Bytes kRead = Adu(0x1234, 1, {3, 0, 0, 0, 10});

// The kMalformed rows hold just the seven header bytes, which shows that the verdict does not wait
// for the PDU. Length 255 is one above the limit of 254, and 0x10, 0 is 4096.
// LengthTwoIsAFunctionAlone is the smallest frame: 7 - 1 + 2 = 8 bytes.
INSTANTIATE_TEST_SUITE_P(Mbap, ParseMbapTest,
                         ::testing::ValuesIn(std::vector<ParseCase>{
                             {"Empty", {}, MbapParse::Kind::kIncomplete},
                             {"HeaderOneShort", Cut(kRead, 6), MbapParse::Kind::kIncomplete},
                             {"PduOneShort", Cut(kRead, kRead.size() - 1), MbapParse::Kind::kIncomplete},
                             {"Complete", kRead, MbapParse::Kind::kFrame, 12},
                             {"TwoPipelinedTakesTheFirst", Cat(kRead, Adu(2, 1, {6, 0, 1, 0, 2})),
                              MbapParse::Kind::kFrame, 12},
                             {"ProtocolNotZero", {0, 1, 0, 1, 0, 6, 1}, MbapParse::Kind::kMalformed},
                             {"LengthZero", {0, 1, 0, 0, 0, 0, 1}, MbapParse::Kind::kMalformed},
                             {"LengthOneHasNoFunction", {0, 1, 0, 0, 0, 1, 1}, MbapParse::Kind::kMalformed},
                             {"LengthTwoIsAFunctionAlone", {0, 1, 0, 0, 0, 2, 1, 7}, MbapParse::Kind::kFrame, 8},
                             {"LargestPdu", Adu(1, 1, Bytes(253, 16)), MbapParse::Kind::kFrame, 260},
                             {"PduOneTooLarge", {0, 1, 0, 0, 0, 255, 1}, MbapParse::Kind::kMalformed},
                             {"HeaderJudgedBeforeThePduArrives", {0, 1, 0, 0, 0x10, 0, 1}, MbapParse::Kind::kMalformed},
                         }),
                         [](const auto& info) { return info.param.name; });

// Goes through the one-unit overload. The parsed frame points into `request`, which outlives the
// reply because the caller's argument lives until the call returns.
Bytes Reply(const Bytes& request, std::uint8_t slave_id, MapHandler& handler, bool* exception = nullptr) {
  const auto parse = ParseMbap(request);
  EXPECT_EQ(parse.kind, MbapParse::Kind::kFrame);
  Bytes out;
  const bool exc = AppendMbapReply(out, parse.frame, slave_id, handler);
  if (exception != nullptr) *exception = exc;
  return out;
}

struct ReplyCase {
  std::string name;
  Bytes request;
  Bytes reply;
  bool exception;
};

class MbapReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(MbapReplyTest, Answers) {
  // A fresh handler for each row, so no row sees another's writes.
  MapHandler handler;
  bool exception = false;
  EXPECT_THAT(Reply(GetParam().request, 7, handler, &exception), ElementsAreArray(GetParam().reply));
  EXPECT_EQ(exception, GetParam().exception);
}

// The slave id is 7 throughout. Register 1 holds 1001, which is 0x03E9, and register 2 holds
// 0x03EA. Two registers from 0xFFFF would need address 65536, so that row expects exception 2
// (address), while a quantity of 126 expects exception 3 (value).
INSTANTIATE_TEST_SUITE_P(
    Mbap, MbapReplyTest,
    ::testing::ValuesIn(std::vector<ReplyCase>{
        {"ReadEchoesTransactionAndUnit", Adu(0xBEEF, 7, {3, 0, 1, 0, 2}),
         Adu(0xBEEF, 7, {3, 4, 0x03, 0xE9, 0x03, 0xEA}), false},
        {"Unit255IsServed", Adu(1, 255, {3, 0, 0, 0, 1}), Adu(1, 255, {3, 2, 0x03, 0xE8}), false},
        {"Unit0IsServedAndAnswered", Adu(1, 0, {3, 0, 0, 0, 1}), Adu(1, 0, {3, 2, 0x03, 0xE8}), false},
        {"OtherUnitGetsGatewayException", Adu(9, 8, {3, 0, 0, 0, 1}), Adu(9, 8, {0x83, 11}), true},
        {"WriteSingleEchoes", Adu(2, 7, {6, 0, 5, 0x12, 0x34}), Adu(2, 7, {6, 0, 5, 0x12, 0x34}), false},
        {"WriteMultipleEchoesStartAndQuantity", Adu(3, 7, {16, 0, 5, 0, 2, 4, 0, 1, 0, 2}), Adu(3, 7, {16, 0, 5, 0, 2}),
         false},
        {"HandlerRefusalIsItsException", Adu(4, 7, {6, 0, 50, 0, 1}), Adu(4, 7, {0x86, 2}), true},
        {"QuantityAbove125", Adu(5, 7, {3, 0, 0, 0, 126}), Adu(5, 7, {0x83, 3}), true},
        {"ReadPastTheEndOfTheAddressSpace", Adu(5, 7, {3, 0xFF, 0xFF, 0, 2}), Adu(5, 7, {0x83, 2}), true},
        {"InputRegistersAreNotServed", Adu(6, 7, {4, 0, 0, 0, 1}), Adu(6, 7, {0x84, 1}), true},
        {"UnknownFunction", Adu(6, 7, {0x2B, 0x0E}), Adu(6, 7, {0xAB, 1}), true},
        {"WriteMultipleByteCountWrong", Adu(7, 7, {16, 0, 5, 0, 2, 3, 0, 1, 0}), Adu(7, 7, {0x90, 3}), true},
    }),
    [](const auto& info) { return info.param.name; });

TEST(MbapReply, WritesReachTheHandlerAndReadBack) {
  MapHandler handler;
  Reply(Adu(1, 7, {16, 0, 20, 0, 2, 4, 0xAA, 0xBB, 0xCC, 0xDD}), 7, handler);
  // The length of 7 in the reply is the unit id, the function code, the byte count and four data
  // bytes.
  EXPECT_THAT(Reply(Adu(2, 7, {3, 0, 20, 0, 2}), 7, handler),
              ElementsAre(0, 2, 0, 0, 0, 7, 7, 3, 4, 0xAA, 0xBB, 0xCC, 0xDD));
}

TEST(MbapReply, UnitsAreRoutedBy255AndTheirOwnIds) {
  MapHandler default_unit, two;
  // With the last argument true, function 4 is answered from the same registers as function 3; in
  // the table above it gets exception 1.
  SlaveUnits units(7, default_unit, true);
  units.Add(2, two);
  // Different values at address 0 tell which handler answered: 22 is unit 2, 77 the default unit.
  two.written[0] = 22;
  default_unit.written[0] = 77;
  const auto reply = [&units](const Bytes& request) {
    Bytes out;
    AppendMbapReply(out, ParseMbap(request).frame, units);
    return out;
  };
  EXPECT_THAT(reply(Adu(1, 2, {3, 0, 0, 0, 1})), ElementsAreArray(Adu(1, 2, {3, 2, 0, 22})));
  EXPECT_THAT(reply(Adu(1, 2, {4, 0, 0, 0, 1})), ElementsAreArray(Adu(1, 2, {4, 2, 0, 22})));
  EXPECT_THAT(reply(Adu(1, 255, {3, 0, 0, 0, 1})), ElementsAreArray(Adu(1, 255, {3, 2, 0, 77})));
  EXPECT_THAT(reply(Adu(1, 0, {3, 0, 0, 0, 1})), ElementsAreArray(Adu(1, 0, {3, 2, 0, 77})));
  EXPECT_THAT(reply(Adu(1, 7, {3, 0, 0, 0, 1})), ElementsAreArray(Adu(1, 7, {3, 2, 0, 77})));
  EXPECT_THAT(reply(Adu(1, 3, {3, 0, 0, 0, 1})), ElementsAreArray(Adu(1, 3, {0x83, 11})));
  // The reply is not looked at here; the two maps show where the write landed.
  reply(Adu(1, 2, {6, 0, 9, 0, 5}));
  EXPECT_EQ(two.written.at(9), 5);
  EXPECT_FALSE(default_unit.written.contains(9));
}

// The handler would accept address 5, so an empty map shows that it was never asked.
TEST(MbapReply, OtherUnitHasNoEffect) {
  MapHandler handler;
  Reply(Adu(1, 8, {6, 0, 5, 0, 1}), 7, handler);
  EXPECT_TRUE(handler.written.empty());
}

}  // namespace
}  // namespace kestor::modbus
