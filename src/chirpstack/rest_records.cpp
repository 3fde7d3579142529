/*
 * Builds ChirpStack request bodies from records and fills records from parsed replies. The to_json
 * overloads are found by nlohmann::json through argument-dependent lookup, so a wrapper record
 * nests its inner record just by naming it. Each decoder first insists on a JSON object, then
 * fills a fresh record, mostly through the Read helpers; the first failure leaves through
 * KESTOR_TRY or Fail, so a half-filled record never reaches the caller. MaskedJsonText and
 * ToQueryParams work on the same JSON form, which ties them to the key names written by to_json.
 */
#include "chirpstack/rest_records.hpp"

#include <fmt/format.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <utility>

#include "util/ascii.hpp"
#include "util/number.hpp"

namespace kestor::chirpstack {
namespace {

const std::string kMask = "******";

// The match is exact and case-sensitive, against the spelling that to_json writes for User and
// DeviceKeys. A new secret member has to be listed here too, or MaskedJsonText prints it as it is.
bool IsSecretKey(const std::string& key) {
  return key == "password" || key == "appKey" || key == "nwkKey" || key == "genAppKey";
}

void MaskInPlace(Json& j) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      // The is_string test must come first, as get_ref throws on another type. An empty secret
      // stays "", so the text still shows that it was not set. An object or array under a secret
      // key is walked like any other value.
      if (IsSecretKey(key) && value.is_string() && !value.get_ref<const std::string&>().empty()) {
        value = kMask;
      } else {
        MaskInPlace(value);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) MaskInPlace(v);
  }
}

// ---- lenient field readers ----

[[nodiscard]] Status ReadString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // Null counts as absent: out is left alone, so the default set by the record stands.
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) {
    out = it->get<std::string>();
    return {};
  }
  // A number is taken as its JSON text, so a totalCount of 12 reads as "12".
  if (it->is_number()) {
    out = it->dump();
    return {};
  }
  return Fail(fmt::format("member \"{}\": expected a string, got {}", key, it->type_name()));
}

// The string members of a record, read in the order given; the first unusable one is the error.
[[nodiscard]] Status ReadStrings(const Json& j, std::initializer_list<std::pair<const char*, std::string*>> members) {
  // Members before the failing one have been written by then; the decoders drop the whole record
  // on an error.
  for (const auto& [key, out] : members) {
    if (auto st = ReadString(j, key, *out); !st) return st;
  }
  return {};
}

// Tries integer, then float, then string; a value that none of them accepts falls through to the
// one error at the end. Exceptions from the conversions are swallowed on purpose, since they lead
// to that same error.
template <typename Int>
[[nodiscard]] Status ReadInt(const Json& j, const char* key, Int& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    if (it->is_number_integer()) {
      out = it->get<Int>();
      return {};
    }
    // 3.9 gives 3. A float whose truncated value does not fit Int matches no later case and ends
    // in the error.
    if (it->is_number_float()) {
      // Truncated, as a cast does, when the type holds the result.
      if (const auto v = CheckedTrunc<Int>(it->get<double>())) {
        out = *v;
        return {};
      }
    }
    if (it->is_string()) {  // 64-bit numbers arrive as JSON strings
      const auto& s = it->get_ref<const std::string&>();
      std::size_t used = 0;
      long long v = std::stoll(s, &used);
      // The whole string must be the number: "12" uses 2 of 2 characters and gives 12, while
      // "12ab" uses 2 of 4 and is refused. An empty string makes stoll throw, which is refused as
      // well.
      if (used == s.size()) {
        out = static_cast<Int>(v);
        return {};
      }
    }
  } catch (const std::exception&) {
  }
  return Fail(fmt::format("member \"{}\": expected a number, got {}", key, it->dump()));
}

// Stricter than the string and number readers: "true" or 1 is an error, not a conversion.
[[nodiscard]] Status ReadBool(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(fmt::format("member \"{}\": expected a boolean", key));
  out = it->get<bool>();
  return {};
}

[[nodiscard]] Status ReadObject(const Json& j, const char* key, Json& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(fmt::format("member \"{}\": expected an object", key));
  out = *it;
  return {};
}

// Without this check an array or a string would decode as a record of defaults, because find() on
// a value that is not an object simply finds nothing.
[[nodiscard]] Status RequireObject(const Json& j) {
  if (!j.is_object()) return Fail(fmt::format("expected a JSON object, got {}", j.type_name()));
  return {};
}

