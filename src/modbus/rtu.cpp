/*
 * Turns bytes collected from the serial line into checked requests and complete replies.
 * FrameAssembler gathers the bytes and gives out one frame at a time; HandleFrame verifies its
 * CRC, looks up the unit in SlaveUnits and passes the PDU to HandlePdu, which runs CheckRequest
 * and then Dispatch on the unit's handler. Dispatch indexes the PDU without length checks, so it
 * relies on CheckRequest having passed first. HandleFrame marks the handlers it uses in
 * SlaveUnits; TakePending must be called before AfterReply, which clears those marks.
 */
#include "modbus/rtu.hpp"

#include <algorithm>
#include <array>

namespace kestor::modbus {
namespace {

constexpr std::chrono::milliseconds kInterFrameGap(100);

// Entry i is what eight shift steps make of i, so Crc16 can handle a byte per lookup; entry 1, for
// example, is 0xC0C1. The counter is 16 bits wide because an 8-bit one would wrap at 255 and never
// end the loop.
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
  std::array<std::uint16_t, 256> table{};
  for (std::uint16_t i = 0; i < 256; ++i) {
    std::uint16_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    table[i] = crc;
  }
  return table;
}
constexpr auto kCrcTable = MakeCrcTable();

// High byte first: 0x12, 0x34 gives 0x1234. There is no bounds check, so the caller must know that
// at + 1 lies inside the span.
std::uint16_t ReadBe16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void PutBe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

bool IsKnownFunction(std::uint8_t fc) {
  switch (fc) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
    case kWriteSingleCoil:
    case kWriteSingleRegister:
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters: return true;
    default: return false;
  }
}

// Only codes 1 to 255 fit the reply's single exception byte; without the range check a code of 256
// would be cut to 0. Errors of other kinds end up as a device failure too.
std::uint8_t ExceptionOf(const Error& err) {
  if (const Error* e = err.Find(ErrorKind::kModbusException); e != nullptr && e->Code() > 0 && e->Code() < 256) {
    return static_cast<std::uint8_t>(e->Code());
  }
  return kServerDeviceFailure;
}

// Runs the handler for a request that passed CheckRequest. Gives the reply PDU or an exception.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::uint8_t> Dispatch(std::span<const std::uint8_t> pdu,
                                                                              RegisterHandler& handler) {
  const std::uint8_t fc = pdu[0];
  switch (fc) {
    case kReadInputRegisters:  // reached only when served: the same registers
    case kReadHoldingRegisters: {
      const std::uint16_t start = ReadBe16(pdu, 1);
      const std::uint16_t quantity = ReadBe16(pdu, 3);
      if (quantity == 0 || quantity > kMaxReadQuantity) return std::unexpected(kIllegalDataValue);
      // The sum is taken in 32 bits so that it cannot wrap. Start 0xFFFF with quantity 1 gives
      // 0x10000 and passes as the last register; quantity 2 is refused.
      if (std::uint32_t{start} + quantity > 0x10000) return std::unexpected(kIllegalDataAddress);
      auto values = handler.ReadHoldingRegisters(start, quantity);
      if (!values) return std::unexpected(ExceptionOf(values.error()));
      // A handler giving the wrong count would break the framing: answer a device failure.
      if (values->size() != quantity) return std::unexpected(kServerDeviceFailure);
      std::vector<std::uint8_t> out;
      out.reserve(2 + 2 * values->size());
      out.push_back(fc);
      // The byte count fits one byte because the quantity is at most 125, which gives 250.
      out.push_back(static_cast<std::uint8_t>(2 * values->size()));
      for (std::uint16_t v : *values) PutBe16(out, v);
      return out;
    }
    case kWriteSingleRegister: {
      const std::uint16_t value = ReadBe16(pdu, 3);
      if (auto st = handler.WriteHoldingRegisters(ReadBe16(pdu, 1), std::span(&value, 1)); !st) {
        return std::unexpected(ExceptionOf(st.error()));
      }
      return std::vector<std::uint8_t>(pdu.begin(), pdu.begin() + 5);
    }
    case kWriteMultipleRegisters: {
      const std::uint16_t quantity = ReadBe16(pdu, 3);
      std::vector<std::uint16_t> values(quantity);
      // CheckRequest has matched the byte count to both the PDU size and twice the quantity, so
      // the last read ends exactly at the PDU's end. It also bounds the quantity to 1 to 127,
      // since the count is one byte.
      for (std::size_t i = 0; i < quantity; ++i) values[i] = ReadBe16(pdu, 6 + 2 * i);
      if (auto st = handler.WriteHoldingRegisters(ReadBe16(pdu, 1), values); !st) {
        return std::unexpected(ExceptionOf(st.error()));
      }
      // A write is confirmed by repeating the function code, start and quantity, without the
      // values.
      return std::vector<std::uint8_t>(pdu.begin(), pdu.begin() + 5);
    }
    default: return std::unexpected(kIllegalFunction);
  }
}

}  // namespace

