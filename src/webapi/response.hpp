#pragma once
// The one way the web API writes bodies: JSON values with a status, and error bodies
// {"error":"<message>"} with "X-Content-Type-Options: nosniff". Stateless; thread-safe.
#include <httplib.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "webapi/json.hpp"

namespace kestor::webapi {

using Request = httplib::Request;
using Response = httplib::Response;

// Replaces every value of a response header with one value.
void SetHeader(Response& res, const std::string& name, const std::string& value);
// Adds one more value of a response header.
void AddHeader(Response& res, const std::string& name, const std::string& value);

// Writes the value as the JSON body with the status. An encoding failure becomes
// 500 "failed to marshal json for response".
void WriteJson(Response& res, int code, const Json& value);
void WriteJson(Response& res, int code, const OrderedJson& value);
// Writes encoded JSON bytes as the body.
void WriteRawJson(Response& res, int code, std::string bytes);

// Every error reply of the web API. The table below fixes each one's status, body and whether
// its cause is logged; WriteError is the only writer of error replies.
enum class ApiError : std::uint8_t {
  kNoToken,             // no bearer token
  kInvalidToken,        // a token that fails to parse, verify or validate
  kTooManyLogins,       // the login throttle holds the address back
  kInvalidCredentials,  // a refused login
  kDeviceNotMapped,
  kNoUplinkYet,
  kMultipartBody,
  kInvalidFile,     // a file save the check refused: the cause's text, not logged
  kInvalidSetting,  // a setting the check refused: the cause's text, logged
  kFailed,          // a handler failure that shows its cause's text
  kInternal,        // any other failure: the cause is logged, never sent
  kMarshalFailed,   // the reply's value did not encode
  kBodyTooLarge,    // a request body above its cap, refused before or while it is read
  kUnreadableBody,  // a request body that could not be read (a broken chunk, a lost peer)
  kNotFound,        // no route
  kMethodNotAllowed,
};

enum class ErrorBody : std::uint8_t {
  kJson,   // {"error":"<text>"} as application/json with nosniff; "Response error" at debug level
  kText,   // the text as text/plain with nosniff
  kEmpty,  // no body, no headers
};

struct ErrorRow {
  ApiError kind;
  int status;
  ErrorBody body;
  std::string_view text;  // empty: the cause's message
  bool log_cause;         // "error in http handler" at warning level with the cause
};

inline constexpr ErrorRow kErrorTable[] = {
    {ApiError::kNoToken, 401, ErrorBody::kJson, "no token", false},
    {ApiError::kInvalidToken, 401, ErrorBody::kJson, "invalid token", false},
    {ApiError::kTooManyLogins, 429, ErrorBody::kJson, "too many failed logins", false},
    {ApiError::kInvalidCredentials, 400, ErrorBody::kJson, "invalid login credentials", false},
    {ApiError::kDeviceNotMapped, 404, ErrorBody::kJson, "device not mapped", false},
    {ApiError::kNoUplinkYet, 404, ErrorBody::kJson, "no uplink from this device yet", false},
    {ApiError::kMultipartBody, 400, ErrorBody::kJson, "multipart bodies are not accepted", false},
    {ApiError::kInvalidFile, 400, ErrorBody::kJson, "", false},
    {ApiError::kInvalidSetting, 400, ErrorBody::kJson, "", true},
    {ApiError::kFailed, 500, ErrorBody::kJson, "", true},
    {ApiError::kInternal, 500, ErrorBody::kJson, "internal server error", true},
    {ApiError::kMarshalFailed, 500, ErrorBody::kJson, "failed to marshal json for response", true},
    {ApiError::kBodyTooLarge, 413, ErrorBody::kEmpty, "", false},
    {ApiError::kUnreadableBody, 400, ErrorBody::kEmpty, "", false},
    {ApiError::kNotFound, 404, ErrorBody::kText, "404 page not found\n", false},
    {ApiError::kMethodNotAllowed, 405, ErrorBody::kEmpty, "", false},
};

[[nodiscard]] const ErrorRow& ErrorRowOf(ApiError kind);

// Writes the error reply of the kind. The cause supplies the text of rows without their own and
// is logged where the row says so.
void WriteError(Response& res, ApiError kind);
void WriteError(Response& res, ApiError kind, const Error& cause);

}  // namespace kestor::webapi
