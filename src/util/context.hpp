#pragma once
// Cancellation, after Go's context: a Context is a handle on a stop source. A child made with
// WithCancel() stops when its parent stops or when it is cancelled itself; cancelling a child never
// stops the parent. Copies share the same state. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace kestor {

class Context {
 public:
  // A context that is never cancelled unless Cancel() is called on it.
  static Context Background();

  // A child that stops with this context or on its own Cancel().
  Context WithCancel() const;

  void Cancel() const;
  bool Done() const;
  std::stop_token Token() const;

  // Sleeps for the duration or until the context ends; true when the full time passed.
  bool SleepFor(std::chrono::nanoseconds d) const;
  bool SleepUntil(std::chrono::steady_clock::time_point t) const;
  // Blocks until the context ends.
  void Wait() const;

  // Waits on cv until pred() holds or the context ends; gives pred(). The lock is a held
  // std::unique_lock or MutexLock (util/mutex.hpp).
  template <typename Lock, typename Pred>
  bool WaitOn(Lock& lock, std::condition_variable_any& cv, Pred pred) const {
    return cv.wait(lock, Token(), pred);
  }
  template <typename Lock, typename Pred>
  bool WaitOnFor(Lock& lock, std::condition_variable_any& cv, std::chrono::nanoseconds d, Pred pred) const {
    return cv.wait_for(lock, Token(), d, pred);
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Runs a function when a context ends (at once if it has ended already). Unregisters on destruction.
class OnDone {
 public:
  OnDone(const Context& ctx, std::function<void()> fn) : cb_(ctx.Token(), std::move(fn)) {}

 private:
  std::stop_callback<std::function<void()>> cb_;
};

}  // namespace kestor
