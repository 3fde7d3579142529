#pragma once
// The register mappings of the configuration: per device its EUI, keys, profile, name and the
// register entries. Plain values; decoded once at start and shared read-only.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/register_layout.hpp"
#include "config/weak.hpp"
#include "util/error.hpp"

namespace kestor {

// Value type text of a register entry ("int16", "uint16", "int32", "uint32", "float32",
// "downlink", "downlink-var"). Compared exactly; its kind and layout: config/register_layout.hpp.
using RegisterValueType = std::string;

struct RegisterInfo {
  std::uint16_t address = 0;  // key "addr"
  std::int64_t port = 0;
  RegisterValueType type;
  RegisterKind kind = RegisterKind::kUnknown;  // KindOfType(type), set with it
  std::string value;
  double factor = 0;
  bool confirm = false;
  // "downlink", "downlink-var" (key "replaceQueued"): the device's queue is flushed before each new
  // item, so the device gets only the newest value.
  bool replace_queued = false;
  // "downlink-var": the data registers after the trigger; other types: a repeat count (EntrySpan).
  std::uint16_t len = 0;
  // key "wordOrder" (32-bit kinds only), else the setting modbus.wordOrder: EntryWordOrder.
  WordOrder word_order = WordOrder::kLowFirst;
};

struct Mapping {
  std::string dev_eui;                  // key "devEUI"
  std::string app_key;                  // key "appKey"
  std::string dev_profile;              // key "devProfile"
  std::string dev_name;                 // key "devName"
  std::vector<RegisterInfo> resgister;  // key "register"
  // key "staleAfter" (duration text such as "90s", "2h", "1h30m"): the device counts as stale when
  // its last uplink is older than this, or when it has not been heard. Unset: never stale.
  std::optional<std::chrono::nanoseconds> stale_after;
  // key "unitId" (1–247): the Modbus unit whose address space holds the registers. Unset: the
  // default unit (modbus.slaveId), as is a unit id equal to it (Mappings::UnitOf).
  std::optional<std::uint8_t> unit_id{};
};

// Two entries of one unit that claim the same register: indexes into Mappings::List() and the
// mapping's entries, `first` earlier in list order; `address` is the first register they share.
struct RegisterClash {
  std::uint8_t unit = 1;
  std::uint16_t address = 0;
  std::pair<std::size_t, std::size_t> first;
  std::pair<std::size_t, std::size_t> second;
};

// Where an entry sits: its mapping and the entry itself, both inside the Mappings asked.
struct EntryRef {
  const Mapping* mapping = nullptr;
  const RegisterInfo* entry = nullptr;
  std::size_t index = 0;  // of the entry in mapping->resgister
};

// Immutable once built; the look-ups by EUI and by register address are indexed at construction
// (positions, so a copy keeps valid indexes). Each unit has an address space of its own.
class Mappings {
 public:
  Mappings() = default;
  // `default_unit`: the unit of mappings without a unitId (modbus.slaveId).
  explicit Mappings(std::vector<Mapping> list, std::uint8_t default_unit = 1);

  const std::vector<Mapping>& List() const { return list_; }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }
  const Mapping& operator[](std::size_t i) const { return list_[i]; }

  // nil, or an error naming the first register claimed twice within one unit (each entry claims
  // its EntrySpan); a unit other than the default one is named in the message.
  [[nodiscard]] Status Verify() const;
  // Every pair of entries that claim a register twice within one unit, once per pair, in the order
  // Verify() meets them (its error names the first).
  std::vector<RegisterClash> Clashes() const;
  // "register N (HEX) [of unit U] used by more than one mapping: 'EUI -> value' and 'EUI -> value'".
  std::string ClashText(const RegisterClash& clash) const;
  // The first mapping whose devEUI equals the text without regard to case.
  const Mapping* FindByDevEui(std::string_view dev_eui) const;
  // The first mapping of the default unit, in list order, with an entry starting exactly at the
  // address, and the first such entry of it.
  std::optional<EntryRef> FindByRegAddress(std::uint16_t address) const;
  // The same within the unit.
  std::optional<EntryRef> FindByRegAddress(std::uint8_t unit, std::uint16_t address) const;

  std::uint8_t DefaultUnit() const { return default_unit_; }
  // The unit whose address space holds the mapping's registers.
  std::uint8_t UnitOf(const Mapping& mapping) const { return mapping.unit_id.value_or(default_unit_); }
  // The units that mappings other than the default unit's name, ascending; empty when every
  // mapping is in the default unit.
  const std::vector<std::uint8_t>& OtherUnits() const { return other_units_; }
  // Entries whose type text is none of the seven, except "@age" entries (which never look at their
  // type): mapping index and entry.
  std::vector<std::pair<std::size_t, EntryRef>> UnknownTypeEntries() const;

 private:
  std::vector<Mapping> list_;
  std::uint8_t default_unit_ = 1;
  std::vector<std::uint8_t> other_units_;
  std::unordered_map<std::string, std::size_t> by_eui_;  // lower-case EUI -> mapping; first wins
  // unit << 16 | address -> (mapping, entry); first wins
  std::unordered_map<std::uint32_t, std::pair<std::size_t, std::size_t>> by_address_;
};

namespace config {
// Decodes the `mapping` list. `root` is the whole configuration, for what the entries take from
// outside the list (modbus.wordOrder, modbus.slaveId as the default unit, templates). On errors,
// gives the entries that decoded and the errors.
std::pair<Mappings, std::optional<Error>> DecodeMappings(const Json& list, const Json& root = Json());
}  // namespace config

}  // namespace kestor
