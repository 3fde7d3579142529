#pragma once
// Uplink decoding: what one uplink document asks of the register map, as a pure function of the
// document, the device's mapping, the uplink's port and the time of arrival. No store, file, clock
// or log: the store normalises and keeps the document, asks for the writes, applies them and logs
// the notes.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/mappings.hpp"
#include "config/register_layout.hpp"
#include "model/register_map.hpp"
#include "util/error.hpp"

namespace kestor {

// One write into the register map.
struct RegisterWrite {
  enum class Kind : std::uint8_t {
    kCells,  // SetWords(address, cells): the entry's encoded value
    kAge,    // SetAge(address): the age register restarts at the time of the write
  };
  Kind kind = Kind::kCells;
  std::uint16_t address = 0;
  ValueCells cells;

  bool operator==(const RegisterWrite&) const = default;
};

// What one mapping entry made of an uplink; entries that do not take part (downlink entries, an
// entry for another port) give none.
struct EntryOutcome {
  const RegisterInfo* entry = nullptr;
  std::optional<RegisterWrite> write;
  // The entry's path found nothing (or null): the register keeps its value.
  bool value_missing = false;
  // The entry failed: "unknown register type: '<type>'".
  std::optional<Error> error;
};

// Turns the decoded payload into an object whichever form ChirpStack sent it in: objectJSON as
// JSON text is parsed (an error when it is not JSON, or JSON of another kind than an object or
// null), objectJSON of another kind becomes an empty object. The document must be an object.
[[nodiscard]] Status NormaliseUplinkDocument(nlohmann::json& document);

// The uplink's "fPort" (a number or numeric text); 0 when absent.
std::int64_t UplinkPort(const nlohmann::json& document);

// One entry against a normalised uplink document that arrived on `port` at `now` ("@now").
std::optional<EntryOutcome> DecodeEntry(const nlohmann::json& document, const RegisterInfo& entry, std::int64_t port,
                                        std::chrono::system_clock::time_point now);

// Every entry of the mapping, in order; a failing entry does not stop the others.
std::vector<EntryOutcome> DecodeUplink(const nlohmann::json& document, const Mapping& mapping, std::int64_t port,
                                       std::chrono::system_clock::time_point now);

// Applies one write to the register map.
void ApplyRegisterWrite(const RegisterWrite& write, RegisterMap& registers);

}  // namespace kestor
