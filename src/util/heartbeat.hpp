#pragma once
// Heartbeat: how a long-running loop shows the watchdog (watchdog.hpp) that it still turns. The
// loop beats on every turn and says how long it may be away before the next beat (a wait it is
// about to make); the watchdog takes it for stalled when that time, plus its own interval, has
// passed without a beat. A loop that has ended or has nothing to do rests: it counts as alive.
//
// Thread-safety: every member may be called from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace kestor {

class Heartbeat {
 public:
  using Clock = std::chrono::steady_clock;

  // Progress now; the next beat comes within `away` (the longest wait before it).
  void Beat(std::chrono::nanoseconds away = {}) {
    due_.store((Clock::now() + away).time_since_epoch().count(), std::memory_order_relaxed);
  }
  // The loop ended or is not run: nothing to watch.
  void Rest() { due_.store(kResting, std::memory_order_relaxed); }
  // Whether the loop beat in time: its promised next beat is at most `grace` overdue at `now`.
  bool Alive(Clock::time_point now, std::chrono::nanoseconds grace) const {
    const auto due = due_.load(std::memory_order_relaxed);
    return due == kResting || now <= Clock::time_point(Clock::duration(due)) + grace;
  }

 private:
  static constexpr std::int64_t kResting = std::numeric_limits<std::int64_t>::max();
  std::atomic<std::int64_t> due_{kResting};
};

// The loops the daemon's service-manager watchdog follows: the Modbus RTU serving loop and the
// store's persist task.
Heartbeat& ModbusLoopHeartbeat();
Heartbeat& PersistHeartbeat();

}  // namespace kestor
