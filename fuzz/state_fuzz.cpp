// The state files read at start: register-map.json and activations.json through their decoders,
// devicedata.json through the store's JSON text reader. The first byte picks the file, the rest is
// its text. What decodes is loaded into a fresh table and saved; the saved text must decode
// without error to the same table (the cells a save keeps) and save again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/quiet.hpp"
#include "model/activations.hpp"
#include "model/register_map.hpp"
#include "store/json_text.hpp"

namespace {

using namespace kestor;

void Finding(const char* what) {
  std::fprintf(stderr, "state round trip: %s\n", what);
  std::abort();
}

// Loads what `decode` made of the text into a fresh Table and saves it; the saved text must decode
// without error to `kept` (what a save keeps of the decoded table) and save again to itself.
template <typename Table, typename Decode, typename Cells>
void RoundTrip(const Cells& decoded, const Cells& kept, Decode decode, const char* what) {
  Table loaded;
  loaded.Load(decoded);
  auto saved = loaded.ToJson();
  if (!saved) Finding(what);
  auto [again, again_err] = decode(*saved);
  if (again_err || again != kept) Finding(what);
  Table reloaded;
  reloaded.Load(std::move(again));
  auto resaved = reloaded.ToJson();
  if (!resaved || *resaved != *saved) Finding(what);
}

void RegisterMapFile(std::string_view text) {
  // What decoded before an error is loaded all the same.
  const auto [cells, err] = DecodeRegisterMapJson(text);
  // A save keeps the value and age cells; the downlink cells are made anew from the mappings.
  std::map<std::uint16_t, RegisterValue> kept;
  for (const auto& [address, cell] : cells) {
    if (cell.type == RegisterType::kValue || cell.type == RegisterType::kAge) kept.emplace(address, cell);
  }
  RoundTrip<RegisterMap>(cells, kept, DecodeRegisterMapJson, "register map does not read back as saved");
}

void ActivationsFile(std::string_view text) {
  const auto [table, err] = DecodeActivationsJson(text);
  RoundTrip<Activations>(table, table, DecodeActivationsJson, "activations do not read back as saved");
}

// The device-data file: an object of "<devEUI>-<port>" keys, each value kept as its canonical
// text and written back as one object of those texts.
void DeviceDataFile(std::string_view text) {
  auto doc = jsontext::Parse(text);
  if (!doc || !doc->is_object()) return;
  std::string saved = "{";
  for (const auto& [key, value] : doc->items()) {
    if (saved.size() > 1) saved += ',';
    jsontext::AppendString(saved, key);
    saved += ':';
    saved += jsontext::Encode(value);
  }
  saved += '}';
  auto again = jsontext::Parse(saved);
  if (!again || !again->is_object()) Finding("saved device data does not parse");
  if (again->size() != doc->size()) Finding("saved device data has another number of entries");
  for (const auto& [key, value] : again->items()) {
    if (!doc->contains(key) || jsontext::Encode(doc->at(key)) != jsontext::Encode(value)) {
      Finding("saved device data holds another entry");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: RegisterMapFile(text); break;
    case 1: ActivationsFile(text); break;
    default: DeviceDataFile(text); break;
  }
  return 0;
}
