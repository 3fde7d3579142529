// The simulator's ChirpStack v4 gRPC API: the services, their checks in v4's order, and the
// conversions between the messages and the state's JSON records.
#include "api_v4.hpp"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <cctype>

#include "rest_helpers.hpp"
#include "util/ascii.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"

namespace kestor::sim {
namespace {

using grpc::Status;
using grpc::StatusCode;

[[nodiscard]] Status Fault(StatusCode code, std::string message) { return Status(code, std::move(message)); }
[[nodiscard]] Status Missing(const std::string& id) {
  return Fault(StatusCode::NOT_FOUND, fmt::format("Object does not exist (id: {})", id));
}
// What v4 answers a tenant's key for an object it cannot see, whether or not it exists.
[[nodiscard]] Status Hidden() { return Fault(StatusCode::UNAUTHENTICATED, ""); }
// INTERNAL rather than ALREADY_EXISTS: the text imitates a database error passed on as it came, so
// a client can tell a duplicate from another internal failure only by the message.
[[nodiscard]] Status Duplicate(const char* constraint) {
  return Fault(StatusCode::INTERNAL, fmt::format("duplicate key value violates unique constraint \"{}\"", constraint));
}
// The table name fills in both the table and its constraint: "device_keys" gives constraint
// "device_keys_dev_eui_fkey". It is the answer for a row that refers to a device the state does
// not hold.
[[nodiscard]] Status ForeignKey(const char* table) {
  return Fault(StatusCode::INTERNAL,
               fmt::format("insert or update on table \"{0}\" violates foreign key constraint \"{0}_dev_eui_fkey\"",
                           table));
}

// The uuid crate's complaint about a text that is not a UUID.
std::string UuidError(const std::string& text) {
  // ParseUuid alone decides whether the text is accepted; the lines below only choose the wording.
  // An empty text gets the length message, anything else quotes its first character, so "xyz" is
  // reported as `x` at 1.
  if (ParseUuid(text)) return "";
  if (text.empty()) return "invalid length: expected length 32 for simple format, found 0";
  return fmt::format(
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found "
      "`{}` at 1",
      text.substr(0, 1));
}

std::string Lower(std::string s) {
  AsciiLowerInPlace(s);
  return s;
}

// The 16-byte key of a hex text ("" = zeros), as the state keeps byte fields.
std::string KeyBytes(const std::string& hex, std::size_t bytes) {
  // The decoded length is not compared with `bytes`, which sizes only the fallback. Callers
  // therefore pass text that HexError has already accepted for the same byte count.
  if (hex.empty()) return std::string(bytes, '\0');
  auto decoded = HexDecode(hex);
  return decoded ? std::string(decoded->begin(), decoded->end()) : std::string(bytes, '\0');
}

Json MapJson(const google::protobuf::Map<std::string, std::string>& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

// Adds to what the target map already holds, without clearing it; the callers pass the map of a
// message they have just made. Values that are not strings are skipped one by one, and JSON that
// is not an object adds nothing.
void FillMap(const Json& json, google::protobuf::Map<std::string, std::string>* map) {
  if (!json.is_object()) return;
  for (const auto& [k, v] : json.items()) {
    if (v.is_string()) (*map)[k] = v.get<std::string>();
  }
}

// The EUI comes in separately because the record must carry the lowercase form that is also its
// key in state.devices. The two UUIDs are only lowercased here; Create and Update overwrite them
// with their canonical text before storing the record.
Json DeviceJson(const api::Device& d, const std::string& eui) {
  return Json{{"devEui", eui},
              {"name", d.name()},
              {"description", d.description()},
              {"applicationId", Lower(d.application_id())},
              {"deviceProfileId", Lower(d.device_profile_id())},
              {"skipFcntCheck", d.skip_fcnt_check()},
              {"isDisabled", d.is_disabled()},
              {"variables", MapJson(d.variables())},
              {"tags", MapJson(d.tags())},
              {"joinEui", Lower(d.join_eui())}};
}

// Inverse of DeviceJson, and the key names must agree between the two. A key missing from the
// record silently yields the default, so a name changed on one side only would show up as an empty
// field, not as an error. A key holding another JSON type makes value() throw.
api::Device DeviceMessage(const Json& j) {
  api::Device d;
  d.set_dev_eui(j.value("devEui", ""));
  d.set_name(j.value("name", ""));
  d.set_description(j.value("description", ""));
  d.set_application_id(j.value("applicationId", ""));
  d.set_device_profile_id(j.value("deviceProfileId", ""));
  d.set_skip_fcnt_check(j.value("skipFcntCheck", false));
  d.set_is_disabled(j.value("isDisabled", false));
  FillMap(j.value("variables", Json::object()), d.mutable_variables());
  FillMap(j.value("tags", Json::object()), d.mutable_tags());
  d.set_join_eui(j.value("joinEui", ""));
  return d;
}

// A gateway sent without a location reads as protobuf's default instance, so its record gets 0 for
// latitude, longitude and altitude. The nested braces become a JSON object because each inner pair
// starts with a string.
Json GatewayJson(const api::Gateway& g, const std::string& id) {
  const auto& loc = g.location();
  return Json{{"gatewayId", id},
              {"name", g.name()},
              {"description", g.description()},
              {"location",
               {{"latitude", loc.latitude()}, {"longitude", loc.longitude()}, {"altitude", loc.altitude()}}},
              {"tenantId", Lower(g.tenant_id())},
              {"tags", MapJson(g.tags())},
              {"metadata", Json::object()},
              {"statsInterval", g.stats_interval()},
              {"downlinkPriority", g.downlink_priority()}};
}

api::Gateway GatewayMessage(const Json& j) {
  api::Gateway g;
  g.set_gateway_id(j.value("gatewayId", ""));
  g.set_name(j.value("name", ""));
  g.set_description(j.value("description", ""));
  // The fallback object lets the three reads below work on a record without a location. Since
  // mutable_location() creates the submessage, the answer has a location in either case.
  const Json loc = j.value("location", Json::object());
  g.mutable_location()->set_latitude(loc.value("latitude", 0.0));
  g.mutable_location()->set_longitude(loc.value("longitude", 0.0));
  g.mutable_location()->set_altitude(loc.value("altitude", 0.0));
  g.set_tenant_id(j.value("tenantId", ""));
  FillMap(j.value("tags", Json::object()), g.mutable_tags());
  g.set_stats_interval(j.value("statsInterval", 0u));
  g.set_downlink_priority(j.value("downlinkPriority", 0u));
  return g;
}

// Reads the record KeysJson writes, so the key names of the two have to stay the same.
api::DeviceKeys KeysMessage(const Json& j) {
  api::DeviceKeys k;
  k.set_dev_eui(j.value("devEui", ""));
  k.set_nwk_key(j.value("nwkKey", ""));
  k.set_app_key(j.value("appKey", ""));
  k.set_gen_app_key(j.value("genAppKey", ""));
  return k;
}

// The records built in this API carry no creation or update time, so the answers give the time of
// the call for both. Two reads of an unchanged object therefore return different times.
google::protobuf::Timestamp TimeNow() { return google::protobuf::util::TimeUtil::GetCurrentTime(); }

// A JWT-shaped login token (not signed: the simulator only compares tokens it gave out).
std::string LoginToken(std::chrono::system_clock::time_point expires) {
  // The header names HS256 and the last segment is 32 random bytes, the length of an HMAC-SHA256,
  // so a client that only splits and decodes the token finds the usual three parts. The "exp"
  // claim is for such clients, in whole seconds; Authenticate goes by the expiry stored in
  // login_tokens.
  const Json header{{"alg", "HS256"}, {"typ", "JWT"}};
  const Json claims{{"aud", "chirpstack"},
                    {"iss", "chirpstack"},
                    {"sub", UuidText(NewUuidV4())},
                    {"typ", "user"},
                    {"exp", std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count()}};
  return Base64UrlEncode(AsBytes(header.dump())) + "." + Base64UrlEncode(AsBytes(claims.dump())) + "." +
         Base64UrlEncode(RandomBytes(32));
}

}  // namespace

// Returns the complaint about a hex text meant to hold `bytes` bytes, or "" when it is acceptable.
// An empty text is accepted, so a caller that needs a value has to check for that itself.
std::string HexError(const std::string& text, std::size_t bytes) {
  if (text.empty()) return "";
  // Parity is tested before length, which decides the message. For 8 bytes, 15 digits give "Odd
  // number of digits", 14 give "Invalid string length", and only a text of exactly 16 reaches the
  // check of its characters.
  if (text.size() % 2 != 0) return "Odd number of digits";
  if (text.size() != bytes * 2) return "Invalid string length";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
      // The position counts from 0: "0g" for one byte is reported as 'g' at position 1.
      return fmt::format("Invalid character '{}' at position {}", text[i], i);
    }
  }
  return "";
}

