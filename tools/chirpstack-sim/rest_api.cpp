// The application-server REST API of the simulator (grpc-gateway v1 style replies and errors),
// plus the "/sim/..." endpoints through which tests and demos look at and change the state.
#include "rest_api.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "util/ascii.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"

namespace kestor::sim {
namespace {

// gRPC status codes used in error bodies.
constexpr int kInvalidArgument = 3;
constexpr int kNotFound = 5;
constexpr int kAlreadyExists = 6;
constexpr int kUnknown = 2;
constexpr int kUnauthenticated = 16;

void ErrorReply(httplib::Response& res, int http, int code, const std::string& message) {
  res.status = http;
  Json body{{"error", message}, {"code", code}, {"message", message}, {"details", Json::array()}};
  res.set_content(body.dump(), "application/json");
}

void JsonReply(httplib::Response& res, const Json& body) {
  res.status = 200;
  res.set_content(body.dump(), "application/json");
}

// Parses a 64-bit EUI in hex as the AS does; gives the error text or "".
std::string EuiError(const std::string& text) {
  auto bytes = HexDecode(text);
  if (!bytes) return bytes.error().Message();
  if (bytes->size() != 8) return "lorawan: exactly 8 bytes are expected";
  return "";
}

std::string AesKeyError(const std::string& text) {
  auto bytes = HexDecode(text);
  if (!bytes) return bytes.error().Message();
  if (bytes->size() != 16) return "lorawan: exactly 16 bytes are expected";
  return "";
}

// The request body as a JSON object; false (with a 400 reply) when it does not decode.
bool ParseBody(const httplib::Request& req, httplib::Response& res, Json& out) {
  try {
    out = Json::parse(req.body);
  } catch (const nlohmann::json::exception& e) {
    ErrorReply(res, 400, kInvalidArgument, std::string("unexpected EOF: ") + e.what());
    return false;
  }
  if (!out.is_object()) {
    ErrorReply(res, 400, kInvalidArgument, "json: cannot unmarshal " + std::string(out.type_name()) + " into Go value");
    return false;
  }
  return true;
}

// A member by its JSON name or its proto name ("devEUI" / "dev_eui"); null when absent.
Json Member(const Json& obj, const char* json_name, const char* proto_name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(json_name);
  if (it != obj.end()) return *it;
  it = obj.find(proto_name);
  if (it != obj.end()) return *it;
  return nullptr;
}

std::string StrMember(const Json& obj, const char* json_name, const char* proto_name) {
  Json v = Member(obj, json_name, proto_name);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return "";
}

// An int64 member: number or quoted number; "" and other texts are decode errors.
bool Int64Member(const Json& obj, const char* json_name, const char* proto_name, std::int64_t& out,
                 std::string& err) {
  Json v = Member(obj, json_name, proto_name);
  if (v.is_null()) {
    out = 0;
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    try {
      std::size_t used = 0;
      out = std::stoll(s, &used);
      if (used == s.size()) return true;
    } catch (const std::exception&) {
    }
  }
  err = fmt::format("json: cannot unmarshal {} into Go value of type int64", v.dump());
  return false;
}

bool StringMap(const Json& v, std::string& err) {
  if (v.is_null()) return true;
  if (!v.is_object()) {
    err = "json: cannot unmarshal into map[string]string";
    return false;
  }
  for (const auto& [k, val] : v.items()) {
    if (!val.is_string()) {
      err = fmt::format("json: cannot unmarshal {} into Go value of type string", val.type_name());
      return false;
    }
  }
  return true;
}

std::string BearerToken(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  if (h.empty()) h = req.get_header_value("Grpc-Metadata-Authorization");
  static const std::regex kBearer("^bearer (.*)$", std::regex::icase);
  std::smatch m;
  if (std::regex_match(h, m, kBearer)) return m[1].str();
  return h;
}

std::string Now() {
  const auto t = std::chrono::system_clock::now();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(t));
}

Json DeviceReply(const Json& device) {
  return Json{{"device", device},
              {"lastSeenAt", nullptr},
              {"deviceStatusBattery", 256},
              {"deviceStatusMargin", 256},
              {"location", nullptr}};
}

std::string MaskedBody(const std::string& body) {
  try {
    Json j = Json::parse(body);
    std::function<void(Json&)> mask = [&](Json& v) {
      if (v.is_object()) {
        for (auto& [k, x] : v.items()) {
          if ((k == "password" || k == "appKey" || k == "nwkKey" || k == "genAppKey" || k == "jwt") && x.is_string() &&
              !x.get_ref<const std::string&>().empty()) {
            x = "******";
          } else {
            mask(x);
          }
        }
      } else if (v.is_array()) {
        for (auto& x : v) mask(x);
      }
    };
    mask(j);
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return body.size() > 200 ? body.substr(0, 200) + "…" : body;
  }
}

}  // namespace

