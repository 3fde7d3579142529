#pragma once
// JSON helpers of uplink decoding and persistence: the canonical text form of a document, value
// paths, and the weak reading of a value as a number. Pure functions; thread-safe.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestor::jsontext {

// Compact JSON with object members sorted by name (byte order) and every number written as the
// 64-bit float it reads as: integral values without fraction or exponent (2, -0,
// 9007199254740992), others in the shortest form that reads back the same, with an exponent only
// below 1e-6 or from 1e21 on (1e-7, 1e+21). So an integer of more than 53 bits is rounded.
std::string Encode(const nlohmann::json& doc);
void AppendEncoded(std::string& out, const nlohmann::json& doc);
// A JSON string literal for the text.
void AppendString(std::string& out, std::string_view text);

// Parses JSON text. The error carries the parser's reason.
Result<nlohmann::json> Parse(std::string_view text);

// The value at a path: member names separated by dots, a decimal index selecting an array
// element (rxInfo.0.rssi), a backslash making the next character part of the name (a\.b is the
// member "a.b"). nullptr when the path leads nowhere or to JSON null.
const nlohmann::json* Lookup(const nlohmann::json& doc, std::string_view path);
// Lookup(doc, member + "." + rest) without building the path: the member is a plain name.
const nlohmann::json* Lookup(const nlohmann::json& doc, std::string_view member, std::string_view rest);

// A value as a number: numbers unchanged, true 1, false 0, a text holding a decimal floating
// point number that number (else 0), anything else 0.
double AsNumber(const nlohmann::json& value);

// A value as a signed 64-bit integer (the uplink's fPort): numbers cut toward zero (saturating),
// a text holding an integer (or a number) that value, true 1, anything else 0.
std::int64_t AsInt(const nlohmann::json& value);

}  // namespace kestor::jsontext