// Turns the API's hex texts into the raw bytes the state keeps. False means `err` holds the
// complaint about the first bad field, in the order of the table below, and `session` and
// `app_s_key` are untouched; on success `err` is empty. The session's EUI and its skip flag are
// left for the caller to set.
bool SessionFromApi(const api::DeviceActivation& msg, ns::DeviceActivation& session, std::string& app_s_key,
                    std::string& err) {
  const std::pair<const std::string*, std::size_t> fields[] = {{&msg.dev_addr(), 4},
                                                               {&msg.app_s_key(), 16},
                                                               {&msg.nwk_s_enc_key(), 16},
                                                               {&msg.s_nwk_s_int_key(), 16},
                                                               {&msg.f_nwk_s_int_key(), 16}};
  // All five fields are checked before the first one is written, so a bad last key cannot leave a
  // half-filled session. It also means that KeyBytes below gets no malformed text: dev_addr, if
  // given, has exactly 8 digits and each key 32.
  for (const auto& [text, bytes] : fields) {
    err = HexError(*text, bytes);
    if (!err.empty()) return false;
  }
  session.set_dev_addr(KeyBytes(msg.dev_addr(), 4));
  session.set_nwk_s_enc_key(KeyBytes(msg.nwk_s_enc_key(), 16));
  session.set_s_nwk_s_int_key(KeyBytes(msg.s_nwk_s_int_key(), 16));
  session.set_f_nwk_s_int_key(KeyBytes(msg.f_nwk_s_int_key(), 16));
  session.set_f_cnt_up(msg.f_cnt_up());
  session.set_n_f_cnt_down(msg.n_f_cnt_down());
  session.set_a_f_cnt_down(msg.a_f_cnt_down());
  app_s_key = KeyBytes(msg.app_s_key(), 16);
  return true;
}

