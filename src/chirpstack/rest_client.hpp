#pragma once
// Client of the ChirpStack v3 application-server REST API.
//
// A RestClient is made per piece of work (a device sync, a gateway registration, one downlink),
// logs in, and calls what it needs; it is used by one thread at a time. All clients share one
// process-wide HTTP transport (libcurl share handle: cookies kept for the process's lifetime,
// connections reused, redirects never followed, connect limit 5 s, whole-exchange limit 30 s),
// which is safe to use from several threads at once.
//
// Failures are values. A reply with status 400 or more becomes an Error of kind kHttpStatus whose
// code is the status (search a chain with HttpStatusOf / Error::Has(ErrorKind::kHttpStatus, 404)),
// whose text is HttpResponseError's text (secrets masked) and whose Detail() is the reply body.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chirpstack/downlinks.hpp"
#include "util/error.hpp"

namespace kestor::chirpstack {

using Json = nlohmann::json;

// ---- Server URL --------------------------------------------------------------------------------

// A parsed server URL ("http://host:8080/prefix"). A text without "://" is read as
// host[:port][/path] without a scheme. Text() writes it back out ("//host:port/path" when it has
// no scheme, "" for an empty text).
struct ServerUrl {
  std::string scheme;    // lower case; empty when none was given
  std::string userinfo;  // "user:password" or ""
  std::string host;      // host name or IP ("[::1]" keeps its brackets)
  std::string port;      // digits or ""
  std::string rest;      // path, query and fragment as written ("" or starting with '/', '?' or '#')

