// The simulator's device routes: devices, their keys and their downlink queues.
#include "rest_api.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "rest_helpers.hpp"
#include "util/ascii.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"

namespace kestor::sim {
namespace {

// The device EUI of the path and the body's object member (by either of its names); nothing once
// an error reply is written.
std::optional<std::pair<std::string, Json>> DeviceAndMember(const httplib::Request& req, httplib::Response& res,
                                                            const char* json_name, const char* proto_name) {
  // Lower case is the key form of the state maps, so one device is found whatever case the client
  // writes.
  std::string eui = AsciiLower(req.matches[1].str());
  if (auto e = EuiError(eui); !e.empty()) {
    ErrorReply(res, 400, kInvalidArgument, e);
    return std::nullopt;
  }
  Json body;
  if (!ParseBody(req, res, body)) return std::nullopt;
  Json member = Member(body, json_name, proto_name);
  // Tests for an object, so a member of another type, such as a string or an array, gets the same
  // reply as null.
  if (!member.is_object()) {
    ErrorReply(res, 400, kInvalidArgument, std::string(proto_name) + " must not be nil");
    return std::nullopt;
  }
  return std::pair{std::move(eui), std::move(member)};
}

}  // namespace

// GET, POST and PUT of /api/devices.
void RestApi::InstallDevices(httplib::Server& srv) {
  srv.Get(R"(/api/devices/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string eui = AsciiLower(req.matches[1].str());
    // The EUI is checked before the token, so a malformed one gets 400 even from a caller who is
    // not logged in.
    if (auto e = EuiError(eui); !e.empty()) return ErrorReply(res, 400, kInvalidArgument, e);
    if (!Authorized(req, res)) return;
    // Held until the reply is built, because the iterator points into the map.
    std::lock_guard lock(state_.mu);
    auto it = state_.devices.find(eui);
    if (it == state_.devices.end()) return ErrorReply(res, 404, kNotFound, "object does not exist");
    JsonReply(res, DeviceReply(it->second));
  });

  // Shared by POST (create true) and PUT (create false). The request's form is checked first, then
  // the token, then the state under the lock, so a malformed body gets 400 before a missing token
  // gets 401.
  auto upsert_device = [this](const httplib::Request& req, httplib::Response& res, bool create) {
    Json body;
    if (!ParseBody(req, res, body)) return;
    Json dev = Member(body, "device", "device");
    if (!dev.is_object()) return ErrorReply(res, 400, kInvalidArgument, "device must not be nil");
    // POST names the device in the body, PUT in the path; for PUT a devEUI in the body is ignored.
    std::string eui = AsciiLower(create ? StrMember(dev, "devEUI", "dev_eui") : std::string(req.matches[1]));
    if (auto e = EuiError(eui); !e.empty()) return ErrorReply(res, 400, kInvalidArgument, e);
    std::int64_t app_id = 0;
    std::string err;
    if (!Int64Member(dev, "applicationID", "application_id", app_id, err)) {
      return ErrorReply(res, 400, kInvalidArgument, err);
    }
    Json tags = Member(dev, "tags", "tags"), vars = Member(dev, "variables", "variables");
    // The || stops at the first failing map, so err describes that one.
    if (!StringMap(tags, err) || !StringMap(vars, err)) return ErrorReply(res, 400, kInvalidArgument, err);
    const std::string profile_id = StrMember(dev, "deviceProfileID", "device_profile_id");
    // Parsed, then written back through UuidText(), so the stored id and the profile comparison
    // use one spelling. The configured profile ids must have that spelling too.
    auto uuid = ParseUuid(profile_id);
    if (!uuid) {
      return ErrorReply(res, 400, kInvalidArgument, "uuid: incorrect UUID length: " + profile_id);
    }
    if (!Authorized(req, res)) return;
    std::string name = StrMember(dev, "name", "name");
    // The name is never stored empty; the EUI takes its place and then takes part in the duplicate
    // check below.
    if (name.empty()) name = eui;
    Json ref_alt = Member(dev, "referenceAltitude", "reference_altitude");
    Json skip = Member(dev, "skipFCntCheck", "skip_f_cnt_check");
    // Built from this request alone, so PUT replaces the whole record: leaving out tags stores an
    // empty object, not the earlier tags. ActivateDevice later reads skipFCntCheck from here and
    // expects a boolean.
    Json stored{{"devEUI", eui},
                {"name", name},
                {"applicationID", std::to_string(app_id)},
                {"description", StrMember(dev, "description", "description")},
                {"deviceProfileID", UuidText(*uuid)},
                {"skipFCntCheck", skip.is_boolean() && skip.get<bool>()},
                {"referenceAltitude", ref_alt.is_number() ? ref_alt.get<double>() : 0.0},
                {"variables", vars.is_object() ? vars : Json::object()},
                {"tags", tags.is_object() ? tags : Json::object()},
                {"isDisabled", false}};
    // One lock spans the checks and the write; otherwise two simultaneous POSTs for the same EUI
    // could both find it free.
    std::lock_guard lock(state_.mu);
    if (!state_.settings.applications.contains(app_id)) {
      return ErrorReply(res, 404, kNotFound, "object does not exist");
    }
    const bool profile_known = std::any_of(state_.settings.profiles.begin(), state_.settings.profiles.end(),
                                           [&](const Profile& p) { return p.id == UuidText(*uuid); });
    if (!profile_known) return ErrorReply(res, 404, kNotFound, "object does not exist");
    const bool exists = state_.devices.contains(eui);
    if (create && exists) return ErrorReply(res, 409, kAlreadyExists, "object already exists");
    if (!create && !exists) return ErrorReply(res, 404, kNotFound, "object does not exist");
    // A name must be unique within its application, though two applications may share one. The
    // device's own entry is skipped so that PUT can keep its name. The const lookups need both
    // members to exist in every stored device.
    for (const auto& [other_eui, other] : state_.devices) {
      if (other_eui != eui && other["applicationID"] == stored["applicationID"] && other["name"] == stored["name"]) {
        return ErrorReply(res, 409, kAlreadyExists, "object already exists");
      }
    }
    state_.devices[eui] = stored;
    JsonReply(res, Json::object());
  };
  // The handlers capture the lambda by value, since the local one is gone when requests arrive.
  srv.Post("/api/devices",
           [upsert_device](const httplib::Request& req, httplib::Response& res) { upsert_device(req, res, true); });
  srv.Put(R"(/api/devices/([^/]+))",
          [upsert_device](const httplib::Request& req, httplib::Response& res) { upsert_device(req, res, false); });
}

