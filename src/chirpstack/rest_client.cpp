#include "chirpstack/rest_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "util/ascii.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"

namespace kestor::chirpstack {
namespace {

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

const std::string kMask = "******";

bool IsSecretKey(const std::string& key) {
  return key == "password" || key == "appKey" || key == "nwkKey" || key == "genAppKey";
}

void MaskInPlace(Json& j) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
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

bool IsJsonContentType(std::string_view ct) {
  const std::string l = AsciiLower(ct);
  return l.starts_with("application/json") || l.find("+json") != std::string::npos;
}

// ---- lenient field readers ----

Status ReadString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) {
    out = it->get<std::string>();
    return {};
  }
  if (it->is_number()) {
    out = it->dump();
    return {};
  }
  return Fail(fmt::format("member \"{}\": expected a string, got {}", key, it->type_name()));
}

template <typename Int>
Status ReadInt(const Json& j, const char* key, Int& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    if (it->is_number_integer()) {
      out = it->get<Int>();
      return {};
    }
    if (it->is_number_float()) {
      out = static_cast<Int>(it->get<double>());
      return {};
    }
    if (it->is_string()) {  // 64-bit numbers arrive as JSON strings
      const auto& s = it->get_ref<const std::string&>();
      std::size_t used = 0;
      long long v = std::stoll(s, &used);
      if (used == s.size()) {
        out = static_cast<Int>(v);
        return {};
      }
    }
  } catch (const std::exception&) {
  }
  return Fail(fmt::format("member \"{}\": expected a number, got {}", key, it->dump()));
}

Status ReadBool(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(fmt::format("member \"{}\": expected a boolean", key));
  out = it->get<bool>();
  return {};
}

Status ReadObject(const Json& j, const char* key, Json& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(fmt::format("member \"{}\": expected an object", key));
  out = *it;
  return {};
}

Status RequireObject(const Json& j) {
  if (!j.is_object()) return Fail(fmt::format("expected a JSON object, got {}", j.type_name()));
  return {};
}

#define KESTOR_TRY(expr)                         \
  do {                                           \
    if (auto _st = (expr); !_st) return Fail(_st.error()); \
  } while (0)

// The reply body as JSON when the status is in the range and the body is JSON; nullopt otherwise.
// A body that does not parse is a failed exchange.
Result<std::optional<Json>> JsonBodyIf(const HttpResponse& resp, bool want) {
  if (!want || !IsJsonContentType(resp.content_type)) return std::optional<Json>();
  try {
    return std::optional<Json>(Json::parse(resp.body));
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes the reply; the position is enough to find the fault.
    return Fail(fmt::format("{} {}: cannot decode reply: invalid JSON at byte {}", resp.request.method,
                            MaskUrlUserInfo(resp.request.url), e.byte));
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("{} {}: cannot decode reply: {}", resp.request.method, MaskUrlUserInfo(resp.request.url),
                            e.what()));
  }
}

bool IsSuccess(int code) { return code >= 200 && code <= 299; }

template <typename T, typename Decoder>
Result<T> DecodeSuccessReply(const HttpResponse& resp, Decoder decode) {
  auto body = JsonBodyIf(resp, IsSuccess(resp.status_code));
  if (!body) return Fail(body.error());
  if (!*body) return T{};
  auto rec = decode(**body);
  if (!rec) {
    return Fail(Error::Wrap(fmt::format("{} {}: cannot decode reply: %w", resp.request.method,
                                        MaskUrlUserInfo(resp.request.url)),
                            rec.error()));
  }
  return *rec;
}

std::string RedactedText(const std::string& url) {
  auto parsed = ParseServerUrl(url);
  return parsed ? parsed->Redacted() : url;
}

}  // namespace

// ---- ServerUrl ----

std::string ServerUrl::Text() const {
  std::string out;
  if (!scheme.empty()) {
    out = scheme + "://";
  } else if (!host.empty() || !userinfo.empty() || !port.empty()) {
    out = "//";
  }
  if (!userinfo.empty()) out += userinfo + "@";
  out += host;
  if (!port.empty()) out += ":" + port;
  out += rest;
  return out;
}