// The way back from SessionFromApi, with the application session key again passed beside the
// session because the state stores it in a separate map. The session's skip flag is not copied
// into the message.
api::DeviceActivation SessionToApi(const std::string& dev_eui, const ns::DeviceActivation& session,
                                   const std::string& app_s_key) {
  api::DeviceActivation msg;
  msg.set_dev_eui(dev_eui);
  msg.set_dev_addr(HexEncode(AsBytes(session.dev_addr())));
  msg.set_app_s_key(HexEncode(AsBytes(app_s_key)));
  msg.set_nwk_s_enc_key(HexEncode(AsBytes(session.nwk_s_enc_key())));
  msg.set_s_nwk_s_int_key(HexEncode(AsBytes(session.s_nwk_s_int_key())));
  msg.set_f_nwk_s_int_key(HexEncode(AsBytes(session.f_nwk_s_int_key())));
  msg.set_f_cnt_up(session.f_cnt_up());
  msg.set_n_f_cnt_down(session.n_f_cnt_down());
  msg.set_a_f_cnt_down(session.a_f_cnt_down());
  return msg;
}

// ---- Authentication and the request log -------------------------------------------------------

Status ApiCore::Authenticate(const grpc::ServerContext& ctx, Caller& caller) const {
  // Fills `caller` from the call's bearer token. It locks state.mu itself, so callers must not
  // hold the mutex. A token is looked up among the configured API keys first and then among the
  // login tokens given out; on failure `caller` keeps what it held before.
  const auto& metadata = ctx.client_metadata();
  const auto it = metadata.find("authorization");
  if (it == metadata.end()) return Fault(StatusCode::UNAUTHENTICATED, "no authorization provided");
  // gRPC hands out metadata values as a pointer and a length with no terminating zero, so the
  // length must go into the copy.
  const std::string value(it->second.data(), it->second.size());
  if (!value.starts_with("Bearer ")) {
    return Fault(StatusCode::UNAUTHENTICATED, "authorization metadata must be in format 'Bearer <TOKEN>");
  }
  const std::string token = value.substr(7);
  std::lock_guard lock(state.mu);
  if (auto key = state.settings.api_keys.find(token); key != state.settings.api_keys.end()) {
    // An API key configured with an empty tenant is an administrator's. It follows that a caller
    // who is not an admin has a non-empty tenant_id, which Sees and the services' tenant
    // comparisons rely on.
    caller.admin = key->second.empty();
    caller.tenant_id = key->second;
    return Status::OK;
  }
  const auto login = state.login_tokens.find(token);
  if (login == state.login_tokens.end()) return Fault(StatusCode::UNAUTHENTICATED, "InvalidSignature");
  // A token is refused from the very instant of its expiry on. Its entry stays in login_tokens, so
  // later calls with it keep getting "ExpiredSignature" and not "InvalidSignature".
  if (std::chrono::system_clock::now() >= login->second) return Fault(StatusCode::UNAUTHENTICATED, "ExpiredSignature");
  caller.admin = true;
  return Status::OK;
}

// Stores one finished call in state.requests and logs it. It takes state.mu itself, so it has to
// run after the handler has released the lock. The status is the gRPC code, so a success is
// recorded as 0 and NOT_FOUND as 5, not as HTTP numbers.
void ApiCore::Record(const grpc::ServerContext& ctx, const char* method, const google::protobuf::Message& request,
                     const Status& status) const {
  std::string body;
  // A request that cannot be converted is recorded like one with no fields set, as "{}"; the log
  // line below leaves such a body out.
  if (!google::protobuf::util::MessageToJsonString(request, &body).ok()) body = "{}";
  const auto& metadata = ctx.client_metadata();
  const auto auth = metadata.find("authorization");
  RequestRecord rec{"POST",
                    method,
                    auth == metadata.end() ? std::string() : std::string(auth->second.data(), auth->second.size()),
                    "",
                    "application/grpc",
                    body,
                    static_cast<int>(status.error_code())};
  {
    // The lock covers only the append: the JSON conversion comes before it and the logging after
    // it, so other calls do not wait for either.
    std::lock_guard lock(state.mu);
    state.requests.push_back(rec);
  }
  log::Entry entry = log::With("method", method).With("code", static_cast<int>(status.error_code()));
  // Only the logged copy goes through MaskedBody; the record in state.requests has the body as
  // converted, so a test can compare the values a client sent.
  if (body != "{}") entry.With("body", MaskedBody(body));
  if (!status.ok()) entry.With("message", status.error_message());
  entry.Info("gRPC call");
}

// ---- DeviceService ------------------------------------------------------------------------------

