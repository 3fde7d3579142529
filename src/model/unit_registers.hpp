#pragma once
// The register tables of the Modbus units: the default unit's (modbus.slaveId, kept in
// register-map.json) and one of its own for every other unit the mappings name (unitId), so the
// same address may hold different registers in different units.
//
// The set of units is fixed before the table is shared (AddUnit during set-up only); afterwards
// any thread may look maps up without a lock, and each map is thread-safe on its own.
#include <cstdint>
#include <map>
#include <memory>

#include "model/register_map.hpp"

namespace kestor {

class UnitRegisterMaps {
 public:
  // `default_map` is borrowed and must outlive the table.
  UnitRegisterMaps(RegisterMap& default_map, std::uint8_t default_unit)
      : default_map_(default_map), default_unit_(default_unit) {}
  UnitRegisterMaps(const UnitRegisterMaps&) = delete;
  UnitRegisterMaps& operator=(const UnitRegisterMaps&) = delete;

  // Gives `unit` an empty table of its own, unless it is the default unit or has one already.
  void AddUnit(std::uint8_t unit);

  std::uint8_t DefaultUnit() const { return default_unit_; }
  RegisterMap& Default() const { return default_map_; }
  // The unit's table, or nullptr when the unit is not served.
  RegisterMap* Find(std::uint8_t unit) const;
  // The units other than the default one, ascending, with their tables.
  const std::map<std::uint8_t, std::unique_ptr<RegisterMap>>& Others() const { return others_; }

 private:
  RegisterMap& default_map_;
  std::uint8_t default_unit_;
  std::map<std::uint8_t, std::unique_ptr<RegisterMap>> others_;
};

}  // namespace kestor
