#pragma once
// Reading the JSON text of uplinks and device data. Pure functions; thread-safe.
#include <nlohmann/json.hpp>

#include <string_view>

#include "util/error.hpp"

namespace kestor::jsontext {

// Parses JSON text; every number becomes a 64-bit float. The error carries the parser's reason.
[[nodiscard]] Result<nlohmann::json> Parse(std::string_view text);

}  // namespace kestor::jsontext
