#pragma once
// Finding values in a document by path, and the weak reading of a value as a number. Pure
// functions; thread-safe.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

namespace kestor::jsontext {

// The value at a path: member names separated by dots, a decimal index selecting an array
// element (rxInfo.0.rssi), a backslash making the next character part of the name (a\.b is the
// member "a.b"). nullptr when the path leads nowhere or to JSON null.
[[nodiscard]] const nlohmann::json* Lookup(const nlohmann::json& doc, std::string_view path);
// Lookup(doc, member + "." + rest) without building the path: the member is a plain name.
[[nodiscard]] const nlohmann::json* Lookup(const nlohmann::json& doc, std::string_view member, std::string_view rest);

// A value as a number: numbers unchanged, true 1, false 0, a text holding a decimal floating
// point number that number (else 0), anything else 0.
[[nodiscard]] double AsNumber(const nlohmann::json& value);

// A value as a signed 64-bit integer (the uplink's fPort): numbers cut toward zero (saturating),
// a text holding an integer (or a number) that value, true 1, anything else 0.
[[nodiscard]] std::int64_t AsInt(const nlohmann::json& value);

}  // namespace kestor::jsontext