RestApi::RestApi(SimState& state) : state_(state) {}

bool RestApi::Authorized(const httplib::Request& req, httplib::Response& res) {
  const std::string token = BearerToken(req);
  bool ok = false;
  {
    std::lock_guard lock(state_.mu);
    ok = !token.empty() && state_.tokens.contains(token);
  }
  if (!ok) {
    ErrorReply(res, 401, kUnauthenticated,
               token.empty() ? "authentication failed: get token from context error: no authorization-data in metadata"
                             : "authentication failed: parse token error: token is malformed");
  }
  return ok;
}

void RestApi::Install(httplib::Server& srv) {
  // Recorded before the reply goes out (a logger would run after it), so a client that has its
  // reply always finds its request in /sim/requests.
  srv.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/sim/")) return;  // inspection traffic stays out of the log
    RequestRecord rec{req.method,
                      req.target.empty() ? req.path : req.target,
                      req.get_header_value("Authorization"),
                      req.get_header_value("Cookie"),
                      req.get_header_value("Content-Type"),
                      req.body,
                      res.status};
    {
      std::lock_guard lock(state_.mu);
      state_.requests.push_back(rec);
    }
    log::Entry entry = log::With("method", req.method).With("path", rec.path).With("status", res.status);
    if (!req.body.empty()) entry.With("body", MaskedBody(req.body));
    if (res.status >= 400) entry.With("reply", res.body);
    entry.Info("REST call");
  });

  // ---- login ----
  srv.Post("/api/internal/login", [this](const httplib::Request& req, httplib::Response& res) {
    Json body;
    if (!ParseBody(req, res, body)) return;
    std::string user = StrMember(body, "email", "email");
    if (user.empty()) user = StrMember(body, "username", "username");
    const std::string password = StrMember(body, "password", "password");
    std::string token;
    {
      std::lock_guard lock(state_.mu);
      auto it = state_.settings.users.find(user);
      if (it == state_.settings.users.end() || it->second != password) {
        token.clear();
      } else {
        const Json header{{"alg", "HS256"}, {"typ", "JWT"}};
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const Json claims{{"aud", "as"}, {"iss", "as"}, {"sub", "user"}, {"username", user},
                          {"nbf", now}, {"exp", now + 24 * 3600}};
        token = Base64UrlEncode(AsBytes(header.dump())) + "." + Base64UrlEncode(AsBytes(claims.dump())) + "." +
                Base64UrlEncode(RandomBytes(32));
        state_.tokens.insert(token);
        ++state_.logins;
      }
    }
    if (token.empty()) {
      ErrorReply(res, 401, kUnauthenticated, "invalid username or password");
      return;
    }
    res.set_header("Set-Cookie", "as_session=" + HexEncode(RandomBytes(8)) + "; Path=/; HttpOnly");
    JsonReply(res, Json{{"jwt", token}});
  });

  // ---- device profiles ----
  srv.Get("/api/device-profiles", [this](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res)) return;
    auto param = [&](const char* a, const char* b) {
      if (req.has_param(a)) return req.get_param_value(a);
      if (req.has_param(b)) return req.get_param_value(b);
      return std::string();
    };
    std::int64_t limit = 0, offset = 0, org = 0;
    try {
      if (auto v = param("limit", "limit"); !v.empty()) limit = std::stoll(v);
      if (auto v = param("offset", "offset"); !v.empty()) offset = std::stoll(v);
      if (auto v = param("organizationID", "organization_id"); !v.empty()) org = std::stoll(v);
    } catch (const std::exception&) {
      ErrorReply(res, 400, kInvalidArgument, "strconv.ParseInt: parsing: invalid syntax");
      return;
    }
    Json result = Json::array();
    std::size_t total = 0;
    {
      std::lock_guard lock(state_.mu);
      if (org != 0 && org != state_.settings.organization_id) {
        total = 0;
      } else {
        auto sorted = state_.settings.profiles;
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        total = sorted.size();
        for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0));
             i < sorted.size() && static_cast<std::int64_t>(result.size()) < limit; ++i) {
          const auto& p = sorted[i];
          result.push_back({{"id", p.id},
                            {"name", p.name},
                            {"organizationID", std::to_string(state_.settings.organization_id)},
                            {"networkServerID", std::to_string(state_.settings.network_server_id)},
                            {"createdAt", p.created_at},
                            {"updatedAt", p.created_at},
                            {"networkServerName", "chirpstack-sim"}});
        }
      }
    }
    JsonReply(res, Json{{"totalCount", std::to_string(total)}, {"result", result}});
  });

  // ---- devices ----
  srv.Get(R"(/api/devices/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string eui = AsciiLower(req.matches[1].str());
    if (auto e = EuiError(eui); !e.empty()) return ErrorReply(res, 400, kInvalidArgument, e);
    if (!Authorized(req, res)) return;
    std::lock_guard lock(state_.mu);
    auto it = state_.devices.find(eui);
    if (it == state_.devices.end()) return ErrorReply(res, 404, kNotFound, "object does not exist");
    JsonReply(res, DeviceReply(it->second));
  });

  auto upsert_device = [this](const httplib::Request& req, httplib::Response& res, bool create) {
    Json body;
    if (!ParseBody(req, res, body)) return;
    Json dev = Member(body, "device", "device");
    if (!dev.is_object()) return ErrorReply(res, 400, kInvalidArgument, "device must not be nil");
    std::string eui = AsciiLower(create ? StrMember(dev, "devEUI", "dev_eui") : std::string(req.matches[1]));
    if (auto e = EuiError(eui); !e.empty()) return ErrorReply(res, 400, kInvalidArgument, e);
    std::int64_t app_id = 0;
    std::string err;
    if (!Int64Member(dev, "applicationID", "application_id", app_id, err)) {
      return ErrorReply(res, 400, kInvalidArgument, err);
    }
    Json tags = Member(dev, "tags", "tags"), vars = Member(dev, "variables", "variables");
    if (!StringMap(tags, err) || !StringMap(vars, err)) return ErrorReply(res, 400, kInvalidArgument, err);
    const std::string profile_id = StrMember(dev, "deviceProfileID", "device_profile_id");
    auto uuid = ParseUuid(profile_id);
    if (!uuid) {
      return ErrorReply(res, 400, kInvalidArgument, "uuid: incorrect UUID length: " + profile_id);
    }
    if (!Authorized(req, res)) return;
    std::string name = StrMember(dev, "name", "name");
    if (name.empty()) name = eui;
    Json ref_alt = Member(dev, "referenceAltitude", "reference_altitude");
    Json skip = Member(dev, "skipFCntCheck", "skip_f_cnt_check");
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
    for (const auto& [other_eui, other] : state_.devices) {
      if (other_eui != eui && other["applicationID"] == stored["applicationID"] && other["name"] == stored["name"]) {
        return ErrorReply(res, 409, kAlreadyExists, "object already exists");
      }
    }
    state_.devices[eui] = stored;
    JsonReply(res, Json::object());
  };
  srv.Post("/api/devices", [upsert_device](const httplib::Request& req, httplib::Response& res) {
    upsert_device(req, res, true);
  });
  srv.Put(R"(/api/devices/([^/]+))", [upsert_device](const httplib::Request& req, httplib::Response& res) {
    upsert_device(req, res, false);
  });

  // ---- keys ----
  auto upsert_keys = [this](const httplib::Request& req, httplib::Response& res, bool create) {
    const std::string eui = AsciiLower(req.matches[1].str());
    if (auto e = EuiError(eui); !e.empty()) return ErrorReply(res, 400, kInvalidArgument, e);
    Json body;
    if (!ParseBody(req, res, body)) return;
    Json keys = Member(body, "deviceKeys", "device_keys");
    if (!keys.is_object()) return ErrorReply(res, 400, kInvalidArgument, "device_keys must not be nil");
    const std::string nwk_key = StrMember(keys, "nwkKey", "nwk_key");
    const std::string app_key = StrMember(keys, "appKey", "app_key");
    if (auto e = AesKeyError(nwk_key); !e.empty()) return ErrorReply(res, 400, kInvalidArgument, e);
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
    state_.keys[eui] = Json{{"devEUI", eui}, {"nwkKey", AsciiLower(nwk_key)}, {"appKey", AsciiLower(app_key)}, {"genAppKey", ""}};
    if (state_.settings.activate_on_keys && !state_.activations.contains(eui)) {
      state_.activations[eui] = RandomActivation(*HexDecode(eui));
      log::With("devEUI", eui).Info("device joined (activation created)");
    }
    JsonReply(res, Json::object());
  };
  srv.Post(R"(/api/devices/([^/]+)/keys)", [upsert_keys](const httplib::Request& req, httplib::Response& res) {
    upsert_keys(req, res, true);
  });
  srv.Put(R"(/api/devices/([^/]+)/keys)", [upsert_keys](const httplib::Request& req, httplib::Response& res) {
    upsert_keys(req, res, false);
  });

  // ---- downlink queue ----
  srv.Post(R"(/api/devices/([^/]+)/queue)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string eui = AsciiLower(req.matches[1].str());
    if (auto e = EuiError(eui); !e.empty()) return ErrorReply(res, 400, kInvalidArgument, e);
    Json body;
    if (!ParseBody(req, res, body)) return;
    Json item = Member(body, "deviceQueueItem", "device_queue_item");
    if (!item.is_object()) return ErrorReply(res, 400, kInvalidArgument, "device_queue_item must not be nil");
    std::int64_t f_port = 0;
    std::string err;
    Json port = Member(item, "fPort", "f_port");
    if (!port.is_null() && !port.is_number_integer()) {
      return ErrorReply(res, 400, kInvalidArgument, "json: cannot unmarshal into Go value of type uint32");
    }
    f_port = port.is_null() ? 0 : port.get<std::int64_t>();
    if (f_port < 0 || f_port > 0xFFFFFFFFLL) {
      return ErrorReply(res, 400, kInvalidArgument, "json: cannot unmarshal number into Go value of type uint32");
    }
    const std::string data = StrMember(item, "data", "data");
    if (auto d = Base64Decode(data); !d) return ErrorReply(res, 400, kInvalidArgument, d.error().Message());
    Json confirmed = Member(item, "confirmed", "confirmed");
    if (!Authorized(req, res)) return;
    if (f_port == 0) return ErrorReply(res, 400, kInvalidArgument, "f_port must be > 0");
    std::uint32_t f_cnt = 0;
    {
      std::lock_guard lock(state_.mu);
      if (!state_.devices.contains(eui)) return ErrorReply(res, 404, kNotFound, "object does not exist");
      auto next = state_.next_f_cnt.find(eui);
      if (next == state_.next_f_cnt.end()) {
        auto act = state_.activations.find(eui);
        next = state_.next_f_cnt.emplace(eui, act == state_.activations.end() ? 0 : act->second.a_f_cnt_down()).first;
      }
      f_cnt = next->second++;
      state_.queues[eui].push_back(QueueItem{f_cnt, static_cast<std::uint32_t>(f_port),
                                             confirmed.is_boolean() && confirmed.get<bool>(), data,
                                             StrMember(item, "jsonObject", "json_object")});
    }
    log::With("devEUI", eui).With("fCnt", f_cnt).With("fPort", f_port).With("data", data).Info("downlink queued");
    JsonReply(res, Json{{"fCnt", f_cnt}});
  });

  // ---- gateways ----
  srv.Post("/api/gateways", [this](const httplib::Request& req, httplib::Response& res) {
    Json body;
    if (!ParseBody(req, res, body)) return;
    Json gw = Member(body, "gateway", "gateway");
    if (!gw.is_object()) return ErrorReply(res, 400, kInvalidArgument, "gateway must not be nil");
    if (Member(gw, "location", "location").is_null()) {
      return ErrorReply(res, 400, kInvalidArgument, "gateway.location must not be nil");
    }
    if (!Authorized(req, res)) return;
    const std::string id = AsciiLower(StrMember(gw, "id", "id"));
    if (auto e = EuiError(id); !e.empty()) return ErrorReply(res, 400, kInvalidArgument, "bad gateway mac: " + e);
    std::int64_t org = 0, nsid = 0;
    std::string err;
    if (!Int64Member(gw, "organizationID", "organization_id", org, err) ||
        !Int64Member(gw, "networkServerID", "network_server_id", nsid, err)) {
      return ErrorReply(res, 400, kInvalidArgument, err);
    }
    const std::string name = StrMember(gw, "name", "name");
    const std::string service_profile = StrMember(gw, "serviceProfileID", "service_profile_id");
    std::lock_guard lock(state_.mu);
    if (org != state_.settings.organization_id || nsid != state_.settings.network_server_id ||
        !service_profile.empty()) {
      return ErrorReply(res, 404, kNotFound, "object does not exist");
    }
    if (state_.gateways.contains(id)) return ErrorReply(res, 409, kAlreadyExists, "object already exists");
    for (const auto& [other_id, other] : state_.gateways) {
      if (other["name"] == name) return ErrorReply(res, 409, kAlreadyExists, "object already exists");
    }
    static const std::regex kName("^[A-Za-z0-9_-]+$");
    if (!std::regex_match(name, kName)) return ErrorReply(res, 500, kUnknown, "invalid gateway name");
    Json stored = gw;
    stored["id"] = id;
    state_.gateways[id] = stored;
    JsonReply(res, Json::object());
  });

  // ---- inspection and control for tests and demos ----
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
    {
      std::lock_guard lock(state_.mu);
      state_.activations[eui] = a;
    }
    log::With("devEUI", eui).Info("activation set");
    JsonReply(res, ActivationToJson(a));
  });
  // The network server forgets the device's session (as after a session expiry).
  srv.Delete(R"(/sim/activations/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string eui = AsciiLower(req.matches[1].str());
    std::size_t n = 0;
    {
      std::lock_guard lock(state_.mu);
      n = state_.activations.erase(eui);
    }
    if (n == 0) return ErrorReply(res, 404, kNotFound, "object does not exist");
    log::With("devEUI", eui).Info("activation forgotten");
    JsonReply(res, Json::object());
  });

  // grpc-gateway's answers for unknown paths and wrong methods (plain text).
  static const std::vector<std::regex> kKnown = {
      std::regex("^/api/internal/login$"), std::regex("^/api/device-profiles$"), std::regex("^/api/devices$"),
      std::regex("^/api/devices/[^/]+$"),  std::regex("^/api/devices/[^/]+/keys$"),
      std::regex("^/api/devices/[^/]+/queue$"), std::regex("^/api/gateways$")};
  auto fallback = [](const httplib::Request& req, httplib::Response& res) {
    const bool known = std::any_of(kKnown.begin(), kKnown.end(), [&](const std::regex& r) {
      return std::regex_match(req.path, r);
    });
    if (known) {
      res.status = 405;
      res.set_content("Method Not Allowed\n", "text/plain");
    } else {
      res.status = 404;
      res.set_content("Not Found\n", "text/plain");
    }
  };
  srv.Get(".*", fallback);
  srv.Post(".*", fallback);
  srv.Put(".*", fallback);
  srv.Delete(".*", fallback);
  srv.Patch(".*", fallback);
}

}  // namespace kestor::sim
