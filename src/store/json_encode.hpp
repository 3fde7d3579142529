#pragma once
// The canonical text form of a document, as uplink decoding and persistence write it. Pure
// functions; thread-safe.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kestor::jsontext {

// Compact JSON with object members sorted by name (byte order) and every number written as the
// 64-bit float it reads as: integral values without fraction or exponent (2, -0,
// 9007199254740992), others in the shortest form that reads back the same, with an exponent only
// below 1e-6 or from 1e21 on (1e-7, 1e+21). So an integer of more than 53 bits is rounded.
[[nodiscard]] std::string Encode(const nlohmann::json& doc);
void AppendEncoded(std::string& out, const nlohmann::json& v);
// A JSON string literal for the text (kJsonQuote: bytes other than '"', '\' and control
// characters are copied).
void AppendString(std::string& out, std::string_view text);

}  // namespace kestor::jsontext