// POST and PUT of /api/devices/{devEUI}/keys.
void RestApi::InstallDeviceKeys(httplib::Server& srv) {
  // Shared by POST and PUT: POST needs a device without keys, PUT one that has them. The path,
  // body and key formats are checked before the token.
  auto upsert_keys = [this](const httplib::Request& req, httplib::Response& res, bool create) {
    auto request = DeviceAndMember(req, res, "deviceKeys", "device_keys");
    if (!request) return;
    // These names refer into the optional, which must stay alive for the rest of the handler.
    const auto& [eui, keys] = *request;
    const std::string nwk_key = StrMember(keys, "nwkKey", "nwk_key");
    const std::string app_key = StrMember(keys, "appKey", "app_key");
    if (auto e = AesKeyError(nwk_key); !e.empty()) return ErrorReply(res, 400, kInvalidArgument, e);
    // An empty appKey is accepted and stored as empty text; nwkKey has to pass the check in every
    // case.
    if (!app_key.empty()) {
      if (auto e = AesKeyError(app_key); !e.empty()) return ErrorReply(res, 400, kInvalidArgument, e);
    }
    if (!Authorized(req, res)) return;
    std::lock_guard lock(state_.mu);
    if (!state_.devices.contains(eui)) return ErrorReply(res, 404, kNotFound, "object does not exist");
    const bool exists = state_.keys.contains(eui);
    if (create && exists) return ErrorReply(res, 409, kAlreadyExists, "object already exists");
    if (!create && !exists) return ErrorReply(res, 404, kNotFound, "object does not exist");
    // The AS keeps nwkKey and appKey only.
    state_.keys[eui] =
        Json{{"devEUI", eui}, {"nwkKey", AsciiLower(nwk_key)}, {"appKey", AsciiLower(app_key)}, {"genAppKey", ""}};
    // Stands in for a join when the setting is on. A device that already has an activation keeps
    // it, so replacing keys by PUT does not start a new session.
    if (state_.settings.activate_on_keys && !state_.activations.contains(eui)) {
      // The EUI passed EuiError() in DeviceAndMember(), so its hex text is decoded here without a
      // further test.
      state_.activations[eui] = RandomActivation(*HexDecode(eui));
      log::With("devEUI", eui).Info("device joined (activation created)");
    }
    JsonReply(res, Json::object());
  };
  srv.Post(R"(/api/devices/([^/]+)/keys)",
           [upsert_keys](const httplib::Request& req, httplib::Response& res) { upsert_keys(req, res, true); });
  srv.Put(R"(/api/devices/([^/]+)/keys)",
          [upsert_keys](const httplib::Request& req, httplib::Response& res) { upsert_keys(req, res, false); });
}

