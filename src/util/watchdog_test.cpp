// Service-manager notifications and the watchdog that pets only while the watched loops beat.
#include "util/watchdog.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kestor {
namespace {

using namespace std::chrono_literals;
using Clock = Heartbeat::Clock;

TEST(Watchdog, PetsOnlyWhileEveryHeartbeatIsInTime) {
  // The watchdog interval is the grace each heartbeat gets over its promised next beat.
  constexpr auto kInterval = 400ms;
  struct Case {
    const char* name;
    std::chrono::nanoseconds modbus_away;  // the Modbus loop beats now, next within this
    bool modbus_rests;
    std::chrono::nanoseconds checked_after;
    bool pets;
  };
  // With a grace of 400ms and an announced wait of 10s, a check at 10.39s still pets and one at
  // 10.41s does not. Without an announced wait the same border lies at 400ms.
  const Case cases[] = {
      {"both just beat", 0s, false, 0s, true},
      {"within the grace", 0s, false, kInterval - 10ms, true},
      {"stalled past the grace", 0s, false, kInterval + 10ms, false},
      {"a long wait announced", 10s, false, 10s + kInterval - 10ms, true},
      {"stalled past an announced wait", 10s, false, 10s + kInterval + 10ms, false},
      {"a resting loop is never stalled", 0s, true, 1h, true},
  };
  for (const auto& c : cases) {
    Heartbeat modbus, persist;
    int pets = 0;
    Watchdog dog(kInterval, {{"modbus", &modbus}, {"persist", &persist}}, [&pets] { ++pets; });
    // Taken before the beats, so the real beat comes slightly later than this; the 10ms margin in
    // the stalled rows has to cover that gap.
    const auto now = Clock::now();
    modbus.Beat(c.modbus_away);
    // Rest comes after Beat and must override it, or the check one hour later would find the loop
    // overdue.
    if (c.modbus_rests) modbus.Rest();
    // The persist task keeps beating in time: only the Modbus loop decides.
    persist.Beat(c.checked_after + 1s);
    EXPECT_EQ(dog.Check(now + c.checked_after), c.pets) << c.name;
    EXPECT_EQ(pets, c.pets ? 1 : 0) << c.name;
  }
}

TEST(Watchdog, AStalledLoopStopsThePettingUntilItBeatsAgain) {
  Heartbeat modbus, persist;
  int pets = 0;
  Watchdog dog(1s, {{"modbus", &modbus}, {"persist", &persist}}, [&pets] { ++pets; });
  modbus.Beat();
  persist.Beat();
  // Checks are made at times counted from here, not by sleeping, so the test passes through
  // several seconds without waiting for them.
  const auto t0 = Clock::now();
  ASSERT_TRUE(dog.Check(t0));
  // The persist task hangs (its last beat lies 5 s back); the Modbus loop goes on beating.
  modbus.Beat(10s);
  // The persist beat is good for the 1s grace only and is long overdue at 5s, while the Modbus
  // loop has announced 10s. One stalled loop is enough to hold back the pet.
  EXPECT_FALSE(dog.Check(t0 + 5s));
  EXPECT_FALSE(dog.Check(t0 + 6s));
  EXPECT_EQ(pets, 1);
  persist.Beat(10s);
  // The same moment as the first failed check, now passed because persist has announced 10s;
  // nothing of the stall remains once its loop beats again.
  EXPECT_TRUE(dog.Check(t0 + 5s));
  EXPECT_EQ(pets, 2);
}

TEST(Watchdog, TaskPetsEveryHalfIntervalUntilStopped) {
  Heartbeat beat;
  // One announced hour keeps this heartbeat alive for the whole test, so only the task's timing
  // matters.
  beat.Beat(1h);
  // Atomic because the task's thread counts while this thread reads.
  std::atomic<int> pets{0};
  Watchdog dog(20ms, {{"loop", &beat}}, [&pets] { ++pets; });
  dog.Start();
  // An interval of 20ms means a check every 10ms, so five pets take about 40ms; the deadline only
  // bounds a run that fails.
  const auto deadline = Clock::now() + 10s;
  while (pets < 5 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  dog.Stop();
  EXPECT_GE(pets.load(), 5);
  // Stop has joined the task by now, so the count can no longer change and the comparison below
  // has no race.
  const int after_stop = pets;
  dog.Stop();  // idempotent
  EXPECT_EQ(pets.load(), after_stop);
}

// A datagram socket in the abstract namespace, as the service manager binds one.
class NotifySocket {
 public:
  // The process id in the name keeps test runs on the same machine from binding the same abstract
  // address.
  NotifySocket() : name_("@kestor-watchdog-test-" + std::to_string(::getpid())) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which marks an abstract name; the @ is only its
    // written form and is skipped.
    std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);
    // An abstract name ends where the length says, so this length must equal the one Notify sends
    // to.
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size())) == 0;
    // Lets Receive give up after five seconds with "<nothing>", so a missing message fails the
    // test and does not hang it.
    const timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { ::close(fd_); }
  bool Bound() const { return bound_; }
  const std::string& Name() const { return name_; }
  std::string Receive() const {
    char buf[256];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Notify, SendsTheStateToTheManagersSocketOnlyWhenThereIsOne) {
  NotifySocket manager;
  // The constructor only records whether bind worked; without a bound socket the checks below
  // would mean nothing.
  ASSERT_TRUE(manager.Bound());
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(Notify("READY=1"));
  ::setenv("NOTIFY_SOCKET", manager.Name().c_str(), 1);
  EXPECT_TRUE(Notify("READY=1"));
  EXPECT_EQ(manager.Receive(), "READY=1");
  EXPECT_TRUE(Notify("WATCHDOG=1"));
  EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
  ::setenv("NOTIFY_SOCKET", "relative/path", 1);
  // The path starts with neither / nor @, so Notify refuses it before it opens a socket.
  EXPECT_FALSE(Notify("READY=1"));
  ::unsetenv("NOTIFY_SOCKET");
}

TEST(WatchdogInterval, TakenFromTheEnvironmentWhenMeantForThisProcess) {
  const std::string me = std::to_string(::getpid());
  struct Case {
    const char* usec;
    std::string pid;
    std::optional<std::chrono::microseconds> want;
  };
  // An empty pid here means that WATCHDOG_PID is unset. A pid that is another process's or no
  // number gives no interval, even beside a good WATCHDOG_USEC; 30000000 microseconds are the 30s
  // of the second row.
  const Case cases[] = {
      {nullptr, "", std::nullopt}, {"30000000", "", 30s},     {"400000", me, 400ms},  {"400000", "1", std::nullopt},
      {"0", "", std::nullopt},     {"12x", "", std::nullopt}, {"", "", std::nullopt}, {"400000", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables are set or cleared for each row, so no value is left over from the row
    // before.
    if (c.usec) ::setenv("WATCHDOG_USEC", c.usec, 1);
    else ::unsetenv("WATCHDOG_USEC");
    if (!c.pid.empty()) ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    else ::unsetenv("WATCHDOG_PID");
    EXPECT_EQ(WatchdogInterval(), c.want) << (c.usec ? c.usec : "unset") << " pid " << c.pid;
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace kestor