  std::string Text() const;
  // The text with the userinfo password replaced by "xxxxx" (for logs and error texts).
  std::string Redacted() const;
  // The host without brackets or port.
  std::string Hostname() const;
};

// Parses a server URL. Errors: "parse \"<text>\": <reason>" (control characters, spaces, bad
// percent-escapes, a non-numeric port, a missing host after a scheme).
Result<ServerUrl> ParseServerUrl(std::string_view text);

// ---- Records (JSON keys as ChirpStack v3 names them) -------------------------------------------

struct User {
  std::string email;
  std::string username;
  std::string password;
};

struct LoginResponse {
  std::string jwt;
};

struct Device {
  std::string application_id;     // "applicationID"
  std::string description;        // "description"
  std::string dev_eui;            // "devEUI"
  std::string device_profile_id;  // "deviceProfileID"
  std::string name;               // "name"
  std::int64_t reference_altitude = 0;  // "referenceAltitude"
  bool skip_f_cnt_check = false;  // "skipFCntCheck"
  Json tags = Json::object();       // "tags"
  Json variables = Json::object();  // "variables"
};

struct CreateDevice {
  Device device;
};

struct DeviceResponse {
  Device device;
};

struct DeviceKeys {
  std::string app_key;      // "appKey"
  std::string dev_eui;      // "devEUI"
  std::string gen_app_key;  // "genAppKey"
  std::string nwk_key;      // "nwkKey"
};

struct DeviceKeysRequest {
  DeviceKeys device_keys;  // "deviceKeys"
};

struct GetDeviceProfileQuery {
  std::int64_t limit = 0;       // "limit"
  std::int64_t offset = 0;      // "offset", omitted when 0
  std::string organization_id;  // "organizationID", omitted when empty
  std::string application_id;   // "applicationID", omitted when empty
};

struct DeviceProfile {
  std::string created_at;  // "createdAt", RFC 3339
  std::string id;
  std::string name;
  std::string network_server_id;  // "networkServerID"
  std::string organization_id;    // "organizationID"
  std::string updated_at;         // "updatedAt", RFC 3339
};

struct DeviceProfileResponse {
  std::vector<DeviceProfile> result;
  std::string total_count;  // "totalCount"
};

struct DeviceDownlink {
  bool confirmed = false;
  std::string data;  // Base64 of the payload
  std::string dev_eui;
  std::uint32_t f_cnt = 0;
  std::int64_t f_port = 0;
  std::string json_object;  // "jsonObject"
};

struct DeviceDownlinkRequest {
  DeviceDownlink device_queue_item;  // "deviceQueueItem"
};

// DeviceDownlinkResponse ("fCnt" from the reply, DevEUI filled by the client) is declared in
// chirpstack/downlinks.hpp.

struct Gateway {
  std::string id;  // gateway EUI
  std::string name;
  std::string description;
  std::string network_server_id;   // "networkServerID"
  std::string organization_id;     // "organizationID"
  std::string service_profile_id;  // "serviceProfileID"
  Json location = Json::object();
};

struct CreateGatewayRequest {
  Gateway gateway;
};

// The JSON error body of a failed call ("error", "message", "code", "details", any letter case).
struct GatewayErrorResponse {
  std::string error;
  std::string message;
  std::int64_t code = 0;
  std::vector<Json> details;
};

void to_json(Json& j, const User& v);
void to_json(Json& j, const LoginResponse& v);
void to_json(Json& j, const Device& v);
void to_json(Json& j, const CreateDevice& v);
void to_json(Json& j, const DeviceResponse& v);
void to_json(Json& j, const DeviceKeys& v);
void to_json(Json& j, const DeviceKeysRequest& v);
void to_json(Json& j, const GetDeviceProfileQuery& v);
void to_json(Json& j, const DeviceProfile& v);
void to_json(Json& j, const DeviceProfileResponse& v);
void to_json(Json& j, const DeviceDownlink& v);
void to_json(Json& j, const DeviceDownlinkRequest& v);
void to_json(Json& j, const Gateway& v);
void to_json(Json& j, const CreateGatewayRequest& v);

// Lenient readers of replies: 64-bit numbers may come as JSON strings; absent members keep their
// defaults; a member of an unusable type is an error.
Result<LoginResponse> DecodeLoginResponse(const Json& j);
Result<Device> DecodeDevice(const Json& j);
Result<DeviceResponse> DecodeDeviceResponse(const Json& j);
Result<DeviceProfileResponse> DecodeDeviceProfileResponse(const Json& j);
Result<DeviceDownlinkResponse> DecodeDeviceDownlinkResponse(const Json& j);
Result<GatewayErrorResponse> DecodeGatewayErrorResponse(const Json& j);

// The JSON text of a request body with the secret members ("password", "appKey", "nwkKey",
// "genAppKey", at any depth) masked; non-empty secrets become "******".
std::string MaskedJsonText(const Json& body);

// One query parameter per member of the query's JSON form that is not null, valued by its plain
// text (strings unquoted). Sorted by name.
Result<std::map<std::string, std::string>> ToQueryParams(const GetDeviceProfileQuery& query);
// "a=1&b=x%20y": names and values percent-escaped, in map (name) order.
std::string EncodeQuery(const std::map<std::string, std::string>& params);
// Escapes a text as one URL path segment ("/" and other reserved characters become %XX).
std::string EscapePathSegment(std::string_view segment);

// ---- Exchanges ---------------------------------------------------------------------------------

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT"
  std::string url;     // absolute, path parameters and query filled in
  std::optional<Json> body;  // the request record; none for calls without a body
  std::string token;         // sent as "Authorization: Bearer <token>" when not blank
  // Time limits of this exchange; 0: the transport's (connect 5 s, whole exchange 30 s).
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  int status_code = 0;      // 0: no HTTP status arrived
  std::string status;       // "404 Not Found"
  std::string content_type;
  std::string body;
  std::string location;     // "Location" header, for redirect replies
  HttpRequest request;      // the request it answers
};

// The outcome of a call that got a reply with status 400 or more.
class HttpResponseError {
 public:
  explicit HttpResponseError(HttpResponse resp) : resp_(std::move(resp)) {}
  // "request failed with <status>: <METHOD> <url> - <body JSON or null>", secrets masked.
  std::string Error() const;
  const HttpResponse& Response() const { return resp_; }
  int StatusCode() const { return resp_.status_code; }
  // As an Error value: kind kHttpStatus, code the status, detail the reply body.
  kestor::Error ToError() const;

