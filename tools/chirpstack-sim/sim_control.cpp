// The "/sim/..." endpoints through which tests and demos look at and change the simulator's state.
#include "rest_api.hpp"

#include <optional>

#include "rest_helpers.hpp"
#include "util/ascii.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"

namespace kestor::sim {

// Snapshots of the state, the request log, device profiles and network sessions.
void RestApi::InstallSimControl(httplib::Server& srv) {
  auto snapshot = [this](auto fn) {
    return [this, fn](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(state_.mu);
      JsonReply(res, fn());
    };
  };
  srv.Get("/sim/devices", snapshot([this] { return Json(state_.devices); }));
  srv.Get("/sim/keys", snapshot([this] { return Json(state_.keys); }));
  srv.Get("/sim/gateways", snapshot([this] { return Json(state_.gateways); }));
  srv.Get("/sim/queue", snapshot([this] { return state_.QueuesJson(); }));
  srv.Get("/sim/activations", snapshot([this] { return state_.ActivationsJson(); }));
  srv.Get("/sim/profiles", snapshot([this] { return state_.ProfilesJson(); }));
  srv.Get("/sim/requests", snapshot([this] { return state_.RequestsJson(); }));
  srv.Get("/sim/logins", snapshot([this] { return Json{{"logins", state_.logins}}; }));
  srv.Delete("/sim/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state_.mu);
    state_.requests.clear();
    JsonReply(res, Json::object());
  });
  // Adds a device profile: {"name": "...", "id": "<uuid, optional>"}.
  srv.Post("/sim/profiles", [this](const httplib::Request& req, httplib::Response& res) {
    Json body;
    if (!ParseBody(req, res, body)) return;
    Profile p{StrMember(body, "id", "id"), StrMember(body, "name", "name"), Now()};
    if (p.id.empty()) p.id = UuidText(NewUuidV4());
    std::lock_guard lock(state_.mu);
    state_.settings.profiles.push_back(p);
    JsonReply(res, Json{{"id", p.id}, {"name", p.name}});
  });
  // Gives the device a network session, as after a join: an empty body makes random keys; members
  // devAddr, sNwkSIntKey, fNwkSIntKey, nwkSEncKey (hex), fCntUp, nFCntDown, aFCntDown, skipFCntCheck.
  srv.Put(R"(/sim/activations/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string eui = AsciiLower(req.matches[1].str());
    auto eui_bytes = HexDecode(eui);
    if (!eui_bytes) return ErrorReply(res, 400, kInvalidArgument, eui_bytes.error().Message());
    Json body = Json::object();
    if (!req.body.empty() && !ParseBody(req, res, body)) return;
    ns::DeviceActivation a = RandomActivation(*eui_bytes);
    auto bytes_member = [&](const char* key, auto setter) -> bool {
      if (!body.contains(key)) return true;
      auto b = HexDecode(body[key].is_string() ? body[key].get<std::string>() : "");
      if (!b) return false;
      (a.*setter)(std::string(b->begin(), b->end()));
      return true;
    };
    using A = ns::DeviceActivation;
    if (!bytes_member("devAddr", static_cast<void (A::*)(const std::string&)>(&A::set_dev_addr)) ||
        !bytes_member("sNwkSIntKey", static_cast<void (A::*)(const std::string&)>(&A::set_s_nwk_s_int_key)) ||
        !bytes_member("fNwkSIntKey", static_cast<void (A::*)(const std::string&)>(&A::set_f_nwk_s_int_key)) ||
        !bytes_member("nwkSEncKey", static_cast<void (A::*)(const std::string&)>(&A::set_nwk_s_enc_key))) {
      return ErrorReply(res, 400, kInvalidArgument, "bad hex member");
    }
    a.set_f_cnt_up(body.value("fCntUp", 0u));
    a.set_n_f_cnt_down(body.value("nFCntDown", 0u));
    a.set_a_f_cnt_down(body.value("aFCntDown", 0u));
    a.set_skip_f_cnt_check(body.value("skipFCntCheck", false));
    // v4 keeps the application session key beside the network session.
    std::optional<std::string> app_s_key;
    if (state_.settings.version == 4) {
      auto key = body.contains("appSKey") && body["appSKey"].is_string()
                     ? HexDecode(body["appSKey"].get<std::string>())
                     : Result<std::vector<std::uint8_t>>(RandomBytes(16));
      if (!key || key->size() != 16) return ErrorReply(res, 400, kInvalidArgument, "bad hex member");
      app_s_key = std::string(key->begin(), key->end());
    }
    Json reply = ActivationToJson(a);
    {
      std::lock_guard lock(state_.mu);
      state_.activations[eui] = a;
      if (app_s_key) {
        state_.app_s_keys[eui] = *app_s_key;
        reply["appSKey"] = HexEncode(AsBytes(*app_s_key));
      }
    }
    log::With("devEUI", eui).Info("activation set");
    JsonReply(res, reply);
  });
  // The network server forgets the device's session (as after a session expiry).
  srv.Delete(R"(/sim/activations/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string eui = AsciiLower(req.matches[1].str());
    std::size_t n = 0;
    {
      std::lock_guard lock(state_.mu);
      n = state_.activations.erase(eui);
      state_.app_s_keys.erase(eui);
    }
    if (n == 0) return ErrorReply(res, 404, kNotFound, "object does not exist");
    log::With("devEUI", eui).Info("activation forgotten");
    JsonReply(res, Json::object());
  });
  // Makes each downlink enqueue wait before it is handled, as a slow or overloaded server does:
  // {"queueMs": <milliseconds>}; 0 ends it.
  srv.Put("/sim/delay", [this](const httplib::Request& req, httplib::Response& res) {
    Json body;
    if (!ParseBody(req, res, body)) return;
    const Json ms = body.contains("queueMs") ? body["queueMs"] : Json();
    if (!ms.is_number_integer() || ms.get<std::int64_t>() < 0) {
      return ErrorReply(res, 400, kInvalidArgument, "queueMs: milliseconds expected");
    }
    {
      std::lock_guard lock(state_.mu);
      state_.queue_delay = std::chrono::milliseconds(ms.get<std::int64_t>());
    }
    log::With("queueMs", ms.get<std::int64_t>()).Info("downlink enqueue delay set");
    JsonReply(res, Json::object());
  });
  // Makes every REST queue flush fail with the status given: {"queueFlushStatus": 500}; 0 ends it.
  srv.Put("/sim/faults", [this](const httplib::Request& req, httplib::Response& res) {
    Json body;
    if (!ParseBody(req, res, body)) return;
    const Json status = body.contains("queueFlushStatus") ? body["queueFlushStatus"] : Json();
    if (!status.is_number_integer() ||
        (status.get<int>() != 0 && (status.get<int>() < 400 || status.get<int>() > 599))) {
      return ErrorReply(res, 400, kInvalidArgument, "queueFlushStatus: 0 or an error status expected");
    }
    {
      std::lock_guard lock(state_.mu);
      state_.queue_flush_status = status.get<int>();
    }
    log::With("queueFlushStatus", status.get<int>()).Info("queue flush fault set");
    JsonReply(res, Json::object());
  });
  // Every login token stops working (as when the server's secret changes): the next call with one
  // is refused as unauthenticated.
  srv.Delete("/sim/tokens", [this](const httplib::Request&, httplib::Response& res) {
    std::size_t n = 0;
    {
      std::lock_guard lock(state_.mu);
      n = state_.tokens.size() + state_.login_tokens.size();
      state_.tokens.clear();
      state_.login_tokens.clear();
    }
    log::With("tokens", static_cast<int>(n)).Info("login tokens revoked");
    JsonReply(res, Json{{"revoked", n}});
  });
}

}  // namespace kestor::sim