namespace {

// The tenant of a device's application ("" when unknown). Callers hold state.mu.
std::string TenantOfApplication(const SimState& state, const std::string& app_id) {
  // The lookup compares text exactly, so the id has to be in the form of the map's keys. Create
  // and Update pass it through Canonical first, and stored records already hold that form.
  const auto it = state.settings.applications_v4.find(app_id);
  return it == state.settings.applications_v4.end() ? std::string() : it->second;
}

// May the caller see the device? Callers hold state.mu. Unknown devices are hidden from tenant keys.
bool Sees(const SimState& state, const Caller& caller, const std::string& eui) {
  // An admin sees even devices that do not exist, so handlers still have to test for absence
  // themselves; for a tenant's key that case ends here.
  if (caller.admin) return true;
  const auto dev = state.devices.find(eui);
  if (dev == state.devices.end()) return false;
  // An application that is no longer known gives "", which cannot equal the non-empty tenant of a
  // caller who is not an admin, so the device is hidden.
  return TenantOfApplication(state, dev->second.value("applicationId", "")) == caller.tenant_id;
}

// Callers hold state.mu and pass a canonical id, since it is compared as text with the configured
// ones.
bool ProfileKnown(const SimState& state, const std::string& id) {
  return std::any_of(state.settings.profiles.begin(), state.settings.profiles.end(),
                     [&](const Profile& p) { return p.id == id; });
}

// The checks shared by Create and Update before the store; an empty status means they passed.
std::optional<Status> CheckDevice(const api::Device& d) {
  // The order decides which complaint a request with several faults gets, and the code differs by
  // kind: malformed hex is INTERNAL, a malformed UUID INVALID_ARGUMENT. A bad EUI together with a
  // bad application id thus answers INTERNAL.
  if (auto e = HexError(d.dev_eui(), 8); !e.empty()) return Fault(StatusCode::INTERNAL, e);
  if (auto e = UuidError(d.application_id()); !e.empty()) return Fault(StatusCode::INVALID_ARGUMENT, e);
  if (auto e = UuidError(d.device_profile_id()); !e.empty()) return Fault(StatusCode::INVALID_ARGUMENT, e);
  if (auto e = HexError(d.join_eui(), 8); !e.empty()) return Fault(StatusCode::INTERNAL, e);
  return std::nullopt;
}

// Dereferences the parse result without a test, so the text must have passed UuidError. One
// spelling per UUID is what makes the plain string comparisons and map lookups work.
std::string Canonical(const std::string& uuid) { return UuidText(*ParseUuid(uuid)); }

}  // namespace

// The common path of the calls that name a single device: authentication and recording through
// Serve, then the call's own `checks`, the form of the EUI, visibility, and last `fn` with the
// lowercase EUI. Create and Update do not use it because they must validate the whole device
// message first and compare tenants of applications too.
Status DeviceServiceV4::ServeDevice(grpc::ServerContext* ctx, const char* method,
                                    const google::protobuf::Message& request, const std::string& dev_eui,
                                    const Checks& checks, const OnDevice& fn) {
  return core_.Serve(ctx, method, request, [&](const Caller& caller) -> Status {
    if (checks) {
      // These checks run before state.mu is taken, so they may look at the request only. Being
      // first, they also win over a bad EUI: a request without its submessage is told so and gets
      // no hex error.
      if (auto refused = checks()) return *refused;
    }
    if (auto e = HexError(dev_eui, 8); !e.empty()) return Fault(StatusCode::INTERNAL, e);
    const std::string eui = Lower(dev_eui);
    // Held until `fn` returns, so the handlers use the state's maps without locking, and their
    // test and the change that follows are one step to other calls.
    std::lock_guard lock(core_.state.mu);
    if (!Sees(core_.state, caller, eui)) return Hidden();
    return fn(eui);
  });
}

Status DeviceServiceV4::Create(grpc::ServerContext* ctx, const api::CreateDeviceRequest* req,
                               google::protobuf::Empty*) {
  return core_.Serve(ctx, "/api.DeviceService/Create", *req, [&](const Caller& caller) -> Status {
    if (!req->has_device()) return Fault(StatusCode::INVALID_ARGUMENT, "device is missing");
    const api::Device& d = req->device();
    if (auto bad = CheckDevice(d)) return *bad;
    // The maps are keyed by lowercase EUI, as ServeDevice looks them up; stored as sent, a device
    // created with "AB…" would not be found afterwards.
    const std::string eui = d.dev_eui().empty() ? std::string(16, '0') : Lower(d.dev_eui());
    const std::string app = Canonical(d.application_id());
    std::lock_guard lock(core_.state.mu);
    const std::string tenant = TenantOfApplication(core_.state, app);
    // The tenant test comes before the test for an unknown application. A tenant's key gets the
    // same refusal for a foreign application and for one that does not exist; only an admin goes
    // on to "Record not found".
    if (!caller.admin && tenant != caller.tenant_id) return Hidden();
    if (tenant.empty()) return Fault(StatusCode::INTERNAL, "Record not found");
    if (core_.state.devices.contains(eui)) return Duplicate("device_pkey");
    if (!ProfileKnown(core_.state, Canonical(d.device_profile_id()))) {
      return Fault(
          StatusCode::INTERNAL,
          "insert or update on table \"device\" violates foreign key constraint \"device_device_profile_id_fkey\"");
    }
    Json stored = DeviceJson(d, eui);
    // Replaces the spelling the client sent by the canonical one, because Sees later looks up the
    // tenant by the record's applicationId.
    stored["applicationId"] = app;
    stored["deviceProfileId"] = Canonical(d.device_profile_id());
    core_.state.devices[eui] = std::move(stored);
    return Status::OK;
  });
}

Status DeviceServiceV4::Get(grpc::ServerContext* ctx, const api::GetDeviceRequest* req, api::GetDeviceResponse* resp) {
  return ServeDevice(ctx, "/api.DeviceService/Get", *req, req->dev_eui(), {}, [&](const std::string& eui) -> Status {
    const auto it = core_.state.devices.find(eui);
    // Reached by an admin only: for a tenant's key ServeDevice has already answered an unknown
    // device with Hidden.
    if (it == core_.state.devices.end()) return Missing(eui);
    *resp->mutable_device() = DeviceMessage(it->second);
    *resp->mutable_created_at() = TimeNow();
    *resp->mutable_updated_at() = TimeNow();
    // The records keep no device class, so the answer is class A for every device.
    resp->set_class_enabled(common::CLASS_A);
    return Status::OK;
  });
}

