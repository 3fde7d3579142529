#include "webapi/http_service.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "metrics/metrics.hpp"
#include "util/app_info.hpp"
#include "util/listen_addr.hpp"
#include "util/log.hpp"
#include "util/mutex.hpp"
#include "webapi/auth.hpp"
#include "webapi/config_api.hpp"
#include "webapi/device_metrics.hpp"
#include "webapi/files.hpp"
#include "webapi/front.hpp"
#include "webapi/middlewares.hpp"
#include "webapi/network.hpp"
#include "webapi/points_import.hpp"
#include "webapi/status_api.hpp"

namespace kestor::webapi {
namespace {

// Handler threads. A connection takes one only while a whole request head is being answered (see
// FrontServer), so slow or idle clients do not count against it.
constexpr std::size_t kServerThreads = 32;
constexpr auto kShutdownGrace = std::chrono::seconds(10);
constexpr int kListenBacklog = 128;

// The route that takes a body from a client without a token.
bool IsLogin(const Request& req) { return req.method == "POST" && req.path == "/api/login"; }

void VersionHandler(Request&, Response& res) {
  const AppInfo& info = GetAppInfo();
  WriteJson(res, 200, OrderedJson{{"version", info.version}, {"commit", info.commit}, {"date", info.date}});
}

void HealthHandler(Request&, Response& res) {
  WriteJson(res, 200, OrderedJson{{"Version", GetAppInfo().version}, {"Commit", ""}, {"Date", ""}});
}

void MetricsHandler(Request&, Response& res) {
  SetHeader(res, "Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  res.status = 200;
  res.body = metrics::RenderText();
}

// The reason a bind to host:port fails, for the fatal log (cpp-httplib reports only false).
std::string BindFailureText(const std::string& host, int port) {
  auto fd = ListenSocket(host, std::to_string(port), 1);
  if (!fd) return fd.error();
  ::close(*fd);
  return "bind: cannot bind";
}

// ---- serving steps of HttpService::Run ----

// The reply leaves (part of) the body unread: the connection ends after it, the rest is drained.
void CloseConnection(Response& res) {
  SetHeader(res, "Connection", "close");
  CloseAfterReply();
}

// Serves a request that may carry a body. Such bodies are read here rather than by cpp-httplib: it
// would parse form bodies into query parameters (and refuse them above 8 KiB, which a browser's
// text upload easily exceeds), read a request without a length until the peer closes, and not
// bound chunked bodies.
void ServeWithBody(Router& mux, const Request& req, Response& res, const httplib::ContentReader& reader) {
  auto& r = const_cast<Request&>(req);
  // The front lets a Transfer-Encoding through only when it is "chunked" alone, in any case.
  const bool chunked = req.has_header("Transfer-Encoding");
  const bool login = IsLogin(req);
  const std::size_t limit = login ? kMaxLoginBodyBytes : kMaxBodyBytes;
  if (req.has_header("Content-Length") || chunked) {
    if (!CurrentBodyBuffered()) {
      // The front did not read the body: it is beyond what the route takes (or not needed, the
      // request is refused without it). It stays unread: the connection cannot be reused.
      if (mux.MayReadBody(req)) {
        WriteError(res, ApiError::kBodyTooLarge);
      } else {
        mux.Serve(r, res);
      }
      CloseConnection(res);
      return;
    }
    if (login && std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > limit) {
      WriteError(res, ApiError::kBodyTooLarge);
      CloseConnection(res);
      return;
    }
    if (req.is_multipart_form_data()) {
      WriteError(res, ApiError::kMultipartBody);
      CloseConnection(res);
      return;
    }
    bool too_big = false;
    const bool ok = reader([&](const char* data, std::size_t n) {
      if (r.body.size() + n > limit) {
        too_big = true;
        return false;
      }
      r.body.append(data, n);
      return true;
    });
    if (!ok) {
      // A status the server set while reading (its own limits) stands.
      if (too_big) {
        WriteError(res, ApiError::kBodyTooLarge);
      } else if (res.status < 400) {
        WriteError(res, ApiError::kUnreadableBody);
      }
      CloseConnection(res);
      return;
    }
  }
  mux.Serve(r, res);
}

// Hands every method and path to the router, and sets the server's limits.
void InstallHandlers(FrontServer& server, const std::shared_ptr<Router>& mux) {
  auto serve = [mux](const Request& req, Response& res) {
    // The request object is a non-const local of the server's connection loop; the router's
    // middlewares edit its headers (the no-cache middleware drops conditional headers).
    mux->Serve(const_cast<Request&>(req), res);
  };
  auto serve_with_body = [mux](const Request& req, Response& res, const httplib::ContentReader& reader) {
    ServeWithBody(*mux, req, res, reader);
  };
  const std::string any = ".*";
  server.Get(any, serve).Options(any, serve).Delete(any, serve);
  server.Post(any, serve_with_body).Put(any, serve_with_body).Patch(any, serve_with_body).Delete(any, serve_with_body);
  // Methods without a registration hook in cpp-httplib still go through the router.
  server.set_pre_routing_handler([mux](const Request& req, Response& res) {
    if (req.method == "CONNECT" || req.method == "TRACE") {
      mux->Serve(const_cast<Request&>(req), res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_exception_handler([](const Request&, Response& res, const std::exception_ptr& ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    res.headers.clear();
    WriteError(res, ApiError::kInternal, Error(what));
  });
  // Bodies are read whole by the front before a worker takes them: the login's small one, up to the
  // front's own small size without a valid token, up to the largest body with one.
  server.SetBodyAllowance([mux](const Request& req) {
    if (IsLogin(req)) return kMaxLoginBodyBytes;
    return mux->MayReadBody(req) ? kMaxBodyBytes : kFrontBodyBytes;
  });
  server.set_payload_max_length(kMaxBodyBytes);
  // Headers and body go out in two writes; without TCP_NODELAY the second waits for a delayed ACK.
  server.set_tcp_nodelay(true);
}

// Binds the listener (both address families when no host is given) and gives the bound port; a
// failure ends the process through a fatal log.
int BindListener(FrontServer& server, const std::string& listen_addr, const std::string& host, int port) {
  bool bound = false;
  int bound_port = port;
  std::vector<std::string> hosts =
      host.empty() ? std::vector<std::string>{"::", "0.0.0.0"} : std::vector<std::string>{host};
  for (const auto& h : hosts) {
    if (port == 0) {
      bound_port = server.bind_to_any_port(h);
      bound = bound_port > 0;
    } else {
      bound = server.bind_to_port(h, port);
    }
    if (bound) break;
  }
  if (!bound) {
    log::With("error", fmt::format("listen tcp {}: {}", listen_addr, BindFailureText(hosts.back(), port)))
        .Fatal("Http server stopped working. Shutdown Platform.");
  }
  server.SetBacklog(kListenBacklog);
  return bound_port;
}

// The thread running the server's accept loop, and how that loop ended.
struct ServingThread {
  struct Shared {
    Mutex mu;
    std::condition_variable_any cv;
    bool served GUARDED_BY(mu) = false;
    bool ok GUARDED_BY(mu) = true;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::thread thread;
};

ServingThread StartServing(const std::shared_ptr<FrontServer>& server) {
  ServingThread serving;
  serving.thread = std::thread([server, shared = serving.shared] {
    const bool ok = server->Serve(kServerThreads);
    MutexLock lock(shared->mu);
    shared->served = true;
    shared->ok = ok;
    shared->cv.notify_all();
  });
  return serving;
}

// Waits until the context ends or the accept loop does. On the context's end the listener closes at
// once and open requests get the grace period; an accept loop that ends by itself with a failure
// ends the process through a fatal log.
void WaitThenShutDown(const Context& ctx, FrontServer& server, ServingThread& serving) {
  auto& shared = *serving.shared;
  MutexLock lock(shared.mu);
  ctx.WaitOn(lock, shared.cv, [&]() REQUIRES(shared.mu) { return shared.served; });
  if (!shared.served) {
    lock.unlock();
    log::Info("Shut down HttpService");
    server.Stop();
    lock.lock();
    if (!shared.cv.wait_for(lock, kShutdownGrace, [&]() REQUIRES(shared.mu) { return shared.served; })) {
      log::With("error", "context deadline exceeded").Error("Failed to gracefully shutdown http server.");
      lock.unlock();
      serving.thread.detach();  // the process ends soon; the thread keeps the server alive meanwhile
      return;
    }
    lock.unlock();
    serving.thread.join();
    return;
  }
  const bool ok = shared.ok;
  lock.unlock();
  serving.thread.join();
  if (!ok) log::With("error", "accept failed").Fatal("Http server stopped working. Shutdown Platform.");
}

}  // namespace

[[nodiscard]] Status InitRoutes(Router& router, const Config& config, const RouteOptions& options) {
  auto files =
      std::make_shared<const AllowedFiles>(InitAllowedFiles(config, options.config_file, options.config_check));

  auto secret = LoadOrCreateTokenSecret(config.http.token_secret, options.data_dir);
  if (!secret) return Fail(secret.error());
  auto parser = std::make_shared<TokenParser>();
  parser->AddHmacSecret({kTokenSecretKid, "", "HS512", *secret});
  TokenParserPtr token_parser = parser;

  LoginSettings login{config.chrisptack.username, config.chrisptack.password};
  if (login.username.empty() || login.password.empty()) {
    log::Warn("Web API login is disabled: chirpstack.username or chirpstack.password is empty");
  }

  // The token is checked before a protected route's body is read: without one, the body is not
  // needed (the answer is 401) and a client cannot hold a worker by sending it slowly.
  router.SetBodyGate([token_parser](const Request& req) {
    if (IsLogin(req)) return true;
    if (req.path != "/api" && !req.path.starts_with("/api/")) return false;
    const auto token = GetTokenFromHeader(req);
    if (!token) return false;
    const auto parsed = token_parser->Parse(token->access_token);
    return parsed && parsed->valid;
  });
  router.Use(AllowOriginMiddleware(config.http.cors_origins));
  router.Handle("", "/*", StaticFilesHandler(options.ui_files), {NoCacheMiddleware(), MimeTypeMiddleware()});
  router.Handle("", "/metrics", MetricsHandler);
  router.Post("/api/login", LoginHandler(token_parser, std::move(login)));
  router.Get("/version", VersionHandler);

  Router& api = router.Route("/api", {AuthContextMiddleware(token_parser)});
  api.Get("/health", HealthHandler);
  Router& file = api.Route("/file");
  file.Get("/", GetFileHandler(files));
  file.Post("/", SaveFileHandler(files));
  AddConfigCheckRoute(api, options.config_check);
  AddConfigMappingsRoute(api, options.config_file);
  AddPointsImportRoute(api);
  if (options.apply) AddConfigApplyRoute(api, options.apply);
  Router& network = api.Route("/network");
  network.Get("/settings", GetNetworkSettingsHandler(options.root));
  network.Post("/settings", SaveNetworkSettingsHandler(options.root));
  Router& system = api.Route("/system");
  system.Post("/restart", SystemRestartHandler(options.reboot_command));
  if (options.registers.registers != nullptr) {
    RegistersSource registers = options.registers;
    if (registers.status == nullptr) registers.status = options.status;
    AddRegisterRoutes(api, registers);
    AddConfigPreviewRoute(api, options.registers.activity, options.unmapped_uplink);
    SetDeviceMetrics(*options.registers.mappings, *options.registers.activity);
  }
  if (options.status != nullptr) AddStatusRoute(api, *options.status);
  return {};
}

HttpService::HttpService(const HttpConfig* config) : config_(config) {}
HttpService::~HttpService() = default;

Router& HttpService::GetRouter() {
  if (!mux_) mux_ = std::make_shared<Router>();
  return *mux_;
}

Status HttpService::Init(const Context&) {
  if (config_ == nullptr) return Fail("config is nil");
  return {};
}

Status HttpService::Run(const Context& ctx) {
  GetRouter();
  const std::string listen_addr = config_->listen_addr;
  auto addr = SplitListenAddr(listen_addr);
  if (!addr) log::With("error", addr.error()).Fatal("Http server stopped working. Shutdown Platform.");
  const auto& [host, port] = *addr;

  // Shared with the serving thread, which may outlive Run() when shutdown overruns its deadline.
  auto server = std::make_shared<FrontServer>();
  InstallHandlers(*server, mux_);
  server->SetMaxConnectionsPerAddress(static_cast<std::size_t>(config_->max_connections_per_address));
  bound_port_.store(BindListener(*server, listen_addr, host, port));
  ProcessStatus().SetService("http", StatusBoard::State::kRunning);

  ServingThread serving = StartServing(server);
  log::Info(fmt::format("Http Server running at {} ...", listen_addr));
  if (on_listening_) on_listening_();
  WaitThenShutDown(ctx, *server, serving);
  log::Info("Http server stopped.");
  return {};
}

}  // namespace kestor::webapi
