#pragma once
// A one-shot "service has ended" signal. NewDoneNotifier() gives the notifier and the function that
// closes its signal exactly once (later calls do nothing). Thread-safe.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <utility>

#include "util/context.hpp"
#include "util/mutex.hpp"

namespace kestor {

class DoneSignal {
 public:
  DoneSignal();
  bool IsClosed() const;
  void Close() const;
  void Wait() const;
  // Waits until the signal closes or ctx ends; true when closed.
  bool Wait(const Context& ctx) const;
  // Waits until the signal closes or the deadline passes; true when closed.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  // A process-wide signal that is closed from the start.
  static DoneSignal Closed();

 private:
  struct State {
    mutable Mutex mu;
    mutable std::condition_variable_any cv;
    bool closed GUARDED_BY(mu) = false;
  };
  std::shared_ptr<State> state_;
};

using NotifyDoneFunc = std::function<void()>;

class DoneNotifier {
 public:
  DoneNotifier() : signal_(DoneSignal::Closed()) {}  // no notifier yet: waits return at once
  explicit DoneNotifier(DoneSignal s) : signal_(std::move(s)) {}
  DoneSignal Done() const { return signal_; }

 private:
  DoneSignal signal_;
};

std::pair<DoneNotifier, NotifyDoneFunc> NewDoneNotifier();

}  // namespace kestor