Status DeviceServiceV4::Update(grpc::ServerContext* ctx, const api::UpdateDeviceRequest* req,
                               google::protobuf::Empty*) {
  return core_.Serve(ctx, "/api.DeviceService/Update", *req, [&](const Caller& caller) -> Status {
    if (!req->has_device()) return Fault(StatusCode::INVALID_ARGUMENT, "device is missing");
    const api::Device& d = req->device();
    if (auto bad = CheckDevice(d)) return *bad;
    const std::string eui = Lower(d.dev_eui());
    const std::string app = Canonical(d.application_id());
    std::lock_guard lock(core_.state.mu);
    // Two visibility tests, for where the device is now and for where the request puts it. Without
    // the second, a tenant's key could move its own device into another tenant's application.
    if (!Sees(core_.state, caller, eui)) return Hidden();
    if (!caller.admin && TenantOfApplication(core_.state, app) != caller.tenant_id) return Hidden();
    const auto it = core_.state.devices.find(eui);
    if (it == core_.state.devices.end()) return Missing(eui);
    // Tested after existence, so an admin updating an unknown device without a name gets
    // NOT_FOUND, not the validation error.
    if (d.name().empty()) return Fault(StatusCode::INVALID_ARGUMENT, "Validation error: name is not set");
    if (TenantOfApplication(core_.state, app).empty()) return Fault(StatusCode::INTERNAL, "Record not found");
    if (!ProfileKnown(core_.state, Canonical(d.device_profile_id()))) {
      return Fault(
          StatusCode::INTERNAL,
          "insert or update on table \"device\" violates foreign key constraint \"device_device_profile_id_fkey\"");
    }
    Json stored = DeviceJson(d, eui);
    stored["applicationId"] = app;
    stored["deviceProfileId"] = Canonical(d.device_profile_id());
    // The record is replaced as a whole, not merged: a description or tag left out of the request
    // is gone afterwards. Keys, queue and session live in other maps and stay as they are.
    it->second = std::move(stored);
    return Status::OK;
  });
}

Status DeviceServiceV4::Delete(grpc::ServerContext* ctx, const api::DeleteDeviceRequest* req,
                               google::protobuf::Empty*) {
  return ServeDevice(ctx, "/api.DeviceService/Delete", *req, req->dev_eui(), {}, [&](const std::string& eui) -> Status {
    if (core_.state.devices.erase(eui) == 0) return Missing(eui);
    // Everything kept under the EUI goes with the device. Keys left behind would make CreateKeys
    // answer "duplicate" for a device created again with the same EUI, and an old session would
    // come back with it.
    core_.state.keys.erase(eui);
    core_.state.queues.erase(eui);
    core_.state.activations.erase(eui);
    core_.state.app_s_keys.erase(eui);
    return Status::OK;
  });
}

namespace {

// The checks of CreateKeys and UpdateKeys, in their order.
std::optional<Status> CheckKeys(const api::DeviceKeys& k) {
  // The keys come before the EUI, so a request with both malformed is told about the key.
  // ServeDevice tests the EUI once more, which by then passes.
  for (const std::string* key : {&k.nwk_key(), &k.app_key(), &k.gen_app_key()}) {
    if (auto e = HexError(*key, 16); !e.empty()) return Fault(StatusCode::INTERNAL, e);
  }
  if (auto e = HexError(k.dev_eui(), 8); !e.empty()) return Fault(StatusCode::INTERNAL, e);
  return std::nullopt;
}

Json KeysJson(const api::DeviceKeys& k, const std::string& eui) {
  return Json{{"devEui", eui},
              {"nwkKey", Lower(k.nwk_key())},
              {"appKey", Lower(k.app_key())},
              {"genAppKey", Lower(k.gen_app_key())}};
}

}  // namespace

Status DeviceServiceV4::CreateKeys(grpc::ServerContext* ctx, const api::CreateDeviceKeysRequest* req,
                                   google::protobuf::Empty*) {
  const auto checks = [&]() -> std::optional<Status> {
    if (!req->has_device_keys()) return Fault(StatusCode::INVALID_ARGUMENT, "device_keys is missing");
    return CheckKeys(req->device_keys());
  };
  // On a request without device_keys the accessor returns protobuf's default instance, so the EUI
  // can be read here before `checks` has run and refused the request.
  return ServeDevice(ctx, "/api.DeviceService/CreateKeys", *req, req->device_keys().dev_eui(), checks,
                     [&](const std::string& eui) -> Status {
                       // Not Missing: adding keys inserts a row that refers to the device, so an
                       // unknown device shows up as a foreign key error. The device is tested
                       // before existing keys.
                       if (!core_.state.devices.contains(eui)) return ForeignKey("device_keys");
                       if (core_.state.keys.contains(eui)) return Duplicate("device_keys_pkey");
                       core_.state.keys[eui] = KeysJson(req->device_keys(), eui);
                       // With this setting, storing the keys stands for the device's join: a
                       // random session appears at once. One already set, for example through
                       // Activate, is kept. The session and its application key go into their two
                       // maps together, as GetActivation reads both.
                       if (core_.state.settings.activate_on_keys && !core_.state.activations.contains(eui)) {
                         core_.state.activations[eui] = RandomActivation(*HexDecode(eui));
                         const auto app_s_key = RandomBytes(16);
                         core_.state.app_s_keys[eui] = std::string(app_s_key.begin(), app_s_key.end());
                         log::With("devEUI", eui).Info("device joined (activation created)");
                       }
                       return Status::OK;
                     });
}

