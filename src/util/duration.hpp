#pragma once
// Duration text as logged by the daemon: decimal number with unit, largest units first, e.g.
// "1.5s", "7.59375s", "3.2ms", "1m0s", "0s" (the same form Go's time.Duration prints).
#include <chrono>
#include <string>

namespace kestor {

std::string DurationText(std::chrono::nanoseconds d);

}  // namespace kestor
