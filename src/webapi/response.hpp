#pragma once
// The one way the web API writes bodies: JSON values with a status, and error bodies
// {"error":"<message>"} with "X-Content-Type-Options: nosniff". Stateless; thread-safe.
#include <httplib.h>

#include <fmt/format.h>

#include <optional>
#include <string>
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
// The standard reason phrase of a status code ("Bad Request"), empty when unknown.
std::string_view StatusText(int code);

// An error that chooses the status and the text the client sees; `err` is the underlying cause,
// logged and never sent.
struct HttpError {
  int code = 500;
  std::string message;
  std::optional<Error> err;

  // "400 Bad Request - invalid login credentials"
  std::string Text() const;
};

struct FieldError {
  std::string message;
  std::string field;
  std::string value;
};

// The error body. Empty members are left out.
struct ErrorPayload {
  std::string error;
  std::vector<FieldError> field_errors;

  void AddFieldError(std::string message, std::string field, std::string value) {
    field_errors.push_back({std::move(message), std::move(field), std::move(value)});
  }
  OrderedJson ToJson() const;
};

// Writes the value as the JSON body with the status. An encoding failure becomes
// 500 "failed to marshal json for response".
void WriteJson(Response& res, int code, const Json& value);
void WriteJson(Response& res, int code, const OrderedJson& value);
// Writes encoded JSON bytes as the body.
void WriteRawJson(Response& res, int code, std::string bytes);

// The error response for an HttpError: its cause (if any) is logged at warning level.
void Err(Response& res, const HttpError& e);
// Any other error: logged at warning level, answered 500 "internal server error".
void Err(Response& res, const Error& e);
// The error body with that status and message.
void WriteError(Response& res, int code, const std::string& message);
template <typename... Args>
void Errorf(Response& res, int code, fmt::format_string<Args...> f, Args&&... args) {
  WriteError(res, code, fmt::format(f, std::forward<Args>(args)...));
}
// The step under WriteError: logs "Response error" at debug level and writes the ErrorPayload.
void RestError(Response& res, int code, const std::string& message);

// A handler failure that carries its own text to the client: 500 with the text, the error as cause.
inline HttpError Internal(const Error& e) { return HttpError{500, e.Message(), e}; }

}  // namespace kestor::webapi