Status DeviceServiceV4::GetKeys(grpc::ServerContext* ctx, const api::GetDeviceKeysRequest* req,
                                api::GetDeviceKeysResponse* resp) {
  return ServeDevice(ctx, "/api.DeviceService/GetKeys", *req, req->dev_eui(), {},
                     [&](const std::string& eui) -> Status {
                       const auto it = core_.state.keys.find(eui);
                       // The same answer covers a device without keys and, for an admin, a device
                       // that does not exist; only the keys map is consulted.
                       if (it == core_.state.keys.end()) return Missing(eui);
                       *resp->mutable_device_keys() = KeysMessage(it->second);
                       *resp->mutable_created_at() = TimeNow();
                       *resp->mutable_updated_at() = TimeNow();
                       return Status::OK;
                     });
}

Status DeviceServiceV4::UpdateKeys(grpc::ServerContext* ctx, const api::UpdateDeviceKeysRequest* req,
                                   google::protobuf::Empty*) {
  const auto checks = [&]() -> std::optional<Status> {
    if (!req->has_device_keys()) return Fault(StatusCode::INVALID_ARGUMENT, "device_keys is missing");
    return CheckKeys(req->device_keys());
  };
  return ServeDevice(ctx, "/api.DeviceService/UpdateKeys", *req, req->device_keys().dev_eui(), checks,
                     [&](const std::string& eui) -> Status {
                       const auto it = core_.state.keys.find(eui);
                       if (it == core_.state.keys.end()) return Missing(eui);
                       // Only replaces keys that exist, and replaces all three together. It starts
                       // no join and leaves a present session alone, unlike CreateKeys with
                       // activate_on_keys.
                       it->second = KeysJson(req->device_keys(), eui);
                       return Status::OK;
                     });
}

Status DeviceServiceV4::Activate(grpc::ServerContext* ctx, const api::ActivateDeviceRequest* req,
                                 google::protobuf::Empty*) {
  const api::DeviceActivation& a = req->device_activation();
  const auto checks = [&]() -> std::optional<Status> {
    // Only presence is checked up front. The hex fields are judged after the device lookup, so an
    // admin's request with a bad key for an unknown device gets NOT_FOUND.
    if (!req->has_device_activation()) return Fault(StatusCode::INVALID_ARGUMENT, "device_activation is missing");
    return std::nullopt;
  };
  return ServeDevice(ctx, "/api.DeviceService/Activate", *req, a.dev_eui(), checks,
                     [&](const std::string& eui) -> Status {
                       const auto dev = core_.state.devices.find(eui);
                       if (dev == core_.state.devices.end()) return Missing(eui);
                       ns::DeviceActivation session;
                       std::string app_s_key, err;
                       // Conversion goes into locals, so a refused request leaves the device's
                       // former session and application key in place.
                       if (!SessionFromApi(a, session, app_s_key, err)) return Fault(StatusCode::INTERNAL, err);
                       session.set_dev_eui(KeyBytes(eui, 8));
                       // Copied at this moment: a later Update that changes skipFcntCheck alters
                       // the device record but not the running session.
                       session.set_skip_f_cnt_check(
                           dev->second.value("skipFcntCheck", false));  // the device's own flag
                       core_.state.activations[eui] = session;
                       core_.state.app_s_keys[eui] = app_s_key;
                       log::With("devEUI", eui)
                           .With("devAddr", HexEncode(AsBytes(session.dev_addr())))
                           .With("fCntUp", session.f_cnt_up())
                           .With("nFCntDown", session.n_f_cnt_down())
                           .Info("activation set through the API");
                       return Status::OK;
                     });
}

Status DeviceServiceV4::Deactivate(grpc::ServerContext* ctx, const api::DeactivateDeviceRequest* req,
                                   google::protobuf::Empty*) {
  return ServeDevice(ctx, "/api.DeviceService/Deactivate", *req, req->dev_eui(), {},
                     [&](const std::string& eui) -> Status {
                       if (!core_.state.devices.contains(eui)) return Missing(eui);
                       // Queued downlinks go together with the session, while the device and its
                       // keys stay. CreateKeys afterwards therefore still answers "duplicate", and
                       // repeating Deactivate succeeds, since only the device has to exist.
                       core_.state.queues.erase(eui);
                       core_.state.activations.erase(eui);
                       core_.state.app_s_keys.erase(eui);
                       return Status::OK;
                     });
}

Status DeviceServiceV4::GetActivation(grpc::ServerContext* ctx, const api::GetDeviceActivationRequest* req,
                                      api::GetDeviceActivationResponse* resp) {
  return ServeDevice(ctx, "/api.DeviceService/GetActivation", *req, req->dev_eui(), {},
                     [&](const std::string& eui) -> Status {
                       if (!core_.state.devices.contains(eui)) return Missing(eui);
                       const auto it = core_.state.activations.find(eui);
                       if (it == core_.state.activations.end()) return Status::OK;  // no session: OK without one
                       // The application session key is kept beside the session, not in it, so the
                       // answer is put together from two maps.
                       const auto key = core_.state.app_s_keys.find(eui);
                       *resp->mutable_device_activation() =
                           SessionToApi(eui, it->second,
                                        key == core_.state.app_s_keys.end() ? std::string(16, '\0') : key->second);
                       return Status::OK;
                     });
}

