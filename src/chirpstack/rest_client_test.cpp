/*
 * Checks the pure parts of the REST client: how call URLs are built, how server URLs are parsed
 * and redacted, what text an error carries, and how records turn into JSON and back. Nothing here
 * performs an exchange, so replies are made by hand with Reply() and given to HttpErr or
 * HttpResponseError. Larger groups run from case tables, where a new row is a new test. JSON is
 * compared as whole dumped text, so an added, missing or renamed key fails a test.
 */
#include "chirpstack/rest_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "chirpstack/grpc_client.hpp"
#include "support/log_capture.hpp"

namespace kestor::chirpstack {
namespace {

using ::testing::TestWithParam;
using ::testing::ValuesIn;

// ---- request URLs ----

struct UrlCase {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and hold only
  // letters, digits and no spaces or dashes.
  const char* name;
  const char* base;
  const char* want;  // Url("/api/devices")
};

const UrlCase kUrlCases[] = {
    {"BareHostGetsHttp", "chirpstack", "http://chirpstack/api/devices"},
    {"HostAndPortGetHttp", "127.0.0.2:8080", "http://127.0.0.2:8080/api/devices"},
    {"SchemeKept", "https://cs.example:8443", "https://cs.example:8443/api/devices"},
    {"TrailingSlashGivesTwoSlashes", "http://cs:8080/", "http://cs:8080//api/devices"},
    {"PrefixPathKept", "http://cs/lora", "http://cs/lora/api/devices"},
    {"SchemeLowerCased", "HTTP://cs", "http://cs/api/devices"},
    {"Ipv6Literal", "http://[::1]:8080", "http://[::1]:8080/api/devices"},
    {"UnparseableBaseIsUsedAsIs", "http://cs:80a", "http://cs:80a/api/devices"},
};

class UrlTest : public TestWithParam<UrlCase> {};

TEST_P(UrlTest, BuildsAbsoluteUrl) {
  // New refuses an empty text but takes a base it could not parse, which is why the malformed row
  // still gets a client here.
  auto client = RestClient::New(GetParam().base);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Url("/api/devices"), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Rest, UrlTest, ValuesIn(kUrlCases), [](const auto& i) { return std::string(i.param.name); });

TEST(RestClientTest, EmptyBaseUrlIsRefused) {
  auto client = RestClient::New("");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), "RestClient url must not be empty");
}

TEST(RestClientTest, UnparseableBaseUrlIsLogged) {
  // The capture has to exist before the client does. The single expected line then covers New and
  // Url together: the parse failure is logged once, and its reason is part of that line.
  test::LogCapture logs;
  auto client = RestClient::New("http://cs:port");
  ASSERT_TRUE(client);
  client->Url("/api");
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Failed to parse chirpstack url"), std::string::npos);
  EXPECT_NE(lines[0].find("invalid port"), std::string::npos);
}

// ---- server URLs ----

struct ParseCase {
  const char* name;
  const char* text;
  // When false, the three members below are not looked at, and the rows leave them empty.
  bool ok;
  const char* text_back;  // ServerUrl::Text()
  const char* hostname;
  const char* grpc;  // NetworkGrpcAddress
};

const ParseCase kParseCases[] = {
    {"HttpWithPort", "http://127.0.0.2:8080", true, "http://127.0.0.2:8080", "127.0.0.2", "127.0.0.2:8000"},
    {"NoScheme", "chirpstack:8080", true, "//chirpstack:8080", "chirpstack", "chirpstack:8000"},
    {"NoPort", "https://cs.example/x", true, "https://cs.example/x", "cs.example", "cs.example:8000"},
    {"Ipv6", "http://[::1]:8080", true, "http://[::1]:8080", "::1", "[::1]:8000"},
    {"Userinfo", "http://u:p@cs:1", true, "http://u:p@cs:1", "cs", "cs:8000"},
    {"Empty", "", true, "", "", ":8000"},
    {"BadPort", "http://cs:80a", false, "", "", ""},
    {"Space", "http://c s", false, "", "", ""},
    {"ControlChar", "http://cs\n", false, "", "", ""},
    {"BadEscape", "http://cs/%zz", false, "", "", ""},
    {"MissingHost", "http://", false, "", "", ""},
};

class ParseUrlTest : public TestWithParam<ParseCase> {};

