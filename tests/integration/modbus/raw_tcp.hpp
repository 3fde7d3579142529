#pragma once
// A plain TCP connection to a Modbus TCP slave for the bytes no master library sends, and MBAP
// requests made by hand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kestor::modbus::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A plain TCP socket to the slave, for bytes no master library sends.
class RawConnection {
 public:
  // `from`: the loopback address the connection comes from (127.0.0.x works on Linux loopback).
  explicit RawConnection(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  }
  ~RawConnection() { ::close(fd_); }
  void Send(const Bytes& b) const {
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  // Sends without judging: false when the slave has closed the connection.
  bool TrySend(const Bytes& b) const {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  int Fd() const { return fd_; }
  // Reads until `want` bytes arrived, the peer closed, or the deadline passed.
  Bytes Receive(std::size_t want, std::chrono::milliseconds deadline = 5s) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (out.size() < want && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  // Whether the slave closed the connection (EOF or reset) within the deadline.
  bool ClosedWithin(std::chrono::milliseconds deadline) {
    Receive(SIZE_MAX, deadline);
    return closed_;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

inline Bytes Adu(std::uint16_t tid, std::uint8_t unit, const Bytes& pdu) {
  const auto len = static_cast<std::uint16_t>(pdu.size() + 1);
  Bytes out = {static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid), 0,   0,
               static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), unit};
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

}  // namespace kestor::modbus::test
