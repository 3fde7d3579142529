#pragma once
// Exponential back-off without random spread, and a retry loop on it. The schedule: first wait
// `initial`, each next wait `multiplier` times the previous, capped at `max`; no limit on attempts.
#include <chrono>
#include <functional>

#include "util/context.hpp"
#include "util/error.hpp"

namespace kestor {

class Backoff {
 public:
  explicit Backoff(std::chrono::nanoseconds max, std::chrono::nanoseconds initial = std::chrono::seconds(1),
                   double multiplier = 1.5)
      : initial_(initial), max_(max), multiplier_(multiplier), current_(initial) {}

  // The wait before the next attempt; advances the schedule.
  std::chrono::nanoseconds Next();
  void Reset() { current_ = initial_; }

 private:
  std::chrono::nanoseconds initial_;
  std::chrono::nanoseconds max_;
  double multiplier_;
  std::chrono::nanoseconds current_;
};

// Called before each wait with the attempt's error and the wait that follows.
using RetryNotify = std::function<void(const Error& err, std::chrono::nanoseconds wait)>;

// Runs `op` until it succeeds. An error of kind kStopped is permanent and ends the retry at once;
// so does the end of `ctx` (during a wait or before an attempt), which gives "service stopped".
[[nodiscard]] Status Retry(const Context& ctx, Backoff backoff, const std::function<Status()>& op,
                           const RetryNotify& notify);

// The notify function most retries use: a warning with the fields "error" and "retry".
RetryNotify WarnOnRetry(std::string message);

}  // namespace kestor
