// The web API over real loopback HTTP: the service runs in this process on 127.0.0.1 and libcurl
// is the client. A daemon-like host (webapi_host) covers the process-level behaviour.
// GCC 12 reports std::optional<std::string> arguments as maybe-uninitialized (a known false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "metrics/metrics.hpp"
#include "support/jwt.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "util/app_info.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"
#include "webapi/http_service.hpp"
#include "webapi/network.hpp"

namespace kestor::webapi {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the web API's observable contract, meaning status codes, header order, exact body bytes,
// saved files and log lines, from the client's side of a socket. The WebApi fixture writes a
// configuration into a temporary folder, builds the routes from it and runs the service on its own
// thread; tests then send requests through Call, or through SendRaw where libcurl would not send
// the bytes needed. Replies come back as Reply values or raw text. Start must finish before a
// request is made, and Stop must cancel the context before it joins the thread. WebApiHost instead
// starts a separate program, for what can only be seen from outside a process: exit codes, signals
// and the shutdown deadline.
constexpr const char* kSecret = "test-secret-0123456789";

// What one request brought back. The status stays 0 when the transfer failed before a response
// arrived, so a comparison with a real code fails too.
struct Reply {
  long status = 0;
  // A multimap because a response may repeat a header. Equal keys keep the order in which they
  // were inserted, so All returns repeated lines such as Vary in the order the server sent them.
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  // Takes the name by value and lowers its case, to match the keys OnHeader stored; a lookup with
  // All("Vary") therefore searches for "vary". An absent header gives an empty list.
  std::vector<std::string> All(std::string name) const {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> out;
    auto [b, e] = headers.equal_range(name);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    return out;
  }
  // Returns the first line of that name, or an empty string if there is none. An empty result does
  // not tell an absent header from an empty one; Has does.
  std::string Header(const std::string& name) const {
    auto all = All(name);
    return all.empty() ? "" : all.front();
  }
  bool Has(const std::string& name) const { return !All(name).empty(); }
  // Throws if the body is not JSON, which ends the test with a failure. Tests that care about
  // member order or escapes compare the body text instead.
  json Json() const { return json::parse(body); }
};

// libcurl may deliver the body in several pieces, so each one is appended. Returning any count
// other than size * n would make libcurl abort the transfer.
size_t OnBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}
// Called by libcurl once per header line, including the status line and the blank line at the end.
// Those two hold no colon and so add no entry.
size_t OnHeader(char* p, size_t size, size_t n, void* user) {
  std::string line(p, size * n);
  auto* reply = static_cast<Reply*>(user);
  if (line.rfind("HTTP/", 0) == 0) reply->headers.clear();  // a new response (e.g. after 100)
  // The split is at the first colon, so a value with colons of its own, such as a time of day,
  // stays whole.
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The value still carries the blank after the colon and the line end, so both ends are
    // trimmed. " no-cache\r\n" becomes "no-cache".
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.pop_back();
    reply->headers.emplace(name, value);
  }
  return size * n;
}

// Sends one request on a new connection and waits up to 30 s for the reply. An absent body and an
// empty one differ: without a value no body is set up at all, while an empty string goes out as a
// body of length 0. The headers are taken by value because one more is added below.
Reply Call(int port, const std::string& method, const std::string& path, std::vector<std::string> headers = {},
           const std::optional<std::string>& body = std::nullopt) {
  CURL* curl = curl_easy_init();
  Reply reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // HEAD needs its own option. Sent as a custom method name, libcurl would still wait for the body
  // that Content-Length announces, and the call would run into the timeout.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    // libcurl keeps this pointer and does not copy the bytes, so the body must live until the
    // transfer is over; it belongs to the caller and does. Setting this option also makes libcurl
    // send a form content type unless a header replaces it.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    // The explicit size lets bodies with zero bytes through; without it libcurl would measure the
    // data with strlen and cut it at the first one.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  // A name with nothing after the colon tells libcurl to leave that header out.
  headers.push_back("Expect:");  // no 100-continue round trip
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  const CURLcode rc = curl_easy_perform(curl);
  // A non-fatal check, since the fatal kind cannot be used in a function that returns a value. The
  // path is cut to 100 characters because some tests send one of 64 KiB.
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " for " << method << " " << path.substr(0, 100);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The list may be freed only after the transfer, as libcurl reads it while sending.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

std::string B64(const std::string& s) { return Base64UrlEncode(AsBytes(s)); }
// On text that does not decode, the test is marked as failed and an empty string is returned, so
// the caller's comparison fails as well instead of reading a missing value.
std::string FromB64(const std::string& s) {
  auto bytes = Base64UrlDecode(s);
  EXPECT_TRUE(bytes.has_value()) << s;
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}
// A compact token built independently of the server's code.
std::string MakeToken(const std::string& header, const std::string& claims, const std::string& key = kSecret,
                      const EVP_MD* md = EVP_sha512()) {
  // The header text and the digest are separate arguments, so a test can pair a header that names
  // one algorithm with a signature made by another.
  return test::MakeToken(header, claims, key, md);
}
// Whole seconds since the epoch, the unit of the exp, iat and nbf claims. The fraction is cut off,
// so a value taken just before a request is never above the one the server computes.
long long Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using test::LogCapture;

const std::string kIndexHtml = "<!doctype html><title>React App</title>";
const std::string kMainJs = "console.log('main');";
// The length is given because the text holds a zero byte at which a plain conversion would stop.
// The literal has 14 bytes, and 15 takes in its terminating zero as well.
const std::string kFont = std::string("wOF2\0\1\2\3binary", 15);
// Starts with a zero byte, so without the explicit length of 16 (6 leading bytes and the 10 of
// "icon-bytes") the string would be empty.
const std::string kIcon = std::string("\0\0\1\0\1\0icon-bytes", 16);
// Must stay below the strings it refers to: objects in one source file are initialised from top to
// bottom, and an entry made earlier would see an unconstructed string. The paths have no leading
// slash, while the requests for them do.
const EmbeddedFile kUiFiles[] = {
    {"index.html", kIndexHtml},
    {"static/js/main.1a2b.js", kMainJs},
    {"static/css/main.3c4d.CSS", "body{}"},
    {"static/media/MaterialIcons-Regular.5e6f.woff2", kFont},
    {"favicon.ico", kIcon},
    {"robots.txt", "User-agent: *\nDisallow:\n"},
};

// The service on a loopback port, with its files in a temporary folder.
class WebApi : public ::testing::Test {
 protected:
  void SetUp() override { Start(DefaultYaml()); }
  void TearDown() override { Stop(); }

  // Port 0 lets the kernel choose a free port, so tests can run side by side. The password holds
  // characters that JSON encoders may escape, which shows whether login compares the decoded text.
  // The files section comes last, so a test may append a line to it.
  std::string DefaultYaml() const {
    return fmt::format(
        "dataDir: {0}/data\n"
        "http:\n  listenAddr: 127.0.0.1:0\n  tokenSecret: {1}\n"
        "chirpstack:\n  username: admin\n  password: s3cret<&>\n"
        "files:\n  interfaces: {0}/files/interfaces\n  network: {0}/files/dhcpcd.conf\n"
        "  localConf: {0}/files/local_conf.json\n",
        dir_.Path().string(), kSecret);
  }

  // Brings the service up and returns once it accepts connections. It may be called again after
  // Stop; the temporary folder and its files are then kept, and the configuration file is written
  // anew.
  void Start(const std::string& yaml) {
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "files");
    std::filesystem::create_directories(dir_ / "root");
    config_path_ = dir_ / "modbus-server.yaml";
    test::WriteFile(config_path_, yaml);
    config::Loader loader;
    SetupDefaultConfig(loader);
    // The same text that went to disk is parsed here, so the file served under the key "config"
    // matches the settings in use.
    ASSERT_TRUE(loader.ReadText(yaml, "yaml").has_value());
    auto cfg = LoadConfig(loader);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    config_ = *cfg;
    RouteOptions options;
    options.config_file = config_path_.string();
    options.data_dir = config_.data_dir;
    // The network settings tests find their file below this folder, so the machine's own /etc
    // stays untouched.
    options.root = dir_ / "root";
    // Points into the temporary folder, where nothing exists until the reboot test writes a
    // script. No test can restart the machine that runs it.
    options.reboot_command = {(dir_ / "reboot").string(), "--reboot"};
    options.ui_files = kUiFiles;
    // The service gets a pointer into config_, which is a member for this reason: it has to stay
    // in place while the service runs.
    service_ = std::make_unique<HttpService>(&config_.http);
    ASSERT_TRUE(InitRoutes(service_->GetRouter(), config_, options).has_value());
    // A cancelled context cannot be used again, so each start makes a new one.
    ctx_ = Context::Background().WithCancel();
    // run_status_ is written on this thread and read in Stop only after the join, so it needs no
    // lock.
    runner_ = std::jthread([this] { run_status_ = service_->Run(ctx_); });
    // The port reads as 0 until the socket is bound, so it is checked first; the trial connection
    // then shows that the listener answers. Without the wait the first request of a test could be
    // refused.
    ASSERT_TRUE(
        test::WaitFor([&] { return service_->BoundPortForTest() > 0 && test::CanConnect("127.0.0.1", Port()); }, 10s));
  }

  // Safe to call twice: a test may stop the service itself and TearDown then finds the pointer
  // empty. The order matters, as Run returns after the cancel, the join makes its status readable,
  // and only then may the service be destroyed.
  void Stop() {
    if (!service_) return;
    ctx_.Cancel();
    if (runner_.joinable()) runner_.join();
    EXPECT_TRUE(run_status_.has_value());
    service_.reset();
  }

  // Needs a running service, since it reads the port through service_, which Stop clears.
  int Port() const { return service_->BoundPortForTest(); }
  Reply Get(const std::string& path, std::vector<std::string> headers = {}) {
    return Call(Port(), "GET", path, headers);
  }
  Reply Post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    return Call(Port(), "POST", path, headers, body);
  }
  // Returns an empty token if the answer has no such member. The failed status check above it then
  // names the cause.
  std::string Login() {
    auto r = Post("/api/login", R"({"user":"admin","password":"s3cret<&>"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("access_token", "");
  }
  // Logs in on first use and keeps the token for the rest of the test. It writes token_ without a
  // lock, so a test with several threads must call it before they start.
  std::string Bearer() {
    if (token_.empty()) token_ = Login();
    return "Authorization: Bearer " + token_;
  }
  Reply AuthGet(const std::string& path) { return Get(path, {Bearer()}); }
  Reply AuthPost(const std::string& path, const std::string& body) { return Post(path, body, {Bearer()}); }

  // Declared first, so it captures log lines before the service exists and is destroyed after
  // everything else here.
  LogCapture logs_{Level::kDebug};
  TempDir dir_;
  std::filesystem::path config_path_;
  Config config_;
  std::unique_ptr<HttpService> service_;
  Context ctx_ = Context::Background();
  Status run_status_;
  // Declared after the service, the context and the status it uses. Members are destroyed in
  // reverse order, so the thread is joined before any of them goes away.
  std::jthread runner_;
  std::string token_;
};

