/*
 * Fills HTTP responses with a status, headers and a body. JSON values are encoded first and then
 * written as bytes; errors go through a table row per kind, which decides status, body form and
 * logging. The two paths call each other: a failed encoding becomes an error reply, and a JSON
 * error reply is itself written through WriteJson.
 */
#include "webapi/response.hpp"

#include "util/log.hpp"

namespace kestor::webapi {

void SetHeader(Response& res, const std::string& name, const std::string& value) {
  // Headers are a multimap in httplib, so emplace alone would add a second value beside the old
  // one.
  res.headers.erase(name);
  res.headers.emplace(name, value);
}

void AddHeader(Response& res, const std::string& name, const std::string& value) { res.headers.emplace(name, value); }

void WriteRawJson(Response& res, int code, std::string bytes) {
  SetHeader(res, "Content-Type", "application/json; charset=utf-8");
  res.status = code;
  res.body = std::move(bytes);
}

namespace {
template <typename J>
void WriteJsonImpl(Response& res, int code, const J& value) {
  // Encoded before `res` is touched. The way back through WriteError ends because the
  // kMarshalFailed row has a fixed text, which encodes.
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
  // kMethodNotAllowed must stay the last kind: its value 15 plus one gives the 16 rows that
  // ErrorRowOf indexes without a check.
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
    case ErrorBody::kEmpty: res.body.clear(); return;
    case ErrorBody::kText:
      SetHeader(res, "Content-Type", "text/plain; charset=utf-8");
      SetHeader(res, "X-Content-Type-Options", "nosniff");
      res.body = row.text;
      return;
    case ErrorBody::kJson: {
      // The row's own text wins, so kInternal sends "internal server error" and its cause only
      // reaches the log, while kFailed has no text and sends the cause's message.
      const std::string message = !row.text.empty() || cause == nullptr ? std::string(row.text) : cause->Message();
      auto entry = log::With("code", row.status).With("error", message);
      SetHeader(res, "X-Content-Type-Options", "nosniff");
      // An empty text leaves the member out.
      OrderedJson body = OrderedJson::object();
      if (!message.empty()) body["error"] = message;
      WriteJson(res, row.status, body);
      entry.Debug("Response error");
      return;
    }
  }
}

}  // namespace

void WriteError(Response& res, ApiError kind) { WriteRow(res, ErrorRowOf(kind), nullptr); }
void WriteError(Response& res, ApiError kind, const Error& cause) { WriteRow(res, ErrorRowOf(kind), &cause); }

}  // namespace kestor::webapi
