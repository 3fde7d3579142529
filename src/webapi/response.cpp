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
    WriteError(res, ApiError::kMarshalFailed, bytes.error());
    return;
  }
  WriteRawJson(res, code, std::move(*bytes));
}
}  // namespace

void WriteJson(Response& res, int code, const Json& value) { WriteJsonImpl(res, code, value); }
void WriteJson(Response& res, int code, const OrderedJson& value) { WriteJsonImpl(res, code, value); }

namespace {
constexpr bool RowsInKindOrder() {
  for (std::size_t i = 0; i < std::size(kErrorTable); ++i) {
    if (static_cast<std::size_t>(kErrorTable[i].kind) != i) return false;
  }
  return std::size(kErrorTable) == static_cast<std::size_t>(ApiError::kMethodNotAllowed) + 1;
}
static_assert(RowsInKindOrder(), "one row per error kind, in the order of the enum");
}  // namespace

const ErrorRow& ErrorRowOf(ApiError kind) { return kErrorTable[static_cast<std::size_t>(kind)]; }

namespace {

void WriteRow(Response& res, const ErrorRow& row, const Error* cause) {
  if (row.log_cause && cause != nullptr) log::With("error", *cause).Warn("error in http handler");
  res.status = row.status;
  switch (row.body) {
    case ErrorBody::kEmpty:
      res.body.clear();
      return;
    case ErrorBody::kText:
      SetHeader(res, "Content-Type", "text/plain; charset=utf-8");
      SetHeader(res, "X-Content-Type-Options", "nosniff");
      res.body = row.text;
      return;
    case ErrorBody::kJson: {
      const std::string message = !row.text.empty() || cause == nullptr ? std::string(row.text) : cause->Message();
      auto entry = log::With("code", row.status).With("error", message);
      SetHeader(res, "X-Content-Type-Options", "nosniff");
      ErrorPayload payload;
      payload.error = message;
      WriteJson(res, row.status, payload.ToJson());
      entry.Debug("Response error");
      return;
    }
  }
}

}  // namespace

void WriteError(Response& res, ApiError kind) { WriteRow(res, ErrorRowOf(kind), nullptr); }
void WriteError(Response& res, ApiError kind, const Error& cause) { WriteRow(res, ErrorRowOf(kind), &cause); }

}  // namespace kestor::webapi
