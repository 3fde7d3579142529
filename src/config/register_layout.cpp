/*
 * Converts between engineering values and the 16-bit cells of the register table, and tells how
 * many registers an entry claims. KindOfType turns the type text into a kind, and the functions
 * after it decide by that kind. EncodeValue scales, cuts or rounds the number and lets SplitWords
 * place the halves; DecodeValue joins them with JoinWords and divides by the factor, so each pair
 * must change together.
 */
#include "config/register_layout.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "config/mappings.hpp"
#include "util/ascii.hpp"
#include "util/number.hpp"

namespace kestor {
namespace {

// Cut toward zero to an unsigned 32-bit integer, saturating at the top; NaN gives 0. Negative
// values: the two's complement of the signed reading (int32) or 0 (uint32).
std::uint32_t SaturatingUInt32(double x, bool signed_reading) {
  // Going through the signed cut turns -1 into 0xFFFFFFFF and holds anything below the int32 range
  // at 0x80000000. NaN fails this comparison and takes the unsigned path.
  if (x < 0) return signed_reading ? static_cast<std::uint32_t>(SaturatingTrunc<std::int32_t>(x)) : 0;
  return SaturatingTrunc<std::uint32_t>(x);
}

// Round to the nearest single-precision value; beyond the largest float (past the rounding
// midpoint) gives infinity, as IEEE 754 does, without relying on an out-of-range conversion.
float NearestFloat32(double x) {
  if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
  constexpr double kOverflow = 0x1.ffffffp127;  // FLT_MAX plus half an ulp
  // The midpoint itself counts as overflow, since rounding a tie to even goes up from the largest
  // float.
  if (x >= kOverflow) return std::numeric_limits<float>::infinity();
  if (x <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

// For 0x12345678, low first gives 0x5678, 0x1234 and high first gives 0x1234, 0x5678.
ValueCells SplitWords(std::uint32_t bits, WordOrder order) {
  switch (order) {
    case WordOrder::kLowFirst:
      return ValueCells{{static_cast<std::uint16_t>(bits), static_cast<std::uint16_t>(bits >> 16)}, 2};
    case WordOrder::kHighFirst:
      return ValueCells{{static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits)}, 2};
  }
  return {};
}

// The inverse of SplitWords, with first being the cell at the lower address. Widening before the
// shift keeps the top bit out of a signed int.
std::uint32_t JoinWords(std::uint16_t first, std::uint16_t second, WordOrder order) {
  switch (order) {
    case WordOrder::kLowFirst: return static_cast<std::uint32_t>(first) | (static_cast<std::uint32_t>(second) << 16);
    case WordOrder::kHighFirst: return (static_cast<std::uint32_t>(first) << 16) | static_cast<std::uint32_t>(second);
  }
  return 0;
}

}  // namespace

RegisterKind KindOfType(std::string_view type) {
  if (type == "int16") return RegisterKind::kInt16;
  if (type == "uint16") return RegisterKind::kUint16;
  if (type == "int32") return RegisterKind::kInt32;
  if (type == "uint32") return RegisterKind::kUint32;
  if (type == "float32") return RegisterKind::kFloat32;
  if (type == "downlink") return RegisterKind::kDownlink;
  if (type == "downlink-var") return RegisterKind::kDownlinkVar;
  return RegisterKind::kUnknown;
}

int RegisterCount(RegisterKind kind) {
  switch (kind) {
    case RegisterKind::kInt32:
    case RegisterKind::kUint32:
    case RegisterKind::kFloat32: return 2;
    case RegisterKind::kInt16:
    case RegisterKind::kUint16:
    case RegisterKind::kDownlink:
    case RegisterKind::kDownlinkVar:
    case RegisterKind::kUnknown: return 1;
  }
  return 1;
}

std::uint32_t EntrySpan(const RegisterInfo& entry) {
  // Handled before the general rule because len counts data registers here, on top of the trigger:
  // len 3 gives 4, and len 0 leaves the trigger alone.
  if (entry.kind == RegisterKind::kDownlinkVar) return 1u + entry.len;
  const auto count = static_cast<std::uint32_t>(RegisterCount(entry.kind));
  // An int32 with len 4 gives 2 * 4 = 8.
  return entry.len == 0 ? count : (count * entry.len) % 65536u;
}

WordOrder EntryWordOrder(const RegisterInfo& entry) { return entry.word_order; }

std::string_view WordOrderName(WordOrder order) {
  switch (order) {
    case WordOrder::kLowFirst: return "low-word-first";
    case WordOrder::kHighFirst: return "high-word-first";
  }
  return "";
}

std::optional<WordOrder> ParseWordOrder(std::string_view text) {
  if (AsciiEqualFold(text, "lowFirst")) return WordOrder::kLowFirst;
  if (AsciiEqualFold(text, "highFirst")) return WordOrder::kHighFirst;
  return std::nullopt;
}

bool HasWordOrder(const RegisterInfo& entry) { return RegisterCount(entry.kind) == 2 && !IsAgeEntry(entry); }

bool IsWritableEntry(const RegisterInfo& entry) {
  return entry.kind == RegisterKind::kDownlink || entry.kind == RegisterKind::kDownlinkVar;
}

bool IsAgeEntry(const RegisterInfo& entry) { return entry.value == "@age"; }

std::optional<ValueCells> EncodeValue(const RegisterInfo& entry, double value) {
  if (IsAgeEntry(entry)) return std::nullopt;
  // With factor 10, a value of 21.57 becomes 215.7, which an integer kind cuts to 215.
  const double x = (entry.factor == 0 ? 1 : entry.factor) * value;
  const WordOrder order = EntryWordOrder(entry);
  switch (entry.kind) {
    case RegisterKind::kInt16:
    case RegisterKind::kUint16:
      // Saturation happens at 32 bits, not 16, so larger values wrap: 70000 is 0x11170 and leaves
      // 0x1170, which is 4464. A value of -2 leaves 0xFFFE for both kinds.
      return ValueCells{{static_cast<std::uint16_t>(static_cast<std::uint32_t>(SaturatingTrunc<std::int32_t>(x))), 0},
                        1};
    case RegisterKind::kInt32:
    case RegisterKind::kUint32: return SplitWords(SaturatingUInt32(x, entry.kind == RegisterKind::kInt32), order);
    case RegisterKind::kFloat32: return SplitWords(std::bit_cast<std::uint32_t>(NearestFloat32(x)), order);
    case RegisterKind::kDownlink:
    case RegisterKind::kDownlinkVar:
    case RegisterKind::kUnknown: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> DecodeValue(const RegisterInfo& entry, std::span<const std::uint16_t> cells) {
  if (IsWritableEntry(entry) || cells.empty()) return std::nullopt;
  // Must come before the size check: an "@age" entry typed uint32 has one cell, not two. The
  // factor is not applied.
  if (IsAgeEntry(entry)) return cells[0];
  if (cells.size() < static_cast<std::size_t>(RegisterCount(entry.kind))) return std::nullopt;
  double v = 0;
  switch (entry.kind) {
    // The cast restores the sign, so 0xFFFE reads as -2 here but as 65534 for uint16.
    case RegisterKind::kInt16: v = static_cast<std::int16_t>(cells[0]); break;
    case RegisterKind::kUint16: v = cells[0]; break;
    case RegisterKind::kInt32:
      v = static_cast<std::int32_t>(JoinWords(cells[0], cells[1], EntryWordOrder(entry)));
      break;
    case RegisterKind::kUint32: v = JoinWords(cells[0], cells[1], EntryWordOrder(entry)); break;
    case RegisterKind::kFloat32: v = std::bit_cast<float>(JoinWords(cells[0], cells[1], EntryWordOrder(entry))); break;
    case RegisterKind::kDownlink:
    case RegisterKind::kDownlinkVar:
    case RegisterKind::kUnknown: return std::nullopt;
  }
  // Digits cut when encoding do not come back: 215 with factor 10 reads as 21.5, not 21.57.
  return entry.factor == 0 ? v : v / entry.factor;
}

}  // namespace kestor
