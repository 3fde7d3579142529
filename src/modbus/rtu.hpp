#pragma once
// The Modbus RTU slave's line protocol as pure functions: CRC-16, frame lengths, the request checks
// and the reply for one complete frame. No I/O, no clock, no locks; the engine (rtu_server.hpp)
// moves bytes between these and the serial port.
//
// Why our own engine rather than a library: the behaviour on the line (which frames are dropped,
// which checks give which exception, the 256-byte buffer, the timing) is fixed byte by byte, and no
// packaged slave engine matches it.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace kestor::modbus {

class WriteOutcome;

constexpr std::size_t kMaxAduSize = 256;  // receive buffer; a write carries at most 123 registers
constexpr std::size_t kMinAduSize = 4;    // unit address, function code, CRC
constexpr std::uint16_t kMaxReadQuantity = 125;

enum FunctionCode : std::uint8_t {
  kReadCoils = 1,
  kReadDiscreteInputs = 2,
  kReadHoldingRegisters = 3,
  kReadInputRegisters = 4,
  kWriteSingleCoil = 5,
  kWriteSingleRegister = 6,
  kWriteMultipleCoils = 15,
  kWriteMultipleRegisters = 16,
};

enum ExceptionCode : std::uint8_t {
  kIllegalFunction = 1,
  kIllegalDataAddress = 2,
  kIllegalDataValue = 3,
  kServerDeviceFailure = 4,
};

// An error that the master sees as the given exception code.
inline Error ModbusException(std::uint8_t code, std::string message) {
  return Error(std::move(message), ErrorKind::kModbusException, code);
}

// Modbus CRC-16 (polynomial A001 reflected, initial FFFF). Sent low byte first.
std::uint16_t Crc16(std::span<const std::uint8_t> data);

// Appends the CRC (low byte first) to a frame without one.
void AppendCrc(std::vector<std::uint8_t>& frame);

// Whether a frame of at least kMinAduSize bytes ends in the CRC of the bytes before it.
bool HasValidCrc(std::span<const std::uint8_t> frame);

// The length a request will have, judged from the bytes collected so far (at least the unit address
// and function code are needed; with fewer, 5 is the least any frame can have): 8 for functions 1
// to 6, 9 plus the byte count for 15 and 16 (9 while the byte count has not arrived), 5 otherwise.
std::size_t ExpectedRequestLength(std::span<const std::uint8_t> collected);
// Whether the slave can know a request's length from its function code (1 to 6, 15, 16). Requests
// of any other function (diagnostics, event counters, device identification …) end where the line
// falls silent.
bool HasKnownLength(std::uint8_t function_code);

// 3.5 characters of 11 bits at the rate, rounded up to whole nanoseconds, for rates up to 19200;
// a fixed 1.75 ms above. A rate of 0 is taken as 9600.
std::chrono::nanoseconds SilentInterval(std::int64_t baud);
// The time one character (11 bits) takes on the line at the rate (0 taken as 9600).
std::chrono::nanoseconds CharacterTime(std::int64_t baud);

// What the engine calls for the served functions. Errors carrying ErrorKind::kModbusException
// become that exception; any other error becomes exception 4.
class RegisterHandler {
 public:
  virtual ~RegisterHandler() = default;
  [[nodiscard]] virtual Result<std::vector<std::uint16_t>> ReadHoldingRegisters(std::uint16_t start,
                                                                                std::uint16_t quantity) = 0;
  [[nodiscard]] virtual Status WriteHoldingRegisters(std::uint16_t start, std::span<const std::uint16_t> values) = 0;
  // Called once the request has been answered (or given up): work that must not delay the reply,
  // such as log lines, goes here.
  virtual void AfterReply() {}
  // Whether a write to any of the `count` registers from `start` would be stored here: a
  // broadcast write goes to every unit for which this holds.
  virtual bool Writable(std::uint16_t /*start*/, std::uint16_t /*count*/) const { return true; }
  // The outcome of the downlinks the last write left pending, or null (a handler that answers
  // every write when it returns). The write's reply as given stands unless the outcome fails:
  // then it is exception 4.
  virtual std::shared_ptr<WriteOutcome> TakePending() { return nullptr; }
  // Whether the master of the requests handled next has gone: their downlinks are then dropped
  // (and counted) instead of queued.
  virtual void SetMasterGone(bool /*gone*/) {}
};

// The units a slave answers for, each with its register handler, and the functions it serves. The
// default unit (modbus.slaveId) always has a handler; other units are added before serving starts
// and never change while a server uses the table. Not thread-safe: one serving task uses it.
class SlaveUnits {
 public:
  // `input_registers`: function 4 is answered from the same registers as function 3; otherwise it
  // gets exception 1.
  SlaveUnits(std::uint8_t default_unit, RegisterHandler& default_handler, bool input_registers = false);

