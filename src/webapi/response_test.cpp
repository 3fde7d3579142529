/*
 * Sends a list of error kinds, all with the same cause, through WriteError and compares status,
 * body, headers and log lines with an expected row. The rows fall into three groups: JSON replies,
 * replies with neither body nor content type, and the plain-text 404. A second test covers a kind
 * whose text comes from the cause when no cause is given.
 */
#include "webapi/response.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace kestor::webapi {
namespace {

// Every error reply, as the client and the log see it, given the cause "disk on fire".
TEST(WebApiErrorTable, KindToStatusBodyAndLog) {
  struct Case {
    ApiError kind;
    int status;
    std::string body;
    std::string content_type;  // empty: none
    bool nosniff;
    bool warns;  // "error in http handler" with the cause
  };
  const std::string json = "application/json; charset=utf-8";
  // Rows whose text is "disk on fire" pass the cause on to the client; the others answer a fixed
  // text or nothing, so for kInternal the cause shows up in the log alone.
  const Case cases[] = {
      {ApiError::kNoToken, 401, R"({"error":"no token"})", json, true, false},
      {ApiError::kInvalidToken, 401, R"({"error":"invalid token"})", json, true, false},
      {ApiError::kTooManyLogins, 429, R"({"error":"too many failed logins"})", json, true, false},
      {ApiError::kInvalidCredentials, 400, R"({"error":"invalid login credentials"})", json, true, false},
      {ApiError::kDeviceNotMapped, 404, R"({"error":"device not mapped"})", json, true, false},
      {ApiError::kNoUplinkYet, 404, R"({"error":"no uplink from this device yet"})", json, true, false},
      {ApiError::kMultipartBody, 400, R"({"error":"multipart bodies are not accepted"})", json, true, false},
      {ApiError::kInvalidFile, 400, R"({"error":"disk on fire"})", json, true, false},
      {ApiError::kInvalidSetting, 400, R"({"error":"disk on fire"})", json, true, true},
      {ApiError::kFailed, 500, R"({"error":"disk on fire"})", json, true, true},
      {ApiError::kInternal, 500, R"({"error":"internal server error"})", json, true, true},
      {ApiError::kMarshalFailed, 500, R"({"error":"failed to marshal json for response"})", json, true, true},
      {ApiError::kBodyTooLarge, 413, "", "", false, false},
      {ApiError::kUnreadableBody, 400, "", "", false, false},
      {ApiError::kNotFound, 404, "404 page not found\n", "text/plain; charset=utf-8", true, false},
      {ApiError::kMethodNotAllowed, 405, "", "", false, false},
  };
  // Ties the list to the table: a kind added to kErrorTable needs a case here, or the test stops
  // before the loop.
  ASSERT_EQ(std::size(cases), std::size(kErrorTable));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new capture per case, so the counts below belong to one reply; debug level is needed for
    // the "Response error" line.
    test::LogCapture logs(Level::kDebug);
    Response res;
    // WriteError must replace what a handler already wrote; the rows with an empty body, such as
    // 413, show that it also clears it.
    res.body = "stale";
    WriteError(res, c.kind, Error("disk on fire"));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.get_header_value("Content-Type"), c.content_type);
    // A missing header also reads as "", so the count tells absent from empty and catches a header
    // set twice.
    EXPECT_EQ(res.get_header_value_count("Content-Type"), c.content_type.empty() ? 0u : 1u);
    EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), c.nosniff ? "nosniff" : "");
    EXPECT_EQ(logs.With("error in http handler").size(), c.warns ? 1u : 0u) << logs.Text();
    if (c.warns) {
      EXPECT_NE(logs.Text().find("error=\"disk on fire\""), std::string::npos) << logs.Text();
    }
    // JSON error replies also leave their status and text at debug level.
    EXPECT_EQ(logs.With("Response error").size(), c.content_type == json ? 1u : 0u) << logs.Text();
  }
}

TEST(WebApiErrorTable, RowsWithoutTextShowNothingWithoutACause) {
  Response res;
  WriteError(res, ApiError::kFailed);
  EXPECT_EQ(res.status, 500);
  // Without a cause there is no text to show: the member is left out, giving {} and not
  // {"error":""}.
  EXPECT_EQ(res.body, "{}");
}

}  // namespace
}  // namespace kestor::webapi
