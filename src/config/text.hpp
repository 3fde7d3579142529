#pragma once
// ASCII case conversion for configuration keys and values.
#include <string>
#include <string_view>

namespace kestor::config {

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

}  // namespace kestor::config