Status DeviceServiceV4::Enqueue(grpc::ServerContext* ctx, const api::EnqueueDeviceQueueItemRequest* req,
                                api::EnqueueDeviceQueueItemResponse* resp) {
  const api::DeviceQueueItem& item = req->queue_item();
  const auto checks = [&]() -> std::optional<Status> {
    if (!req->has_queue_item()) return Fault(StatusCode::INVALID_ARGUMENT, "queue_item is missing");
    return std::nullopt;
  };
  return ServeDevice(
      ctx, "/api.DeviceService/Enqueue", *req, item.dev_eui(), checks, [&](const std::string& eui) -> Status {
        // Takes effect before the tests below: a request with flush_queue and port 0 is refused,
        // yet the old queue is gone.
        if (req->flush_queue()) core_.state.queues.erase(eui);
        std::string object;
        // An item with an object needs its device before the port is looked at; one without meets
        // the device test last. For an unknown device and port 0, an admin gets NOT_FOUND with an
        // object and INVALID_ARGUMENT without; with port 5 and no object it is the foreign key
        // error.
        if (item.has_object()) {
          if (!core_.state.devices.contains(eui)) return Missing(eui);
          (void)google::protobuf::util::MessageToJsonString(item.object(), &object);
        }
        if (item.f_port() < 1 || item.f_port() > 255) {
          return Fault(StatusCode::INVALID_ARGUMENT, "Validation error: FPort must be between 1 - 255");
        }
        if (!core_.state.devices.contains(eui)) return ForeignKey("device_queue_item");
        // The payload is kept as Base64, so the binary data can stand in logs and JSON; GetQueue
        // decodes it again. The object is kept as JSON text beside it and is not encoded into the
        // payload. The new UUID is the id the client gets back.
        QueueItem queued{0,      item.f_port(),        item.confirmed(), Base64Encode(AsBytes(item.data())),
                         object, UuidText(NewUuidV4())};
        core_.state.queues[eui].push_back(queued);
        resp->set_id(queued.id);
        log::With("devEUI", eui)
            .With("id", queued.id)
            .With("fPort", queued.f_port)
            .With("data", queued.data)
            .Info("downlink queued");
        return Status::OK;
      });
}

Status DeviceServiceV4::FlushQueue(grpc::ServerContext* ctx, const api::FlushDeviceQueueRequest* req,
                                   google::protobuf::Empty*) {
  return ServeDevice(ctx, "/api.DeviceService/FlushQueue", *req, req->dev_eui(), {},
                     [&](const std::string& eui) -> Status {
                       // Flushing a queue that does not exist succeeds, and the device itself is
                       // not looked up, so an admin gets OK for an unknown one too.
                       core_.state.queues.erase(eui);
                       return Status::OK;
                     });
}

Status DeviceServiceV4::GetQueue(grpc::ServerContext* ctx, const api::GetDeviceQueueItemsRequest* req,
                                 api::GetDeviceQueueItemsResponse* resp) {
  return ServeDevice(ctx, "/api.DeviceService/GetQueue", *req, req->dev_eui(), {},
                     [&](const std::string& eui) -> Status {
                       const auto it = core_.state.queues.find(eui);
                       // No entry means an empty queue: OK with no items and a total of 0, also
                       // for an admin asking about an unknown device.
                       if (it == core_.state.queues.end()) return Status::OK;
                       // Items come in the order they were queued and stay in the queue; reading
                       // removes nothing. The stored object is not part of the answer.
                       for (const QueueItem& q : it->second) {
                         api::DeviceQueueItem* out = resp->add_result();
                         out->set_id(q.id);
                         out->set_dev_eui(eui);
                         out->set_confirmed(q.confirmed);
                         out->set_f_port(q.f_port);
                         auto data = Base64Decode(q.data);
                         if (data) out->set_data(std::string(data->begin(), data->end()));
                       }
                       resp->set_total_count(static_cast<std::uint32_t>(it->second.size()));
                       return Status::OK;
                     });
}

// ---- DeviceProfileService ----------------------------------------------------------------------

Status DeviceProfileServiceV4::List(grpc::ServerContext* ctx, const api::ListDeviceProfilesRequest* req,
                                    api::ListDeviceProfilesResponse* resp) {
  return core_.Serve(ctx, "/api.DeviceProfileService/List", *req, [&](const Caller& caller) -> Status {
    std::string tenant;
    if (!req->tenant_id().empty()) {
      if (auto e = UuidError(req->tenant_id()); !e.empty()) return Fault(StatusCode::INVALID_ARGUMENT, e);
      tenant = Canonical(req->tenant_id());
    }
    // An admin may leave the tenant out and list everything. A tenant's key may not: the empty
    // text differs from its own tenant, so it is refused like a foreign one.
    if (!caller.admin && tenant != caller.tenant_id) return Hidden();
    std::lock_guard lock(core_.state.mu);
    std::vector<Profile> rows;
    // The configured profiles all belong to the one configured tenant; an admin asking for another
    // gets an empty list, not an error. `rows` is a copy, so sorting it does not reorder the
    // settings, and profiles of equal name keep their configured order.
    if (tenant.empty() || tenant == core_.state.settings.tenant_id) rows = core_.state.settings.profiles;
    std::stable_sort(rows.begin(), rows.end(), [](const Profile& a, const Profile& b) { return a.name < b.name; });
    resp->set_total_count(static_cast<std::uint32_t>(rows.size()));
    // The total above counts all rows, before paging. With 4 rows, offset 1 and limit 2, the loop
    // adds rows 1 and 2 and stops, and the total stays 4. A limit of 0 returns the total alone, as
    // does an offset past the end.
    for (std::size_t i = req->offset(); i < rows.size() && resp->result_size() < static_cast<int>(req->limit()); ++i) {
      api::DeviceProfileListItem* item = resp->add_result();
      item->set_id(rows[i].id);
      item->set_name(rows[i].name);
      *item->mutable_created_at() = TimeNow();
      *item->mutable_updated_at() = TimeNow();
      // The profile's name stands in for a setting: one containing lowercase "abp", such as
      // "eu868-abp", is reported as not supporting OTAA.
      item->set_supports_otaa(rows[i].name.find("abp") == std::string::npos);
    }
    return Status::OK;
  });
}