 private:
  HttpResponse resp_;
};

// The HTTP status of the first kHttpStatus error in the chain, or 0.
int HttpStatusOf(const Error& err);

// Turns the outcome of one exchange into nil or an error: no reply "http resp was nil"; a reply not
// tied to a request (empty method) "http request was nil"; status 0 or below 400 nil; else the
// HttpResponseError.
Status HttpErr(const HttpResponse* resp);

// Performs one exchange on the process-wide transport. An error means no HTTP reply arrived (or the
// request could not be built); its text names method, URL (password redacted) and the reason.
Result<HttpResponse> PerformExchange(const HttpRequest& request);

// ---- The client --------------------------------------------------------------------------------

struct CreateGatewayResult {
  GatewayErrorResponse error_body;  // filled from the error body of a reply with status >= 400
  Status status;
};

class RestClient {
 public:
  // Error "RestClient url must not be empty" for an empty text.
  static Result<RestClient> New(std::string base_url);

  const std::string& BaseUrl() const { return base_url_; }
  const std::string& Jwt() const { return jwt_; }
  void SetJwt(std::string jwt) { jwt_ = std::move(jwt); }
  // Shorter time limits for this client's exchanges (0: the transport's).
  void SetTimeLimits(std::chrono::milliseconds connect, std::chrono::milliseconds whole) {
    connect_timeout_ = connect;
    timeout_ = whole;
  }

  // Absolute URL of a call: the base URL (scheme "http" added when missing) followed by the path
  // as plain text.
  std::string Url(std::string_view path) const;

  // POST /api/internal/login (never with a token). Sets Jwt() to the reply's "jwt" (empty when
  // none). A failed exchange is logged ("Error on chirpstack login") and is an error.
  Result<LoginResponse> Login(const std::string& email, const std::string& username, const std::string& password);
  // POST /api/devices. A failed exchange is logged ("HTTP error", warning) and is an error.
  Status CreateDevice(const Device& device);
  // PUT /api/devices/{devEui}. A failed exchange is logged ("HTTP error", warning) and is an error.
  Status UpdateDevice(const std::string& dev_eui, const Device& device);
  // GET /api/devices/<devEui> (appended unescaped).
  Result<DeviceResponse> GetDevice(const std::string& dev_eui);
  // POST /api/devices/{devEui}/keys (409 when keys exist).
  Status CreateDeviceKeys(const std::string& dev_eui, const DeviceKeys& keys);
  // PUT /api/devices/{devEui}/keys.
  Status UpdateDeviceKeys(const std::string& dev_eui, const DeviceKeys& keys);
  // GET /api/device-profiles?<query>.
  Result<DeviceProfileResponse> GetDeviceProfiles(std::int64_t limit, std::int64_t offset, const std::string& org_id,
                                                  const std::string& app_id);
  // POST /api/devices/{devEui}/queue with fCnt 0 and an empty jsonObject; reply's DevEUI set here.
  Result<DeviceDownlinkResponse> CreateDownlink(const std::string& dev_eui, const std::string& data_base64,
                                                std::int64_t f_port, bool confirmed);
  // POST /api/gateways; the error body of a refusal is decoded into error_body.
  CreateGatewayResult CreateGateway(const Gateway& gateway);

  // GetDevice; on 404 CreateDevice (its failure only logged) and nil; other lookup failures are
  // given; else UpdateDevice.
  Status CreateOrUpdateDevice(const Device& device);
  // CreateDeviceKeys; on 409 UpdateDeviceKeys.
  Status CreateOrUpdateDeviceKeys(const std::string& dev_eui, const DeviceKeys& keys);

 private:
  explicit RestClient(std::string base_url) : base_url_(std::move(base_url)) {}
  HttpRequest R(std::string method, std::string path, std::optional<Json> body) const;

  std::string base_url_;
  std::string jwt_;
  std::chrono::milliseconds connect_timeout_{0};
  std::chrono::milliseconds timeout_{0};
};

}  // namespace kestor::chirpstack
