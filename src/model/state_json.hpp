#pragma once
// Parsing of the state files' JSON text, shared by the register table and the activation table.
#include <nlohmann/json.hpp>

#include <string_view>

#include "util/error.hpp"

namespace kestor {

// The document, which is an object or null (null: an empty table). Errors: the parser's reason
// without the library's "[json.exception…]" prefix, or "cannot decode <type> as <what>".
[[nodiscard]] Result<nlohmann::json> ParseStateJson(std::string_view text, std::string_view what);

}  // namespace kestor
