/*
 * Turns the configuration's mapping list into device mappings and indexes them for look-up and
 * clash checks. DecodeMappings first settles the default word order, the templates and the default
 * unit, then builds each mapping from its template's shifted entries followed by its own,
 * gathering errors instead of stopping at the first. The Mappings constructor then records
 * positions by EUI and by unit and start address, and the Find methods read those indexes.
 * Decoding doesn't look for registers claimed twice: that takes a separate call to Verify or
 * Clashes.
 */
#include "config/mappings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <unordered_map>

#include "config/text.hpp"
#include "util/duration.hpp"

namespace kestor {

namespace {

// Packs the unit above the 16 address bits, so the same address in two units gives two keys: unit
// 2, address 10 becomes 2 * 65536 + 10 = 131082.
std::uint32_t UnitAddressKey(std::uint8_t unit, std::uint16_t address) { return (std::uint32_t{unit} << 16) | address; }

}  // namespace

Status Mappings::Verify() const {
  const auto clashes = Clashes();
  if (clashes.empty()) return {};
  return Fail(ClashText(clashes.front()));
}

// The indexes in `c` are used without a bounds check, so the clash has to come from Clashes() of
// this same object or an equal copy. The address is given in decimal and in hex of at least two
// digits: 10 (0A), 300 (12C).
std::string Mappings::ClashText(const RegisterClash& c) const {
  const auto label = [this](std::pair<std::size_t, std::size_t> at) {
    return fmt::format("{} -> {}", list_[at.first].dev_eui, list_[at.first].resgister[at.second].value);
  };
  if (c.unit == default_unit_) {
    return fmt::format("register {} ({:02X}) used by more than one mapping: '{}' and '{}'", c.address, c.address,
                       label(c.first), label(c.second));
  }
  return fmt::format("register {} ({:02X}) of unit {} used by more than one mapping: '{}' and '{}'", c.address,
                     c.address, c.unit, label(c.first), label(c.second));
}

std::vector<RegisterClash> Mappings::Clashes() const {
  std::vector<RegisterClash> out;
  // Maps each claimed register to the entry that claimed it first, as positions in list_ and in
  // the mapping's entries.
  std::unordered_map<std::uint32_t, std::pair<std::size_t, std::size_t>> used;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    const std::uint8_t unit = UnitOf(list_[i]);
    for (std::size_t j = 0; j < list_[i].resgister.size(); ++j) {
      // An entry with a span of 0 claims nothing and so can't clash.
      const std::uint32_t count = EntrySpan(list_[i].resgister[j]);
      // The first owner this entry meets on each register; a pair is told once, at its first register.
      std::vector<std::pair<std::size_t, std::size_t>> told;
      for (std::uint32_t k = 0; k < count; ++k) {
        const auto address = static_cast<std::uint16_t>(list_[i].resgister[j].address + k);
        // emplace leaves an existing owner in place, so a third entry on the same register is
        // paired with the first one, not with the second. With entries at 10 and 11, each spanning
        // two registers, the first owns 10 and 11, and the second meets it at 11 and becomes the
        // owner of 12.
        auto [it, inserted] = used.emplace(UnitAddressKey(unit, address), std::pair(i, j));
        if (inserted || std::find(told.begin(), told.end(), it->second) != told.end()) continue;
        told.push_back(it->second);
        out.push_back({unit, address, it->second, {i, j}});
      }
    }
  }
  return out;
}

// try_emplace keeps the first position on a repeated key, which gives the look-ups their
// first-in-list-order result. by_address_ holds start addresses only: an entry at 10 that spans
// two registers isn't found by asking for 11. A unitId equal to the default unit doesn't count as
// another unit.
Mappings::Mappings(std::vector<Mapping> list, std::uint8_t default_unit)
    : list_(std::move(list)), default_unit_(default_unit) {
  for (std::size_t i = 0; i < list_.size(); ++i) {
    by_eui_.try_emplace(config::AsciiLower(list_[i].dev_eui), i);
    const std::uint8_t unit = UnitOf(list_[i]);
    if (unit != default_unit_) other_units_.push_back(unit);
    for (std::size_t j = 0; j < list_[i].resgister.size(); ++j) {
      by_address_.try_emplace(UnitAddressKey(unit, list_[i].resgister[j].address), i, j);
    }
  }
  // unique drops only neighbouring repeats, so the sort must come first: 5, 2, 5 becomes 2, 5, 5
  // and then 2, 5.
  std::sort(other_units_.begin(), other_units_.end());
  other_units_.erase(std::unique(other_units_.begin(), other_units_.end()), other_units_.end());
}

