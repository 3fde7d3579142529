#include "webapi/router.hpp"

#include <algorithm>

namespace kestor::webapi {
namespace {
// The path a nested router sees; kept on the request so that nested mounts can strip further.
constexpr const char* kRoutePathKey = "\x01route-path";
}  // namespace

Handler Chain(const std::vector<Middleware>& chain, Handler h) {
  // Wrapping starts from the last: {a, b} and h give a(b(h)), so a runs first.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void NotFound(Request&, Response& res) { WriteError(res, ApiError::kNotFound); }

void Router::Handle(std::string method, std::string pattern, Handler h, const std::vector<Middleware>& chain) {
  routes_.push_back({std::move(method), std::move(pattern), Chain(chain, std::move(h))});
}

Router& Router::Route(const std::string& prefix, const std::vector<Middleware>& chain) {
  auto nested = std::make_unique<Router>();
  Router* raw = nested.get();
  Handler dispatch = [raw](Request& req, Response& res) {
    raw->Dispatch(req.get_param_value(kRoutePathKey), req, res);
  };
  mounts_.push_back({prefix, std::move(nested), Chain(chain, std::move(dispatch))});
  return *raw;
}

void Router::Serve(Request& req, Response& res) {
  // The chain is built on the first request; a later Use() has no effect on it.
  std::call_once(once_,
                 [this] { entry_ = Chain(middlewares_, [this](Request& r, Response& w) { Dispatch(r.path, r, w); }); });
  entry_(req, res);
}

void Router::Dispatch(const std::string& path, Request& req, Response& res) {
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    if (r.pattern != path) continue;
    if (r.method.empty() || r.method == req.method) {
      r.handler(req, res);
      return;
    }
    if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) allowed.push_back(r.method);
  }
  for (const auto& m : mounts_) {
    std::string rest;
    // With the prefix /api, the path /api gives "/", /api/status gives "/status" and /apix does
    // not match.
    if (path == m.prefix) {
      rest = "/";
    } else if (path.size() > m.prefix.size() && path.compare(0, m.prefix.size(), m.prefix) == 0 &&
               path[m.prefix.size()] == '/') {
      rest = path.substr(m.prefix.size());
    } else {
      continue;
    }
    // params can hold several values per key, so the outer mount's rest must go before the new one
    // is stored.
    req.params.erase(kRoutePathKey);
    req.params.emplace(kRoutePathKey, rest);
    m.entry(req, res);
    return;
  }
  // The catch-all wins over a method mismatch on an exact path.
  for (const auto& r : routes_) {
    if (r.pattern == "/*" && (r.method.empty() || r.method == req.method)) {
      r.handler(req, res);
      return;
    }
  }
  if (!allowed.empty()) {
    for (const auto& m : allowed) AddHeader(res, "Allow", m);
    WriteError(res, ApiError::kMethodNotAllowed);
    return;
  }
  NotFound(req, res);
}

}  // namespace kestor::webapi
