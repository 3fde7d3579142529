#pragma once
// Shortest round-trip text of a double: the fewest digits that read back to the same value.
// Two layouts, for the two kinds of readers the daemon writes for.
#include <string>

namespace kestor {

// How the JSON layout writes an integer of 1e17 and above (below 1e21): ECMAScript's way, the
// shortest digits padded with zeros ("12345678901234567000"), or every digit of the exact value
// ("12345678901234567168"), which is how the state files have always had them.
enum class LargeIntegers { kShortest, kExact };

// The JSON/ECMAScript layout: plain decimal for 1e-6 <= |d| < 1e21, exponent form otherwise
// ("1e-7", "1.5e+21"). Finite values only (JSON has no text for NaN or infinities).
void AppendJsonNumber(std::string& out, double d, LargeIntegers large = LargeIntegers::kShortest);

// Go's 'g' layout with shortest precision, which Prometheus exporters write: plain decimal
// unless the exponent is below -4 or at least 6 ("1e-05", "1e+06"); "NaN", "+Inf", "-Inf".
std::string GoNumberText(double v);

}  // namespace kestor