// The index holds lower-case EUIs, so the text asked for is lowered the same way. The pointer
// leads into list_ and is good only while this Mappings lives.
const Mapping* Mappings::FindByDevEui(std::string_view dev_eui) const {
  const auto it = by_eui_.find(config::AsciiLower(dev_eui));
  return it == by_eui_.end() ? nullptr : &list_[it->second];
}

std::optional<EntryRef> Mappings::FindByRegAddress(std::uint16_t address) const {
  return FindByRegAddress(default_unit_, address);
}

std::optional<EntryRef> Mappings::FindByRegAddress(std::uint8_t unit, std::uint16_t address) const {
  const auto it = by_address_.find(UnitAddressKey(unit, address));
  if (it == by_address_.end()) return std::nullopt;
  const auto [m, j] = it->second;
  return EntryRef{&list_[m], &list_[m].resgister[j], j};
}

std::vector<std::pair<std::size_t, EntryRef>> Mappings::UnknownTypeEntries() const {
  std::vector<std::pair<std::size_t, EntryRef>> out;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    const auto& regs = list_[i].resgister;
    for (std::size_t j = 0; j < regs.size(); ++j) {
      if (regs[j].kind == RegisterKind::kUnknown && !IsAgeEntry(regs[j])) {
        out.emplace_back(i, EntryRef{&list_[i], &regs[j], j});
      }
    }
  }
  return out;
}

