// The web server's request path before a handler: the front's head scanner fed the bytes as they
// may arrive (the first input byte sets the read size), the head's request line and headers, the
// router (laid out as the server's) and the bearer token of the Authorization header.
//
// The scanner must decide alike however the bytes are split, and a head it calls complete must
// end in its blank line within the bytes received. The router must reach a route only for its
// method and path, and otherwise answer 404, or 405 with the allowed methods.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <httplib.h>

#include "fuzz/quiet.hpp"
#include "webapi/auth.hpp"
#include "webapi/front.hpp"
#include "webapi/router.hpp"

namespace {

using namespace kestor;
using namespace kestor::webapi;

constexpr std::int64_t kNow = 1760000000;
constexpr std::string_view kSecret = "fuzz-token-secret";

void Finding(const char* what) {
  std::fprintf(stderr, "http: %s\n", what);
  std::abort();
}

const TokenParser& Parser() {
  static const TokenParser parser = [] {
    TokenParser p;
    p.AddHmacSecret({kTokenSecretKid, "", "HS512", std::string(kSecret)});
    return p;
  }();
  return parser;
}

// What the last request reached: the route's method and full path, or nothing.
struct Reached {
  std::string method, path;
  bool hit = false;
};
thread_local Reached tl_reached;

Handler Route(std::string method, std::string path) {
  return [method = std::move(method), path = std::move(path)](Request&, Response& res) {
    tl_reached = {method, path, true};
    res.status = 200;
  };
}

// The server's layout: a catch-all for the UI files, exact top-level routes and the token-guarded
// "/api" mount with nested mounts.
Router& TheRouter() {
  static Router* router = [] {
    auto* r = new Router;
    r->Handle("", "/*", [](Request&, Response& res) {
      tl_reached = {"", "/*", true};
      res.status = 200;
    });
    r->Handle("", "/metrics", Route("", "/metrics"));
    r->Post("/api/login", Route("POST", "/api/login"));
    r->Get("/version", Route("GET", "/version"));
    Middleware auth = [](Handler next) -> Handler {
      return [next = std::move(next)](Request& req, Response& res) {
        const auto token = GetTokenFromHeader(req);
        const auto parsed = token ? Parser().Parse(token->access_token, kNow) : Result<ParsedToken>(Fail("none"));
        if (!parsed || !parsed->valid) {
          res.status = 401;
          return;
        }
        next(req, res);
      };
    };
    Router& api = r->Route("/api", {auth});
    api.Get("/health", Route("GET", "/api/health"));
    Router& file = api.Route("/file");
    file.Get("/", Route("GET", "/api/file"));
    file.Post("/", Route("POST", "/api/file"));
    Router& system = api.Route("/system");
    system.Post("/restart", Route("POST", "/api/system/restart"));
    return r;
  }();
  return *router;
}

// The request line and header lines of a complete head, as cpp-httplib would read them (lines end
// in CRLF or LF; a header line is "name: value").
bool ReadHead(std::string_view head, Request& req) {
  const auto eol = head.find('\n');
  std::string_view line = head.substr(0, eol);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = std::string(target.substr(0, target.find('?')));
  std::size_t at = eol + 1;
  while (at < head.size()) {
    const auto nl = head.find('\n', at);
    std::string_view h = head.substr(at, nl - at);
    at = nl == std::string_view::npos ? head.size() : nl + 1;
    if (h.ends_with('\r')) h.remove_suffix(1);
    const auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    req.headers.emplace(std::string(h.substr(0, colon)), std::string(value));
  }
  return true;
}

// The full path a route is reached on, as the nested routers strip their prefixes ("/api/file" and
// "/api/file/" both reach the "/" route of the "/api/file" mount).
bool SamePath(std::string_view request_path, std::string_view route_path) {
  if (request_path == route_path) return true;
  return request_path.size() == route_path.size() + 1 && request_path.starts_with(route_path) &&
         request_path.back() == '/' && (route_path == "/api/file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  if (size == 0 || size > 24 * 1024) return 0;
  const std::size_t step = data[0] % 64 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  HeadScan whole;
  const HeadVerdict at_once = ScanRequestHead(bytes, whole);
  HeadScan split;
  HeadVerdict piecewise = HeadVerdict::kMore;
  for (std::size_t n = 0; n < bytes.size() && piecewise == HeadVerdict::kMore;) {
    n = std::min(bytes.size(), n + step);
    piecewise = ScanRequestHead(bytes.substr(0, n), split);
  }
  if (piecewise != at_once) Finding("verdict depends on how the bytes arrive");
  if (at_once != HeadVerdict::kReady) return 0;
  if (split.head_end != whole.head_end || split.need != whole.need || split.buffered != whole.buffered) {
    Finding("head bounds depend on how the bytes arrive");
  }
  if (whole.head_end == 0 || whole.head_end > bytes.size() || bytes[whole.head_end - 1] != '\n' ||
      whole.head_end > kMaxHeadBytes || whole.need < whole.head_end || whole.lines > kMaxHeaderLines + 1) {
    Finding("a complete head outside the bytes or the limits");
  }
  if (whole.buffered && whole.need > bytes.size()) Finding("ready before the buffered body arrived");
  if (whole.buffered && whole.need - whole.head_end > kFrontBodyBytes) Finding("buffered body above the limit");

  Request req;
  if (!ReadHead(bytes.substr(0, whole.head_end), req)) return 0;
  Response res;
  tl_reached = {};
  TheRouter().Serve(req, res);
  if (tl_reached.hit) {
    if (!tl_reached.method.empty() && tl_reached.method != req.method) Finding("route reached by another method");
    if (tl_reached.path != "/*" && !SamePath(req.path, tl_reached.path)) Finding("route reached by another path");
    if (req.path.starts_with("/api/") && req.path != "/api/login" && tl_reached.path != "/*") {
      const auto token = GetTokenFromHeader(req);
      if (!token) Finding("guarded route reached without a token");
      const auto parsed = Parser().Parse(token->access_token, kNow);
      if (!parsed || !parsed->valid) Finding("guarded route reached with a token that does not verify");
    }
  } else if (res.status == 405) {
    if (!res.has_header("Allow")) Finding("405 without Allow");
  } else if (res.status != 404 && res.status != 401) {
    Finding("no route and neither 401, 404 nor 405");
  }
  return 0;
}
