#include "webapi/response.hpp"

#include "util/log.hpp"

namespace kestor::webapi {

void SetHeader(Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);
  res.headers.emplace(name, value);
}

void AddHeader(Response& res, const std::string& name, const std::string& value) { res.headers.emplace(name, value); }

std::string_view StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

std::string HttpError::Text() const { return fmt::format("{} {} - {}", code, StatusText(code), message); }

OrderedJson ErrorPayload::ToJson() const {
  OrderedJson j = OrderedJson::object();
  if (!error.empty()) j["error"] = error;
  if (!field_errors.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& f : field_errors) {
      list.push_back(OrderedJson{{"message", f.message}, {"field", f.field}, {"value", f.value}});
    }
    j["fieldErrors"] = std::move(list);
  }
  return j;
}

void WriteRawJson(Response& res, int code, std::string bytes) {
  SetHeader(res, "Content-Type", "application/json; charset=utf-8");
  res.status = code;
  res.body = std::move(bytes);
}

namespace {
template <typename J>
void WriteJsonImpl(Response& res, int code, const J& value) {
  auto bytes = EncodeJson(value);
  if (!bytes) {
    log::With("error", bytes.error()).Info("Failed to marshal json for response");
    Err(res, HttpError{500, "failed to marshal json for response", bytes.error()});
    return;
  }
  WriteRawJson(res, code, std::move(*bytes));
}
}  // namespace

void WriteJson(Response& res, int code, const Json& value) { WriteJsonImpl(res, code, value); }
void WriteJson(Response& res, int code, const OrderedJson& value) { WriteJsonImpl(res, code, value); }

void Err(Response& res, const HttpError& e) {
  if (e.err) log::With("error", *e.err).Warn("error in http handler");
  WriteError(res, e.code, e.message);
}

void Err(Response& res, const Error& e) {
  log::With("error", e).Warn("error in http handler");
  WriteError(res, 500, "internal server error");
}

void WriteError(Response& res, int code, const std::string& message) {
  SetHeader(res, "Content-Type", "text/plain; charset=utf-8");
  SetHeader(res, "X-Content-Type-Options", "nosniff");
  RestError(res, code, message);
}

void RestError(Response& res, int code, const std::string& message) {
  auto entry = log::With("code", code).With("error", message);
  SetHeader(res, "Content-Type", "application/json");
  SetHeader(res, "X-Content-Type-Options", "nosniff");
  ErrorPayload payload;
  payload.error = message;
  WriteJson(res, code, payload.ToJson());
  entry.Debug("Response error");
}

}  // namespace kestor::webapi