namespace config {

namespace {

// A word order text at `path`: nothing when absent (null), else the order or an error.
std::optional<WordOrder> TakeWordOrder(const Json& v, const std::string& path, DecodeErrors& errs) {
  if (v.is_null()) return std::nullopt;
  std::string text;
  errs.Take(WeakString(v, path), text);
  if (const auto order = ParseWordOrder(text)) return order;
  errs.Add(fmt::format("'{}' must be lowFirst or highFirst, got '{}'", path, text));
  return std::nullopt;
}

// One entry of a `register` list at `path`; `owner` ("device '…'" or "template '…'") names its
// list in messages. Nothing when the item is no map.
std::optional<RegisterInfo> DecodeEntry(const Json& r, const std::string& path, std::string_view owner,
                                        WordOrder default_order, DecodeErrors& errs) {
  // A null item is let through and decoded as an entry; other items that aren't maps are reported
  // and dropped.
  if (!r.is_object() && !r.is_null()) {
    errs.Add(fmt::format("'{}' expected a map, got '{}'", path, r.type_name()));
    return std::nullopt;
  }
  RegisterInfo info;
  // The limit of 65535 is what lets the cast keep the value. On an error the entry stays, with
  // address 0, so that its remaining keys are checked too.
  if (auto a = WeakUint(Member(r, "addr"), path + ".addr", 65535)) {
    info.address = static_cast<std::uint16_t>(*a);
  } else {
    errs.Add(a.error().Message());
  }
  errs.Take(WeakInt(Member(r, "port"), path + ".port", std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max()),
            info.port);
  errs.Take(WeakString(Member(r, "type"), path + ".type"), info.type);
  info.kind = KindOfType(info.type);
  errs.Take(WeakString(Member(r, "value"), path + ".value"), info.value);
  errs.Take(WeakFloat(Member(r, "factor"), path + ".factor"), info.factor);
  errs.Take(WeakBool(Member(r, "confirm"), path + ".confirm"), info.confirm);
  if (const auto& rq = Member(r, "replaceQueued"); !rq.is_null()) {
    errs.Take(WeakBool(rq, path + ".replaceQueued"), info.replace_queued);
  }
  if (auto l = WeakUint(Member(r, "len"), path + ".len", 65535)) {
    info.len = static_cast<std::uint16_t>(*l);
  } else {
    errs.Add(l.error().Message());
  }
  // Starts from the configured default, which stays when the entry has no wordOrder or a faulty
  // one. The check below reads the entry as a whole, so type, kind and value must be filled in
  // before it.
  info.word_order = default_order;
  const Json& order = Member(r, "wordOrder");
  if (!order.is_null() && !HasWordOrder(info)) {
    errs.Add(fmt::format(
        "'{}.wordOrder' of {}: a word order applies only to int32, uint32 and float32 values, not to type '{}'{}", path,
        owner, info.type, IsAgeEntry(info) ? " with value \"@age\"" : ""));
  } else if (const auto own = TakeWordOrder(order, path + ".wordOrder", errs)) {
    info.word_order = *own;
  }
  return info;
}

// The entries of a `register` list at `path`.
std::vector<RegisterInfo> DecodeEntries(const Json& regs, const std::string& path, std::string_view owner,
                                        WordOrder default_order, DecodeErrors& errs) {
  std::vector<RegisterInfo> out;
  if (regs.is_array()) {
    for (std::size_t j = 0; j < regs.size(); ++j) {
      // The path carries the position in the source list. After a dropped item, later entries sit
      // at lower indexes in the result than their messages say.
      if (auto info = DecodeEntry(regs[j], fmt::format("{}[{}]", path, j), owner, default_order, errs)) {
        out.push_back(std::move(*info));
      }
    }
  } else if (!regs.is_null()) {
    errs.Add(fmt::format("'{}': source data must be an array or slice, got {}", path, regs.type_name()));
  }
  return out;
}

// The `templates` section: name (as written) -> its entries. Names are matched without regard to
// case, like keys.
std::vector<std::pair<std::string, std::vector<RegisterInfo>>> DecodeTemplates(const Json& section,
                                                                               WordOrder default_order,
                                                                               DecodeErrors& errs) {
  std::vector<std::pair<std::string, std::vector<RegisterInfo>>> out;
  if (section.is_null()) return out;
  if (!section.is_object()) {
    errs.Add(fmt::format("'templates': expected a map of register lists, got {}", section.type_name()));
    return out;
  }
  // Templates are decoded whether or not a device names them, so a mistake in an unused one is
  // reported as well.
  for (auto it = section.begin(); it != section.end(); ++it) {
    out.emplace_back(it.key(), DecodeEntries(it.value(), fmt::format("templates.{}", it.key()),
                                             fmt::format("template '{}'", it.key()), default_order, errs));
  }
  return out;
}

}  // namespace

std::pair<Mappings, std::optional<Error>> DecodeMappings(const Json& list, const Json& root) {
  std::vector<Mapping> out;
  DecodeErrors errs;
  // Comes before any entry is decoded, because each entry copies this default. A faulty
  // modbus.wordOrder is recorded and low-first is used meanwhile.
  const WordOrder default_order = TakeWordOrder(Member(Member(root, "modbus"), "wordOrder"), "modbus.wordOrder", errs)
                                      .value_or(WordOrder::kLowFirst);
  const auto templates = DecodeTemplates(Member(root, "templates"), default_order, errs);
  // A slaveId that is no unit address is the Modbus settings' error to report; here it is 1.
  const auto slave_id = WeakUint(Member(Member(root, "modbus"), "slaveId"), "modbus.slaveId", 255);
  // The null test makes an absent slaveId give 1, whatever WeakUint returns for null.
  const auto default_unit =
      static_cast<std::uint8_t>(slave_id && !Member(Member(root, "modbus"), "slaveId").is_null() ? *slave_id : 1);
  if (list.is_null()) return {Mappings({}, default_unit), errs.Empty() ? std::nullopt : std::optional(errs.ToError())};
  if (!list.is_array()) {
    errs.Add(fmt::format("'mapping': source data must be an array or slice, got {}", list.type_name()));
    return {Mappings({}, default_unit), errs.ToError()};
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& item = list[i];
    const std::string p = fmt::format("mapping[{}]", i);
    if (!item.is_object() && !item.is_null()) {
      errs.Add(fmt::format("'{}' expected a map, got '{}'", p, item.type_name()));
      continue;
    }
    Mapping m;
    // Read first because later messages name the device by it.
    errs.Take(WeakString(Member(item, "devEUI"), p + ".devEUI"), m.dev_eui);
    errs.Take(WeakString(Member(item, "appKey"), p + ".appKey"), m.app_key);
    errs.Take(WeakString(Member(item, "devProfile"), p + ".devProfile"), m.dev_profile);
    errs.Take(WeakString(Member(item, "devName"), p + ".devName"), m.dev_name);
    std::string stale_after;
    errs.Take(WeakString(Member(item, "staleAfter"), p + ".staleAfter"), stale_after);
    if (!stale_after.empty()) {
      const auto d = ParseDuration(stale_after);
      // A zero duration is refused like unreadable text; stale_after then stays unset.
      if (d && d->count() > 0) {
        m.stale_after = *d;
      } else {
        errs.Add(fmt::format(
            "'{}.staleAfter' of device '{}': '{}' is not a positive duration (e.g. \"90s\", \"2h\", \"1h30m\")", p,
            m.dev_eui, stale_after));
      }
    }
    if (const Json& unit = Member(item, "unitId"); !unit.is_null()) {
      // The wide limit leaves the range test to the next line, so 0 or 300 gets the message that
      // names the device. After an error unit_id stays unset and the mapping counts towards the
      // default unit.
      auto id = WeakUint(unit, p + ".unitId", std::numeric_limits<std::uint64_t>::max());
      if (id && *id >= 1 && *id <= 247) {
        m.unit_id = static_cast<std::uint8_t>(*id);
      } else {
        errs.Add(
            fmt::format("'{}.unitId' of device '{}': a unit id is 1 to 247, got '{}'", p, m.dev_eui, ShowJson(unit)));
      }
    }
    std::uint64_t offset = 0;
    errs.Take(WeakUint(Member(item, "offset"), p + ".offset", 65535), offset);
    std::string template_name;
    errs.Take(WeakString(Member(item, "template"), p + ".template"), template_name);
    if (!template_name.empty()) {
      const auto it = std::find_if(templates.begin(), templates.end(), [&template_name](const auto& t) {
        return AsciiLower(t.first) == AsciiLower(template_name);
      });
      if (it == templates.end()) {
        errs.Add(fmt::format("'{}.template' of device '{}': no template '{}' under 'templates'", p, m.dev_eui,
                             template_name));
      } else {
        // Each entry is copied, so the template stays unshifted for the next device: address 5
        // becomes 105 with offset 100 and 205 with offset 200.
        for (RegisterInfo entry : it->second) {
          // The sum is formed in 64 bits and can't wrap before the test: 65530 + 10 gives 65540
          // and is refused. Only that entry is left out; the template's others are still added.
          if (entry.address + offset > 65535) {
            errs.Add(fmt::format("'{}.offset' of device '{}': {} moves register {} of template '{}' past 65535", p,
                                 m.dev_eui, offset, entry.address, it->first));
            continue;
          }
          entry.address = static_cast<std::uint16_t>(entry.address + offset);
          m.resgister.push_back(std::move(entry));
        }
      }
    } else if (offset != 0) {
      errs.Add(
          fmt::format("'{}.offset' of device '{}': an offset applies to a template's registers, and the device "
                      "names no template",
                      p, m.dev_eui));
    }
    // Own entries are not shifted by the offset. They follow the template's and don't replace
    // them: at a shared start address both stay in the list, and FindByRegAddress gives the
    // template's.
    auto own = DecodeEntries(Member(item, "register"), p + ".register", fmt::format("device '{}'", m.dev_eui),
                             default_order, errs);
    m.resgister.insert(m.resgister.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    out.push_back(std::move(m));
  }
  // The mappings are returned along with the error, so a caller has to look at the second value
  // before relying on the first being complete.
  if (!errs.Empty()) return {Mappings(std::move(out), default_unit), errs.ToError()};
  return {Mappings(std::move(out), default_unit), std::nullopt};
}

}  // namespace config
}  // namespace kestor
