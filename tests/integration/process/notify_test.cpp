// The real binary under a Type=notify unit: the test plays the service manager on a datagram
// socket of its own (NOTIFY_SOCKET) and asks for a watchdog (WATCHDOG_USEC).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/process.hpp"

namespace kestor::test {
namespace {

// The manager's end: a datagram socket bound to a path.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::filesystem::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    bound_ =
        path_.size() < sizeof(addr.sun_path) && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~ManagerSocket() { ::close(fd_); }
  bool Bound() const { return bound_; }
  const std::string& Path() const { return path_; }
  // The next message within `timeout`; empty when none came.
  std::string Receive(std::chrono::milliseconds timeout) const {
    const timeval tv{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
                     .tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    return n <= 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(DaemonNotify, ReadyOnceRunningWatchdogPettedWhileTheLoopsTurnStoppingOnSigterm) {
  // The Modbus loop on a silent line (a pty, which refuses parity; the loop must turn by itself
  // between requests) and on a missing
  // port (it turns through the open retries).
  int pty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_TRUE(pty >= 0 && ::grantpt(pty) == 0 && ::unlockpt(pty) == 0);
  const std::string pty_path = ::ptsname(pty);
  for (const std::string port : {pty_path, std::string("/nonexistent/ttyNONE")}) {
    SCOPED_TRACE(port);
    DaemonDirs dirs;
    ManagerSocket manager(dirs / "notify");
    ASSERT_TRUE(manager.Bound());
    dirs.WriteConfig(
        "dataDir: data\nhttp:\n  listenAddr: 127.0.0.1:" + std::to_string(FreePort()) + "\nmodbus:\n  port: " + port +
        "\n  baud: 9600\n  parity: none\nchirpstack:\n  broker: tcp://127.0.0.1:" + std::to_string(FreePort()) + "\n");
    auto p = dirs.Start({}, {{"NOTIFY_SOCKET", manager.Path()}, {"WATCHDOG_USEC", "400000"}});

    // READY=1 comes first, once the services run: after the HTTP server has said so.
    ASSERT_EQ(manager.Receive(15s), "READY=1") << p.PlainOutput();
    EXPECT_TRUE(p.WaitForOutput("Http Server running at ", 2s)) << p.PlainOutput();
    EXPECT_TRUE(p.WaitForOutput(port == pty_path ? "Modbus server running" : "failed to open Modbus serial port", 5s))
        << p.PlainOutput();

    // The watchdog, asked for every 400 ms, is petted every 200 ms; 15 pets span several of the
    // Modbus loop's idle turns (1 s) and the open retries' first waits.
    int pets = 0;
    for (std::string m; pets < 15 && !(m = manager.Receive(5s)).empty();) {
      ASSERT_EQ(m, "WATCHDOG=1");
      ++pets;
    }
    EXPECT_EQ(pets, 15) << p.PlainOutput();
    EXPECT_EQ(p.PlainOutput().find("Watchdog not petted"), std::string::npos) << p.PlainOutput();

    // The orderly exit starts with STOPPING=1; no pet follows it.
    p.Signal(SIGTERM);
    std::string m;
    while ((m = manager.Receive(15s)) == "WATCHDOG=1") {
    }
    EXPECT_EQ(m, "STOPPING=1") << p.PlainOutput();
    const int status = p.Wait(15s);
    EXPECT_TRUE(status == 0 || status == 1) << status << p.PlainOutput();
    EXPECT_NE(p.PlainOutput().find("Persisting data on exit"), std::string::npos) << p.PlainOutput();
    EXPECT_EQ(manager.Receive(100ms), "");
  }
  ::close(pty);
}

}  // namespace
}  // namespace kestor::test
