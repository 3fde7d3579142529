#pragma once
// What the daemon has heard from each mapped device since the start: time of the last uplink, its
// fPort and frame counter, the best signal over the receiving gateways, how many uplinks came, and
// the last uplink document. One record per mapped device (the store records mapped devices only),
// so the table is bounded by the configuration; each document is bounded by the uplink size limit.
//
// Thread-safe: one mutex, held only to copy a record in or out.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/register_map.hpp"
#include "util/mutex.hpp"

namespace kestor {

// The facts of one uplink document that the operator's view shows. Absent or non-numeric members
// stay unset.
struct UplinkFacts {
  std::optional<std::int64_t> f_port;
  std::optional<std::int64_t> f_cnt;
  std::optional<double> rssi;  // the highest "rssi" over rxInfo[]
  std::optional<double> snr;   // the highest SNR over rxInfo[]
  // The device EUI the document names itself, in formats whose uplinks must name theirs (ChirpStack
  // v4); the empty text when such a document names none. Unset for formats that are not checked.
  std::optional<std::string> dev_eui{};
};

// The reading of one uplink document: which one applies depends on the network server.
using UplinkReader = UplinkFacts (*)(const nlohmann::json& document);

// Pure: reads a ChirpStack v3 document's fPort, fCnt and rxInfo[].rssi / rxInfo[].loRaSNR.
UplinkFacts ReadUplinkFacts(const nlohmann::json& document);
// Pure: reads a ChirpStack v4 document's fPort, fCnt, rxInfo[].rssi / rxInfo[].snr and
// deviceInfo.devEui.
UplinkFacts ReadUplinkFactsV4(const nlohmann::json& document);

struct DeviceSeen {
  Timestamp last_uplink = kZeroTime;
  UplinkFacts facts;
  std::uint64_t uplink_count = 0;
  std::shared_ptr<const std::string> document;  // the stored JSON text of the last uplink
};

class DeviceActivity {
 public:
  // One uplink of a device, keyed by its EUI without regard to case.
  void Record(std::string_view dev_eui, Timestamp at, UplinkFacts facts, std::shared_ptr<const std::string> document);
  // The device's record; nothing when not heard since the start.
  std::optional<DeviceSeen> Get(std::string_view dev_eui) const;

 private:
  mutable Mutex mu_;
  std::map<std::string, DeviceSeen> seen_ GUARDED_BY(mu_);  // key: lower-case EUI
};

}  // namespace kestor