// ---- GatewayService ------------------------------------------------------------------------------

Status GatewayServiceV4::Create(grpc::ServerContext* ctx, const api::CreateGatewayRequest* req,
                                google::protobuf::Empty*) {
  return core_.Serve(ctx, "/api.GatewayService/Create", *req, [&](const Caller& caller) -> Status {
    if (!req->has_gateway()) return Fault(StatusCode::INVALID_ARGUMENT, "gateway is missing");
    const api::Gateway& g = req->gateway();
    if (auto e = UuidError(g.tenant_id()); !e.empty()) return Fault(StatusCode::INVALID_ARGUMENT, e);
    const std::string tenant = Canonical(g.tenant_id());
    // The tenant is settled before the other fields are looked at, so a key used for a foreign
    // tenant learns nothing about a bad gateway id or a missing name.
    if (!caller.admin && tenant != caller.tenant_id) return Hidden();
    if (auto e = HexError(g.gateway_id(), 8); !e.empty()) return Fault(StatusCode::INTERNAL, e);
    if (g.name().empty()) return Fault(StatusCode::INVALID_ARGUMENT, "Validation error: name is not set");
    // A field left unset reads as 0 in proto3, so leaving the priority out is refused just like
    // sending 0.
    if (g.downlink_priority() == 0) {
      return Fault(StatusCode::INVALID_ARGUMENT, "Validation error: downlink_priority must be > 0");
    }
    const std::string id = Lower(g.gateway_id());
    std::lock_guard lock(core_.state.mu);
    // Only the configured tenant exists here. The id in the NOT_FOUND message is the tenant's, not
    // the gateway's.
    if (tenant != core_.state.settings.tenant_id) return Missing(tenant);
    if (core_.state.gateways.contains(id)) return Duplicate("gateway_pkey");
    Json stored = GatewayJson(g, id);
    stored["tenantId"] = tenant;
    core_.state.gateways[id] = std::move(stored);
    return Status::OK;
  });
}

Status GatewayServiceV4::Get(grpc::ServerContext* ctx, const api::GetGatewayRequest* req,
                             api::GetGatewayResponse* resp) {
  return core_.Serve(ctx, "/api.GatewayService/Get", *req, [&](const Caller& caller) -> Status {
    if (auto e = HexError(req->gateway_id(), 8); !e.empty()) return Fault(StatusCode::INTERNAL, e);
    const std::string id = Lower(req->gateway_id());
    std::lock_guard lock(core_.state.mu);
    const auto it = core_.state.gateways.find(id);
    // An absent gateway and one of another tenant give a tenant's key the same answer, so it
    // cannot probe for ids; only an admin reaches NOT_FOUND below.
    if (!caller.admin && (it == core_.state.gateways.end() || it->second.value("tenantId", "") != caller.tenant_id)) {
      return Hidden();
    }
    if (it == core_.state.gateways.end()) return Missing(id);
    *resp->mutable_gateway() = GatewayMessage(it->second);
    *resp->mutable_created_at() = TimeNow();
    *resp->mutable_updated_at() = TimeNow();
    return Status::OK;
  });
}

// ---- InternalService -----------------------------------------------------------------------------

Status InternalServiceV4::Login(grpc::ServerContext* ctx, const api::LoginRequest* req, api::LoginResponse* resp) {
  // Goes round Serve because a login comes without a token, and so has to record the call itself.
  // Both the refused and the successful path run on to the single Record at the end.
  Status status = Status::OK;
  // Login needs no token, but an invalid one fails the call before it reaches the handler.
  if (ctx->client_metadata().count("authorization") != 0) {
    Caller caller;
    // `caller` is dropped afterwards: a valid token only lets the call continue, and email and
    // password are still checked.
    status = core_.Authenticate(*ctx, caller);
  }
  if (status.ok()) {
    const auto expires = std::chrono::system_clock::now() + core_.state.settings.token_lifetime;
    // Taken after Authenticate has returned and released at the end of this block, since
    // Authenticate and Record each lock state.mu themselves.
    std::lock_guard lock(core_.state.mu);
    const auto user = core_.state.settings.users.find(req->email());
    // An unknown user and a wrong password get the same message, so the answer does not tell which
    // of the two it was.
    if (user == core_.state.settings.users.end() || user->second != req->password()) {
      status = Fault(StatusCode::UNAUTHENTICATED, "Invalid username or password");
    } else {
      const std::string token = LoginToken(expires);
      // This entry is what makes the token valid: Authenticate looks the whole text up here and
      // uses this expiry. Earlier tokens of the user remain usable until their own time is up.
      core_.state.login_tokens[token] = expires;
      ++core_.state.logins;
      resp->set_jwt(token);
    }
  }
  core_.Record(*ctx, "/api.InternalService/Login", *req, status);
  return status;
}

void ApiV4::Register(grpc::ServerBuilder& builder) {
  // The builder keeps only pointers to the services, so this object has to outlive the server
  // built from it.
  builder.RegisterService(&devices_);
  builder.RegisterService(&profiles_);
  builder.RegisterService(&gateways_);
  builder.RegisterService(&internal_);
}

}  // namespace kestor::sim