// Passes the error of a Status on as the enclosing function's own Result type. The do/while makes
// it a single statement, and the commas of a braced member list are no problem because they sit
// inside the parentheses of the call.
#define KESTOR_TRY(expr)                                   \
  do {                                                     \
    if (auto _st = (expr); !_st) return Fail(_st.error()); \
  } while (0)

}  // namespace

// ---- records ----

void to_json(Json& j, const User& v) {
  j = Json{{"email", v.email}, {"username", v.username}, {"password", v.password}};
}
// Both pairs of braces count: the inner one is a key with its value, giving an object. With a
// single pair the result would be an array of two strings.
void to_json(Json& j, const LoginResponse& v) { j = Json{{"jwt", v.jwt}}; }
// Null tags or variables go out as {}, so both members hold an object even if a caller has reset
// them.
void to_json(Json& j, const Device& v) {
  j = Json{{"applicationID", v.application_id},
           {"description", v.description},
           {"devEUI", v.dev_eui},
           {"deviceProfileID", v.device_profile_id},
           {"name", v.name},
           {"referenceAltitude", v.reference_altitude},
           {"skipFCntCheck", v.skip_f_cnt_check},
           {"tags", v.tags.is_null() ? Json::object() : v.tags},
           {"variables", v.variables.is_null() ? Json::object() : v.variables}};
}
void to_json(Json& j, const CreateDevice& v) { j = Json{{"device", v.device}}; }
void to_json(Json& j, const DeviceResponse& v) { j = Json{{"device", v.device}}; }
void to_json(Json& j, const DeviceKeys& v) {
  j = Json{{"appKey", v.app_key}, {"devEUI", v.dev_eui}, {"genAppKey", v.gen_app_key}, {"nwkKey", v.nwk_key}};
}
void to_json(Json& j, const DeviceKeysRequest& v) { j = Json{{"deviceKeys", v.device_keys}}; }
// The limit is written even when 0. What is left out here is also missing from the query string,
// as ToQueryParams starts from this form: limit 10, offset 0 and organization "3" give only limit
// and organizationID.
void to_json(Json& j, const GetDeviceProfileQuery& v) {
  j = Json{{"limit", v.limit}};
  if (v.offset != 0) j["offset"] = v.offset;
  if (!v.organization_id.empty()) j["organizationID"] = v.organization_id;
  if (!v.application_id.empty()) j["applicationID"] = v.application_id;
}
void to_json(Json& j, const DeviceProfile& v) {
  j = Json{{"createdAt", v.created_at},
           {"id", v.id},
           {"name", v.name},
           {"networkServerID", v.network_server_id},
           {"organizationID", v.organization_id},
           {"updatedAt", v.updated_at}};
}
void to_json(Json& j, const DeviceProfileResponse& v) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  j = Json{{"result", Json::array()}, {"totalCount", v.total_count}};
  for (const auto& p : v.result) j["result"].push_back(p);
}
void to_json(Json& j, const DeviceDownlink& v) {
  j = Json{{"confirmed", v.confirmed}, {"data", v.data},    {"devEUI", v.dev_eui},
           {"fCnt", v.f_cnt},          {"fPort", v.f_port}, {"jsonObject", v.json_object}};
}
void to_json(Json& j, const DeviceDownlinkRequest& v) { j = Json{{"deviceQueueItem", v.device_queue_item}}; }
void to_json(Json& j, const Gateway& v) {
  j = Json{{"id", v.id},
           {"name", v.name},
           {"description", v.description},
           {"networkServerID", v.network_server_id},
           {"organizationID", v.organization_id},
           {"serviceProfileID", v.service_profile_id},
           {"location", v.location.is_null() ? Json::object() : v.location}};
}
void to_json(Json& j, const CreateGatewayRequest& v) { j = Json{{"gateway", v.gateway}}; }

// A reply without "jwt" still succeeds, with an empty token, so success alone does not prove a
// login.
[[nodiscard]] Result<LoginResponse> DecodeLoginResponse(const Json& j) {
  KESTOR_TRY(RequireObject(j));
  LoginResponse r;
  KESTOR_TRY(ReadString(j, "jwt", r.jwt));
  return r;
}

