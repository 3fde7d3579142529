/*
 * Sends state texts to the service manager's socket, reads the watchdog interval from the
 * environment, and runs the task that decides whether to pet. The task calls Check, which asks the
 * heartbeats in their given order and calls the pet callback only when none has stalled. The task
 * uses the object's members, so it has to be joined before they go.
 */
#include "util/watchdog.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/log.hpp"

namespace kestor {

// The notification protocol is one datagram to a unix socket, a stable documented interface;
// speaking it here spares the daemon a link dependency on libsystemd for three messages.
bool Notify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t len = std::strlen(path);
  // The path must be shorter than sun_path, so that a zero byte from the cleared addr still ends
  // it.
  if ((path[0] != '/' && path[0] != '@') || len >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The address length covers just the bytes of the path: in an abstract name, trailing zeros
  // would count as part of the name and miss the socket.
  const auto sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  const auto number = [](const char* text) -> std::optional<unsigned long long> {
    if (text == nullptr) return std::nullopt;
    unsigned long long v = 0;
    const char* end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, v);
    // from_chars stops at the first character that is no digit; comparing p with end refuses text
    // such as "12x".
    if (ec != std::errc() || p != end || p == text) return std::nullopt;
    return v;
  };
  const auto usec = number(std::getenv("WATCHDOG_USEC"));
  if (!usec || *usec == 0) return std::nullopt;
  if (const char* pid_text = std::getenv("WATCHDOG_PID"); pid_text != nullptr) {
    const auto pid = number(pid_text);
    if (!pid || *pid != static_cast<unsigned long long>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(*usec);
}

Watchdog::Watchdog(std::chrono::nanoseconds interval, std::vector<std::pair<std::string, const Heartbeat*>> watched,
                   Pet pet)
    : interval_(interval), watched_(std::move(watched)), pet_(std::move(pet)) {}

bool Watchdog::Check(Heartbeat::Clock::time_point now) {
  for (const auto& [name, beat] : watched_) {
    if (beat->Alive(now, interval_)) continue;
    if (!stalled_) log::With("loop", name).Error("Watchdog not petted: loop stalled");
    stalled_ = true;
    return false;
  }
  stalled_ = false;
  pet_();
  return true;
}

void Watchdog::Start() {
  task_ = std::jthread([this](std::stop_token stop) {
    // The mutex guards no data; the condition variable needs a lock to wait on.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The first check runs before any wait. A timeout leaves the predicate false and the loop goes
    // on; a stop request wakes the wait early and ends it.
    do {
      Check(Heartbeat::Clock::now());
    } while (!cv.wait_for(lock, stop, interval_ / 2, [&stop] { return stop.stop_requested(); }));
  });
}

void Watchdog::Stop() {
  // False before Start and after an earlier Stop, so a repeated call does nothing.
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

}  // namespace kestor
