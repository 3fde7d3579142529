/*
 * Plays a minimal MQTT broker on loopback that accepts or refuses a CONNECT by protocol level and
 * answers SUBSCRIBE with a failure code. One background thread serves a single client at a time,
 * and the next accept waits until the current session ends. Test threads read the recorded levels
 * and filters as copies taken under the mutex. Waits for input poll in 50 ms slices, so a stop or
 * drop request is noticed soon.
 */
#include "fake_broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace kestor::test {
namespace {

// Reads exactly n bytes, polling so that a stop request or a drop ends the wait. False on EOF,
// error, stop or drop.
bool ReadFull(int fd, std::uint8_t* buf, std::size_t n, const std::stop_token& stop, std::atomic<bool>& drop) {
  std::size_t got = 0;
  while (got < n) {
    // The exchange clears the flag, so one drop request ends one session; set while no client is
    // connected, it ends the next one.
    if (stop.stop_requested() || drop.exchange(false)) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& data) {
  return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

}  // namespace

RefusingBroker::RefusingBroker(bool only_mqtt31, int port) : only_mqtt31_(only_mqtt31) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
    throw std::runtime_error("fake broker: cannot listen");
  }
  // With port 0 the kernel picks a free port, so the real number is read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because Serve uses the listening socket at once.
  thread_ = std::jthread([this](std::stop_token stop) { Serve(std::move(stop)); });
}

RefusingBroker::~RefusingBroker() {
  thread_.request_stop();
  // Joined before the close, so Serve never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::vector<std::string> RefusingBroker::Subscriptions() const {
  std::lock_guard lock(mu_);
  return subscriptions_;
}

std::vector<int> RefusingBroker::ProtocolLevels() const {
  std::lock_guard lock(mu_);
  return levels_;
}

void RefusingBroker::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    Session(fd, stop);
    ::close(fd);
  }
}

void RefusingBroker::Session(int fd, const std::stop_token& stop) {
  for (;;) {
    std::uint8_t header = 0;
    if (!ReadFull(fd, &header, 1, stop, drop_)) return;
    // Remaining length: variable-length integer.
    std::size_t remaining = 0;
    // Seven bits per byte, lowest group first, top bit set while more follow: 0xC1 0x02 gives 65 +
    // (2 << 7) = 321.
    for (int shift = 0; shift < 28; shift += 7) {
      std::uint8_t b = 0;
      if (!ReadFull(fd, &b, 1, stop, drop_)) return;
      remaining |= static_cast<std::size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    std::vector<std::uint8_t> body(remaining);
    if (remaining > 0 && !ReadFull(fd, body.data(), remaining, stop, drop_)) return;
    switch (header >> 4) {
      case 1: {  // CONNECT: protocol name (length-prefixed), then the level
        if (body.size() < 3) return;
        const std::size_t name_len = (static_cast<std::size_t>(body[0]) << 8) | body[1];
        // Guarantees that the level byte after the name exists: for "MQTT" it is body[6].
        if (2 + name_len >= body.size()) return;
        const int level = body[2 + name_len];
        {
          std::lock_guard lock(mu_);
          levels_.push_back(level);
        }
        const bool refused = only_mqtt31_ && level != 3;
        // Level 3 is MQTT 3.1; a refused client gets code 1 and loses the connection, its level
        // already recorded.
        if (!WriteAll(fd, {0x20, 0x02, 0x00, static_cast<std::uint8_t>(refused ? 0x01 : 0x00)}) || refused) return;
        break;
      }
      case 8: {  // SUBSCRIBE: packet id, then (filter, qos) pairs
        if (body.size() < 5) return;
        const std::size_t len = (static_cast<std::size_t>(body[2]) << 8) | body[3];
        if (4 + len > body.size()) return;
        {
          std::lock_guard lock(mu_);
          subscriptions_.emplace_back(reinterpret_cast<const char*>(body.data() + 4), len);
        }
        // Echoes the packet id so the client can match the refusal (0x80); the session stays open.
        if (!WriteAll(fd, {0x90, 0x03, body[0], body[1], 0x80})) return;
        break;
      }
      case 12:  // PINGREQ
        if (!WriteAll(fd, {0xd0, 0x00})) return;
        break;
      case 14:  // DISCONNECT
        return;
      // Other packets were already read whole, so the next read starts at a header.
      default: break;
    }
  }
}

}  // namespace kestor::test
