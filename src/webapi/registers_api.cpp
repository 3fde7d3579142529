/*
 * Serves the operator's register view over three GET routes: the full JSON answer, one device's
 * last uplink document and the points list as CSV. The handlers read through the pointers in
 * RegistersSource and leave the formatting of entries to register_view. The JSON and CSV answers
 * walk the same sorted list of entries, so their rows line up. The JSON answer reads the clock
 * once and copies the register tables before it builds its rows.
 */
#include "webapi/registers_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "webapi/json.hpp"
#include "webapi/register_view.hpp"
#include "webapi/response.hpp"

namespace kestor::webapi {
namespace {

Timestamp WallNow() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// An integer when whole, else a fraction (durations and ages are mostly whole seconds).
OrderedJson Seconds(std::chrono::nanoseconds d) {
  // 90 s gives the integer 90; 1.5 s leaves a remainder and falls through to 1.5.
  if (d.count() % 1'000'000'000 == 0) return d.count() / 1'000'000'000;
  return std::chrono::duration<double>(d).count();
}

// One mapping entry, in the order of the answer: by unit and address, then by mapping and entry
// order.
struct EntryRef {
  const Mapping* mapping;
  const RegisterInfo* entry;
  std::uint8_t unit;
};

// The result points into `mappings`, which must stay unchanged while the list is used. Comparing
// pairs puts unit 1, address 200 before unit 2, address 5; the stable sort keeps the configured
// order where both are equal.
std::vector<EntryRef> SortedEntries(const Mappings& mappings) {
  std::vector<EntryRef> out;
  for (const auto& m : mappings) {
    for (const auto& r : m.resgister) out.push_back({&m, &r, mappings.UnitOf(m)});
  }
  std::stable_sort(out.begin(), out.end(), [](const EntryRef& a, const EntryRef& b) {
    return std::pair(a.unit, a.entry->address) < std::pair(b.unit, b.entry->address);
  });
  return out;
}

OrderedJson DeviceJson(const Mapping& m, std::uint8_t unit, const std::optional<DeviceSeen>& seen, Timestamp now) {
  std::optional<Timestamp> last;
  if (seen) last = seen->last_uplink;
  OrderedJson d;
  d["devEui"] = m.dev_eui;
  d["name"] = m.dev_name;
  d["unit"] = unit;
  d["lastUplink"] = last ? OrderedJson(FormatUtc(*last)) : OrderedJson(nullptr);
  // Rounded down for display only: with a 90 s limit, an age of 90.4 s shows as 90 and is stale
  // all the same, since IsStale gets the full times.
  d["ageSeconds"] =
      last ? OrderedJson(std::chrono::floor<std::chrono::seconds>(now - *last).count()) : OrderedJson(nullptr);
  // Null either because the device was never heard or because the fact itself is absent;
  // uplinkCount is 0 instead.
  d["fPort"] = seen ? OrNull(seen->facts.f_port) : nullptr;
  d["fCnt"] = seen ? OrNull(seen->facts.f_cnt) : nullptr;
  d["rssi"] = seen ? OrNull(seen->facts.rssi) : nullptr;
  d["snr"] = seen ? OrNull(seen->facts.snr) : nullptr;
  d["uplinkCount"] = seen ? seen->uplink_count : 0;
  d["staleAfterSeconds"] = m.stale_after ? Seconds(*m.stale_after) : OrderedJson(nullptr);
  d["stale"] = IsStale(m.stale_after, last, now);
  return d;
}

void RegistersHandler(const RegistersSource& src, Response& res) {
  // One time for the whole answer, so ages and stale flags agree with its `now`.
  const Timestamp now = WallNow();
  // One snapshot per unit, each taken under its table's lock.
  std::map<std::uint8_t, std::map<std::uint16_t, RegisterValue>> cells;
  cells[src.mappings->DefaultUnit()] = src.registers->Snapshot();
  if (src.units != nullptr) {
    for (const auto& [unit, registers] : src.units->Others()) cells[unit] = registers->Snapshot();
  }
  OrderedJson body;
  body["now"] = FormatUtc(now);
  OrderedJson devices = OrderedJson::array();
  for (const auto& m : *src.mappings) {
    devices.push_back(DeviceJson(m, src.mappings->UnitOf(m), src.activity->Get(m.dev_eui), now));
  }
  body["devices"] = std::move(devices);
  OrderedJson registers = OrderedJson::array();
  for (const auto& ref : SortedEntries(*src.mappings)) {
    // A unit without a snapshot gets an empty map from cells[], so its registers read 0.
    OrderedJson row = RegisterViewJson(*ref.mapping, *ref.entry, cells[ref.unit], now);
    row["unit"] = ref.unit;
    // Other rows have no lastSent key at all.
    if (ref.entry->kind == RegisterKind::kDownlink || ref.entry->kind == RegisterKind::kDownlinkVar) {
      // The payload the entry sent last, on which port and when; null until it has sent one.
      const auto sent = src.status ? src.status->LastDownlink(ref.mapping->dev_eui, ref.entry->address) : std::nullopt;
      row["lastSent"] = sent ? OrderedJson{{"data", sent->data}, {"port", sent->port}, {"at", FormatUtc(sent->at)}}
                             : OrderedJson(nullptr);
    }
    registers.push_back(std::move(row));
  }
  body["registers"] = std::move(registers);
  WriteJson(res, 200, body);
}

void UplinkHandler(const RegistersSource& src, const Request& req, Response& res) {
  const std::string eui = req.get_param_value("devEui");
  // An unmapped device and a mapped one without a stored document both answer 404, with different
  // texts.
  if (src.mappings->FindByDevEui(eui) == nullptr) {
    WriteError(res, ApiError::kDeviceNotMapped);
    return;
  }
  const auto seen = src.activity->Get(eui);
  if (!seen || !seen->document) {
    WriteError(res, ApiError::kNoUplinkYet);
    return;
  }
  WriteRawJson(res, 200, *seen->document);
}

void PointsCsvHandler(const RegistersSource& src, Response& res) {
  // The unit column only where there is more than one unit: one file for all of them.
  const bool units = !src.mappings->OtherUnits().empty();
  std::string body = units ? fmt::format("unit,{}", kPointsCsvHeader) : std::string(kPointsCsvHeader);
  body += "\r\n";
  for (const auto& ref : SortedEntries(*src.mappings)) {
    // fmt prints std::uint8_t as a number, so unit 3 gives "3," and not a control character.
    if (units) body += fmt::format("{},", ref.unit);
    body += PointsCsvLine(*ref.mapping, *ref.entry);
  }
  res.status = 200;
  SetHeader(res, "Content-Type", "text/csv; charset=utf-8");
  SetHeader(res, "Content-Disposition", "attachment; filename=\"points.csv\"");
  res.body = std::move(body);
}

}  // namespace

void AddRegisterRoutes(Router& api, RegistersSource source) {
  // Each handler keeps its own copy of `source`, as the parameter is gone once this returns.
  api.Get("/registers", [source](Request&, Response& res) { RegistersHandler(source, res); });
  api.Get("/registers/uplink", [source](Request& req, Response& res) { UplinkHandler(source, req, res); });
  api.Get("/registers.csv", [source](Request&, Response& res) { PointsCsvHandler(source, res); });
}

}  // namespace kestor::webapi