std::string ServerUrl::Redacted() const {
  ServerUrl copy = *this;
  const auto colon = copy.userinfo.find(':');
  if (colon != std::string::npos) copy.userinfo = copy.userinfo.substr(0, colon) + ":***";
  return copy.Text();
}

std::string ServerUrl::Hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

Result<ServerUrl> ParseServerUrl(std::string_view text) {
  auto bad = [&](std::string_view reason) {
    return Fail(fmt::format("parse \"{}\": {}", MaskUrlUserInfo(text), reason));
  };
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return bad("net/url: invalid control character in URL");
    if (c == ' ') return bad("invalid character \" \" in URL");
  }
  ServerUrl url;
  std::string_view rest = text;
  const auto sep = rest.find("://");
  if (sep != std::string_view::npos && rest.substr(0, sep).find_first_of("/?#") == std::string_view::npos) {
    const auto scheme = rest.substr(0, sep);
    if (scheme.empty()) return bad("missing protocol scheme");
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (!IsSchemeChar(scheme[i], i == 0)) return bad("first path segment in URL cannot contain colon");
    }
    url.scheme = AsciiLower(scheme);
    rest.remove_prefix(sep + 3);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  }
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  url.rest = auth_end == std::string_view::npos ? "" : std::string(rest.substr(auth_end));
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    url.host = std::string(authority.substr(0, close + 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad(fmt::format("invalid port \"{}\" after host", after));
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.find(':') != std::string_view::npos) {
        return bad(fmt::format("invalid port \":{}\" after host", port));
      }
    }
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return bad(fmt::format("invalid port \":{}\" after host", port));
  }
  url.port = std::string(port);
  for (char c : url.host) {
    if (c == '%' || c == '<' || c == '>' || c == '"' || c == '\\' || c == '{' || c == '}' || c == '|' || c == '^' ||
        c == '`') {
      return bad(fmt::format("invalid character \"{}\" in host name", c));
    }
  }
  if (!url.scheme.empty() && url.host.empty() && (url.scheme == "http" || url.scheme == "https")) {
    return bad("missing host");
  }
  for (std::size_t i = 0; i < url.rest.size(); ++i) {
    if (url.rest[i] == '%') {
      if (i + 2 >= url.rest.size() || !IsHex(url.rest[i + 1]) || !IsHex(url.rest[i + 2])) {
        return bad(fmt::format("invalid URL escape \"{}\"", url.rest.substr(i, 3)));
      }
    }
  }
  return url;
}

// ---- records ----

