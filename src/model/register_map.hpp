#pragma once
// The holding-register table that the Modbus master reads and writes. Uplink decoding writes
// value cells, the store creates the downlink cells of the mappings and persists value and age
// cells as JSON. Thread-safe: every operation holds the one mutex for its whole duration, so a
// multi-register write is seen by GetMany whole or not at all.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/mutex.hpp"

namespace kestor {

// Wall-clock time with nanoseconds.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;
// The "never set" time; written as 0001-01-01T00:00:00Z.
inline constexpr Timestamp kZeroTime = Timestamp::min();

enum class RegisterType : int {
  kValue = 0,               // reads Val; not writable by Modbus
  kAge = 1,                 // reads whole minutes since UpdatedAt; not writable
  kDownlink = 2,            // fixed downlink register; writable
  kDownlinkVar = 3,         // data register of a variable downlink; writable
  kDownlinkVarTrigger = 4,  // trigger register of a variable downlink; writable
};

// The refusal of SetModbus for a register that is not a downlink register.
inline constexpr std::string_view kErrorModbusWrite = "register is not a writable register";

// One register cell. A plain value; no lock of its own.
struct RegisterValue {
  std::uint16_t val = 0;
  RegisterType type = RegisterType::kValue;
  Timestamp updated_at = kZeroTime;

  // A cell stamped with the current time.
  static RegisterValue Make(std::uint16_t val, RegisterType type);

  // The reading: Val, or for an age cell the whole minutes since updated_at (low 16 bits, no
  // clamping; 65535 when never set).
  std::uint16_t Value() const;
  std::uint16_t Value(Timestamp now) const;
  // Sets Val and stamps the current time, keeping the kind.
  void SetValue(std::uint16_t v);

  bool operator==(const RegisterValue&) const = default;
};

// RFC 3339 text with up to nine fraction digits (trailing zeros dropped) and the local offset, or
// Z for UTC; the zero time reads 0001-01-01T00:00:00Z.
std::string FormatTimestamp(Timestamp t);
// Parses RFC 3339 (with or without fraction, Z or ±hh:mm). Times before 1678 read as kZeroTime.
[[nodiscard]] Result<Timestamp> ParseTimestamp(std::string_view s);

class RegisterMap {
 public:
  RegisterMap() = default;
  RegisterMap(const RegisterMap&) = delete;
  RegisterMap& operator=(const RegisterMap&) = delete;

  // The cell's reading; 0 for an absent cell.
  std::uint16_t Get(std::uint16_t address) const;
  // Readings of start+i for i < count, addresses wrapping from 65535 to 0; one lock for the range.
  std::vector<std::uint16_t> GetMany(std::uint16_t start, std::uint16_t count) const;
  // cell := value, kind 0, now.
  void Set(std::uint16_t address, std::uint16_t value);
  // Cells from little-endian byte pairs (first byte low), odd length padded with a zero byte,
  // consecutive addresses wrapping at 65535. No bytes: no change.
  void SetBytes(std::uint16_t address, std::span<const std::uint8_t> bytes);
  // Low 16 bits at address, high 16 bits at address+1.
  void SetUInt32(std::uint16_t address, std::uint32_t value);
  // The IEEE 754 single-precision bits, low half first.
  void SetFloat32(std::uint16_t address, float value);
  // cells := the words, kind 0, now, from the address on (wrapping at 65535); one lock for all, so
  // a reader sees a multi-register value whole or not at all. No words: no change.
  void SetWords(std::uint16_t address, std::span<const std::uint16_t> words);
  // cell := 0, kind 1 (age), now.
  void SetAge(std::uint16_t address);
  // When the address holds no cell: cell := 0, kind 1, the zero time, so it reads 65535 (never
  // heard) until the first SetAge. A cell already there (loaded from the state file) is kept.
  void InitAgeRegister(std::uint16_t address);
  // A Modbus write: allowed for kinds 2, 3 and 4 (kind kept, time now); otherwise the cell is
  // unchanged and the error is kErrorModbusWrite.
  [[nodiscard]] Status SetModbus(std::uint16_t address, std::uint16_t value);
  // cell := 0, kind 2 for "downlink", 3 for "downlink-var", 0 for any other text; now.
  void InitDownlinkRegister(std::uint16_t address, std::string_view type);
  // cell := 0, kind 4, now.
  void InitDownlinkTrigger(std::uint16_t address);
  bool IsDownlinkReg(std::uint16_t address) const;
  // Whether any of the `count` cells from `start` on (not wrapping past 65535) is of a kind a
  // Modbus master may write (2, 3 or 4).
  bool HasWritable(std::uint16_t start, std::uint16_t count) const;
  bool IsDownlinkVarTrigger(std::uint16_t address) const;
  void Clear();
  std::size_t Len() const;
  // The JSON form of the kind 0 and 1 cells: {"<address>":{"Val":n,"Type":n,"UpdatedAt":"…"},…}
  // with member names sorted as text.
  [[nodiscard]] Result<std::string> ToJson() const;
  // Replaces the whole table.
  void Load(std::map<std::uint16_t, RegisterValue> cells);
  // A copy of the whole table, taken under one lock (the web API's register view shows it).
  std::map<std::uint16_t, RegisterValue> Snapshot() const;

 private:
  void SetBytesLocked(std::uint16_t address, std::span<const std::uint8_t> bytes, Timestamp now) REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<std::uint16_t, RegisterValue> register_ GUARDED_BY(mu_);
};

// Decodes the JSON form (member names matched without regard to case, unknown members ignored,
// missing members zero). On error gives the cells decoded before the failure and the error.
std::pair<std::map<std::uint16_t, RegisterValue>, std::optional<Error>> DecodeRegisterMapJson(std::string_view text);

}  // namespace kestor
