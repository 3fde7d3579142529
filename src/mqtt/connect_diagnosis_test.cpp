#include "mqtt/connect_diagnosis.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace kestor {
namespace {

using ::testing::HasSubstr;

TEST(ConnackReason, NamesTheRefusal) {
  struct Case {
    int code;
    bool user;
    const char* want;
  } cases[] = {
      {0, true, ""},
      {1, false, "unacceptable protocol version"},
      {2, false, "identifier rejected"},
      {3, false, "server unavailable"},
      {4, true, "bad user name or password"},
      {5, true, "not authorized: wrong user name or password, or the user may not connect"},
      {5, false, "not authorized: the broker wants a user name and password"},
      {-1, false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnackReason(c.code, c.user), c.want) << c.code;
}

// A listening socket on a free loopback port.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(DiagnoseTls, NothingToSayWhenTheBrokerCannotBeReached) {
  int port = 0;
  {
    Listener l;
    port = l.port;
  }
  EXPECT_EQ(DiagnoseTls({"ssl://127.0.0.1:" + std::to_string(port), "", "", "", std::chrono::milliseconds(1000)}), "");
}

TEST(DiagnoseTls, APortWithoutTlsIsNamed) {
  Listener l;
  std::jthread server([&] {
    const int c = ::accept(l.fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[512];
    (void)::read(c, buf, sizeof buf);  // the ClientHello
    const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    (void)::write(c, reply, sizeof reply - 1);
    ::close(c);
  });
  const auto why =
      DiagnoseTls({"ssl://127.0.0.1:" + std::to_string(l.port), "", "", "", std::chrono::milliseconds(5000)});
  EXPECT_THAT(why, HasSubstr("TLS handshake failed")) << why;
  EXPECT_THAT(why, HasSubstr("may not speak TLS")) << why;
}

}  // namespace
}  // namespace kestor