// POST and DELETE of /api/devices/{devEUI}/queue.
void RestApi::InstallDownlinkQueue(httplib::Server& srv) {
  srv.Post(R"(/api/devices/([^/]+)/queue)", [this](const httplib::Request& req, httplib::Response& res) {
    std::chrono::milliseconds delay{0};
    {
      // The delay is copied under the lock and slept without it, so other requests can go on
      // meanwhile. It comes before any check, so error replies are delayed too.
      std::lock_guard lock(state_.mu);
      delay = state_.queue_delay;
    }
    std::this_thread::sleep_for(delay);
    auto request = DeviceAndMember(req, res, "deviceQueueItem", "device_queue_item");
    if (!request) return;
    const auto& [eui, item] = *request;
    std::int64_t f_port = 0;
    std::string err;
    Json port = Member(item, "fPort", "f_port");
    if (!port.is_null() && !port.is_number_integer()) {
      return ErrorReply(res, 400, kInvalidArgument, "json: cannot unmarshal into Go value of type uint32");
    }
    // A null port becomes 0 and is refused only after the token check: without a login the reply
    // is 401, with one it is 400.
    f_port = port.is_null() ? 0 : port.get<std::int64_t>();
    // Keeps the later cast to uint32 lossless: 4294967295 passes, 4294967296 does not.
    if (f_port < 0 || f_port > 0xFFFFFFFFLL) {
      return ErrorReply(res, 400, kInvalidArgument, "json: cannot unmarshal number into Go value of type uint32");
    }
    const std::string data = StrMember(item, "data", "data");
    // Decoded only to check it; the queue stores the base64 text as it was sent.
    if (auto d = Base64Decode(data); !d) return ErrorReply(res, 400, kInvalidArgument, d.error().Message());
    Json confirmed = Member(item, "confirmed", "confirmed");
    if (!Authorized(req, res)) return;
    if (f_port == 0) return ErrorReply(res, 400, kInvalidArgument, "f_port must be > 0");
    std::uint32_t f_cnt = 0;
    {
      std::lock_guard lock(state_.mu);
      if (!state_.devices.contains(eui)) return ErrorReply(res, 404, kNotFound, "object does not exist");
      // A device with no counter yet starts at its activation's aFCntDown, or at 0 without an
      // activation. ActivateDevice sets the entry itself, so this branch is for devices that did
      // not go through it.
      auto next = state_.next_f_cnt.find(eui);
      if (next == state_.next_f_cnt.end()) {
        auto act = state_.activations.find(eui);
        next = state_.next_f_cnt.emplace(eui, act == state_.activations.end() ? 0 : act->second.a_f_cnt_down()).first;
      }
      // The item takes the current value and the stored one moves on: from 12, this item gets 12
      // and the next 13. Under the lock, two requests cannot get the same number.
      f_cnt = next->second++;
      state_.queues[eui].push_back(QueueItem{f_cnt, static_cast<std::uint32_t>(f_port),
                                             confirmed.is_boolean() && confirmed.get<bool>(), data,
                                             StrMember(item, "jsonObject", "json_object")});
    }
    log::With("devEUI", eui).With("fCnt", f_cnt).With("fPort", f_port).With("data", data).Info("downlink queued");
    JsonReply(res, Json{{"fCnt", f_cnt}});
  });
  // DELETE /api/devices/{devEUI}/queue: every item of the device goes.
  srv.Delete(R"(/api/devices/([^/]+)/queue)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string eui = AsciiLower(req.matches[1].str());
    if (auto e = EuiError(eui); !e.empty()) return ErrorReply(res, 400, kInvalidArgument, e);
    if (!Authorized(req, res)) return;
    std::size_t n = 0;
    {
      std::lock_guard lock(state_.mu);
      // A non-zero status makes the call fail before anything is looked up, and the queue stays as
      // it was.
      if (state_.queue_flush_status != 0) return ErrorReply(res, state_.queue_flush_status, kUnknown, "injected fault");
      if (!state_.devices.contains(eui)) return ErrorReply(res, 404, kNotFound, "object does not exist");
      // A device without a queue is no error; the log then shows 0 items. The frame counter is
      // left alone, so after flushing items 5 and 6 the next one gets 7.
      if (auto q = state_.queues.find(eui); q != state_.queues.end()) {
        n = q->second.size();
        state_.queues.erase(q);
      }
    }
    log::With("devEUI", eui).With("items", static_cast<int>(n)).Info("downlink queue flushed");
    JsonReply(res, Json::object());
  });
}

}  // namespace kestor::sim
