#pragma once
// Per-device figures on "/metrics", read from the device activity table at each scrape:
// device_last_uplink_timestamp_seconds and device_uplinks_total per mapped device (labels dev_eui
// and name, from the configuration), and device_stale_devices.
#include "config/mappings.hpp"
#include "model/device_activity.hpp"

namespace kestor::webapi {

// Sets the collectors. Both objects must outlive every later scrape.
void SetDeviceMetrics(const Mappings& mappings, const DeviceActivity& activity);

}  // namespace kestor::webapi
