/*
 * Runs a job repeatedly from a timer thread that sleeps, gives the run a thread of its own, files
 * it in runs_ and sleeps again without waiting for it. The timer joins finished runs at its next
 * tick, and Stop joins whatever is left.
 */
#include "provisioning/scheduler.hpp"

#include <atomic>

#include "util/log.hpp"

namespace kestor::provisioning {

std::chrono::nanoseconds WholeSecondDelay(std::chrono::system_clock::time_point from, std::chrono::nanoseconds delay) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch());
  auto fraction = since_epoch % std::chrono::seconds(1);
  // The remainder keeps the sign of its dividend, so a time before the epoch needs a second added:
  // -0.25 s becomes 0.75 s.
  if (fraction < std::chrono::nanoseconds::zero()) fraction += std::chrono::seconds(1);
  return delay - fraction;
}

ConstantDelayScheduler::ConstantDelayScheduler(std::chrono::nanoseconds delay, Job job)
    : delay_(delay), job_(std::move(job)) {}

ConstantDelayScheduler::~ConstantDelayScheduler() { Stop(); }

void ConstantDelayScheduler::Start(const Context& ctx) {
  ctx_ = ctx.WithCancel();
  timer_ = std::jthread([this, c = ctx_] { Loop(c); });
}

void ConstantDelayScheduler::Stop() {
  ctx_.Cancel();
  // Joined before the final Reap, so no run can be added to runs_ after it has been emptied.
  if (timer_.joinable()) timer_.join();
  Reap(true);
}

void ConstantDelayScheduler::Loop(const Context& ctx) {
  auto from = std::chrono::system_clock::now();
  for (;;) {
    const auto wait = WholeSecondDelay(from, delay_);
    if (!ctx.SleepFor(wait)) return;
    from = std::chrono::system_clock::now();
    Reap(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::jthread run([job = job_, ctx, finished] {
      try {
        job(ctx);
      } catch (const std::exception& e) {
        log::With("error", e.what()).Error("scheduled job failed");
      } catch (...) {
        log::Error("scheduled job failed");
      }
      // Set last, so Reap(false) never blocks the timer on a job still at work.
      finished->store(true);
    });
    MutexLock lock(mu_);
    runs_.push_back(RunningJob{std::move(run), std::move(finished)});
  }
}

void ConstantDelayScheduler::Reap(bool all) {
  std::list<RunningJob> done;
  {
    MutexLock lock(mu_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      if (all || it->finished->load()) {
        done.splice(done.end(), runs_, it++);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock: `done` goes out of scope here and each jthread joins.
}

}  // namespace kestor::provisioning
