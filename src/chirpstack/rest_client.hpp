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
#include "chirpstack/rest_records.hpp"
#include "util/error.hpp"
#include "util/url.hpp"

namespace kestor::chirpstack {

// ---- Server URL (parsed in util/url) -----------------------------------------------------------

using ::kestor::EncodeQuery;
using ::kestor::EscapePathSegment;
using ::kestor::ParseServerUrl;
using ::kestor::RedactedServerUrl;
using ::kestor::ServerUrl;

// ---- Exchanges ---------------------------------------------------------------------------------

struct HttpRequest {
  std::string method;        // "GET", "POST", "PUT"
  std::string url;           // absolute, path parameters and query filled in
  std::optional<Json> body;  // the request record; none for calls without a body
  std::string token;         // sent as "Authorization: Bearer <token>" when not blank
  // Time limits of this exchange; 0: the transport's (connect 5 s, whole exchange 30 s).
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  int status_code = 0;  // 0: no HTTP status arrived
  std::string status;   // "404 Not Found"
  std::string content_type;
  std::string body;
  std::string location;  // "Location" header, for redirect replies
  HttpRequest request;   // the request it answers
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
[[nodiscard]] Status HttpErr(const HttpResponse* resp);

// Performs one exchange on the process-wide transport. An error means no HTTP reply arrived (or the
// request could not be built); its text names method, URL (password redacted) and the reason.
[[nodiscard]] Result<HttpResponse> PerformExchange(const HttpRequest& request);

// ---- The client --------------------------------------------------------------------------------

struct CreateGatewayResult {
  GatewayErrorResponse error_body;  // filled from the error body of a reply with status >= 400
  Status status;
};

class RestClient {
 public:
  // Error "RestClient url must not be empty" for an empty text.
  [[nodiscard]] static Result<RestClient> New(std::string base_url);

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
  [[nodiscard]] Result<LoginResponse> Login(const std::string& email, const std::string& username,
                                            const std::string& password);
  // POST /api/devices. A failed exchange is logged ("HTTP error", warning) and is an error.
  [[nodiscard]] Status CreateDevice(const Device& device);
  // PUT /api/devices/{devEui}. A failed exchange is logged ("HTTP error", warning) and is an error.
  [[nodiscard]] Status UpdateDevice(const std::string& dev_eui, const Device& device);
  // GET /api/devices/<devEui> (appended unescaped).
  [[nodiscard]] Result<DeviceResponse> GetDevice(const std::string& dev_eui);
  // POST /api/devices/{devEui}/keys (409 when keys exist).
  [[nodiscard]] Status CreateDeviceKeys(const std::string& dev_eui, const DeviceKeys& keys);
  // PUT /api/devices/{devEui}/keys.
  [[nodiscard]] Status UpdateDeviceKeys(const std::string& dev_eui, const DeviceKeys& keys);
  // GET /api/device-profiles?<query>.
  [[nodiscard]] Result<DeviceProfileResponse> GetDeviceProfiles(std::int64_t limit, std::int64_t offset,
                                                                const std::string& org_id, const std::string& app_id);
  // POST /api/devices/{devEui}/queue with fCnt 0 and an empty jsonObject; reply's DevEUI set here.
  [[nodiscard]] Result<DeviceDownlinkResponse> CreateDownlink(const std::string& dev_eui,
                                                              const std::string& data_base64, std::int64_t f_port,
                                                              bool confirmed);
  // DELETE /api/devices/{devEui}/queue: every item queued for the device goes.
  [[nodiscard]] Status FlushDeviceQueue(const std::string& dev_eui);
  // POST /api/gateways; the error body of a refusal is decoded into error_body.
  CreateGatewayResult CreateGateway(const Gateway& gateway);

  // GetDevice; on 404 CreateDevice (its failure only logged) and nil; other lookup failures are
  // given; else UpdateDevice.
  [[nodiscard]] Status CreateOrUpdateDevice(const Device& device);
  // CreateDeviceKeys; on 409 UpdateDeviceKeys.
  [[nodiscard]] Status CreateOrUpdateDeviceKeys(const std::string& dev_eui, const DeviceKeys& keys);

 private:
  explicit RestClient(std::string base_url) : base_url_(std::move(base_url)) {}
  HttpRequest R(std::string method, const std::string& path, std::optional<Json> body) const;

  std::string base_url_;
  std::string jwt_;
  std::chrono::milliseconds connect_timeout_{0};
  std::chrono::milliseconds timeout_{0};
};

}  // namespace kestor::chirpstack
