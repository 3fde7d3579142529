/*
 * Extracts a few facts from a parsed uplink document and keeps the latest ones per device. Both
 * readers share ReadCommonFacts and differ in the SNR member name and in whether they report a
 * device EUI. Record and Get lower-case the EUI the same way before touching the map, so any
 * spelling reaches the same record.
 */
#include "model/device_activity.hpp"

#include "util/ascii.hpp"
#include "util/number.hpp"

namespace kestor {
namespace {

std::optional<std::int64_t> IntMember(const nlohmann::json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  // A number outside the 64-bit range is no reading.
  if (it->is_number_float()) return CheckedTrunc<std::int64_t>(it->get<double>());
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return it->get<std::int64_t>();
}

// An unset best takes the first number whatever its sign. Starting from 0 instead would hide RSSI
// readings, which are normally negative.
void KeepHighest(std::optional<double>& best, const nlohmann::json& rx, const char* key) {
  const auto it = rx.find(key);
  if (it == rx.end() || !it->is_number()) return;
  const double v = it->get<double>();
  if (!best || v > *best) best = v;
}

// The members both versions name alike, and the SNR under the version's name.
UplinkFacts ReadCommonFacts(const nlohmann::json& document, const char* snr_key) {
  UplinkFacts facts;
  if (!document.is_object()) return facts;
  facts.f_port = IntMember(document, "fPort");
  facts.f_cnt = IntMember(document, "fCnt");
  if (const auto rx = document.find("rxInfo"); rx != document.end() && rx->is_array()) {
    for (const auto& gw : *rx) {
      if (!gw.is_object()) continue;
      KeepHighest(facts.rssi, gw, "rssi");
      KeepHighest(facts.snr, gw, snr_key);
    }
  }
  return facts;
}

}  // namespace

UplinkFacts ReadUplinkFacts(const nlohmann::json& document) { return ReadCommonFacts(document, "loRaSNR"); }

UplinkFacts ReadUplinkFactsV4(const nlohmann::json& document) {
  UplinkFacts facts = ReadCommonFacts(document, "snr");
  // Set before any early return, so a document without a usable deviceInfo.devEui gives the empty
  // text and not an unset member.
  facts.dev_eui = std::string();
  if (!document.is_object()) return facts;
  const auto info = document.find("deviceInfo");
  if (info == document.end() || !info->is_object()) return facts;
  const auto eui = info->find("devEui");
  if (eui != info->end() && eui->is_string()) facts.dev_eui = eui->get<std::string>();
  return facts;
}

void DeviceActivity::Record(std::string_view dev_eui, Timestamp at, UplinkFacts facts,
                            std::shared_ptr<const std::string> document) {
  std::string key = AsciiLower(dev_eui);
  MutexLock lock(mu_);
  // A first uplink creates the record with a count of 0, raised to 1 below. Facts are replaced
  // whole, so a member missing from the newest uplink does not keep its older value.
  DeviceSeen& seen = seen_[std::move(key)];
  seen.last_uplink = at;
  seen.facts = std::move(facts);
  seen.uplink_count++;
  seen.document = std::move(document);
}

std::optional<DeviceSeen> DeviceActivity::Get(std::string_view dev_eui) const {
  const std::string key = AsciiLower(dev_eui);
  MutexLock lock(mu_);
  const auto it = seen_.find(key);
  if (it == seen_.end()) return std::nullopt;
  // Returns a copy made under the lock; the document text itself is shared through its pointer,
  // not duplicated.
  return it->second;
}

}  // namespace kestor