  // Serves `unit` (1–247, not the default unit) with `handler`.
  void Add(std::uint8_t unit, RegisterHandler& handler);
  std::uint8_t DefaultUnit() const { return default_unit_; }
  RegisterHandler& Default() const { return *by_unit_[default_unit_]; }
  // The unit's handler, or nullptr when the unit is not served.
  RegisterHandler* Find(std::uint8_t unit) const { return by_unit_[unit]; }
  bool InputRegisters() const { return input_registers_; }
  // How many units are served (1: the default unit alone).
  std::size_t Size() const { return handlers_.size(); }
  // The handlers a broadcast request is carried out by: for a write, every unit whose handler
  // takes a write to its registers (the default unit when none does, as with one unit); anything
  // else, the default unit.
  std::vector<RegisterHandler*> BroadcastTargets(std::span<const std::uint8_t> pdu) const;

  // Marks the handler as used by the request under way, for AfterReply.
  void Used(RegisterHandler& handler);
  // The pending outcome of the write just handled (RegisterHandler::TakePending of the handlers
  // used since AfterReply), or null.
  std::shared_ptr<WriteOutcome> TakePending();
  // RegisterHandler::SetMasterGone of every unit's handler.
  void SetMasterGone(bool gone);
  // Runs AfterReply of each handler used since the last call.
  void AfterReply();

 private:
  std::uint8_t default_unit_;
  bool input_registers_;
  std::array<RegisterHandler*, 256> by_unit_{};
  std::vector<RegisterHandler*> handlers_;  // every unit's, default first
  std::vector<RegisterHandler*> used_;
};

// The outcome of one complete frame.
struct FrameOutcome {
  enum class Kind {
    kDropped,    // too short, bad CRC or another unit: nothing happens (see `dropped`)
    kHandled,    // carried out (or refused with an exception), reply holds the answer
    kBroadcast,  // unit 0: carried out, never answered
  };
  enum class Drop { kNone, kBadFrame, kOtherUnit };
  Kind kind = Kind::kDropped;
  Drop dropped = Drop::kNone;
  std::vector<std::uint8_t> reply;  // a full ADU with CRC; empty unless kHandled
};

// Checks a request PDU (function code and data, without unit address and CRC) against the rules
// that apply before the handler runs. Gives the exception code to answer with, or nothing when
// the request goes to the handler. `input_registers`: function 4 goes to the handler too.
std::optional<std::uint8_t> CheckRequest(std::span<const std::uint8_t> pdu, bool input_registers = false);

// Carries out one request PDU (function code and data): the checks of CheckRequest, then the
// handler (function 4, when served, reads the holding registers). Gives the reply PDU, an
// exception reply (function code | 0x80, code) when refused. Shared by the RTU and TCP slaves, so
// both answer alike. Pure as long as the handler is.
std::vector<std::uint8_t> HandlePdu(std::span<const std::uint8_t> pdu, RegisterHandler& handler,
                                    bool input_registers = false);

// Handles one complete frame (unit address, PDU, CRC) for the slave's units: drops it (a unit not
// served), runs the unit's handler and builds the reply, or carries a broadcast out in the units
// of SlaveUnits::BroadcastTargets. Marks the handlers used. Pure as long as the handlers are.
FrameOutcome HandleFrame(std::span<const std::uint8_t> frame, SlaveUnits& units);
// The same for a slave of one unit, `unit_id`.
FrameOutcome HandleFrame(std::span<const std::uint8_t> frame, std::uint8_t unit_id, RegisterHandler& handler);

// Collects request bytes from the line into frames: by expected length, a 256-byte buffer, the
// 100 ms gap rule, bytes after a complete frame kept for the next one. Time is passed in, so the
// assembler is pure. Not thread-safe (the engine's task owns it).
class FrameAssembler {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FrameAssembler(std::chrono::nanoseconds char_time) : char_time_(char_time) {}

  // Adds bytes read at `now`. If more than 100 ms plus the line time of the new bytes passed since
  // the previous read, the bytes collected so far are dropped first.
  void Feed(std::span<const std::uint8_t> bytes, Clock::time_point now);
  // Takes the next complete frame (expected length reached), leaving later bytes collected when
  // its CRC is valid and dropping them when it is not. A request of unknown length is complete
  // only when the buffer is full or the line fell silent (TakeAtSilence).
  std::optional<std::vector<std::uint8_t>> TakeFrame();
  // Whether the bytes collected start a request of unknown length, which ends at silence.
  bool AwaitsSilence() const;
  // The line fell silent: takes what is collected as the frame when AwaitsSilence().
  std::optional<std::vector<std::uint8_t>> TakeAtSilence();
  // When the latest bytes were read (the time-stamp of the read that completed a frame).
  std::optional<Clock::time_point> LastRead() const { return last_read_; }
  // Bytes still missing for the frame being collected (0 when nothing is collected or the length
  // is unknown).
  std::size_t Missing() const;
  std::size_t Collected() const { return buf_.size(); }
  // For tests only: frames given up by the gap rule.
  std::size_t DroppedIncompleteForTest() const { return dropped_incomplete_; }

 private:
  // The frame length, or nothing for a request of unknown length.
  std::optional<std::size_t> Expected() const;

  std::chrono::nanoseconds char_time_;
  std::vector<std::uint8_t> buf_;
  std::optional<Clock::time_point> last_read_;
  std::size_t dropped_incomplete_ = 0;
};

}  // namespace kestor::modbus
