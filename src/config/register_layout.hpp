#pragma once
// How a mapping entry lies in the holding-register table: its kind (from the type text), the
// registers it claims, the order of the words of a 32-bit value, how a number becomes cells and
// cells become the number again, and whether a Modbus master may write it. The overlap check, the
// store, the uplink decoder and the web API's register view all ask here, so they agree by
// construction: a new register type or word order is a change to this file, its source and its
// test. Pure functions of the entry; no state.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kestor {

struct RegisterInfo;  // config/mappings.hpp

// The value type of an entry, decoded from its text once at load. kUnknown: any other text
// (capitals included); such an entry is kept, and its uplinks report the type text as unknown.
enum class RegisterKind : std::uint8_t {
  kInt16,
  kUint16,
  kInt32,
  kUint32,
  kFloat32,
  kDownlink,
  kDownlinkVar,
  kUnknown
};

// "int16", "uint16", "int32", "uint32", "float32", "downlink", "downlink-var"; compared exactly.
RegisterKind KindOfType(std::string_view type);

// Consecutive registers one value of the kind occupies: 2 for the 32-bit kinds, else 1 (an unknown
// type included).
int RegisterCount(RegisterKind kind);

// The registers an entry claims from its address on (wrapping from 65535 to 0): a "downlink-var"
// entry its trigger and its len data registers (1 + len, everything the store creates); any other
// entry RegisterCount of its kind, times len when len is not 0 (a repeat count), modulo 65536.
// The overlap check claims these, the store creates the downlink cells among them, and the register
// view and the points list show them.
std::uint32_t EntrySpan(const RegisterInfo& entry);

// Where the halves of a 32-bit value go: kLowFirst puts the low 16 bits at the entry's address and
// the high 16 bits at the next (the default); kHighFirst the other way round. Within a word the
// high byte always goes first on the wire.
enum class WordOrder : std::uint8_t { kLowFirst, kHighFirst };

// The entry's order: its own `wordOrder`, else the configured default (decoded into the entry).
WordOrder EntryWordOrder(const RegisterInfo& entry);
// The points list's name of the order: "low-word-first" or "high-word-first".
std::string_view WordOrderName(WordOrder order);
// The configuration's text of an order, without regard to case: "lowFirst" or "highFirst".
std::optional<WordOrder> ParseWordOrder(std::string_view text);
// Whether a word order means anything for the entry: a value of one of the 32-bit kinds (int32,
// uint32, float32). An "@age" entry holds one register whatever its type, so it has none.
bool HasWordOrder(const RegisterInfo& entry);

// A Modbus master may write the entry's registers (the downlink kinds); uplinks never write them.
bool IsWritableEntry(const RegisterInfo& entry);
// An "@age" entry: its one register is an age cell that each uplink restarts and that reads whole
// minutes, whatever the entry's type.
bool IsAgeEntry(const RegisterInfo& entry);

// The cells of one value, in address order.
struct ValueCells {
  std::array<std::uint16_t, 2> words{};
  std::uint8_t count = 0;

  std::span<const std::uint16_t> Words() const { return {words.data(), count}; }
  bool operator==(const ValueCells&) const = default;
};

// The cells that hold `value` times the factor (0 means 1), by the entry's kind:
// - int16, uint16: cut toward zero to a signed 32-bit integer, saturating (NaN gives 0), then
//   its low 16 bits;
// - int32, uint32: cut toward zero to an unsigned 32-bit integer, saturating at the top (NaN gives
//   0); a negative value gives the two's complement of its signed 32-bit cut (int32) or 0 (uint32);
// - float32: the nearest single-precision value (beyond the largest float: infinity);
// the two words of a 32-bit value in the entry's word order. Nothing for the downlink kinds,
// unknown types and "@age" entries.
std::optional<ValueCells> EncodeValue(const RegisterInfo& entry, double value);

// The engineering value the cells (read from the entry's address on) stand for: the reverse of
// EncodeValue, divided by the factor when it is not 0. An "@age" entry reads its minutes as they
// are. Nothing for the downlink kinds, unknown types, or too few cells.
std::optional<double> DecodeValue(const RegisterInfo& entry, std::span<const std::uint16_t> cells);

}  // namespace kestor
