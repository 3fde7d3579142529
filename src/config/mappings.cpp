#include "config/mappings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <unordered_map>

#include "config/text.hpp"
#include "util/duration.hpp"

namespace kestor {

Status Mappings::Verify() const {
  std::unordered_map<std::uint16_t, std::string> used;
  for (const auto& m : list_) {
    for (const auto& r : m.resgister) {
      const std::string label = fmt::format("{} -> {}", m.dev_eui, r.value);
      const std::uint32_t count = EntrySpan(r);
      for (std::uint32_t i = 0; i < count; ++i) {
        const auto address = static_cast<std::uint16_t>(r.address + i);
        auto [it, inserted] = used.emplace(address, label);
        if (!inserted) {
          return Fail(fmt::format("register {} ({:02X}) used by more than one mapping: '{}' and '{}'", address, address,
                                  it->second, label));
        }
      }
    }
  }
  return {};
}

Mappings::Mappings(std::vector<Mapping> list) : list_(std::move(list)) {
  for (std::size_t i = 0; i < list_.size(); ++i) {
    by_eui_.try_emplace(config::AsciiLower(list_[i].dev_eui), i);
    for (std::size_t j = 0; j < list_[i].resgister.size(); ++j) {
      by_address_.try_emplace(list_[i].resgister[j].address, i, j);
    }
  }
}

const Mapping* Mappings::FindByDevEui(std::string_view dev_eui) const {
  const auto it = by_eui_.find(config::AsciiLower(dev_eui));
  return it == by_eui_.end() ? nullptr : &list_[it->second];
}

std::optional<EntryRef> Mappings::FindByRegAddress(std::uint16_t address) const {
  const auto it = by_address_.find(address);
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

std::pair<Mappings, std::optional<Error>> DecodeMappings(const Json& list) {
  std::vector<Mapping> out;
  DecodeErrors errs;
  if (list.is_null()) return {Mappings(), std::nullopt};
  if (!list.is_array()) {
    errs.Add(fmt::format("'mapping': source data must be an array or slice, got {}", list.type_name()));
    return {Mappings(), errs.ToError()};
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& item = list[i];
    const std::string p = fmt::format("mapping[{}]", i);
    if (!item.is_object() && !item.is_null()) {
      errs.Add(fmt::format("'{}' expected a map, got '{}'", p, item.type_name()));
      continue;
    }
    Mapping m;
    errs.Take(WeakString(Member(item, "devEUI"), p + ".devEUI"), m.dev_eui);
    errs.Take(WeakString(Member(item, "appKey"), p + ".appKey"), m.app_key);
    errs.Take(WeakString(Member(item, "devProfile"), p + ".devProfile"), m.dev_profile);
    errs.Take(WeakString(Member(item, "devName"), p + ".devName"), m.dev_name);
    std::string stale_after;
    errs.Take(WeakString(Member(item, "staleAfter"), p + ".staleAfter"), stale_after);
    if (!stale_after.empty()) {
      const auto d = ParseDuration(stale_after);
      if (d && d->count() > 0) {
        m.stale_after = *d;
      } else {
        errs.Add(fmt::format(
            "'{}.staleAfter' of device '{}': '{}' is not a positive duration (e.g. \"90s\", \"2h\", \"1h30m\")", p,
            m.dev_eui, stale_after));
      }
    }
    const Json& regs = Member(item, "register");
    if (regs.is_array()) {
      for (std::size_t j = 0; j < regs.size(); ++j) {
        const Json& r = regs[j];
        const std::string rp = fmt::format("{}.register[{}]", p, j);
        if (!r.is_object() && !r.is_null()) {
          errs.Add(fmt::format("'{}' expected a map, got '{}'", rp, r.type_name()));
          continue;
        }
        RegisterInfo info;
        std::uint64_t u = 0;
        if (auto a = WeakUint(Member(r, "addr"), rp + ".addr", 65535)) {
          info.address = static_cast<std::uint16_t>(*a);
        } else {
          errs.Add(a.error().Message());
        }
        errs.Take(WeakInt(Member(r, "port"), rp + ".port", std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max()),
                  info.port);
        errs.Take(WeakString(Member(r, "type"), rp + ".type"), info.type);
        info.kind = KindOfType(info.type);
        errs.Take(WeakString(Member(r, "value"), rp + ".value"), info.value);
        errs.Take(WeakFloat(Member(r, "factor"), rp + ".factor"), info.factor);
        errs.Take(WeakBool(Member(r, "confirm"), rp + ".confirm"), info.confirm);
        if (const auto& rq = Member(r, "replaceQueued"); !rq.is_null()) {
          errs.Take(WeakBool(rq, rp + ".replaceQueued"), info.replace_queued);
        }
        if (auto l = WeakUint(Member(r, "len"), rp + ".len", 65535)) {
          u = *l;
          info.len = static_cast<std::uint16_t>(u);
        } else {
          errs.Add(l.error().Message());
        }
        m.resgister.push_back(std::move(info));
      }
    } else if (!regs.is_null()) {
      errs.Add(fmt::format("'{}.register': source data must be an array or slice, got {}", p, regs.type_name()));
    }
    out.push_back(std::move(m));
  }
  if (!errs.Empty()) return {Mappings(std::move(out)), errs.ToError()};
  return {Mappings(std::move(out)), std::nullopt};
}

}  // namespace config
}  // namespace kestor
