/*
 * Adds and finds register maps by unit number; the default unit resolves to the borrowed map and
 * is never stored among the others.
 */
#include "model/unit_registers.hpp"

namespace kestor {

void UnitRegisterMaps::AddUnit(std::uint8_t unit) {
  if (unit == default_unit_ || others_.contains(unit)) return;
  others_.emplace(unit, std::make_unique<RegisterMap>());
}

RegisterMap* UnitRegisterMaps::Find(std::uint8_t unit) const {
  if (unit == default_unit_) return &default_map_;
  const auto it = others_.find(unit);
  return it == others_.end() ? nullptr : it->second.get();
}

}  // namespace kestor
