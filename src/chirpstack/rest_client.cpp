/*
 * Calls the ChirpStack REST API for devices, device keys, device profiles, downlinks and gateways.
 * Each call builds a request with R, runs it through PerformExchange and lets HttpErr turn a
 * status of 400 or more into an error; calls that return a record decode the body first. Login
 * stores the token that later requests carry, so it has to come before calls that need one. The
 * create-or-update methods choose their path by the HTTP status found inside an error.
 */
#include "chirpstack/rest_client.hpp"

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"

namespace kestor::chirpstack {
namespace {

// Matching the prefix lets parameters through, as in "application/json; charset=utf-8"; the second
// test accepts types such as "application/problem+json".
bool IsJsonContentType(std::string_view ct) {
  const std::string l = AsciiLower(ct);
  return l.starts_with("application/json") || l.find("+json") != std::string::npos;
}

// The reply body as JSON when the status is in the range and the body is JSON; nullopt otherwise.
// A body that does not parse is a failed exchange.
[[nodiscard]] Result<std::optional<Json>> JsonBodyIf(const HttpResponse& resp, bool want) {
  // An unwanted or non-JSON body is no failure here; the caller sees nullopt and judges by the
  // status.
  if (!want || !IsJsonContentType(resp.content_type)) return std::optional<Json>();
  try {
    return std::optional<Json>(Json::parse(resp.body));
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes the reply; the position is enough to find the fault.
    return Fail(fmt::format("{} {}: cannot decode reply: invalid JSON at byte {}", resp.request.method,
                            MaskUrlUserInfo(resp.request.url), e.byte));
  } catch (const nlohmann::json::exception& e) {
    // Has to stay after the parse_error handler, since parse_error derives from this type and
    // would be caught here first.
    return Fail(fmt::format("{} {}: cannot decode reply: {}", resp.request.method, MaskUrlUserInfo(resp.request.url),
                            e.what()));
  }
}

bool IsSuccess(int code) { return code >= 200 && code <= 299; }

// Decodes the body of a 2xx reply. An error status also comes back as an empty T rather than a
// failure, so callers must still run HttpErr before trusting the record.
template <typename T, typename Decoder>
[[nodiscard]] Result<T> DecodeSuccessReply(const HttpResponse& resp, Decoder decode) {
  auto body = JsonBodyIf(resp, IsSuccess(resp.status_code));
  if (!body) return Fail(body.error());
  // No JSON to decode, as with a 204 or a 404: the default record stands in.
  if (!*body) return T{};
  auto rec = decode(**body);
  if (!rec) {
    return Fail(Error::Wrap(fmt::format("{} {}: cannot decode reply: %w", resp.request.method,
                                        MaskUrlUserInfo(resp.request.url)),
                            rec.error()));
  }
  return *rec;
}

}  // namespace

// ---- errors ----

std::string HttpResponseError::Error() const {
  // A request without a body is shown as "null". The body and the URL pass through the masking
  // helpers before they enter the text, because it ends up in logs.
  const auto& req = resp_.request;
  const std::string body = req.body ? MaskedJsonText(*req.body) : "null";
  const std::string desc = fmt::format("{} {} - {}", req.method, RedactedServerUrl(req.url), body);
  return fmt::format("request failed with {}: {}", resp_.status, desc);
}

// The return type is qualified because the member function Error hides the type's name in this
// class. The reply body travels as the detail, apart from the message.
kestor::Error HttpResponseError::ToError() const {
  return kestor::Error(Error(), ErrorKind::kHttpStatus, resp_.status_code).WithDetail(resp_.body);
}

// Gives 0 when the error holds no HTTP status, for example when the exchange failed before a reply
// came, so comparing with 404 or 409 needs no further check.
int HttpStatusOf(const kestor::Error& err) {
  const kestor::Error* e = err.Find(ErrorKind::kHttpStatus);
  return e ? e->Code() : 0;
}

[[nodiscard]] Status HttpErr(const HttpResponse* resp) {
  if (resp == nullptr) return Fail("http resp was nil");
  if (resp->request.method.empty()) return Fail("http request was nil");
  // Anything below 400 passes, 3xx included; PerformExchange has already failed on redirects.
  if (resp->status_code < 400) return {};
  return Fail(HttpResponseError(*resp).ToError());
}

// ---- client ----

Result<RestClient> RestClient::New(std::string base_url) {
  // Only emptiness is checked here; a URL that does not parse is noticed in Url, at each request.
  if (base_url.empty()) return Fail("RestClient url must not be empty");
  return RestClient(std::move(base_url));
}

std::string RestClient::Url(std::string_view path) const {
  auto parsed = ParseServerUrl(base_url_);
  if (!parsed) {
    log::With("error", parsed.error()).Error("Failed to parse chirpstack url");
    // There is no error to return from here, so the path is appended to the text as given and the
    // exchange has to cope with it.
    return base_url_ + std::string(path);
  }
  // The transport allows only http and https, so a missing scheme is filled in.
  if (parsed->scheme.empty()) parsed->scheme = "http";
  return parsed->Text() + std::string(path);
}

HttpRequest RestClient::R(std::string method, const std::string& path, std::optional<Json> body) const {
  HttpRequest req;
  req.method = std::move(method);
  req.url = Url(path);
  req.body = std::move(body);
  // The token is copied, so a request already built keeps it even if a later login replaces jwt_.
  req.token = jwt_;
  req.connect_timeout = connect_timeout_;
  req.timeout = timeout_;
  return req;
}

Result<LoginResponse> RestClient::Login(const std::string& email, const std::string& username,
                                        const std::string& password) {
  HttpRequest req = R("POST", "/api/internal/login", Json(User{email, username, password}));
  req.token.clear();  // the login call never carries a token
  // Dropped before the exchange, so a login that fails leaves the client without a token instead
  // of with the previous one.
  jwt_.clear();
  auto resp = PerformExchange(req);
  Result<LoginResponse> reply =
      resp ? DecodeSuccessReply<LoginResponse>(*resp, DecodeLoginResponse) : Result<LoginResponse>(Fail(resp.error()));
  if (!reply) {
    log::With("error", reply.error()).Error("Error on chirpstack login");
    return Fail(reply.error());
  }
  // On an error status the reply is a default record, so the token taken from it is that record's
  // and not one from the server.
  jwt_ = reply->jwt;
  // Dereferencing resp is fine here: a failed exchange made reply a failure too, and that returned
  // above.
  if (auto st = HttpErr(&*resp); !st) return Fail(st.error());
  return *reply;
}

Status RestClient::CreateDevice(const Device& device) {
  // The request struct needs its namespace because the method of the same name hides it here;
  // UpdateDevice sends the same struct with PUT.
  auto resp = PerformExchange(R("POST", "/api/devices", Json(chirpstack::CreateDevice{device})));
  if (!resp) {
    log::With("error", resp.error()).Warn("HTTP error");
    return Fail(resp.error());
  }
  return HttpErr(&*resp);
}

Status RestClient::UpdateDevice(const std::string& dev_eui, const Device& device) {
  auto resp =
      PerformExchange(R("PUT", "/api/devices/" + EscapePathSegment(dev_eui), Json(chirpstack::CreateDevice{device})));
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
  // A 404 gets through the decoding as an empty record and becomes an error only here, with the
  // status that CreateOrUpdateDevice looks for.
  if (auto st = HttpErr(&*resp); !st) return Fail(st.error());
  return *reply;
}

Status RestClient::CreateDeviceKeys(const std::string& dev_eui, const DeviceKeys& keys) {
  auto resp =
      PerformExchange(R("POST", "/api/devices/" + EscapePathSegment(dev_eui) + "/keys", Json(DeviceKeysRequest{keys})));
  if (!resp) return Fail(resp.error());
  return HttpErr(&*resp);
}

Status RestClient::UpdateDeviceKeys(const std::string& dev_eui, const DeviceKeys& keys) {
  auto resp =
      PerformExchange(R("PUT", "/api/devices/" + EscapePathSegment(dev_eui) + "/keys", Json(DeviceKeysRequest{keys})));
  if (!resp) return Fail(resp.error());
  return HttpErr(&*resp);
}

Result<DeviceProfileResponse> RestClient::GetDeviceProfiles(std::int64_t limit, std::int64_t offset,
                                                            const std::string& org_id, const std::string& app_id) {
  auto params = ToQueryParams(GetDeviceProfileQuery{limit, offset, org_id, app_id});
  if (!params) return Fail(params.error());
  std::string path = "/api/device-profiles";
  // The question mark is added only when there are parameters to follow it.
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
  // Filled from the argument, so the caller can tell the device even when the reply held no JSON.
  reply->dev_eui = dev_eui;
  if (auto st = HttpErr(&*resp); !st) return Fail(st.error());
  return *reply;
}

Status RestClient::FlushDeviceQueue(const std::string& dev_eui) {
  auto resp = PerformExchange(R("DELETE", "/api/devices/" + EscapePathSegment(dev_eui) + "/queue", std::nullopt));
  if (!resp) return Fail(resp.error());
  return HttpErr(&*resp);
}

CreateGatewayResult RestClient::CreateGateway(const Gateway& gateway) {
  CreateGatewayResult out;
  auto resp = PerformExchange(R("POST", "/api/gateways", Json(CreateGatewayRequest{gateway})));
  if (!resp) {
    out.status = Fail(resp.error());
    return out;
  }
  // The other way round from the other calls: the body is wanted only when the status is an error,
  // to give the caller the server's explanation.
  auto body = JsonBodyIf(*resp, resp->status_code >= 400);
  if (!body) {
    out.status = Fail(body.error());
    return out;
  }
  // An error reply that is not JSON skips this and leaves error_body unset; the status below still
  // reports the failure.
  if (*body) {
    auto rec = DecodeGatewayErrorResponse(**body);
    if (!rec) {
      out.status =
          Fail(Error::Wrap(fmt::format("POST {}: cannot decode reply: %w", RedactedServerUrl(resp->request.url)),
                           rec.error()));
      return out;
    }
    out.error_body = *rec;
  }
  out.status = HttpErr(&*resp);
  return out;
}

// Looks the device up first and lets the result choose between creating and updating.
Status RestClient::CreateOrUpdateDevice(const Device& device) {
  auto found = GetDevice(device.dev_eui);
  // Needed for the log line only; a failed lookup is logged as an empty record beside its error.
  const DeviceResponse looked_up = found ? *found : DeviceResponse{};
  log::With("error", found ? std::string() : found.error().Message())
      .Info(fmt::format("Found device: {}", Json(looked_up).dump()));
  if (!found && HttpStatusOf(found.error()) == 404) {
    auto created = CreateDevice(device);
    log::With("error", created ? std::string() : created.error().Message())
        .Info(fmt::format("Device created: {}", Json(chirpstack::CreateDevice{device}).dump()));
    return {};
  }
  // Any failure other than 404 ends here, so a timeout or a 401 is not mistaken for a missing
  // device.
  if (!found) return Fail(found.error());
  return UpdateDevice(device.dev_eui, device);
}

// Tries to create first, without a lookup, and takes 409 as the sign that keys exist and need
// updating. Other failures are returned as they came.
Status RestClient::CreateOrUpdateDeviceKeys(const std::string& dev_eui, const DeviceKeys& keys) {
  auto created = CreateDeviceKeys(dev_eui, keys);
  if (!created && HttpStatusOf(created.error()) == 409) return UpdateDeviceKeys(dev_eui, keys);
  return created;
}

}  // namespace kestor::chirpstack
