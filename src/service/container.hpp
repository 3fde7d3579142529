#pragma once
// The service container: services are initialised one after another in registration order, then
// each runs in a thread of its own. The first service that stops with an error stops all others.
// Register and StartAll belong to the start-up thread; StopAll, WaitAllStopped and ServiceErrors
// are safe from any thread. Misuse of the call order ends the process with a message.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/done_notifier.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace kestor {

class Runner {
 public:
  virtual ~Runner() = default;
  // The service's work; must return when ctx ends. An error is a permanent failure.
  [[nodiscard]] virtual Status Run(const Context& ctx) = 0;
  // The name the service is registered under, e.g. "*chirpstack.MqttService".
  virtual std::string Name() const = 0;
};

// Optional: services that offer it are initialised before any service runs.
class Initer {
 public:
  virtual ~Initer() = default;
  [[nodiscard]] virtual Status Init(const Context& ctx) = 0;
};

class Container {
 public:
  explicit Container(std::string name = "") : name_(std::move(name)) {}
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  void Register(std::shared_ptr<Runner> service);
  [[nodiscard]] Status StartAll(const Context& ctx);
  void StopAll();
  // Blocks until every started service has stopped or ctx has ended.
  void WaitAllStopped(const Context& ctx);
  // Errors of the services that stopped with one, keyed "<container>/<service>".
  std::map<std::string, Error> ServiceErrors() const;
  void OnShutdown(std::function<void()> callback) { shutdown_callbacks_.push_back(std::move(callback)); }
  // Replaces what a service that stops with an error does (by default StopAll): the daemon stops
  // its services itself, in order. Before StartAll.
  void OnServiceError(std::function<void()> callback) { on_service_error_ = std::move(callback); }
  // Stops the running services one at a time in reverse registration order, each waited for
  // until the deadline at most (once it has passed, 500 ms each). Gives the names of those that
  // had not stopped in their time.
  std::vector<std::string> StopInReverse(std::chrono::steady_clock::time_point deadline);
  // True on a thread while it runs a service's Run (of any container). An exception thrown there
  // ends that service with an error, which the container handles like any other.
  static bool InServiceRun();

 private:
  struct ServiceInfo {
    std::string name;
    std::shared_ptr<Runner> service;
  };
  struct RunRecord {
    ServiceInfo info;
    bool running = false;
    std::optional<Context> ctx;  // the service's own run context, a child of the container's
    DoneSignal done;
    std::optional<Error> err;
  };

  [[nodiscard]] Status InitOne(const ServiceInfo& info);
  [[nodiscard]] Status RunOne(const ServiceInfo& info);

  std::string name_;
  std::optional<Context> run_ctx_;
  std::vector<ServiceInfo> services_;
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<RunRecord>> run_contexts_ GUARDED_BY(mu_);
  std::once_flag stop_once_;
  std::vector<std::function<void()>> shutdown_callbacks_;
  std::function<void()> on_service_error_;
  std::vector<std::jthread> threads_;  // last: joined before the members above go away
};

}  // namespace kestor
