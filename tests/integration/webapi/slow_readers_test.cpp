// The web host under clients that ask for the UI bundle again and again and never read the
// answers: a probe's "/version" requests keep being answered, and the host's peak memory stays
// small. The host serves a synthetic bundle of a few MiB from a UI folder (as the daemon serves
// its embedded one). Availability is the probe's count of answers; memory is the host's VmHWM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/process.hpp"

namespace kestor::test {
namespace {

// A client socket with a small receive buffer that it never reads: the answers pile up at the
// server's side.
class Hoarder {
 public:
  explicit Hoarder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Hoarder() { ::close(fd_); }
  Hoarder(const Hoarder&) = delete;
  Hoarder& operator=(const Hoarder&) = delete;
  bool Ask(const std::string& requests) {
    return connected_ &&
           ::send(fd_, requests.data(), requests.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(requests.size());
  }

 private:
  int fd_;
  bool connected_ = false;
};

// One request on a connection of its own, answered within `timeout`: the status, or 0.
int Status(int port, const std::string& path, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  char buf[64] = {};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
      ::recv(fd, buf, 12, MSG_WAITALL) == 12 && std::string_view(buf, 9) == "HTTP/1.1 ") {
    status = std::atoi(buf + 9);
  }
  ::close(fd);
  return status;
}

// Script-like text of about `size` bytes that compresses about as well as a real bundle does.
std::string Bundle(std::size_t size) {
  std::string out;
  for (std::uint32_t i = 0; out.size() < size; ++i) {
    out += fmt::format("function f{}(a,b){{return a*{}+b^{};}}\n", i, (i * 2654435761u) % 9973, i % 251);
  }
  return out;
}

class SlowReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto ui = dir_ / "ui";
    std::filesystem::create_directories(ui / "assets");
    WriteFile(ui / "index.html", "<!doctype html><script src=\"/assets/index.js\"></script>");
    WriteFile(ui / "assets" / "index.js", Bundle(4 << 20));
    WriteFile(dir_ / "config.yaml", fmt::format("dataDir: {}\nhttp:\n  listenAddr: 127.0.0.1:{}\n"
                                                "chirpstack:\n  username: admin\n  password: pw\n",
                                                dir_.Path().string(), port_));
    host_ = Process::Start({BuildPath("tests/integration/webapi/webapi_host"), "--config",
                            (dir_ / "config.yaml").string(), "--ui", ui.string()});
    ASSERT_TRUE(WaitFor([&] { return Status(port_, "/version", 2s) == 200; })) << host_.PlainOutput();
    // Each form of the bundle once, so that what is made once is in the baseline.
    ASSERT_EQ(Status(port_, "/assets/index.js", 10s), 200);
    baseline_kib_ = ProcStatusKiB(host_.Pid(), "VmHWM");
    ASSERT_GT(baseline_kib_, 0);
  }

  TempDir dir_;
  const int port_ = FreePort();
  Process host_;
  long baseline_kib_ = 0;
};

TEST_F(SlowReaders, ClientsThatNeverReadTheBundleDoNotStopTheApi) {
  // 64 connections, each with 8 requests for the bundle in one go, half of them taking gzip.
  std::vector<std::unique_ptr<Hoarder>> hoarders;
  for (int i = 0; i < 64; ++i) {
    std::string eight;
    for (int r = 0; r < 8; ++r) {
      eight += std::string("GET /assets/index.js HTTP/1.1\r\nHost: x\r\n") +
               (i % 2 == 0 ? "Accept-Encoding: gzip, deflate, br\r\n" : "") + "\r\n";
    }
    hoarders.push_back(std::make_unique<Hoarder>(port_));
    ASSERT_TRUE(hoarders.back()->Ask(eight)) << i;
  }
  int answered = 0;
  for (int i = 0; i < 20; ++i) answered += Status(port_, "/version", 2s) == 200;
  EXPECT_EQ(answered, 20);
  // The bundle is sent from where it lies, not copied per answer.
  const long growth_kib = ProcStatusKiB(host_.Pid(), "VmHWM") - baseline_kib_;
  RecordProperty("vmhwm_growth_kib", std::to_string(growth_kib));
  EXPECT_LT(growth_kib, 16 * 1024) << "KiB";
}

TEST_F(SlowReaders, TheBundleArrivesWholeInEitherForm) {
  for (const bool gzip : {false, true}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = std::string("GET /assets/index.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n") +
                            (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string head = all.substr(0, end);
    const std::string body = all.substr(end + 4);
    EXPECT_NE(head.find(fmt::format("Content-Length: {}", body.size())), std::string::npos) << head;
    if (gzip) {
      EXPECT_NE(head.find("Content-Encoding: gzip"), std::string::npos) << head;
      ASSERT_GE(body.size(), 2u);
      EXPECT_EQ(body.substr(0, 2), "\x1f\x8b");
      EXPECT_LT(body.size(), Bundle(4 << 20).size() / 2);
    } else {
      EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
      EXPECT_EQ(body, Bundle(4 << 20));
    }
  }
}

}  // namespace
}  // namespace kestor::test
