#pragma once
// ASCII case conversion for configuration keys and values.
#include "util/ascii.hpp"

namespace kestor::config {

using ::kestor::AsciiLower;
using ::kestor::AsciiUpper;

}  // namespace kestor::config
