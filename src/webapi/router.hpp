#pragma once
// A small router over cpp-httplib: exact paths per method, a catch-all "/*", nested routers on a
// path prefix, router-wide middlewares (run before routing, also when no route matches) and
// per-route middleware chains. A path with routes for other methods only is answered 405 with one
// "Allow" header per method; a path without a route 404 "404 page not found".
//
// cpp-httplib's own router matches regular expressions per method; we need prefix mounts with a
// middleware in front, chains per route and the 405 rule, so the server hands every request to
// this router.
//
// Routes are added during start-up only; Serve() is thread-safe afterwards.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webapi/response.hpp"

namespace kestor::webapi {

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler next)>;

// Wraps h in the chain, the first middleware outermost.
Handler Chain(const std::vector<Middleware>& chain, Handler h);

// 404 "404 page not found" as plain text.
void NotFound(Request& req, Response& res);

class Router {
 public:
  // A middleware that runs for every request served by this router, before routing.
  void Use(Middleware m) { middlewares_.push_back(std::move(m)); }
  // A route for one method ("" = any method) on an exact path, or on "/*" for every path that no
  // other route or mount claims.
  void Handle(std::string method, std::string pattern, Handler h, const std::vector<Middleware>& chain = {});
  void Get(std::string pattern, Handler h, const std::vector<Middleware>& chain = {}) {
    Handle("GET", std::move(pattern), std::move(h), chain);
  }
  void Post(std::string pattern, Handler h, const std::vector<Middleware>& chain = {}) {
    Handle("POST", std::move(pattern), std::move(h), chain);
  }
  // A nested router for `prefix`, `prefix` + "/" and every path below; it sees the rest of the path
  // ("/" for the prefix itself). The chain runs before the nested router's routing.
  Router& Route(const std::string& prefix, const std::vector<Middleware>& chain = {});

  // Runs the router-wide middlewares and the matching route for req.path.
  void Serve(Request& req, Response& res);

  // Whether a request's body may be read from the connection before the router runs (a body not
  // read is not needed: the request is refused without it). Unset: every body may be read.
  void SetBodyGate(std::function<bool(const Request&)> gate) { body_gate_ = std::move(gate); }
  bool MayReadBody(const Request& req) const { return !body_gate_ || body_gate_(req); }

 private:
  struct Route_ {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  struct Mount {
    std::string prefix;
    std::unique_ptr<Router> router;
    Handler entry;  // the chain around the nested router's Dispatch of the remaining path
  };

  // Routes req for `path`, the part of the request path that this router sees.
  void Dispatch(const std::string& path, Request& req, Response& res);

  std::vector<Middleware> middlewares_;
  std::vector<Route_> routes_;
  std::vector<Mount> mounts_;
  std::function<bool(const Request&)> body_gate_;
  std::once_flag once_;
  Handler entry_;
};

}  // namespace kestor::webapi