// ---------------------------------------------------------------------------------------------
// Cross-origin headers

TEST_F(WebApi, PreflightIsAnsweredBeforeAuthentication) {
  // The method is asked for in lower case and comes back as "POST"; the header names are split at
  // commas and at blanks alike, and come back in canonical case. The 200 without a token shows
  // that the cross-origin step runs ahead of the token check.
  auto r = Call(Port(), "OPTIONS", "/api/file",
                {"Origin: http://ui.example", "Access-Control-Request-Method: post",
                 "Access-Control-Request-Headers: authorization,x-custom-header content-type"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Authorization, X-Custom-Header, Content-Type");
  EXPECT_FALSE(r.Has("Access-Control-Allow-Credentials"));  // never together with "*"
  EXPECT_EQ(r.Header("Access-Control-Max-Age"), "300");
  // Three separate Vary lines in this order, not one joined line; ElementsAre would fail on either
  // difference.
  EXPECT_THAT(r.All("Vary"), ElementsAre("Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"));
}

TEST_F(WebApi, PreflightWithoutRequestedHeadersOmitsAllowHeaders) {
  auto r = Call(Port(), "OPTIONS", "/version", {"Origin: http://x", "Access-Control-Request-Method: GET"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET");
  EXPECT_FALSE(r.Has("Access-Control-Allow-Headers"));
}

TEST_F(WebApi, PreflightForMethodOutsideTheListGetsOnlyVary) {
  // A refused preflight is still a 200 with an empty body. What tells the browser no is the
  // absence of the Allow headers, so their absence is what gets checked.
  auto r = Call(Port(), "OPTIONS", "/api/file", {"Origin: http://x", "Access-Control-Request-Method: PATCH"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_THAT(r.All("Vary"), ElementsAre("Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"));
  for (const char* h : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Max-Age",
                        "Access-Control-Allow-Credentials"}) {
    EXPECT_FALSE(r.Has(h)) << h;
  }
}

TEST_F(WebApi, OptionsWithoutOriginIsRoutedLikeAnyRequest) {
  // Without Origin this is no preflight, although it names a method. It goes on to the token check
  // and gets the 401 there, with the single Vary line of an ordinary request.
  auto r = Call(Port(), "OPTIONS", "/api/file", {"Access-Control-Request-Method: POST"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Json(), json({{"error", "no token"}}));
  EXPECT_THAT(r.All("Vary"), ElementsAre("Origin"));
  EXPECT_FALSE(r.Has("Access-Control-Allow-Origin"));
}

TEST_F(WebApi, SimpleRequestsGetVaryAndOriginHeadersOnlyWithOrigin) {
  // Vary is present even when no Origin was sent, because the answer would differ with one and a
  // cache has to know that.
  auto plain = Get("/version");
  EXPECT_THAT(plain.All("Vary"), ElementsAre("Origin"));
  EXPECT_FALSE(plain.Has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(plain.Has("Access-Control-Allow-Credentials"));

  auto cross = Get("/version", {"Origin: http://ui.example"});
  EXPECT_THAT(cross.All("Vary"), ElementsAre("Origin"));
  EXPECT_EQ(cross.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(cross.Has("Access-Control-Allow-Credentials"));  // never together with "*"

  // A method outside the list still gets Vary, but no grant.
  auto patch = Call(Port(), "PATCH", "/api/health", {"Origin: http://ui.example"});
  EXPECT_THAT(patch.All("Vary"), ElementsAre("Origin"));
  EXPECT_FALSE(patch.Has("Access-Control-Allow-Origin"));
}

// ---------------------------------------------------------------------------------------------
// Static UI, "/version", "/metrics"

TEST_F(WebApi, StaticFilesCarryNoCacheHeadersAndNeverAnswer304) {
  // The date in 2099 is later than any file could be, so a handler that honoured If-Modified-Since
  // would answer 304 without a body. The full page shows that both conditions are ignored.
  auto r = Get("/", {"If-None-Match: \"abc\"", "If-Modified-Since: Thu, 01 Jan 2099 00:00:00 GMT"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kIndexHtml);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Header("Expires"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
  EXPECT_EQ(r.Header("Pragma"), "no-cache");
  EXPECT_EQ(r.Header("X-Accel-Expires"), "0");
  // With no validator in the reply, a browser has nothing to send back in a later conditional
  // request.
  EXPECT_FALSE(r.Has("Last-Modified"));
  EXPECT_FALSE(r.Has("ETag"));
}

TEST_F(WebApi, StaticContentTypes) {
  struct Case {
    std::string path;
    std::string type;
    std::string body;
  };
  // The ".CSS" entry checks that the extension is matched without regard to case. The font and the
  // icon hold zero bytes, so they also show that binary content arrives uncut.
  const Case cases[] = {
      {"/static/js/main.1a2b.js", "text/javascript", kMainJs},
      {"/static/css/main.3c4d.CSS", "text/css", "body{}"},
      {"/static/media/MaterialIcons-Regular.5e6f.woff2", "font/woff2", kFont},
      {"/favicon.ico", "image/x-icon", kIcon},
      {"/robots.txt", "text/plain; charset=utf-8", "User-agent: *\nDisallow:\n"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    // The length is compared apart from the body, because the client would also accept a reply
    // without a Content-Length.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size())) << c.path;
    EXPECT_EQ(r.Header("Pragma"), "no-cache") << c.path;
  }
}

TEST_F(WebApi, StaticFilesServeByteRanges) {
  // Both ends of a range count, so 0-9 is ten bytes, "User-agent". The file has 24 bytes, 14 in
  // its first line and 10 in its second, line ends included.
  auto r = Get("/robots.txt", {"Range: bytes=0-9"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "User-agent");
  EXPECT_EQ(r.Header("Content-Range"), "bytes 0-9/24");
  // If-Range is dropped with the other conditional headers, so the range still applies.
  auto tail = Get("/robots.txt", {"Range: bytes=-10", "If-Range: \"old\"", "Accept-Encoding: gzip, br"});
  // The request allows gzip, yet the part comes uncompressed: a suffix of 10 has to mean the last
  // ten bytes of the file itself, "Disallow:\n".
  EXPECT_FALSE(tail.Has("Content-Encoding"));
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "Disallow:\n");
  // The range starts at byte 100 of a 24-byte file, so there is nothing to send and the answer is
  // 416, not the whole file.
  auto beyond = Get("/robots.txt", {"Range: bytes=100-200"});
  EXPECT_EQ(beyond.status, 416);
}

TEST_F(WebApi, StaticFilesAreNeverBrotliCompressed) {
  // Brotli at the library's level takes seconds for the UI bundle; gzip is used instead.
  EXPECT_EQ(Get("/static/js/main.1a2b.js", {"Accept-Encoding: gzip, deflate, br"}).Header("Content-Encoding"), "gzip");
  // When brotli is the sole coding on offer, the file goes out as it is. The client is not set to
  // decode anything, so the body comparison below sees the bytes as sent.
  auto br_only = Get("/static/js/main.1a2b.js", {"Accept-Encoding: br;q=1.0"});
  EXPECT_EQ(br_only.status, 200);
  EXPECT_FALSE(br_only.Has("Content-Encoding"));
  EXPECT_EQ(br_only.body, kMainJs);
}

TEST_F(WebApi, MissingStaticFileIs404) {
  // Folder paths give no listing, with or without the final slash, and "/version" matches as a
  // whole path, not as a prefix.
  for (const char* path : {"/nothing.js", "/static", "/static/js/", "/version/x"}) {
    auto r = Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

TEST_F(WebApi, HeadOfStaticFileHasNoBody) {
  auto r = Call(Port(), "HEAD", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // The length is the one a GET would report, although no body follows.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(kIndexHtml.size()));
}

TEST_F(WebApi, VersionReportsTheBuild) {
  auto r = Get("/version");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  const auto& info = GetAppInfo();
  // Compared as text, which fixes the order of the members as well as their values.
  EXPECT_EQ(r.body,
            fmt::format(R"({{"version":"{}","commit":"{}","date":"{}"}})", info.version, info.commit, info.date));
  EXPECT_FALSE(r.Has("Cache-Control"));
  EXPECT_FALSE(r.Has("Pragma"));
}

TEST_F(WebApi, MetricsShowsTheRegistryWithoutAuthentication) {
  // The service runs in this process, so a gauge registered by the test lands in the registry that
  // "/metrics" prints.
  metrics::NewGauge("webapi_test_gauge", "a gauge of the web API test").Set(3);
  auto r = Get("/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(r.body, HasSubstr("# HELP webapi_test_gauge a gauge of the web API test\n"));
  EXPECT_THAT(r.body, HasSubstr("# TYPE webapi_test_gauge gauge\nwebapi_test_gauge 3\n"));
  EXPECT_FALSE(r.Has("Cache-Control"));
  EXPECT_EQ(Call(Port(), "POST", "/metrics", {}, "").status, 200);  // any method
}

TEST_F(WebApi, HealthNeedsATokenAndReportsTheVersion) {
  EXPECT_EQ(Get("/api/health").status, 401);
  auto r = AuthGet("/api/health");
  EXPECT_EQ(r.status, 200);
  // Unlike "/version", the member names are capitalised, and Commit and Date stay empty even when
  // the build has values for them.
  EXPECT_EQ(r.body, fmt::format(R"({{"Version":"{}","Commit":"","Date":""}})", GetAppInfo().version));
}

// ---------------------------------------------------------------------------------------------
// Routing inside "/api"

TEST_F(WebApi, UnknownApiPathIs404AndWrongMethodIs405) {
  // The token is sent along because the check comes before routing below "/api"; without it these
  // paths would give 401 and hide the 404.
  auto missing = AuthGet("/api/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=utf-8");
  // The prefix alone is no route, and neither is "/api/network" although a longer path below it
  // is.
  EXPECT_EQ(AuthGet("/api").status, 404);
  EXPECT_EQ(AuthGet("/api/network").status, 404);

  struct Case {
    std::string method;
    std::string path;
    std::vector<std::string> allow;
  };
  // The trailing slash in "/api/file/" reaches the same route as the path without it.
  const Case cases[] = {
      {"DELETE", "/api/file", {"GET", "POST"}},
      {"PUT", "/api/file/", {"GET", "POST"}},
      {"POST", "/api/health", {"GET"}},
      {"GET", "/api/system/restart", {"POST"}},
      {"DELETE", "/api/network/settings", {"GET", "POST"}},
  };
  for (const auto& c : cases) {
    auto r = Call(Port(), c.method, c.path, {Bearer()});
    EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "") << c.path;
    // One Allow line per method, in this order. A single line "GET, POST" would be one element and
    // fail the comparison.
    EXPECT_EQ(r.All("Allow"), c.allow) << c.path;
  }
  // Without a token the check comes first.
  EXPECT_EQ(Call(Port(), "DELETE", "/api/file").status, 401);
  // GET of the login path falls through to the protected sub-router.
  EXPECT_EQ(Get("/api/login").status, 401);
}

// ---------------------------------------------------------------------------------------------
// Login and tokens

TEST_F(WebApi, LoginIssuesAnHs512TokenForOneYear) {
  // The two clock readings enclose the request, so the iat claim must lie between them whatever
  // the time it took.
  const long long before = Now();
  auto r = Post("/api/login", R"({"user":"admin","password":"s3cret<&>","extra":1})");
  const long long after = Now();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  const json body = r.Json();
  EXPECT_EQ(body["token_type"], "bearer");
  EXPECT_EQ(body["refresh_token"], "");
  // A year of 365 days is 31536000 s. The value is the time left when the answer is written, just
  // after the token was made, so the cut to whole seconds already gives 31535999, or 31535998 if a
  // second passes between.
  EXPECT_THAT(body["expires_in"].get<long long>(), ::testing::AllOf(::testing::Ge(31535998), ::testing::Le(31535999)));
  // Member order of the answer.
  EXPECT_THAT(r.body,
              ::testing::MatchesRegex(
                  R"(\{"access_token":"[^"]+","refresh_token":"","token_type":"bearer","expires_in":[0-9]+\})"));

  const std::string token = body["access_token"];
  // The first and the last dot bound the claims; everything before the last one is the signed
  // text. Equal positions would mean fewer than three parts, and the cuts below would make no
  // sense.
  const auto d1 = token.find('.');
  const auto d2 = token.rfind('.');
  ASSERT_NE(d1, d2);
  EXPECT_EQ(FromB64(token.substr(0, d1)), R"({"alg":"HS512","kid":"OauthTokenSecret","typ":"JWT"})");
  const std::string claims_text = FromB64(token.substr(d1 + 1, d2 - d1 - 1));
  // The claims are checked as text up to exp, which fixes their order; the times that follow
  // change with each run and are checked as numbers.
  EXPECT_THAT(claims_text, StartsWith(R"({"iss":"kestor-lorawan-modbus-gateway","sub":"admin","aud":[""],"exp":)"));
  const json claims = json::parse(claims_text);
  EXPECT_GE(claims["iat"].get<long long>(), before);
  EXPECT_LE(claims["iat"].get<long long>(), after);
  // exp and iat may come from separate clock readings, so a second that ticks over between them
  // makes the difference one less than a full year.
  EXPECT_THAT(claims["exp"].get<long long>() - claims["iat"].get<long long>(), ::testing::AnyOf(31536000, 31535999));
  // The signature is recomputed here over header and claims with the dot between them, so an error
  // shared by the server's signing and checking code would still show.
  EXPECT_EQ(FromB64(token.substr(d2 + 1)), test::Hmac(EVP_sha512(), kSecret, token.substr(0, d2)));
}

// A loopback connection to the port with the request sent as raw bytes (10 s limits on both
// directions); -1 if either failed.
int SendRaw(int port, std::string_view request) {
  // The close-on-exec flag keeps a command started by the service in this same process from
  // inheriting the client's socket.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The request has to go out in a single send; a partial one counts as failure. MSG_NOSIGNAL
  // turns a connection closed by the server into an error return, where a SIGPIPE would end the
  // whole test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    return fd;
  }
  ::close(fd);
  return -1;
}

// One request written as raw bytes; the first response the server sends back (head and body, up
// to its Content-Length), or what came before it closed.
std::string RawExchange(int port, std::string_view request) {
  // A connection that failed gives an empty result, which matches no expected reply.
  const int fd = SendRaw(port, request);
  std::string out;
  if (fd >= 0) {
    char buf[4096];
    // Ends when the server closes the connection, or when the receive limit of SendRaw runs out
    // and recv returns -1.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
      const auto head_end = out.find("\r\n\r\n");
      const auto length = out.find("\r\nContent-Length: ");
      // Both marks must be there, with the length ahead of the blank line. That rules out a
      // half-received head as well as the same words inside a body.
      if (head_end != std::string::npos && length != std::string::npos && length < head_end) {
        // The 4 is the blank line and 18 the size of "\r\nContent-Length: "; stoul stops at the
        // line end after the digits. For a length of 0 the reply ends right behind the blank line.
        const std::size_t end = head_end + 4 + std::stoul(out.substr(length + 18));
        if (out.size() >= end) {
          out.resize(end);
          break;
        }
      }
    }
    ::close(fd);
  }
  return out;
}

// Bodies refused while they are read get a bare status and the connection closed: no body, no
// headers of the router's middlewares.
TEST_F(WebApi, RefusedBodiesGetABareStatus) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  // An unfinished head: each case adds its length or coding header and the blank line that ends
  // it.
  const std::string head = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // The whole reply is spelled out, so an additional header, such as a Vary line, would make the
  // comparison fail.
  const std::string too_large =
      "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n"
      "Keep-Alive: timeout=5, max=5\r\n\r\n";
  const std::string bad =
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n"
      "Keep-Alive: timeout=5, max=5\r\n\r\n";
  // The first two cases carry the same amount: 4097 bytes is 1001 in the hexadecimal notation of a
  // chunk size. One is refused by its announced length, the other while its chunk is read.
  const Case cases[] = {
      {"login length above the cap", head + "Content-Length: 4097\r\n\r\n" + std::string(4097, ' '), too_large},
      {"chunked login body above the cap",
       head + "Transfer-Encoding: chunked\r\n\r\n1001\r\n" + std::string(4097, 'x') + "\r\n0\r\n\r\n", too_large},
      {"chunk size not hex", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", bad},
  };
  for (const auto& c : cases) EXPECT_EQ(RawExchange(Port(), c.request), c.reply) << c.name;
  // The server goes on serving.
  EXPECT_EQ(Get("/version").status, 200);
}

// Everything the server sends on one connection until it closes it (or 10 s pass).
std::string RawUntilClose(int port, std::string_view request) {
  // Without a close from the server, this waits for the full receive limit. Requests that leave
  // the connection open should therefore be followed by one that asks for it to be closed.
  const int fd = SendRaw(port, request);
  std::string out;
  if (fd >= 0) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  return out;
}

// A reply that leaves the body unread ends the connection, and a body that no route reads is
// dropped: the body's bytes are never served as a request of their own, whatever they hold.
TEST_F(WebApi, UnreadBodyIsNeverTakenForTheNextRequest) {
  // A complete request of 42 bytes, used as body content. If the server took the body for a new
  // request, it would answer this one too and the number of replies would be too high.
  const std::string smuggled = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string login = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    // How many responses the connection must carry in total. This count, more than the status
    // line, shows where the server saw the body end.
    std::size_t replies;
  };
  // In the first case the request fills the start of the body and 4055 blanks bring it to the
  // announced 4097 bytes. A server that refused it and read on would come upon the request at
  // once.
  std::vector<Case> cases = {
      {"login length above the cap",
       login + "Content-Length: 4097\r\n\r\n" + smuggled + std::string(4097 - smuggled.size(), ' '),
       "HTTP/1.1 413 Payload Too Large\r\n", 1},
      {"multipart body",
       login + "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled,
       "HTTP/1.1 ", 1},
  };
  // A body on a method whose routes take none keeps the connection: the request after it, which
  // closes the connection, gets the second and last reply.
  const std::string closing = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // The announced length covers exactly the inner request, so the closing one starts right behind
  // it. Two replies mean the body was skipped whole; three would mean it was served, and one that
  // the connection ended early.
  for (const char* method : {"GET", "HEAD", "OPTIONS", "DELETE", "TRACE", "CONNECT"}) {
    cases.push_back({method,
                     std::string(method) + " /version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                         std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled + closing,
                     "HTTP/1.1 ", 2});
  }
  // Transfer codings are case-insensitive: "Chunked" is a chunked body as well, read whole.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
  // The chunk size is written in hexadecimal, 2a for the 42 bytes. The 500 is the login handler
  // failing to decode the content as JSON, which shows that the body reached it; the second reply
  // belongs to the closing request.
  for (const char* coding : {"chunked", "Chunked", "CHUNKED"}) {
    cases.push_back({std::string("login, ") + coding,
                     login + "Transfer-Encoding: " + coding + "\r\n\r\n" + chunk + closing,
                     "HTTP/1.1 500 Internal Server Error\r\n", 2});
  }
  // A body whose end is not known for sure is refused, and the connection ends.
  cases.push_back({"a coding before chunked", login + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk + closing,
                   "HTTP/1.1 501 Not Implemented\r\n", 1});
  // The two headers give different ends for the same body, so neither is believed and no second
  // reply follows.
  cases.push_back({"chunked and a length",
                   login + "Content-Length: " + std::to_string(chunk.size()) +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + closing,
                   "HTTP/1.1 400 Bad Request\r\n", 1});
  // The first value contains a line end and so becomes two Content-Length headers that disagree.
  // The others are not a number, carry a sign, list two values, or announce far more than is sent.
  for (const char* length : {"1\r\nContent-Length: 2", "abc", "-1", "+5", "5, 5", "99999999999999"}) {
    cases.push_back({std::string("length ") + length,
                     login + "Content-Length: " + length + "\r\n\r\n" + smuggled + closing,
                     "HTTP/1.1 400 Bad Request\r\n", 1});
  }
  // The cases run one after another against the same service, each on its own connection.
  for (const auto& c : cases) {
    const std::string got = RawUntilClose(Port(), c.request);
    EXPECT_THAT(got, StartsWith(c.status_line)) << c.name;
    std::size_t replies = 0;
    // The blank after the version is part of the search text: a status line has it, while a
    // request line ends right after the version. A request echoed in a reply is therefore not
    // counted.
    for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++replies;
    EXPECT_EQ(replies, c.replies) << c.name << ": " << got;
  }
  EXPECT_EQ(Get("/version").status, 200);
}

TEST_F(WebApi, LoginFailures) {
  struct Case {
    std::string name;
    std::string body;
    long status;
    std::string error;
  };
  // Two kinds of failure. Text that decodes to an object but does not match the credentials gives
  // 400, and missing members count as a mismatch; text that does not decode into the expected form
  // gives 500 with a general message. Four entries are of the second kind, the number of warnings
  // expected below.
  const Case cases[] = {
      {"user in other case", R"({"user":"Admin","password":"s3cret<&>"})", 400, "invalid login credentials"},
      {"wrong password", R"({"user":"admin","password":"s3cret"})", 400, "invalid login credentials"},
      {"password with extra byte", R"({"user":"admin","password":"s3cret<&>x"})", 400, "invalid login credentials"},
      {"missing members", R"({})", 400, "invalid login credentials"},
      {"unknown members only", R"({"name":"admin","pass":"s3cret<&>"})", 400, "invalid login credentials"},
      {"not JSON", "user=admin&password=x", 500, "internal server error"},
      {"empty body", "", 500, "internal server error"},
      {"array", R"(["admin"])", 500, "internal server error"},
      {"number as user", R"({"user":5,"password":"s3cret<&>"})", 500, "internal server error"},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Json(), json({{"error", c.error}})) << c.name;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << c.name;
  }
  // A refused login logs no warning; a body that fails to decode does.
  EXPECT_EQ(logs_.With("error in http handler").size(), 4u);
  // The refused logins leave a trace too, under another message than the one counted above.
  EXPECT_FALSE(logs_.With("Response error").empty());
}

TEST_F(WebApi, EveryRefusedTokenIs401) {
  const long long now = Now();
  // Claims that would be accepted, with an hour left, so that in the cases using them the refusal
  // comes from the header, the signature or the framing.
  const std::string good_claims = fmt::format(R"({{"sub":"admin","exp":{}}})", now + 3600);
  const std::string hs512 = R"({"alg":"HS512","kid":"OauthTokenSecret","typ":"JWT"})";
  const std::string valid = MakeToken(hs512, good_claims);
  std::string tampered = valid;
  {
    // Same header and signature, other claims.
    const auto d1 = valid.find('.');
    const auto d2 = valid.rfind('.');
    // substr(d2) starts at the last dot, so the old signature is carried over behind the new
    // claims.
    tampered =
        valid.substr(0, d1 + 1) + B64(fmt::format(R"({{"sub":"root","exp":{}}})", now + 3600)) + valid.substr(d2);
  }
  // An empty optional sends no Authorization header at all, which is a different case from a
  // header without a token.
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    std::string error;
  };
  // "no token" means that no bearer scheme followed by a token was found; "invalid token" means
  // that one was found and refused. "BEARER abc" is in the second group, so the scheme matched in
  // capitals. With two blanks, the second one counts as part of the token. Cutting two characters
  // from the signature takes its 86 down to 84, which is 63 bytes in place of 64.
  const Case cases[] = {
      {"no header", std::nullopt, "no token"},
      {"scheme word alone", "Bearer", "no token"},
      {"other scheme", "Basic YWRtaW46eA==", "no token"},
      {"token without scheme", valid, "no token"},
      {"capital scheme, malformed token", "BEARER abc", "invalid token"},
      {"two blanks", "Bearer  " + valid, "invalid token"},
      {"alg none", "Bearer " + B64(R"({"alg":"none","typ":"JWT"})") + "." + B64(good_claims) + ".", "invalid token"},
      {"HS256 with the right secret",
       "Bearer " +
           MakeToken(R"({"alg":"HS256","kid":"OauthTokenSecret","typ":"JWT"})", good_claims, kSecret, EVP_sha256()),
       "invalid token"},
      {"RS256", "Bearer " + MakeToken(R"({"alg":"RS256","kid":"OauthTokenSecret"})", good_claims), "invalid token"},
      {"expired a second ago", "Bearer " + MakeToken(hs512, fmt::format(R"({{"exp":{}}})", now - 1)), "invalid token"},
      {"exp not a number", "Bearer " + MakeToken(hs512, R"({"exp":"never"})"), "invalid token"},
      {"not valid yet", "Bearer " + MakeToken(hs512, fmt::format(R"({{"nbf":{}}})", now + 120)), "invalid token"},
      {"tampered claims", "Bearer " + tampered, "invalid token"},
      {"other secret", "Bearer " + MakeToken(hs512, good_claims, "another-secret"), "invalid token"},
      {"other kid", "Bearer " + MakeToken(R"({"alg":"HS512","kid":"other"})", good_claims), "invalid token"},
      {"kid not text", "Bearer " + MakeToken(R"({"alg":"HS512","kid":7})", good_claims), "invalid token"},
      {"signature cut", "Bearer " + valid.substr(0, valid.size() - 2), "invalid token"},
      {"four segments", "Bearer " + valid + ".x", "invalid token"},
      {"claims not JSON", "Bearer " + MakeToken(hs512, "not json"), "invalid token"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    if (c.authorization) headers.push_back("Authorization: " + *c.authorization);
    auto r = Get("/api/health", headers);
    EXPECT_EQ(r.status, 401) << c.name;
    // The client gets the same short text whatever was wrong with the token; the reason appears in
    // the log, which is checked after the loop.
    EXPECT_EQ(r.body, fmt::format(R"({{"error":"{}"}})", c.error)) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
  }
  EXPECT_FALSE(logs_.With("Failed to parse token").empty());
}

TEST_F(WebApi, AcceptedTokens) {
  const long long now = Now();
  struct Case {
    std::string name;
    std::string token;
  };
  // Claims are optional: a missing kid, exp or sub does not lead to refusal, and neither does an
  // iat one day ahead. The nbf entry uses a time one second in the past, so it does not depend on
  // when the server reads its clock.
  const Case cases[] = {
      {"issued by login", Login()},
      {"no kid", MakeToken(R"({"alg":"HS512","typ":"JWT"})", fmt::format(R"({{"exp":{}}})", now + 60))},
      {"no exp", MakeToken(R"({"alg":"HS512","kid":"OauthTokenSecret"})", R"({"sub":"x"})")},
      {"exp 0 counts as absent", MakeToken(R"({"alg":"HS512"})", R"({"exp":0})")},
      {"iat in the future", MakeToken(R"({"alg":"HS512"})", fmt::format(R"({{"iat":{}}})", now + 86400))},
      {"nbf now", MakeToken(R"({"alg":"HS512"})", fmt::format(R"({{"nbf":{}}})", now - 1))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Get("/api/health", {"Authorization: Bearer " + c.token}).status, 200) << c.name;
    // The scheme word is matched in any mix of case, as the HTTP standard asks.
    EXPECT_EQ(Get("/api/health", {"Authorization: bEaReR " + c.token}).status, 200) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// File endpoints

TEST_F(WebApi, ReadsFilesByKey) {
  const std::string config_text = test::ReadFile(config_path_);
  // The files are written while the service is running, so they have to be read when the request
  // comes and not at the start.
  test::WriteFile(dir_ / "files/dhcpcd.conf", "interface eth0\n");
  test::WriteFile(dir_ / "files/local_conf.json", "{\"b\": 1,   \"a\": 2}");
  // Chosen to show what the formatting changes: member order, number notation and escapes. "z"
  // moves behind "a", 1.50 becomes 1.5, 0.0000001 becomes 1e-7 and 1e21 becomes 1e+21.
  test::WriteFile(dir_ / "data/devicedata.json", R"({"z":{"y":1e21,"x":0.0000001,"w":1.50},"a":[1,"<&>"]})");
  test::WriteFile(dir_ / "data/register-map.json", R"([{"b":1,"a":2}])");
  struct Case {
    std::string key;
    std::string text;
  };
  const Case cases[] = {
      {"config", config_text},
      {"network", "interface eth0\n"},
      {"localConf", "{\"b\": 1,   \"a\": 2}"},  // as stored
      {"deviceData",
       "{\n  \"a\": [\n    1,\n    \"\\u003c\\u0026\\u003e\"\n  ],\n  \"z\": {\n    \"w\": 1.5,\n    \"x\": 1e-7,\n"
       "    \"y\": 1e+21\n  }\n}"},
      {"registerMap", R"([{"b":1,"a":2}])"},  // not an object: unchanged
  };
  for (const auto& c : cases) {
    auto r = AuthGet("/api/file?key=" + c.key);
    EXPECT_EQ(r.status, 200) << c.key << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    // The JSON text is compared as received, so the escapes are checked too.
    if (c.key == "deviceData") {
      EXPECT_EQ(r.body, "{\"text\":" + nlohmann::json(c.text).dump() + "}") << r.body;
    } else {
      EXPECT_EQ(r.Json()["text"], c.text) << c.key;
    }
  }
}

TEST_F(WebApi, FileEndpointFailures) {
  struct Case {
    std::string method;
    std::string query;
    std::string body;
    std::string error;
  };
  const std::string data = (dir_ / "data").string();
  // Keys are matched with their case, and a missing key is reported like an empty one. Three keys
  // can be read but not written, and the refusal names the key without touching the file.
  const Case cases[] = {
      {"GET", "", "", "invalid file ''"},
      {"GET", "?key=Config", "", "invalid file 'Config'"},
      {"GET", "?key=nothing", "", "invalid file 'nothing'"},
      {"GET", "?key=deviceData", "", "open " + data + "/devicedata.json: no such file or directory"},
      {"GET", "?key=interfaces", "", "open " + (dir_ / "files/interfaces").string() + ": no such file or directory"},
      {"POST", "?key=deviceData", "{}", "not allowed to write file 'deviceData'"},
      {"POST", "?key=registerMap", "{}", "not allowed to write file 'registerMap'"},
      {"POST", "?key=localConf", "{}", "not allowed to write file 'localConf'"},
      {"POST", "?key=nothing", "x", "invalid file 'nothing'"},
  };
  for (const auto& c : cases) {
    // A GET gets no body at all, while a POST carries the text of its case.
    auto r = Call(Port(), c.method, "/api/file" + c.query, {Bearer()},
                  c.method == "POST" ? std::optional(c.body) : std::nullopt);
    EXPECT_EQ(r.status, 500) << c.method << c.query;
    EXPECT_EQ(r.Json(), json({{"error", c.error}})) << c.method << c.query;
  }
  // Neither file existed before, so a refused write that had opened its target would have left one
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/devicedata.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "files/local_conf.json"));
}

TEST_F(WebApi, SavesFilesAtomicallyKeepingTheirMode) {
  // An existing file keeps its mode; a new one is private.
  test::WriteFile(dir_ / "files/dhcpcd.conf", "old\n");
  ::chmod((dir_ / "files/dhcpcd.conf").c_str(), 0640);
  // Holds a zero byte and bytes that are not valid UTF-8, to show that the body is stored as it
  // came. The length of 14 counts the 13 bytes of the literal and its terminating zero.
  const std::string binary("\x00\xff\xfe not text\n", 14);
  auto r = AuthPost("/api/file?key=network", binary);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(test::ReadFile(dir_ / "files/dhcpcd.conf"), binary);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "files/dhcpcd.conf").c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions. A save that put a new file in
  // place without copying the mode would not show 0640 here.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // This file does not exist yet, so there is no mode to keep and it must come out readable by its
  // owner alone.
  EXPECT_EQ(AuthPost("/api/file/?key=interfaces", "auto lo\n").status, 200);
  ASSERT_EQ(::stat((dir_ / "files/interfaces").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(AuthGet("/api/file?key=interfaces").Json()["text"], "auto lo\n");
  // No temporary files are left beside them.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ / "files")) ++entries;
  // The two saved files themselves. A leftover from either save would raise the count.
  EXPECT_EQ(entries, 2);
}

TEST_F(WebApi, ConfigSaveChecksWhatTheStartChecks) {
  const std::string original = test::ReadFile(config_path_);
  // Aliases nested nine deep: a few hundred bytes that stand for 9^9 nodes.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the one before it nine times. The first line holds 9 values, so a1 stands for
  // 81 and a2 for 729, while the text grows by one short line per level.
  for (int i = 1; i <= 9; ++i) {
    laughs += fmt::format("a{}: &a{} [", i, i);
    for (int j = 0; j < 9; ++j) laughs += fmt::format("{}*a{}", j == 0 ? "" : ", ", i - 1);
    laughs += "]\n";
  }
  struct Case {
    std::string name;
    std::string body;
    std::string error_start;  // empty: saved
  };
  // The refusals come from different stages: the YAML syntax, the limits on size, depth and
  // expansion, the types of the settings, and the rule that a login must remain. The entry that is
  // saved has to stay last, because the refused ones are compared with the original file, which it
  // replaces.
  const Case cases[] = {
      {"missing colon", "http:\n  listenAddr: :8081\nbroken line\n  other: 1\n",
       "validation failed: error converting YAML to JSON: "},
      {"tab indentation", "http:\n\tlistenAddr: :8081\n", "validation failed: error converting YAML to JSON: "},
      {"unclosed flow sequence", "a: [1, 2\n", "validation failed: error converting YAML to JSON: "},
      {"valid YAML but not a configuration", "- just\n- a list\n",
       "validation failed: While parsing config: the document is not a map of keys"},
      {"a setting of the wrong type", "modbus: {baud: abc}\n", "validation failed: "},
      {"a mapping that does not decode", "mapping: 5\n", "validation failed: "},
      {"alias bomb", laughs, "validation failed: While parsing config: the document expands to more than"},
      {"nested too deep", std::string(200, '[') + std::string(200, ']'), "validation failed: While parsing config: "},
      {"above the size budget", "a: \"" + std::string(config::kMaxConfigBytes, 'x') + "\"\n",
       "validation failed: While parsing config: the document is "},
      {"empty: no login", "", "validation failed: the web UI would have no login: "},
      {"an empty password", "chirpstack:\n  username: admin\n  password: ''\n",
       "validation failed: the web UI would have no login: "},
      {"a configuration",
       "http:\n  listenAddr: 127.0.0.1:8081\nmodbus:\n  baud: 19200\nchirpstack:\n  username: a\n  password: b\n", ""},
  };
  for (const auto& c : cases) {
    auto r = AuthPost("/api/file?key=config", c.body);
    if (c.error_start.empty()) {
      EXPECT_EQ(r.status, 200) << c.name;
      // The file holds the submitted text byte for byte, not a version written out again from the
      // parsed settings.
      EXPECT_EQ(test::ReadFile(config_path_), c.body) << c.name;
    } else {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_THAT(r.Json().value("error", ""), StartsWith(c.error_start)) << c.name << ": " << r.body.substr(0, 200);
      // A refused text must not reach the disk, where the next start would read it.
      EXPECT_EQ(test::ReadFile(config_path_), original) << c.name;
    }
  }
}

TEST_F(WebApi, SaveIntoMissingFolderFailsWithoutTrace) {
  Stop();
  // The added line is a comment inside the files section and changes no setting.
  const std::string yaml = DefaultYaml() + "  # network elsewhere\n";
  std::string moved = yaml;
  const std::string from = (dir_ / "files/dhcpcd.conf").string();
  // Only the path of the network file is replaced. The search finds it because DefaultYaml builds
  // the same path from the same folder.
  moved.replace(moved.find(from), from.size(), (dir_ / "missing/dhcpcd.conf").string());
  Start(moved);
  auto r = AuthPost("/api/file?key=network", "x");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.Json().value("error", ""), HasSubstr("no such file or directory"));
  // The save reports the missing folder and does not create it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// ---------------------------------------------------------------------------------------------
// Network settings and reboot

TEST_F(WebApi, NetworkSettingsRoundTrip) {
  const auto file = dir_ / "root/etc/network/interfaces";
  // There is no file yet; reading the settings then gives the empty defaults, not an error.
  EXPECT_EQ(AuthGet("/api/network/settings").body, R"({"dhcp":false,"address":"","gateway":""})");

  // An address may be given together with DHCP. The test made no folders below the root, so the
  // service has to create the path to the file.
  auto r = AuthPost("/api/network/settings", R"({"dhcp":true,"address":"192.168.0.10/24","gateway":"192.168.0.1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(AuthGet("/api/network/settings").Json(),
            json({{"dhcp", true}, {"address", "192.168.0.10/24"}, {"gateway", "192.168.0.1"}}));
  const std::string text = test::ReadFile(file);
  // The exact size catches any change of the template, also in parts that the text check below
  // does not look at.
  EXPECT_EQ(text.size(), 629u);  // the template with the values in, the actions out
  EXPECT_THAT(text, HasSubstr("\n\n# DHCP:\niface eth0 inet manual\n\n# Fixed IP:\nauto eth0\n"
                              "iface eth0 inet static\n    address 192.168.0.10/24\n    gateway 192.168.0.1\n\n"));

  // A missing dhcp member counts as false, and the line that stands for DHCP is then commented
  // out, not removed. Reading back looks at that line, as the next check shows.
  EXPECT_EQ(AuthPost("/api/network/settings", R"({"address":"10.0.0.2/8","gateway":"10.0.0.1"})").status, 200);
  EXPECT_THAT(test::ReadFile(file), HasSubstr("\n#iface eth0 inet manual\n"));
  EXPECT_EQ(AuthGet("/api/network/settings").Json()["dhcp"], false);

  // DHCP off without an address would leave the box unreachable: refused, the file stays.
  const std::string saved = test::ReadFile(file);
  EXPECT_EQ(AuthPost("/api/network/settings", "{}").status, 400);
  EXPECT_EQ(test::ReadFile(file), saved);
  // The configured files.interfaces is the file endpoint's, not this one's.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "files/interfaces"));
}

TEST_F(WebApi, NetworkSettingsRefusals) {
  const auto file = dir_ / "root/etc/network/interfaces";
  std::filesystem::create_directories(file.parent_path());
  // Prepared by hand so that a refused request has something to damage. The DHCP line is active
  // and the address is IPv6.
  test::WriteFile(file, "iface eth0 inet manual\n    address fe80::1/64\n    gateway 10.1.1.1\n");
  struct Case {
    std::string body;
    long status;
    std::string error_start;
  };
  // Values that decode but are not acceptable give 400; a body of the wrong shape or type gives
  // 500. The address is checked before the gateway, so an empty object reports the address. In the
  // first case the \n is a JSON escape that decodes to a real line break, which would put a line
  // of its own into the file. With DHCP on, an address that is given is still checked.
  const Case cases[] = {
      {R"({"address":"10.0.0.2/8\n    up rm -rf /","gateway":"10.0.0.1"})", 400, "invalid address"},
      {R"({"address":"10.0.0.2/8","gateway":"10.0.0.1 x"})", 400, "invalid gateway"},
      {R"({"address":"10.0.0.2/8","gateway":"10.0.0.1/8"})", 400, "invalid gateway"},
      {R"({})", 400, "invalid address"},
      {R"(null)", 400, "invalid address"},
      {R"({"address":null,"gateway":null})", 400, "invalid address"},
      {R"({"address":"","gateway":"10.0.0.1"})", 400, "invalid address"},
      {R"({"address":".../8","gateway":"10.0.0.1"})", 400, "invalid address"},
      {R"({"address":"10.0.0.2/8","gateway":"..."})", 400, "invalid gateway"},
      {R"({"address":"10.0.0.300/8","gateway":"10.0.0.1"})", 400, "invalid address"},
      {R"({"address":"10.0.0.2/8"})", 400, "invalid gateway"},
      {R"({"dhcp":true,"address":"..."})", 400, "invalid address"},
      {R"({"address":")" + std::string(10 * 1000 * 1000, '1') + R"(","gateway":"10.0.0.1"})", 400, "invalid address"},
      {R"({"dhcp":"yes"})", 500, "cannot decode"},
      {R"(not json)", 500, "[json.exception"},
      {R"([true])", 500, "cannot decode"},
  };
  for (const auto& c : cases) {
    auto r = AuthPost("/api/network/settings", c.body);
    // The body is cut to 80 characters in the message, since one case is ten million digits long.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_THAT(r.Json().value("error", ""), StartsWith(c.error_start)) << c.body.substr(0, 80);
  }
  // Nothing was written; an IPv6 address reads back empty.
  EXPECT_EQ(AuthGet("/api/network/settings").Json(), json({{"dhcp", true}, {"address", ""}, {"gateway", "10.1.1.1"}}));
}

TEST_F(WebApi, NetworkSettingsFileThatIsAFolder) {
  // A folder where the file belongs can be opened but not read, so this is an error and does not
  // count as a missing file.
  std::filesystem::create_directories(dir_ / "root/etc/network/interfaces");
  auto r = AuthGet("/api/network/settings");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Json(), json({{"error", "read interfaces: is a directory"}}));
}

TEST_F(WebApi, RebootRunsTheCommandAndLogsItsOutput) {
  const auto script = dir_ / "reboot";
  const auto marker = dir_ / "reboot-args";
  // The script records its arguments, writes to both output streams and counts the sockets among
  // its own open descriptors.
  test::WriteFile(script, fmt::format("#!/bin/sh\necho \"$@\" > {}\necho going down\necho oops >&2\n"
                                      "echo inherited sockets: $(ls -l /proc/$$/fd | grep -c socket:)\n",
                                      marker.string()));
  ::chmod(script.c_str(), 0755);
  auto r = AuthPost("/api/system/restart", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // Read straight after the reply, so the handler must have waited for the command to end before
  // it answered.
  EXPECT_EQ(test::ReadFile(marker), "--reboot\n");
  const auto lines = logs_.With("going down");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("INFO"));
  // The log line names the command, and the next check wants its process id, which may not start
  // with 0.
  EXPECT_THAT(lines[0], HasSubstr("=" + script.string()));
  EXPECT_THAT(lines[0], ::testing::ContainsRegex("pid.*=[1-9][0-9]*"));
  EXPECT_EQ(logs_.With("oops").size(), 1u);
  EXPECT_EQ(logs_.With("inherited sockets: 0").size(), 1u);  // not the server's socket

  // An exit code other than 0 makes the request fail with that code in the message; what the
  // command printed is logged all the same.
  test::WriteFile(script, "#!/bin/sh\necho refused\nexit 3\n");
  auto failed = AuthPost("/api/system/restart", "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Json(), json({{"error", "exit status 3"}}));
  EXPECT_EQ(logs_.With("refused").size(), 1u);

  // The script ends itself by a signal, so there is no exit code and the message names the signal.
  test::WriteFile(script, "#!/bin/sh\nkill -TERM $$\n");
  auto killed = AuthPost("/api/system/restart", "");
  EXPECT_EQ(killed.status, 500);
  EXPECT_EQ(killed.Json(), json({{"error", "signal: terminated"}}));

  // With the script gone the command cannot be started at all, which is an error reply as well.
  std::filesystem::remove(script);
  EXPECT_EQ(AuthPost("/api/system/restart", "").status, 500);
}

TEST(WebApiReboot, CommandMissingFromSearchPath) {
  LogCapture logs{Level::kDebug};
  // The name has no slash and is therefore looked up in the search path. The function is called
  // directly, so no service is needed.
  const auto st = RunLoggedCommand({"kestor-no-such-reboot-command", "--reboot"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "exec: \"kestor-no-such-reboot-command\": executable file not found in $PATH");
}

// ---------------------------------------------------------------------------------------------
// Bad input: the server answers and keeps serving

TEST_F(WebApi, BadInputIsAnsweredAndServingGoesOn) {
  // A body above the limit.
  auto huge = Post("/api/login", std::string(kMaxBodyBytes + 1, 'x'));
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(Get("/version").status, 200);
  // The same oversized body without a length in advance, so the server can notice the excess only
  // while reading.
  auto huge_chunked = Post("/api/login", std::string(kMaxBodyBytes + 1, 'x'),
                           {"Transfer-Encoding: chunked", "Content-Type: text/plain"});
  EXPECT_EQ(huge_chunked.status, 413);
  // A body at the limit, sent as a browser sends text (form content type), reaches the handler
  // whole and is not read as form fields.
  const std::string big(kMaxBodyBytes, 'x');
  // The 14 added bytes take the body above the limit; the next request sends exactly the limit and
  // is accepted, so the two together fix the boundary.
  auto saved = AuthPost("/api/file?key=network", big + "&key=localConf");
  EXPECT_EQ(saved.status, 413);
  EXPECT_EQ(AuthPost("/api/file?key=network", big).status, 200);
  EXPECT_EQ(test::ReadFile(dir_ / "files/dhcpcd.conf"), big);
  // The body looks like a form field that names a file, but the key is taken from the query alone,
  // which is empty here.
  EXPECT_EQ(Post("/api/file", "key=network", {Bearer()}).Json(), json({{"error", "invalid file ''"}}));
  // A POST without any body does not wait for one.
  EXPECT_EQ(Call(Port(), "POST", "/api/health", {Bearer()}).status, 405);
  // A request line of 64 KiB.
  auto long_line = Get("/api/file?key=" + std::string(64 * 1024, 'a'), {Bearer()});
  // The over-long request line gets its own status, and the request after it shows that the
  // service still answers.
  EXPECT_EQ(long_line.status, 414);
  EXPECT_EQ(Get("/version").status, 200);
  // A header line beyond the header limit.
  auto long_header = Get("/version", {"X-Long: " + std::string(64 * 1024, 'h')});
  EXPECT_EQ(long_header.status, 400);
  // Not JSON, an unknown file key, a bare scheme word.
  EXPECT_EQ(Post("/api/login", "{\"user\":").status, 500);
  EXPECT_EQ(AuthGet("/api/file?key=unknown").status, 500);
  EXPECT_EQ(Get("/api/health", {"Authorization: Bearer"}).status, 401);
  EXPECT_EQ(AuthGet("/api/health").status, 200);
}

TEST_F(WebApi, ConcurrentClientsAreServed) {
  // Fetched before the threads start, because Bearer writes a member without a lock. The login
  // also runs libcurl's one-time global setup, which should not happen in several threads at once.
  const std::string bearer = Bearer();
  std::vector<std::jthread> clients;
  // Counted across threads, so it is atomic; a plain counter could lose increments.
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        if (Call(Port(), "GET", "/api/health", {bearer}).status == 200) ++ok;
      }
    });
  }
  // Destroying a jthread joins it, so all 16 threads have finished before the counter is read: 16
  // times 20 requests, 320 in all.
  clients.clear();
  EXPECT_EQ(ok.load(), 16 * 20);
}

// ---------------------------------------------------------------------------------------------
// Login refused without configured credentials; the generated token secret

TEST(WebApiSetup, LoginIsRefusedWhileCredentialsAreEmpty) {
  LogCapture logs{Level::kDebug};
  TempDir dir;
  // Names a user but no password, and sets no token secret either, so that both the refused login
  // and the generated secret can be seen.
  const std::string yaml = fmt::format("dataDir: {}\nchirpstack:\n  username: admin\n", dir.Path().string());
  config::Loader loader;
  SetupDefaultConfig(loader);
  ASSERT_TRUE(loader.ReadText(yaml, "yaml").has_value());
  auto cfg = LoadConfig(loader);
  ASSERT_TRUE(cfg.has_value());
  // Changed after loading and before the service is built: port 0 again asks the kernel for a free
  // port.
  cfg->http.listen_addr = "127.0.0.1:0";
  HttpService service(&cfg->http);
  RouteOptions options;
  options.data_dir = cfg->data_dir;
  ASSERT_TRUE(InitRoutes(service.GetRouter(), *cfg, options).has_value());
  // The warning appears while the routes are set up, before any request, so an operator sees it at
  // the start.
  EXPECT_EQ(logs.With("Web API login is disabled").size(), 1u);
  const Context ctx = Context::Background().WithCancel();
  // Declared after the service and the context it refers to, so it is joined before they are
  // destroyed.
  std::jthread runner([&] { (void)service.Run(ctx); });
  ASSERT_TRUE(test::WaitFor([&] { return service.BoundPortForTest() > 0; }));
  // With no password configured, neither an empty nor an omitted one may log in, and the answer is
  // the same as for wrong credentials.
  for (const char* body : {R"({"user":"admin","password":""})", R"({"user":"admin"})"}) {
    auto r = Call(service.BoundPortForTest(), "POST", "/api/login", {}, std::string(body));
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.Json(), json({{"error", "invalid login credentials"}}));
  }
  // The secret was generated into the data directory, private, and is not in the log.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "token-secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The secret is stored as 64 bytes.
  EXPECT_EQ(st.st_size, 64);
  // Run returns only after this; without it the thread's destructor would wait for ever at the end
  // of the test.
  ctx.Cancel();
}

TEST(WebApiSetup, InitRequiresAConfiguration) {
  // Building the service without a configuration is allowed; Init is the step that reports it.
  HttpService service(nullptr);
  auto st = service.Init(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "config is nil");
  EXPECT_EQ(service.Name(), "*webapi.HttpService");
}

// ---------------------------------------------------------------------------------------------
// The process: shutdown and a listen address in use

class WebApiHost : public ::testing::Test {
 protected:
  // Writes a configuration with a fixed port and starts the separate host program on it. The port
  // must be known beforehand, since the test cannot ask another process which one the kernel
  // chose.
  test::Process StartHost(int port, std::vector<std::string> reboot = {}) {
    test::WriteFile(dir_ / "config.yaml", fmt::format("dataDir: {}\nhttp:\n  listenAddr: 127.0.0.1:{}\n"
                                                      "chirpstack:\n  username: admin\n  password: pw\n",
                                                      dir_.Path().string(), port));
    std::vector<std::string> argv = {WEBAPI_HOST, "--config", (dir_ / "config.yaml").string(), "--root",
                                     dir_.Path().string()};
    // The command's words go last, behind their flag and after the other options.
    if (!reboot.empty()) {
      argv.push_back("--reboot");
      argv.insert(argv.end(), reboot.begin(), reboot.end());
    }
    return test::Process::Start(argv);
  }
  TempDir dir_;
};

TEST_F(WebApiHost, AddressInUseEndsTheProcess) {
  // Keeps its port occupied for the whole test, so that the bind of the host fails.
  const test::PortHolder holder;
  ASSERT_NE(holder.Port(), 0);
  auto host = StartHost(holder.Port());
  // A service that cannot listen must take the process down with exit code 1; it may not stay up
  // without its web API.
  EXPECT_EQ(host.Wait(10s), 1);
  const std::string out = host.PlainOutput();
  EXPECT_THAT(out, HasSubstr("FATA"));
  EXPECT_THAT(out, HasSubstr("Http server stopped working. Shutdown Platform."));
  EXPECT_THAT(out, HasSubstr("bind: address already in use"));
}

TEST_F(WebApiHost, StopsGracefullyLettingOpenRequestsFinish) {
  // The port is free at this moment but not reserved, so the host should be started soon
  // afterwards.
  const int port = test::FreePort();
  const auto script = dir_ / "slow-reboot";
  test::WriteFile(script, "#!/bin/sh\nsleep 1\necho finished\n");
  ::chmod(script.c_str(), 0755);
  auto host = StartHost(port, {script.string()});
  ASSERT_TRUE(host.WaitForOutput("Http Server running at 127.0.0.1:" + std::to_string(port) + " ..."));
  // The log line can appear before connections succeed, so the port is tried as well.
  ASSERT_TRUE(test::WaitFor([&] { return test::CanConnect("127.0.0.1", port); }));
  auto token =
      json::parse(Call(port, "POST", "/api/login", {}, std::string(R"({"user":"admin","password":"pw"})")).body)
          .value("access_token", "");
  // Declared before the thread that fills it and read only after the join below.
  Reply slow;
  std::jthread client(
      [&] { slow = Call(port, "POST", "/api/system/restart", {"Authorization: Bearer " + token}, ""); });
  // Leaves about 800 ms of the script's run for the signal to arrive in; a much longer pause would
  // let the request finish before the shutdown begins.
  std::this_thread::sleep_for(200ms);  // the request is in the handler (the script sleeps 1 s)
  host.Signal(SIGTERM);
  ASSERT_TRUE(host.WaitForOutput("Shut down HttpService"));
  EXPECT_TRUE(test::WaitFor([&] { return !test::CanConnect("127.0.0.1", port); }, 2s));  // listener closed at once
  client.join();
  // The request was open when the signal came and still gets its normal answer. The exit code of 0
  // and the absence of the failure line below show that the shutdown waited for it.
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(host.Wait(10s), 0);
  const std::string out = host.PlainOutput();
  EXPECT_THAT(out, HasSubstr("finished"));
  EXPECT_THAT(out, HasSubstr("Http server stopped."));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Failed to gracefully shutdown http server.")));
}

TEST_F(WebApiHost, ShutdownGivesUpAfterTenSeconds) {
  const int port = test::FreePort();
  const auto script = dir_ / "stuck-reboot";
  const auto pid_file = dir_ / "stuck.pid";
  // exec replaces the shell by sleep under the same process id, so the number written to the file
  // is the one to end later. Without it, ending the shell would leave sleep running.
  test::WriteFile(script, fmt::format("#!/bin/sh\necho $$ > {}\nexec sleep 60\n", pid_file.string()));
  ::chmod(script.c_str(), 0755);
  auto host = StartHost(port, {script.string()});
  ASSERT_TRUE(host.WaitForOutput("Http Server running at"));
  ASSERT_TRUE(test::WaitFor([&] { return test::CanConnect("127.0.0.1", port); }));
  auto token =
      json::parse(Call(port, "POST", "/api/login", {}, std::string(R"({"user":"admin","password":"pw"})")).body)
          .value("access_token", "");
  // The request stays open in the handler; the client gives up on its own.
  std::jthread client([&] {
    // Call is not used here because it expects the transfer to succeed, while this one is cut off
    // when the host is killed. The result is ignored for the same reason.
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/system/restart";
    curl_slist* list = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // An empty field text makes this a POST with a body of length 0.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
    curl_easy_perform(curl);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
  });
  // Gives the request time to reach the handler and start the script before the signal is sent.
  std::this_thread::sleep_for(300ms);
  host.Signal(SIGTERM);
  ASSERT_TRUE(host.WaitForOutput("Shut down HttpService"));
  // The limit is longer than the ten seconds the host grants to open requests, so a slow machine
  // does not fail the test.
  ASSERT_TRUE(host.WaitForOutput("Failed to gracefully shutdown http server.", 15s));
  EXPECT_THAT(host.PlainOutput(), HasSubstr("Http server stopped."));
  host.Kill();
  // The stuck stand-in outlives the host; end it by its pid.
  const std::string pid = test::ReadFile(pid_file);
  // Checked first because stoi throws on empty text, and the process could then not be ended.
  ASSERT_FALSE(pid.empty());
  ::kill(std::stoi(pid), SIGKILL);
}

}  // namespace
}  // namespace kestor::webapi
