/*
 * Turns an uplink document into register writes in separate steps. The document is first
 * normalised in place, then each mapping entry is matched against it and yields a write, a
 * missing-value note, an error or nothing. Decoding only reads the document and mapping; registers
 * change when the resulting writes are applied. Normalise before decoding, because paths into
 * objectJSON cannot descend into JSON text.
 */
#include "store/uplink_decoder.hpp"

#include <fmt/format.h>

#include "store/json_text.hpp"

namespace kestor {

[[nodiscard]] Status NormaliseUplinkDocument(nlohmann::json& doc) {
  if (auto it = doc.find("objectJSON"); it != doc.end() && !it->is_null()) {
    if (it->is_string()) {
      auto inner = jsontext::Parse(it->get_ref<const std::string&>());
      // Returning here leaves the document as it was, since the parsed value replaces the text
      // only after both checks.
      if (!inner) return Fail(inner.error());
      if (!inner->is_object() && !inner->is_null()) {
        return Fail(fmt::format("cannot decode {} as objectJSON", inner->type_name()));
      }
      *it = std::move(*inner);
    } else if (!it->is_object()) {
      *it = nlohmann::json::object();
    }
  }
  return {};
}

std::int64_t UplinkPort(const nlohmann::json& doc) {
  const auto it = doc.find("fPort");
  return it == doc.end() ? 0 : jsontext::AsInt(*it);
}

std::optional<EntryOutcome> DecodeEntry(const nlohmann::json& doc, const RegisterInfo& entry, std::int64_t port,
                                        std::chrono::system_clock::time_point now) {
  // Downlink registers are written by the Modbus master only.
  if (IsWritableEntry(entry)) return std::nullopt;
  // Entry port 0 accepts an uplink on any port; an entry for port 5 is skipped when the uplink's
  // port is 0.
  if (entry.port != 0 && entry.port != port) return std::nullopt;
  EntryOutcome out;
  // Points into the caller's mapping, so the mapping must outlive the outcome.
  out.entry = &entry;

  if (IsAgeEntry(entry)) {
    out.write = RegisterWrite{RegisterWrite::Kind::kAge, entry.address, {}};
    return out;
  }

  double v = 0;
  if (entry.value == "@now") {
    // Whole seconds since the epoch, rounded down: 1000.9 s becomes 1000.
    v = static_cast<double>(std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
  } else {
    const nlohmann::json* result = jsontext::Lookup(doc, entry.value);
    if (result == nullptr) {
      // Configurations written for either form of the decoded payload work with both.
      std::string_view path = entry.value;
      // The path as written wins; only when it finds nothing is the other root tried.
      // "object.temp" drops its 7-character prefix and looks up "temp" under objectJSON.
      if (path.starts_with("object.")) {
        result = jsontext::Lookup(doc, "objectJSON", path.substr(7));
      } else if (path.starts_with("objectJSON.")) {
        result = jsontext::Lookup(doc, "object", path.substr(11));
      }
    }
    if (result == nullptr) {
      // Leaving before the encoding keeps the initial 0 in v from being written as a reading.
      out.value_missing = true;
      return out;
    }
    v = jsontext::AsNumber(*result);
  }

  // Downlink and "@age" entries left above: an entry without cells has an unknown type.
  if (const auto cells = EncodeValue(entry, v)) {
    out.write = RegisterWrite{RegisterWrite::Kind::kCells, entry.address, *cells};
  } else {
    out.error = Error(fmt::format("unknown register type: '{}'", entry.type));
  }
  return out;
}

std::vector<EntryOutcome> DecodeUplink(const nlohmann::json& doc, const Mapping& mapping, std::int64_t port,
                                       std::chrono::system_clock::time_point now) {
  std::vector<EntryOutcome> out;
  out.reserve(mapping.resgister.size());
  // Iterating by reference matters: each outcome keeps the entry's address, which a loop copy
  // would leave dangling.
  for (const auto& entry : mapping.resgister) {
    if (auto outcome = DecodeEntry(doc, entry, port, now)) out.push_back(std::move(*outcome));
  }
  return out;
}

void ApplyRegisterWrite(const RegisterWrite& write, RegisterMap& registers) {
  switch (write.kind) {
    case RegisterWrite::Kind::kCells: registers.SetWords(write.address, write.cells.Words()); break;
    // The write's cells stay empty for this kind and are not read.
    case RegisterWrite::Kind::kAge: registers.SetAge(write.address); break;
  }
}

}  // namespace kestor