[[nodiscard]] Result<Device> DecodeDevice(const Json& j) {
  KESTOR_TRY(RequireObject(j));
  Device d;
  KESTOR_TRY(ReadStrings(j, {{"applicationID", &d.application_id},
                             {"description", &d.description},
                             {"devEUI", &d.dev_eui},
                             {"deviceProfileID", &d.device_profile_id},
                             {"name", &d.name}}));
  KESTOR_TRY(ReadInt(j, "referenceAltitude", d.reference_altitude));
  KESTOR_TRY(ReadBool(j, "skipFCntCheck", d.skip_f_cnt_check));
  KESTOR_TRY(ReadObject(j, "tags", d.tags));
  KESTOR_TRY(ReadObject(j, "variables", d.variables));
  return d;
}

[[nodiscard]] Result<DeviceResponse> DecodeDeviceResponse(const Json& j) {
  KESTOR_TRY(RequireObject(j));
  DeviceResponse r;
  auto it = j.find("device");
  if (it != j.end() && !it->is_null()) {
    auto d = DecodeDevice(*it);
    // The inner error names only the device's own member, so the outer name is added. A reply with
    // no device is no error and gives a default Device.
    if (!d) return Fail(Error::Wrap("member \"device\": %w", d.error()));
    r.device = *d;
  }
  return r;
}

[[nodiscard]] Result<DeviceProfileResponse> DecodeDeviceProfileResponse(const Json& j) {
  KESTOR_TRY(RequireObject(j));
  DeviceProfileResponse r;
  KESTOR_TRY(ReadString(j, "totalCount", r.total_count));
  auto it = j.find("result");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("member \"result\": expected a list");
    for (const auto& item : *it) {
      // One unusable item, a null included, fails the whole list; items are not skipped.
      KESTOR_TRY(RequireObject(item));
      DeviceProfile p;
      KESTOR_TRY(ReadStrings(item, {{"createdAt", &p.created_at},
                                    {"id", &p.id},
                                    {"name", &p.name},
                                    {"networkServerID", &p.network_server_id},
                                    {"organizationID", &p.organization_id},
                                    {"updatedAt", &p.updated_at}}));
      r.result.push_back(std::move(p));
    }
  }
  return r;
}

[[nodiscard]] Result<DeviceDownlinkResponse> DecodeDeviceDownlinkResponse(const Json& j) {
  KESTOR_TRY(RequireObject(j));
  DeviceDownlinkResponse r;
  KESTOR_TRY(ReadInt(j, "fCnt", r.f_cnt));
  return r;
}

[[nodiscard]] Result<GatewayErrorResponse> DecodeGatewayErrorResponse(const Json& j) {
  KESTOR_TRY(RequireObject(j));
  GatewayErrorResponse r;
  // Walks the members because find() cannot ignore case. Keys come in byte order, capitals first,
  // so when both "Error" and "error" are present the lower-case one is read last and wins. Unknown
  // keys are ignored.
  for (const auto& [key, value] : j.items()) {
    const std::string k = AsciiLower(key);
    if (value.is_null()) continue;
    if (k == "error") {
      if (!value.is_string()) return Fail("member \"error\": expected a string");
      r.error = value.get<std::string>();
    } else if (k == "message") {
      if (!value.is_string()) return Fail("member \"message\": expected a string");
      r.message = value.get<std::string>();
    } else if (k == "code") {
      // ReadInt looks a member up by its exact name, so the value is put under "code" whatever its
      // original case. This way a code sent as "16" is accepted too.
      Json one{{"code", value}};
      KESTOR_TRY(ReadInt(one, "code", r.code));
    } else if (k == "details") {
      if (!value.is_array()) return Fail("member \"details\": expected a list");
      r.details.assign(value.begin(), value.end());
    }
  }
  return r;
}

std::string MaskedJsonText(const Json& body) {
  // Masking works on a copy, so the body that is to be sent keeps its real secrets.
  Json copy = body;
  MaskInPlace(copy);
  return copy.dump();
}

[[nodiscard]] Result<std::map<std::string, std::string>> ToQueryParams(const GetDeviceProfileQuery& query) {
  std::map<std::string, std::string> params;
  try {
    const Json j = query;
    // Dumping throws on text that is not valid UTF-8; the catch below turns that into an error
    // result.
    const Json back = Json::parse(j.dump());
    if (!back.is_object()) return Fail("query is not a JSON object");
    for (const auto& [key, value] : back.items()) {
      if (value.is_null()) continue;
      // A string is taken without its quotes and a number as its JSON text: limit 10 becomes "10".
      // Nothing is percent-encoded here, so that is left to whoever builds the URL.
      params[key] = value.is_string() ? value.get<std::string>() : value.dump();
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  return params;
}

}  // namespace kestor::chirpstack
