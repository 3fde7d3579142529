#pragma once
// Duration text as logged by the daemon: decimal number with unit, largest units first, e.g.
// "1.5s", "7.59375s", "3.2ms", "1m0s", "0s" (the same form Go's time.Duration prints).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestor {

std::string DurationText(std::chrono::nanoseconds d);

// Reads duration text as Go's time.ParseDuration does: an optional sign, then one or more decimal
// numbers (fraction allowed) each with a unit "ns", "us", "µs", "ms", "s", "m" or "h" ("1m30s",
// "1.5s", "250ms"); a bare "0" is zero. Nothing when the text is not of that form or overflows.
[[nodiscard]] std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace kestor