void to_json(Json& j, const User& v) {
  j = Json{{"email", v.email}, {"username", v.username}, {"password", v.password}};
}
void to_json(Json& j, const LoginResponse& v) { j = Json{{"jwt", v.jwt}}; }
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
void to_json(Json& j, const GetDeviceProfileQuery& v) {
  j = Json{{"limit", v.limit}};
  if (v.offset != 0) j["offset"] = v.offset;
  if (!v.organization_id.empty()) j["organizationID"] = v.organization_id;
  if (!v.application_id.empty()) j["applicationID"] = v.application_id;
}
void to_json(Json& j, const DeviceProfile& v) {
  j = Json{{"createdAt", v.created_at},         {"id", v.id},
           {"name", v.name},                    {"networkServerID", v.network_server_id},
           {"organizationID", v.organization_id}, {"updatedAt", v.updated_at}};
}
void to_json(Json& j, const DeviceProfileResponse& v) {
  j = Json{{"result", Json::array()}, {"totalCount", v.total_count}};
  for (const auto& p : v.result) j["result"].push_back(p);
}
void to_json(Json& j, const DeviceDownlink& v) {
  j = Json{{"confirmed", v.confirmed}, {"data", v.data},     {"devEUI", v.dev_eui},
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

Result<LoginResponse> DecodeLoginResponse(const Json& j) {
  KESTOR_TRY(RequireObject(j));
  LoginResponse r;
  KESTOR_TRY(ReadString(j, "jwt", r.jwt));
  return r;
}

Result<Device> DecodeDevice(const Json& j) {
  KESTOR_TRY(RequireObject(j));
  Device d;
  KESTOR_TRY(ReadString(j, "applicationID", d.application_id));
  KESTOR_TRY(ReadString(j, "description", d.description));
  KESTOR_TRY(ReadString(j, "devEUI", d.dev_eui));
  KESTOR_TRY(ReadString(j, "deviceProfileID", d.device_profile_id));
  KESTOR_TRY(ReadString(j, "name", d.name));
  KESTOR_TRY(ReadInt(j, "referenceAltitude", d.reference_altitude));
  KESTOR_TRY(ReadBool(j, "skipFCntCheck", d.skip_f_cnt_check));
  KESTOR_TRY(ReadObject(j, "tags", d.tags));
  KESTOR_TRY(ReadObject(j, "variables", d.variables));
  return d;
}

Result<DeviceResponse> DecodeDeviceResponse(const Json& j) {
  KESTOR_TRY(RequireObject(j));
  DeviceResponse r;
  auto it = j.find("device");
  if (it != j.end() && !it->is_null()) {
    auto d = DecodeDevice(*it);
    if (!d) return Fail(Error::Wrap("member \"device\": %w", d.error()));
    r.device = *d;
  }
  return r;
}

Result<DeviceProfileResponse> DecodeDeviceProfileResponse(const Json& j) {
  KESTOR_TRY(RequireObject(j));
  DeviceProfileResponse r;
  KESTOR_TRY(ReadString(j, "totalCount", r.total_count));
  auto it = j.find("result");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("member \"result\": expected a list");
    for (const auto& item : *it) {
      KESTOR_TRY(RequireObject(item));
      DeviceProfile p;
      KESTOR_TRY(ReadString(item, "createdAt", p.created_at));
      KESTOR_TRY(ReadString(item, "id", p.id));
      KESTOR_TRY(ReadString(item, "name", p.name));
      KESTOR_TRY(ReadString(item, "networkServerID", p.network_server_id));
      KESTOR_TRY(ReadString(item, "organizationID", p.organization_id));
      KESTOR_TRY(ReadString(item, "updatedAt", p.updated_at));
      r.result.push_back(std::move(p));
    }
  }
  return r;
}

Result<DeviceDownlinkResponse> DecodeDeviceDownlinkResponse(const Json& j) {
  KESTOR_TRY(RequireObject(j));
  DeviceDownlinkResponse r;
  KESTOR_TRY(ReadInt(j, "fCnt", r.f_cnt));
  return r;
}

Result<GatewayErrorResponse> DecodeGatewayErrorResponse(const Json& j) {
  KESTOR_TRY(RequireObject(j));
  GatewayErrorResponse r;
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
  Json copy = body;
  MaskInPlace(copy);
  return copy.dump();
}

Result<std::map<std::string, std::string>> ToQueryParams(const GetDeviceProfileQuery& query) {
  std::map<std::string, std::string> params;
  try {
    const Json j = query;
    const Json back = Json::parse(j.dump());
    if (!back.is_object()) return Fail("query is not a JSON object");
    for (const auto& [key, value] : back.items()) {
      if (value.is_null()) continue;
      params[key] = value.is_string() ? value.get<std::string>() : value.dump();
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  return params;
}

namespace {
std::string PercentEscape(std::string_view s, bool keep_slash_free) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (keep_slash_free && (c == ':' || c == '@' || c == '!' || c == '$' || c == '&' || c == '\'' ||
                                   c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=')) {
      out += static_cast<char>(c);  // allowed in a path segment
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}
}  // namespace

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += PercentEscape(k, false) + "=" + PercentEscape(v, false);
  }
  return out;
}

std::string EscapePathSegment(std::string_view segment) { return PercentEscape(segment, true); }

// ---- errors ----

std::string HttpResponseError::Error() const {
  const auto& req = resp_.request;
  const std::string body = req.body ? MaskedJsonText(*req.body) : "null";
  const std::string desc = fmt::format("{} {} - {}", req.method, RedactedText(req.url), body);
  return fmt::format("request failed with {}: {}", resp_.status, desc);
}

kestor::Error HttpResponseError::ToError() const {
  return kestor::Error(Error(), ErrorKind::kHttpStatus, resp_.status_code).WithDetail(resp_.body);
}

int HttpStatusOf(const kestor::Error& err) {
  const kestor::Error* e = err.Find(ErrorKind::kHttpStatus);
  return e ? e->Code() : 0;
}

Status HttpErr(const HttpResponse* resp) {
  if (resp == nullptr) return Fail("http resp was nil");
  if (resp->request.method.empty()) return Fail("http request was nil");
  if (resp->status_code < 400) return {};
  return Fail(HttpResponseError(*resp).ToError());
}

// ---- client ----

Result<RestClient> RestClient::New(std::string base_url) {
  if (base_url.empty()) return Fail("RestClient url must not be empty");
  return RestClient(std::move(base_url));
}

std::string RestClient::Url(std::string_view path) const {
  auto parsed = ParseServerUrl(base_url_);
  if (!parsed) {
    log::With("error", parsed.error()).Error("Failed to parse chirpstack url");
    return base_url_ + std::string(path);
  }
  if (parsed->scheme.empty()) parsed->scheme = "http";
  return parsed->Text() + std::string(path);
}

HttpRequest RestClient::R(std::string method, std::string path, std::optional<Json> body) const {
  HttpRequest req;
  req.method = std::move(method);
  req.url = Url(path);
  req.body = std::move(body);
  req.token = jwt_;
  req.connect_timeout = connect_timeout_;
  req.timeout = timeout_;
  return req;
}

Result<LoginResponse> RestClient::Login(const std::string& email, const std::string& username,
                                        const std::string& password) {
  HttpRequest req = R("POST", "/api/internal/login", Json(User{email, username, password}));
  req.token.clear();  // the login call never carries a token
  jwt_.clear();
  auto resp = PerformExchange(req);
  Result<LoginResponse> reply = resp ? DecodeSuccessReply<LoginResponse>(*resp, DecodeLoginResponse)
                                     : Result<LoginResponse>(Fail(resp.error()));
  if (!reply) {
    log::With("error", reply.error()).Error("Error on chirpstack login");
    return Fail(reply.error());
  }
  jwt_ = reply->jwt;
  if (auto st = HttpErr(&*resp); !st) return Fail(st.error());
  return *reply;
}

Status RestClient::CreateDevice(const Device& device) {
  auto resp = PerformExchange(R("POST", "/api/devices", Json(chirpstack::CreateDevice{device})));
  if (!resp) {
    log::With("error", resp.error()).Warn("HTTP error");
    return Fail(resp.error());
  }
  return HttpErr(&*resp);
}

Status RestClient::UpdateDevice(const std::string& dev_eui, const Device& device) {
  auto resp = PerformExchange(
      R("PUT", "/api/devices/" + EscapePathSegment(dev_eui), Json(chirpstack::CreateDevice{device})));
  if (!resp) {
    log::With("error", resp.error()).Warn("HTTP error");
    return Fail(resp.error());
  }
  return HttpErr(&*resp);
}

Result<DeviceResponse> RestClient::GetDevice(const std::string& dev_eui) {
  auto resp = PerformExchange(R("GET", "/api/devices/" + dev_eui, std::nullopt));
  if (!resp) return Fail(resp.error());
  auto reply = DecodeSuccessReply<DeviceResponse>(*resp, DecodeDeviceResponse);
  if (!reply) return Fail(reply.error());
  if (auto st = HttpErr(&*resp); !st) return Fail(st.error());
  return *reply;
}

Status RestClient::CreateDeviceKeys(const std::string& dev_eui, const DeviceKeys& keys) {
  auto resp = PerformExchange(
      R("POST", "/api/devices/" + EscapePathSegment(dev_eui) + "/keys", Json(DeviceKeysRequest{keys})));
  if (!resp) return Fail(resp.error());
  return HttpErr(&*resp);
}

Status RestClient::UpdateDeviceKeys(const std::string& dev_eui, const DeviceKeys& keys) {
  auto resp = PerformExchange(
      R("PUT", "/api/devices/" + EscapePathSegment(dev_eui) + "/keys", Json(DeviceKeysRequest{keys})));
  if (!resp) return Fail(resp.error());
  return HttpErr(&*resp);
}

Result<DeviceProfileResponse> RestClient::GetDeviceProfiles(std::int64_t limit, std::int64_t offset,
                                                            const std::string& org_id, const std::string& app_id) {
  auto params = ToQueryParams(GetDeviceProfileQuery{limit, offset, org_id, app_id});
  if (!params) return Fail(params.error());
  std::string path = "/api/device-profiles";
  if (!params->empty()) path += "?" + EncodeQuery(*params);
  auto resp = PerformExchange(R("GET", path, std::nullopt));
  if (!resp) return Fail(resp.error());
  auto reply = DecodeSuccessReply<DeviceProfileResponse>(*resp, DecodeDeviceProfileResponse);
  if (!reply) return Fail(reply.error());
  if (auto st = HttpErr(&*resp); !st) return Fail(st.error());
  return *reply;
}

Result<DeviceDownlinkResponse> RestClient::CreateDownlink(const std::string& dev_eui, const std::string& data_base64,
                                                          std::int64_t f_port, bool confirmed) {
  DeviceDownlink item;
  item.confirmed = confirmed;
  item.data = data_base64;
  item.dev_eui = dev_eui;
  item.f_cnt = 0;
  item.f_port = f_port;
  auto resp = PerformExchange(
      R("POST", "/api/devices/" + EscapePathSegment(dev_eui) + "/queue", Json(DeviceDownlinkRequest{item})));
  if (!resp) return Fail(resp.error());
  auto reply = DecodeSuccessReply<DeviceDownlinkResponse>(*resp, DecodeDeviceDownlinkResponse);
  if (!reply) return Fail(reply.error());
  reply->dev_eui = dev_eui;
  if (auto st = HttpErr(&*resp); !st) return Fail(st.error());
  return *reply;
}

CreateGatewayResult RestClient::CreateGateway(const Gateway& gateway) {
  CreateGatewayResult out;
  auto resp = PerformExchange(R("POST", "/api/gateways", Json(CreateGatewayRequest{gateway})));
  if (!resp) {
    out.status = Fail(resp.error());
    return out;
  }
  auto body = JsonBodyIf(*resp, resp->status_code >= 400);
  if (!body) {
    out.status = Fail(body.error());
    return out;
  }
  if (*body) {
    auto rec = DecodeGatewayErrorResponse(**body);
    if (!rec) {
      out.status = Fail(Error::Wrap(fmt::format("POST {}: cannot decode reply: %w", RedactedText(resp->request.url)),
                                    rec.error()));
      return out;
    }
    out.error_body = *rec;
  }
  out.status = HttpErr(&*resp);
  return out;
}

Status RestClient::CreateOrUpdateDevice(const Device& device) {
  auto found = GetDevice(device.dev_eui);
  const DeviceResponse looked_up = found ? *found : DeviceResponse{};
  log::With("error", found ? std::string() : found.error().Message())
      .Info(fmt::format("Found device: {}", Json(looked_up).dump()));
  if (!found && HttpStatusOf(found.error()) == 404) {
    auto created = CreateDevice(device);
    log::With("error", created ? std::string() : created.error().Message())
        .Info(fmt::format("Device created: {}", Json(chirpstack::CreateDevice{device}).dump()));
    return {};
  }
  if (!found) return Fail(found.error());
  return UpdateDevice(device.dev_eui, device);
}

Status RestClient::CreateOrUpdateDeviceKeys(const std::string& dev_eui, const DeviceKeys& keys) {
  auto created = CreateDeviceKeys(dev_eui, keys);
  if (!created && HttpStatusOf(created.error()) == 409) return UpdateDeviceKeys(dev_eui, keys);
  return created;
}

}  // namespace kestor::chirpstack