std::uint16_t Crc16(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : data) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
  return crc;
}

bool HasValidCrc(std::span<const std::uint8_t> frame) {
  if (frame.size() < kMinAduSize) return false;
  const std::size_t body = frame.size() - 2;
  // The CRC's low byte comes first on the line, the reverse of the register fields: for 01 03 00
  // 00 00 0A the CRC is 0xCDC5 and the frame ends in C5 CD.
  return Crc16(frame.first(body)) == static_cast<std::uint16_t>(frame[body] | (frame[body + 1] << 8));
}

void AppendCrc(std::vector<std::uint8_t>& frame) {
  const std::uint16_t crc = Crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

std::size_t ExpectedRequestLength(std::span<const std::uint8_t> collected) {
  if (collected.size() < 2) return 5;
  const std::uint8_t fc = collected[1];
  // Unit, function code, two 16-bit fields and the CRC: 1 + 1 + 4 + 2 = 8.
  if (fc >= kReadCoils && fc <= kWriteSingleRegister) return 8;
  if (fc == kWriteMultipleCoils || fc == kWriteMultipleRegisters) {
    // The nine fixed bytes are unit, function code, start, quantity, byte count and CRC. Writing
    // two registers has a byte count of 4, so 13 in all. Until byte 6 is in, the answer is
    // provisional and grows later.
    return collected.size() < 7 ? 9 : 9 + std::size_t{collected[6]};
  }
  return 5;
}

bool HasKnownLength(std::uint8_t function_code) {
  return (function_code >= kReadCoils && function_code <= kWriteSingleRegister) ||
         function_code == kWriteMultipleCoils || function_code == kWriteMultipleRegisters;
}

std::chrono::nanoseconds SilentInterval(std::int64_t baud) {
  if (baud <= 0) baud = 9600;
  if (baud > 19200) return std::chrono::microseconds(1750);
  // 38.5 bit times = 385e8 ns / baud, rounded up.
  const std::int64_t num = 38'500'000'000LL;
  // Adding baud - 1 before dividing rounds up, so the wait is never shorter than the 3.5
  // characters: 9600 gives 4,010,417 ns.
  return std::chrono::nanoseconds((num + baud - 1) / baud);
}

std::chrono::nanoseconds CharacterTime(std::int64_t baud) {
  if (baud <= 0) baud = 9600;
  return std::chrono::nanoseconds((11'000'000'000LL + baud - 1) / baud);
}

// The order of the checks decides which exception the master sees, so moving one changes the
// replies. A PDU that passes is long enough for every field Dispatch reads.
std::optional<std::uint8_t> CheckRequest(std::span<const std::uint8_t> pdu, bool input_registers) {
  if (pdu.empty()) return kIllegalFunction;
  const std::uint8_t fc = pdu[0];
  if (!IsKnownFunction(fc)) return kIllegalFunction;
  if (pdu.size() <= 2) return kIllegalDataAddress;
  switch (fc) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
      if (pdu.size() < 5) return kIllegalDataValue;
      break;
    case kWriteSingleCoil:
    case kWriteSingleRegister:
      if (pdu.size() != 5) return kIllegalDataValue;
      break;
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters: {
      // The byte count must equal the bytes that follow it. The size test comes first, as it
      // guards the read of pdu[5] and keeps the subtraction from going below zero.
      if (pdu.size() <= 6 || pdu[5] != pdu.size() - 6) return kIllegalDataValue;
      const std::uint16_t start = ReadBe16(pdu, 1);
      const std::uint16_t quantity = ReadBe16(pdu, 3);
      if (std::uint32_t{start} + quantity > 0xFFFF) return kIllegalDataAddress;
      // Registers take two bytes each; coils are packed eight to a byte and rounded up, so 10
      // coils need (10 + 7) / 8 = 2 bytes.
      const std::size_t want = fc == kWriteMultipleRegisters ? 2 * std::size_t{quantity} : (quantity + 7) / 8;
      if (pdu[5] != want) return kIllegalDataValue;
      break;
    }
    default: break;
  }
  // Tested last on purpose of order: a read-coils PDU of four bytes gets kIllegalDataValue, while
  // a well-formed one gets kIllegalFunction.
  const bool served = fc == kReadHoldingRegisters || fc == kWriteSingleRegister || fc == kWriteMultipleRegisters ||
                      (fc == kReadInputRegisters && input_registers);
  if (!served) return kIllegalFunction;
  return std::nullopt;
}

std::vector<std::uint8_t> HandlePdu(std::span<const std::uint8_t> pdu, RegisterHandler& handler, bool input_registers) {
  // There is no function code to send back here, so the reply carries the exception bit alone.
  if (pdu.empty()) return {0x80, kIllegalFunction};
  if (auto exception = CheckRequest(pdu, input_registers)) {
    return {static_cast<std::uint8_t>(pdu[0] | 0x80), *exception};
  }
  auto reply = Dispatch(pdu, handler);
  if (!reply) return {static_cast<std::uint8_t>(pdu[0] | 0x80), reply.error()};
  return std::move(*reply);
}

SlaveUnits::SlaveUnits(std::uint8_t default_unit, RegisterHandler& default_handler, bool input_registers)
    : default_unit_(default_unit), input_registers_(input_registers) {
  by_unit_[default_unit] = &default_handler;
  handlers_.push_back(&default_handler);
}

void SlaveUnits::Add(std::uint8_t unit, RegisterHandler& handler) {
  if (by_unit_[unit] == nullptr) handlers_.push_back(&handler);
  by_unit_[unit] = &handler;
}

std::vector<RegisterHandler*> SlaveUnits::BroadcastTargets(std::span<const std::uint8_t> pdu) const {
  // The size test also guards the field reads below. A write too short to have a start and
  // quantity goes to the default handler's path, where CheckRequest refuses it.
  if (handlers_.size() == 1 || pdu.size() < 5 ||
      (pdu[0] != kWriteSingleRegister && pdu[0] != kWriteMultipleRegisters)) {
    return {&Default()};
  }
  const std::uint16_t start = ReadBe16(pdu, 1);
  const std::uint16_t count = pdu[0] == kWriteSingleRegister ? 1 : ReadBe16(pdu, 3);
  std::vector<RegisterHandler*> out;
  for (RegisterHandler* h : handlers_) {
    if (h->Writable(start, count)) out.push_back(h);
  }
  if (out.empty()) out.push_back(&Default());
  return out;
}

void SlaveUnits::Used(RegisterHandler& handler) {
  // Each handler is listed once, so AfterReply runs once for it even if it is marked again. The
  // pointers are not owned: handlers must outlive their marks.
  if (std::find(used_.begin(), used_.end(), &handler) == used_.end()) used_.push_back(&handler);
}

std::shared_ptr<WriteOutcome> SlaveUnits::TakePending() {
  std::shared_ptr<WriteOutcome> out;
  for (RegisterHandler* h : used_) {
    // Every used handler is asked even after an outcome was found; the first one that is not null
    // is returned.
    if (auto pending = h->TakePending(); pending && !out) out = std::move(pending);
  }
  return out;
}

void SlaveUnits::SetMasterGone(bool gone) {
  for (RegisterHandler* h : handlers_) h->SetMasterGone(gone);
}

void SlaveUnits::AfterReply() {
  for (RegisterHandler* h : used_) h->AfterReply();
  used_.clear();
}

FrameOutcome HandleFrame(std::span<const std::uint8_t> frame, SlaveUnits& units) {
  FrameOutcome out;
  out.dropped = FrameOutcome::Drop::kBadFrame;
  if (frame.size() > kMaxAduSize || !HasValidCrc(frame)) return out;
  const std::size_t body = frame.size() - 2;
  const std::uint8_t unit = frame[0];
  // A valid frame has at least four bytes, so the PDU holds at least the function code. For an
  // 8-byte request, body is 6 and the PDU is the 5 bytes after the unit.
  const auto pdu = frame.subspan(1, body - 1);
  RegisterHandler* handler = unit == 0 ? nullptr : units.Find(unit);
  if (unit != 0 && handler == nullptr) {
    out.dropped = FrameOutcome::Drop::kOtherUnit;
    return out;
  }
  // From here on the frame counts as accepted, even if the request is refused with an exception.
  out.dropped = FrameOutcome::Drop::kNone;

  if (unit == 0) {
    for (RegisterHandler* target : units.BroadcastTargets(pdu)) {
      units.Used(*target);
      (void)HandlePdu(pdu, *target, units.InputRegisters());
    }
    out.kind = FrameOutcome::Kind::kBroadcast;
    return out;
  }
  units.Used(*handler);
  const std::vector<std::uint8_t> reply_pdu = HandlePdu(pdu, *handler, units.InputRegisters());
  out.kind = FrameOutcome::Kind::kHandled;
  // Three more bytes than the PDU: the unit address and the CRC.
  out.reply.reserve(reply_pdu.size() + 3);
  out.reply.push_back(unit);
  out.reply.insert(out.reply.end(), reply_pdu.begin(), reply_pdu.end());
  AppendCrc(out.reply);
  return out;
}

FrameOutcome HandleFrame(std::span<const std::uint8_t> frame, std::uint8_t unit_id, RegisterHandler& handler) {
  // This table lives only for the call, and its marks go with it, so AfterReply is not run for the
  // handler.
  SlaveUnits units(unit_id, handler);
  return HandleFrame(frame, units);
}

void FrameAssembler::Feed(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  if (bytes.empty()) return;
  // The stamp is taken after the new bytes came in, so their own line time is allowed on top of
  // the gap: 8 bytes at 9600 baud allow about 109.2 ms. An empty buffer is exempt, as a pause
  // between requests loses nothing.
  if (last_read_ && !buf_.empty() &&
      now - *last_read_ > kInterFrameGap + char_time_ * static_cast<long>(bytes.size())) {
    buf_.clear();
    ++dropped_incomplete_;
  }
  last_read_ = now;
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::optional<std::size_t> FrameAssembler::Expected() const {
  if (AwaitsSilence()) return std::nullopt;
  // A byte count of 255 would ask for 264 bytes, more than the buffer takes; without the cap such
  // a frame would never complete.
  return std::min(ExpectedRequestLength(buf_), kMaxAduSize);
}

// With fewer than two bytes the function code is not in yet, so the length is still open and this
// is false. When it is true, Feed has run and LastRead holds a value.
bool FrameAssembler::AwaitsSilence() const { return buf_.size() >= 2 && !HasKnownLength(buf_[1]); }

std::optional<std::vector<std::uint8_t>> FrameAssembler::TakeAtSilence() {
  if (!AwaitsSilence()) return std::nullopt;
  std::vector<std::uint8_t> frame;
  // The swap hands the bytes over and leaves the buffer empty for the next request.
  frame.swap(buf_);
  return frame;
}

std::optional<std::vector<std::uint8_t>> FrameAssembler::TakeFrame() {
  if (buf_.empty()) return std::nullopt;
  // A request of unknown length that filled the buffer cannot grow further: take it whole.
  const std::size_t want = Expected().value_or(kMaxAduSize);
  if (buf_.size() < want) return std::nullopt;
  std::vector<std::uint8_t> frame(buf_.begin(), buf_.begin() + static_cast<long>(want));
  // Only a frame with a valid CRC tells where the next one starts; after a damaged one the bytes
  // collected behind it are no frame start to rely on.
  if (HasValidCrc(frame)) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(want));
  } else {
    buf_.clear();
  }
  return frame;
}

std::size_t FrameAssembler::Missing() const {
  if (buf_.empty()) return 0;
  const auto want = Expected();
  // Tests the size before subtracting, since the unsigned difference would wrap when more than one
  // frame is collected.
  return !want || buf_.size() >= *want ? 0 : *want - buf_.size();
}

}  // namespace kestor::modbus
