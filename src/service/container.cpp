/*
 * Runs named services on threads of their own under one context derived from the caller's.
 * StartAll initialises them all before it starts the first thread; from then on a RunRecord,
 * shared by the container and the service's thread, carries the running flag, the error and the
 * done signal. A failing service cancels the shared context unless a callback takes over, while
 * StopInReverse cancels the services' own child contexts one by one. The mutex guards the record
 * map, the running flags and the errors.
 */
#include "service/container.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "util/log.hpp"

namespace kestor {
namespace {

// Flushes before aborting, since abort runs no destructors and need not write out buffered output.
[[noreturn]] void ProgrammingError(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Kept per thread, so a thread that a service starts by itself reads false.
thread_local bool in_service_run = false;

}  // namespace

bool Container::InServiceRun() { return in_service_run; }

// Only cancels. The waiting comes right after, when threads_ is destroyed and each jthread joins;
// a service that ignores its context would block there.
Container::~Container() {
  // Services must not outlive the container's threads.
  if (run_ctx_) run_ctx_->Cancel();
}

void Container::Register(std::shared_ptr<Runner> service) {
  const std::string name = service->Name();
  for (const auto& s : services_) {
    if (s.name == name) ProgrammingError(fmt::format("Service '{}' already registered in container {}", name, name_));
  }
  services_.push_back({name, std::move(service)});
  // The container's own log is silent (no handler is set in the daemon).
}

Status Container::StartAll(const Context& ctx) {
  if (run_ctx_) ProgrammingError("Container.StartAll can only be called once");
  run_ctx_ = ctx.WithCancel();
  for (const auto& s : services_) {
    if (auto st = InitOne(s); !st) {
      // No service thread exists yet; this runs the shutdown callbacks and cancels the context
      // that the initialised services were given.
      StopAll();
      return st;
    }
  }
  for (const auto& s : services_) {
    if (auto st = RunOne(s); !st) {
      StopAll();
      return st;
    }
  }
  return {};
}

Status Container::InitOne(const ServiceInfo& info) {
  auto record = std::make_shared<RunRecord>();
  record->info = info;
  {
    MutexLock lock(mu_);
    if (run_contexts_.contains(info.name)) {
      return Fail(fmt::format("service '{}' already started in container '{}'", info.name, name_));
    }
    run_contexts_[info.name] = record;
  }
  if (auto* initer = dynamic_cast<Initer*>(info.service.get())) {
    if (auto st = initer->Init(*run_ctx_); !st) {
      return Fail(Error::Wrap(fmt::format("failed to init service {}: %w", info.name), st.error()));
    }
  }
  return {};
}

Status Container::RunOne(const ServiceInfo& info) {
  std::shared_ptr<RunRecord> record;
  {
    MutexLock lock(mu_);
    auto it = run_contexts_.find(info.name);
    if (it == run_contexts_.end()) {
      return Fail(fmt::format("service '{}' not initialized in container '{}'", info.name, name_));
    }
    if (it->second->running) {
      return Fail(fmt::format("service '{}' already running in container '{}'", info.name, name_));
    }
    record = it->second;
    record->running = true;
    // A child context lets StopInReverse end this service alone, while cancelling run_ctx_ still
    // reaches it.
    record->ctx = run_ctx_->WithCancel();
  }
  const Context ctx = *record->ctx;
  threads_.emplace_back([this, record, ctx] {
    Status st;
    in_service_run = true;
    try {
      st = record->info.service->Run(ctx);
    } catch (const std::exception& e) {
      // An exception leaving the thread function would terminate the process, so it becomes the
      // service's error instead.
      st = Fail(fmt::format("service {} crashed: {}", record->info.name, e.what()));
    } catch (...) {
      st = Fail(fmt::format("service {} crashed", record->info.name));
    }
    in_service_run = false;
    {
      MutexLock lock(mu_);
      if (!st) record->err = st.error();
      record->running = false;
    }
    // Closed after the error is stored, so a waiter woken by it finds the error, and before the
    // callback, so stopping all services from there does not wait for this one.
    record->done.Close();
    if (!st) {
      if (on_service_error_) {
        on_service_error_();
      } else {
        StopAll();
      }
    }
  });
  return {};
}

void Container::StopAll() {
  // Several failing services may get here at once; the callbacks run a single time, before the
  // context is cancelled.
  std::call_once(stop_once_, [this] {
    for (auto& cb : shutdown_callbacks_) cb();
  });
  if (!run_ctx_) ProgrammingError("call Container.StartAll() before StopAll()");
  run_ctx_->Cancel();
}

std::vector<std::string> Container::StopInReverse(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> late;
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) {
    std::shared_ptr<RunRecord> record;
    {
      MutexLock lock(mu_);
      const auto found = run_contexts_.find(it->name);
      if (found == run_contexts_.end() || !found->second->ctx) continue;  // never run
      record = found->second;
    }
    record->ctx->Cancel();
    // One that overran the deadline must not cost the others their stop: past it, each still
    // gets a short moment.
    const auto until = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    // With 3 s left the wait may last those 3 s; with 200 ms left, or none, it may last 500 ms.
    if (!record->done.WaitUntil(until)) late.push_back(it->name);
  }
  return late;
}

void Container::WaitAllStopped(const Context& ctx) {
  if (!run_ctx_) ProgrammingError("call Container.StartAll() before WaitAllStopped()");
  // The records are copied so that the waits below happen without the lock, which each service
  // thread needs to record its end.
  std::vector<std::shared_ptr<RunRecord>> records;
  {
    MutexLock lock(mu_);
    for (const auto& [name, r] : run_contexts_) records.push_back(r);
  }
  for (const auto& r : records) {
    bool started;
    {
      MutexLock lock(mu_);
      started = r->running || r->done.IsClosed();
    }
    if (!started) continue;  // initialised but never run: counts as stopped
    if (!r->done.Wait(ctx)) return;
  }
}

std::map<std::string, Error> Container::ServiceErrors() const {
  std::map<std::string, Error> out;
  MutexLock lock(mu_);
  for (const auto& [name, r] : run_contexts_) {
    if (r->err) out.emplace(fmt::format("{}/{}", name_, name), *r->err);
  }
  return out;
}

}  // namespace kestor
