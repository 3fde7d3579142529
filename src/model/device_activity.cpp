#include "model/device_activity.hpp"

#include <algorithm>
#include <cctype>

namespace kestor {
namespace {

std::string LowerEui(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::int64_t> IntMember(const nlohmann::json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_float()) {
    // Converting a double outside the 64-bit range is undefined: such a number is no reading.
    const double d = it->get<double>();
    if (!(d >= -0x1p63 && d < 0x1p63)) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return it->get<std::int64_t>();
}

void KeepHighest(std::optional<double>& best, const nlohmann::json& rx, const char* key) {
  const auto it = rx.find(key);
  if (it == rx.end() || !it->is_number()) return;
  const double v = it->get<double>();
  if (!best || v > *best) best = v;
}

}  // namespace

UplinkFacts ReadUplinkFacts(const nlohmann::json& document) {
  UplinkFacts facts;
  if (!document.is_object()) return facts;
  facts.f_port = IntMember(document, "fPort");
  facts.f_cnt = IntMember(document, "fCnt");
  if (const auto rx = document.find("rxInfo"); rx != document.end() && rx->is_array()) {
    for (const auto& gw : *rx) {
      if (!gw.is_object()) continue;
      KeepHighest(facts.rssi, gw, "rssi");
      KeepHighest(facts.snr, gw, "loRaSNR");
    }
  }
  return facts;
}

void DeviceActivity::Record(std::string_view dev_eui, Timestamp at, UplinkFacts facts,
                            std::shared_ptr<const std::string> document) {
  std::string key = LowerEui(dev_eui);
  MutexLock lock(mu_);
  DeviceSeen& seen = seen_[std::move(key)];
  seen.last_uplink = at;
  seen.facts = facts;
  seen.uplink_count++;
  seen.document = std::move(document);
}

std::optional<DeviceSeen> DeviceActivity::Get(std::string_view dev_eui) const {
  const std::string key = LowerEui(dev_eui);
  MutexLock lock(mu_);
  const auto it = seen_.find(key);
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestor
