#pragma once
// A double cut toward zero to an integer type, as a cast does, without the cast's undefined
// behaviour for NaN and for values the type cannot hold. Every conversion of an outside number
// (uplink fields, settings, REST replies, Modbus values) goes through one of these two.
#include <cmath>
#include <concepts>
#include <limits>
#include <optional>

namespace kestor {

namespace number_detail {
// 2^digits: one past the type's largest value, exactly representable as a double.
template <std::integral Int>
constexpr double kEnd = static_cast<double>(Int{1} << (std::numeric_limits<Int>::digits - 1)) * 2.0;
// The type's smallest value as a double (exact: 0 or -2^digits).
template <std::integral Int>
constexpr double kMin = std::is_signed_v<Int> ? -kEnd<Int> : 0.0;
}  // namespace number_detail

// The value cut toward zero when `Int` holds the result; nullopt for NaN, infinities and values
// outside the type's range (the reading is then no reading, or an error).
template <std::integral Int>
[[nodiscard]] std::optional<Int> CheckedTrunc(double d) {
  const double t = std::trunc(d);
  if (!(t >= number_detail::kMin<Int> && t < number_detail::kEnd<Int>)) return std::nullopt;
  return static_cast<Int>(t);
}

// The value cut toward zero, clamped to the type's range; NaN gives 0.
template <std::integral Int>
[[nodiscard]] Int SaturatingTrunc(double d) {
  if (std::isnan(d)) return 0;
  if (d >= number_detail::kEnd<Int>) return std::numeric_limits<Int>::max();
  if (d <= number_detail::kMin<Int>) return std::numeric_limits<Int>::min();
  return static_cast<Int>(d);
}

}  // namespace kestor
