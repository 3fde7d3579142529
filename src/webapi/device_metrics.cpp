/*
 * Registers three metric collectors that work out their samples afresh from the mapping list and
 * the device activity table each time they run. A shared walk visits an EUI once, whatever its
 * letter case, so all three agree on which devices exist. The collectors keep only pointers to the
 * two tables and no figures of their own.
 */
#include "webapi/device_metrics.hpp"

#include <set>

#include "metrics/metrics.hpp"
#include "util/ascii.hpp"
#include "webapi/register_view.hpp"

namespace kestor::webapi {
namespace {

// One series per device: the first mapping of an EUI names it (as the store applies it).
template <typename F>
void EachDevice(const Mappings& mappings, F f) {
  // The set holds lower-cased EUIs, but `f` gets the mapping as written. With "AB01" and later
  // "ab01", the second insert fails, so only the first spelling and name are reported.
  std::set<std::string> seen;
  for (const auto& m : mappings) {
    if (seen.insert(AsciiLower(m.dev_eui)).second) f(m);
  }
}

}  // namespace

void SetDeviceMetrics(const Mappings& mappings, const DeviceActivity& activity) {
  // The lambdas copy these pointers, not the tables, so each run sees the current contents.
  const Mappings* ms = &mappings;
  const DeviceActivity* act = &activity;
  metrics::SetCollector("device_last_uplink_timestamp_seconds",
                        "Unix time of the last uplink of each mapped device heard since the start.", "gauge",
                        [ms, act] {
                          std::vector<metrics::Sample> out;
                          EachDevice(*ms, [&](const Mapping& m) {
                            // A device not heard yet gives no sample here, as a zero would read as
                            // a time in 1970.
                            if (const auto seen = act->Get(m.dev_eui)) {
                              out.push_back(
                                  {{{"dev_eui", m.dev_eui}, {"name", m.dev_name}},
                                   std::chrono::duration<double>(seen->last_uplink.time_since_epoch()).count()});
                            }
                          });
                          return out;
                        });
  metrics::SetCollector("device_uplinks_total", "Uplinks applied per mapped device since the start.", "counter",
                        [ms, act] {
                          std::vector<metrics::Sample> out;
                          EachDevice(*ms, [&](const Mapping& m) {
                            const auto seen = act->Get(m.dev_eui);
                            // Unlike the timestamp, the counter starts at 0 for an unheard device,
                            // so its series exists before the first uplink.
                            out.push_back({{{"dev_eui", m.dev_eui}, {"name", m.dev_name}},
                                           seen ? static_cast<double>(seen->uplink_count) : 0.0});
                          });
                          return out;
                        });
  metrics::SetCollector("device_stale_devices",
                        "Mapped devices not heard for longer than their staleAfter (or never heard).", "gauge",
                        [ms, act] {
                          // Taken once per run, so all devices are judged against the same
                          // instant.
                          const auto now =
                              std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
                          double stale = 0;
                          EachDevice(*ms, [&](const Mapping& m) {
                            const auto seen = act->Get(m.dev_eui);
                            if (IsStale(m.stale_after,
                                        seen ? std::optional<Timestamp>(seen->last_uplink) : std::nullopt, now))
                              stale += 1;
                          });
                          // A single sample without labels, present even when the count is 0.
                          return std::vector<metrics::Sample>{{{}, stale}};
                        });
}

}  // namespace kestor::webapi
