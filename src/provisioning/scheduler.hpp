#pragma once
// A job run at a constant delay, aligned to whole seconds of the wall clock. Each run gets a thread
// of its own, so a run that takes longer than the delay overlaps the next one. Start/Stop belong to
// one owner thread; the job may run on several threads at once and must be thread-safe.
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "util/context.hpp"
#include "util/mutex.hpp"

namespace kestor::provisioning {

// The wait until the next run: `delay` shortened by the fraction of a second of `from`, so that the
// run falls on a whole second. Pure.
std::chrono::nanoseconds WholeSecondDelay(std::chrono::system_clock::time_point from, std::chrono::nanoseconds delay);

class ConstantDelayScheduler {
 public:
  using Job = std::function<void(const Context& ctx)>;

  ConstantDelayScheduler(std::chrono::nanoseconds delay, Job job);
  ~ConstantDelayScheduler();  // Stop()
  ConstantDelayScheduler(const ConstantDelayScheduler&) = delete;
  ConstantDelayScheduler& operator=(const ConstantDelayScheduler&) = delete;

  // Starts the timer: the first run one delay after now (on a whole second), each next run one delay
  // after the previous run began. The runs stop with `ctx` or with Stop().
  void Start(const Context& ctx);

  // Stops the timer and cancels the context of the runs in progress, then joins them, so no run
  // outlives the scheduler. Jobs must end promptly once their context ends.
  void Stop();

 private:
  void Loop(const Context& ctx);
  void Reap(bool all);

  std::chrono::nanoseconds delay_;
  Job job_;
  Context ctx_ = Context::Background().WithCancel();

  struct RunningJob {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  Mutex mu_;
  std::list<RunningJob> runs_ GUARDED_BY(mu_);  // touched by the timer thread and Stop()
  std::jthread timer_;                          // last: joined before the members it uses go away
};

}  // namespace kestor::provisioning