TEST_P(ParseUrlTest, Parses) {
  const auto& c = GetParam();
  auto url = ParseServerUrl(c.text);
  ASSERT_EQ(url.has_value(), c.ok) << (url ? url->Text() : url.error().Message());
  auto grpc = NetworkGrpcAddress(c.text);
  // Both functions must agree on what is a valid URL; the gRPC address is derived from the same
  // text.
  ASSERT_EQ(grpc.has_value(), c.ok);
  if (!c.ok) {
    // Only the start is compared, up to "parse ", since the reason after it differs from row to
    // row.
    EXPECT_TRUE(grpc.error().Message().starts_with(std::string("failed to parse chirpstack server url '") + c.text +
                                                   "': parse "))
        << grpc.error().Message();
    // Neither result holds a value here, so the checks below must not be reached.
    return;
  }
  EXPECT_EQ(url->Text(), c.text_back);
  EXPECT_EQ(url->Hostname(), c.hostname);
  EXPECT_EQ(*grpc, c.grpc);
}

INSTANTIATE_TEST_SUITE_P(Rest, ParseUrlTest, ValuesIn(kParseCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ServerUrlTest, RedactedHidesThePassword) {
  auto url = ParseServerUrl("http://admin:s3cret@cs:8080/x");
  ASSERT_TRUE(url);
  // The user name stays readable, and the mask has a fixed width that does not tell the password's
  // length.
  EXPECT_EQ(url->Redacted(), "http://admin:***@cs:8080/x");
}

// ---- query parameters ----

TEST(QueryParamsTest, OnlyLimitWhenOffsetZeroAndNoIds) {
  auto params = ToQueryParams(GetDeviceProfileQuery{1000, 0, "", ""});
  ASSERT_TRUE(params);
  // A zero offset and empty ids are left out of the map altogether instead of being sent as
  // "offset=0" or "organizationID=".
  EXPECT_EQ(*params, (std::map<std::string, std::string>{{"limit", "1000"}}));
  EXPECT_EQ(EncodeQuery(*params), "limit=1000");
}

TEST(QueryParamsTest, AllMembersSortedByName) {
  auto params = ToQueryParams(GetDeviceProfileQuery{10, 20, "3", "a b"});
  ASSERT_TRUE(params);
  // The order comes from std::map, which sorts by key, and not from the struct. A space is written
  // as %20, not as a plus sign.
  EXPECT_EQ(EncodeQuery(*params), "applicationID=a%20b&limit=10&offset=20&organizationID=3");
}

// Limit differs from offset: its zero is sent, so a default query still encodes to "limit=0" and
// not to an empty text.
TEST(QueryParamsTest, LimitZeroIsStillSent) {
  auto params = ToQueryParams(GetDeviceProfileQuery{});
  ASSERT_TRUE(params);
  EXPECT_EQ(EncodeQuery(*params), "limit=0");
}

TEST(PathTest, DevEuiIsEscapedAsOneSegment) {
  EXPECT_EQ(EscapePathSegment("70b3d57ed0001a2b"), "70b3d57ed0001a2b");
  // Unescaped, the slash would start another path segment and the question mark would start the
  // query, so the call would reach a different endpoint.
  EXPECT_EQ(EscapePathSegment("a/b?c d"), "a%2Fb%3Fc%20d");
}

// ---- outcome of a call and error texts ----

HttpResponse Reply(int code, std::string status, HttpRequest req) {
  HttpResponse r;
  r.status_code = code;
  r.status = std::move(status);
  r.request = std::move(req);
  return r;
}

TEST(HttpErrTest, Outcomes) {
  EXPECT_EQ(HttpErr(nullptr).error().Message(), "http resp was nil");
  // The empty request has an empty method, which is tested before the status: the 404 is not
  // reported, and the error says the request is missing.
  HttpResponse detached = Reply(404, "404 Not Found", {});
  EXPECT_EQ(HttpErr(&detached).error().Message(), "http request was nil");
  // Status 0 counts as success here, so a caller cannot use HttpErr to detect that no status
  // arrived. 399 is the last value below the error limit.
  for (int code : {0, 200, 302, 399}) {
    HttpResponse r = Reply(code, "", HttpRequest{"GET", "http://cs/api", std::nullopt, ""});
    EXPECT_TRUE(HttpErr(&r)) << code;
  }
  HttpResponse nf = Reply(404, "404 Not Found", HttpRequest{"GET", "http://cs/api/devices/01", std::nullopt, ""});
  nf.body = R"({"error":"object does not exist"})";
  auto st = HttpErr(&nf);
  ASSERT_FALSE(st);
  // The trailing "null" is the request's body, which a GET does not have. The reply's body is kept
  // out of the text and is found in Detail().
  EXPECT_EQ(st.error().Message(), "request failed with 404 Not Found: GET http://cs/api/devices/01 - null");
  EXPECT_EQ(HttpStatusOf(st.error()), 404);
  EXPECT_EQ(st.error().Detail(), nf.body);
  // Wrapping adds text in front but keeps the cause in the chain, so callers can still branch on
  // 404 or 409 after several layers.
  EXPECT_EQ(HttpStatusOf(Error::Wrap("failed to create or update device: %w", st.error())), 404);
  EXPECT_EQ(HttpStatusOf(Error("plain")), 0);
}

struct MaskCase {
  const char* name;
  Json body;
  const char* want_text;
  // Values searched for in the text one by one, on top of the exact comparison, so a failure names
  // the secret that got through.
  std::vector<std::string> secrets;
};

class MaskTest : public TestWithParam<MaskCase> {};

TEST_P(MaskTest, SecretsNeverInErrorText) {
  const auto& c = GetParam();
  HttpResponseError err(Reply(401, "401 Unauthorized", HttpRequest{"POST", "http://cs/api/x", c.body, "tok"}));
  const std::string text = err.Error();
  EXPECT_EQ(text, std::string("request failed with 401 Unauthorized: POST http://cs/api/x - ") + c.want_text);
  for (const auto& s : c.secrets) EXPECT_EQ(text.find(s), std::string::npos) << s;
  EXPECT_EQ(err.StatusCode(), 401);
}

// Every masked value becomes six asterisks, even the four characters of "g00d", so its length
// stays hidden. An empty secret stays empty, which lets a reader of the log see that the key was
// not set. The devEUI is not masked, since it is needed to find the device.
const MaskCase kMaskCases[] = {
    {"LoginPassword",
     Json(User{"admin", "admin", "pa55word"}),
     R"({"email":"admin","password":"******","username":"admin"})",
     {"pa55word"}},
    {"DeviceKeys",
     Json(DeviceKeysRequest{DeviceKeys{"00112233445566778899aabbccddeeff", "0102030405060708", "g00d",
                                       "ffeeddccbbaa99887766554433221100"}}),
     R"({"deviceKeys":{"appKey":"******","devEUI":"0102030405060708","genAppKey":"******","nwkKey":"******"}})",
     {"00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100", "g00d"}},
    {"EmptySecretsStayEmpty",
     Json(DeviceKeysRequest{DeviceKeys{"", "01", "", ""}}),
     R"({"deviceKeys":{"appKey":"","devEUI":"01","genAppKey":"","nwkKey":""}})",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Rest, MaskTest, ValuesIn(kMaskCases), [](const auto& i) { return std::string(i.param.name); });

// The masking of the body does not cover the URL; a password in the base URL is hidden separately.
TEST(HttpResponseErrorTest, UrlPasswordIsRedacted) {
  HttpResponseError err(Reply(500, "500 Internal Server Error",
                              HttpRequest{"GET", "http://u:topsecret@cs/api/devices/01", std::nullopt, ""}));
  EXPECT_EQ(err.Error(), "request failed with 500 Internal Server Error: GET http://u:***@cs/api/devices/01 - null");
}

// ---- records ----

TEST(RecordsTest, DeviceHasEveryKeyEvenWhenEmpty) {
  // Empty members are written out with their empty or zero values and not dropped. The keys come
  // out in alphabetical order, whatever the order of the struct's members.
  const Json j = CreateDevice{Device{}};
  EXPECT_EQ(j.dump(), R"({"device":{"applicationID":"","description":"","devEUI":"","deviceProfileID":"","name":"",)"
                      R"("referenceAltitude":0,"skipFCntCheck":false,"tags":{},"variables":{}}})");
}

TEST(RecordsTest, DownlinkRequestKeys) {
  const Json j = DeviceDownlinkRequest{DeviceDownlink{true, "AQI=", "0102030405060708", 0, 10, ""}};
  EXPECT_EQ(j.dump(), R"({"deviceQueueItem":{"confirmed":true,"data":"AQI=","devEUI":"0102030405060708",)"
                      R"("fCnt":0,"fPort":10,"jsonObject":""}})");
}

TEST(RecordsTest, GatewayKeys) {
  // The location is given as an explicit empty object, because a default Json value would be
  // written as null instead of {}.
  Gateway gw{"b827ebfffe6c3a11", "modbus-gateway", "Created by Modbus Server", "1", "2", "", Json::object()};
  EXPECT_EQ(Json(CreateGatewayRequest{gw}).dump(),
            R"({"gateway":{"description":"Created by Modbus Server","id":"b827ebfffe6c3a11","location":{},)"
            R"("name":"modbus-gateway","networkServerID":"1","organizationID":"2","serviceProfileID":""}})");
}

// The count arrives as a JSON string and is kept as text, and a null timestamp is accepted without
// failing the whole reply.
TEST(RecordsTest, ProfileReplyWithStringCountsDecodes) {
  auto r = DecodeDeviceProfileResponse(Json::parse(
      R"({"totalCount":"2","result":[{"id":"f293e453-6d9c-4a22-8c4d-99b2dbe4e94f","name":"a","organizationID":"1",)"
      R"("networkServerID":"1","createdAt":"2024-02-01T09:12:44Z","updatedAt":null,"networkServerName":"x"}]})"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->total_count, "2");
  ASSERT_EQ(r->result.size(), 1u);
  EXPECT_EQ(r->result[0].name, "a");
  EXPECT_EQ(r->result[0].organization_id, "1");
}

// An integer member accepts a number written with a fraction part: 12.0 becomes 12. The null
// "lastSeenAt" is accepted as well.
TEST(RecordsTest, DeviceReplyWithFractionalAltitudeDecodes) {
  auto r = DecodeDeviceResponse(
      Json::parse(R"({"device":{"devEUI":"01","applicationID":"1","referenceAltitude":12.0,"skipFCntCheck":true,)"
                  R"("tags":{"a":"b"},"variables":{}},"lastSeenAt":null})"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->device.reference_altitude, 12);
  EXPECT_TRUE(r->device.skip_f_cnt_check);
  EXPECT_EQ(r->device.tags["a"], "b");
}

TEST(RecordsTest, WrongMemberTypeIsAnError) {
  EXPECT_FALSE(DecodeDeviceDownlinkResponse(Json::parse(R"({"fCnt":"x"})")));
  // A fraction is truncated when the member's type holds it, and is an error when it does not.
  for (const char* f_cnt : {"-1e121", "4294967296.0", "-1.0", "1e300"}) {
    // Doubled braces are literal ones for fmt, so the first round parses {"fCnt":-1e121}.
    // 4294967296.0 is one above the largest 32-bit unsigned value, and -1.0 is below its range.
    EXPECT_FALSE(DecodeDeviceDownlinkResponse(Json::parse(fmt::format(R"({{"fCnt":{}}})", f_cnt)))) << f_cnt;
  }
  // The largest accepted case: dropping .9 leaves 4294967295, which still fits.
  auto top = DecodeDeviceDownlinkResponse(Json::parse(R"({"fCnt":4294967295.9})"));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->f_cnt, 4294967295u);
  EXPECT_FALSE(DecodeLoginResponse(Json::parse(R"({"jwt":[1]})")));
  // A reply whose top level is an array is refused; it is not read as a record with all members
  // missing.
  EXPECT_FALSE(DecodeDeviceResponse(Json::parse(R"([])")));
}

// "Error", "CODE" and "Details" fill the same members as their lower-case forms, so the spelling
// used by the server does not matter.
TEST(RecordsTest, GatewayErrorBodyMatchesKeysWithoutCase) {
  auto r = DecodeGatewayErrorResponse(
      Json::parse(R"({"Error":"object already exists","CODE":6,"message":"m","Details":[{"x":1}]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "object already exists");
  EXPECT_EQ(r->code, 6);
  EXPECT_EQ(r->message, "m");
  EXPECT_EQ(r->details.size(), 1u);
}

}  // namespace
}  // namespace kestor::chirpstack
