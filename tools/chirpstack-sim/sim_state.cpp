/*
 * Renders the simulator's in-memory maps as JSON for the inspection endpoints and makes up network
 * sessions. The views read shared maps without locking, so they rely on the caller's lock for the
 * whole call. RandomActivation supplies a complete session that the activation endpoint then
 * adjusts, and ActivationToJson renders it both there and in ActivationsJson.
 */
#include "sim_state.hpp"

#include "util/codec.hpp"

namespace kestor::sim {

SimState::SimState(SimSettings s) : settings(std::move(s)) {}

Json SimState::ProfilesJson() const {
  Json out = Json::array();
  for (const auto& p : settings.profiles) out.push_back({{"id", p.id}, {"name", p.name}});
  return out;
}

Json SimState::QueuesJson() const {
  Json out = Json::object();
  for (const auto& [eui, items] : queues) {
    // A device whose queue is empty but still in the map shows up with an empty array.
    Json list = Json::array();
    for (const auto& q : items) {
      Json item{{"fCnt", q.f_cnt},
                {"fPort", q.f_port},
                {"confirmed", q.confirmed},
                {"data", q.data},
                {"jsonObject", q.json_object}};
      // Items without an id leave the member out instead of showing an empty one.
      if (!q.id.empty()) item["id"] = q.id;
      list.push_back(std::move(item));
    }
    out[eui] = std::move(list);
  }
  return out;
}

// The address and keys are raw bytes held in strings, so they must be hex-encoded before they can
// go into JSON. The application session key is not part of this message; callers add it.
Json ActivationToJson(const ns::DeviceActivation& a) {
  return Json{{"devEUI", HexEncode(AsBytes(a.dev_eui()))},
              {"devAddr", HexEncode(AsBytes(a.dev_addr()))},
              {"sNwkSIntKey", HexEncode(AsBytes(a.s_nwk_s_int_key()))},
              {"fNwkSIntKey", HexEncode(AsBytes(a.f_nwk_s_int_key()))},
              {"nwkSEncKey", HexEncode(AsBytes(a.nwk_s_enc_key()))},
              {"fCntUp", a.f_cnt_up()},
              {"nFCntDown", a.n_f_cnt_down()},
              {"aFCntDown", a.a_f_cnt_down()},
              {"skipFCntCheck", a.skip_f_cnt_check()}};
}

Json SimState::ActivationsJson() const {
  Json out = Json::object();
  for (const auto& [eui, a] : activations) {
    out[eui] = ActivationToJson(a);
    // Looked up with find because operator[] would insert a missing key and cannot be used in a
    // const method. A session without a stored key has no appSKey member.
    if (auto key = app_s_keys.find(eui); key != app_s_keys.end()) out[eui]["appSKey"] = HexEncode(AsBytes(key->second));
  }
  return out;
}

Json SimState::RequestsJson() const {
  Json out = Json::array();
  for (const auto& r : requests) {
    out.push_back({{"method", r.method},
                   {"path", r.path},
                   {"authorization", r.authorization},
                   {"cookie", r.cookie},
                   {"contentType", r.content_type},
                   {"body", r.body},
                   {"status", r.status}});
  }
  return out;
}

// Takes the EUI as decoded bytes, not hex text. The frame counters are not set and so read as 0.
ns::DeviceActivation RandomActivation(const std::vector<std::uint8_t>& dev_eui) {
  auto str = [](const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); };
  ns::DeviceActivation a;
  a.set_dev_eui(str(dev_eui));
  auto addr = RandomBytes(4);
  // Keeps the lowest bit and fixes the others, so the first byte is 0x26 or 0x27: 0xA4 becomes
  // 0x26 and 0xFF becomes 0x27.
  addr[0] = static_cast<std::uint8_t>((addr[0] & 0x01) | 0x26);  // a plausible NetID-0x13 style address
  a.set_dev_addr(str(addr));
  a.set_s_nwk_s_int_key(str(RandomBytes(16)));
  a.set_f_nwk_s_int_key(str(RandomBytes(16)));
  a.set_nwk_s_enc_key(str(RandomBytes(16)));
  return a;
}

}  // namespace kestor::sim
