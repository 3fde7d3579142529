#pragma once
// The operator's view routes under the token-protected "/api" router: "/registers" (every mapped
// device and register entry with raw words, decoded value and device health), "/registers/uplink"
// (a device's last uplink document) and "/registers.csv" (the points list for the controller's
// integrator). Handlers copy a snapshot of the tables and build the answer outside any lock. Every
// device and register carries its Modbus unit; the points list has a unit column when the mappings
// use more than one unit.
#include "config/mappings.hpp"
#include "model/device_activity.hpp"
#include "model/register_map.hpp"
#include "model/unit_registers.hpp"
#include "util/status_board.hpp"
#include "webapi/router.hpp"

namespace kestor::webapi {

// What the routes read. Everything must outlive the router.
struct RegistersSource {
  const Mappings* mappings = nullptr;
  const RegisterMap* registers = nullptr;  // the default unit's
  const DeviceActivity* activity = nullptr;
  // The other units' registers (mappings with a unitId); nullptr: `registers` holds them all.
  const UnitRegisterMaps* units = nullptr;
  // Where the last downlink of each entry is noted ("lastSent" of downlink entries); null: none.
  const StatusBoard* status = nullptr;
};

// Adds the three routes to `api` (the "/api" router).
void AddRegisterRoutes(Router& api, RegistersSource source);

}  // namespace kestor::webapi
