#pragma once
// The service manager's readiness and watchdog notifications (systemd's sd_notify protocol), and
// the watchdog task that pets only while the watched loops' heartbeats come in time.
//
// Without NOTIFY_SOCKET in the environment (not started by a Type=notify unit) nothing is sent.
//
// Thread-safety: Notify may be called from any thread. A Watchdog is started and stopped by one
// thread; its task reads the heartbeats, which their loops beat from theirs.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/heartbeat.hpp"

namespace kestor {

// Sends one state ("READY=1", "STOPPING=1", "WATCHDOG=1") to the service manager. False when
// there is no manager to tell or the send failed; nobody can act on either, so callers go on.
bool Notify(std::string_view state);

// The watchdog interval the service manager expects pets within (WATCHDOG_USEC), when it wants
// them from this process (WATCHDOG_PID unset or ours); none otherwise.
std::optional<std::chrono::microseconds> WatchdogInterval();

class Watchdog {
 public:
  using Pet = std::function<void()>;

  // `interval`: the manager's; the heartbeats get it as grace over their promised next beat.
  // `pet` sends the pet (Notify("WATCHDOG=1") in the daemon).
  Watchdog(std::chrono::nanoseconds interval, std::vector<std::pair<std::string, const Heartbeat*>> watched, Pet pet);
  ~Watchdog() { Stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // One look at `now`: pets when every heartbeat is alive and gives whether it did. A stalled loop
  // is logged once, when it is first found stalled.
  bool Check(Heartbeat::Clock::time_point now);
  // Checks at once, then every half interval, on a task of its own until Stop.
  void Start();
  void Stop();

 private:
  std::chrono::nanoseconds interval_;
  std::vector<std::pair<std::string, const Heartbeat*>> watched_;
  Pet pet_;
  bool stalled_ = false;
  std::jthread task_;
};

}  // namespace kestor
