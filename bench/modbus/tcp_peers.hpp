#pragma once
// The Modbus TCP servers the TCP benchmarks compare, each run as a process of its own
// ("<bench> --serve ours|libmodbus <port>", or the pymodbus script), and the bits to start them.
#include <modbus.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "modbus/holding_registers.hpp"
#include "modbus/tcp_server.hpp"
#include "util/log.hpp"

extern char** environ;

namespace tcp_peers {

constexpr int kUnit = 7;
constexpr int kRegisters = 200;  // register i holds i

// Binding to port 0 makes the kernel choose an unused port, which getsockname reads back. The
// socket is closed before returning so that the server process can bind the number itself; nothing
// reserves it in between.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

class NoDownlinks : public kestor::Downlinker {
 public:
  kestor::Result<kestor::DeviceDownlinkResponse> AddDownlink(std::uint16_t) override { return kestor::Fail("none"); }
  kestor::Result<std::optional<kestor::DeviceDownlinkResponse>> AddVarDownlink(std::uint16_t, std::uint8_t,
                                                                               std::span<const std::uint8_t>) override {
    // Success with an empty optional, unlike AddDownlink, which returns an error.
    return std::optional<kestor::DeviceDownlinkResponse>();
  }
};

// Our slave, as the daemon runs it: the TCP server over the holding-register handler.
inline int ServeOurs(int port) {
  kestor::log::SetLevel(kestor::Level::kWarning);
  kestor::RegisterMap map;
  for (int i = 0; i < kRegisters; ++i) map.Set(static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i));
  NoDownlinks downlinks;
  kestor::modbus::TcpServerOptions options;
  options.listen_addr = "127.0.0.1:" + std::to_string(port);
  options.max_connections = 64;
  options.max_connections_per_address = 0;  // every load connection comes from 127.0.0.1
  options.slave_id = kUnit;
  auto server = kestor::modbus::TcpServer::Listen(options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  auto handler = kestor::modbus::HandleHoldingRegisters(map, downlinks, "bench");
  return (*server)->Serve(handler) ? 0 : 1;
}

// The libmodbus floor: its own request parsing and replies, select over every connection.
inline int ServeLibmodbus(int port) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  // Only holding registers exist, at addresses 0 to 199; libmodbus answers a read beyond them with
  // an exception.
  modbus_mapping_t* map = modbus_mapping_new(0, 0, kRegisters, 0);
  for (int i = 0; i < kRegisters; ++i) map->tab_registers[i] = static_cast<std::uint16_t>(i);
  // Here 64 is the backlog of connections waiting for accept, not a limit on open ones.
  const int listener = modbus_tcp_listen(ctx, 64);
  fd_set all;
  FD_ZERO(&all);
  FD_SET(listener, &all);
  int max_fd = listener;
  std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    // select overwrites the set it is given, so it gets a copy and `all` keeps the full
    // membership.
    fd_set ready = all;
    if (::select(max_fd + 1, &ready, nullptr, nullptr, nullptr) < 0) return 1;
    for (int fd = 0; fd <= max_fd; ++fd) {
      if (!FD_ISSET(fd, &ready)) continue;
      if (fd == listener) {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c >= 0) {
          const int yes = 1;
          ::setsockopt(c, IPPROTO_TCP, 1 /* TCP_NODELAY */, &yes, sizeof yes);
          FD_SET(c, &all);
          // select needs the highest descriptor plus one: with the listener at 3 and a client at
          // 5, it gets 6.
          max_fd = std::max(max_fd, c);
        }
        continue;
      }
      // One context serves every connection, so it must point at the ready socket before both the
      // receive and the reply.
      modbus_set_socket(ctx, fd);
      const int n = modbus_receive(ctx, query);
      if (n > 0) {
        modbus_reply(ctx, query, n, map);
      } else if (n < 0) {
        ::close(fd);
        FD_CLR(fd, &all);
      }
    }
  }
}

// The server process of "<bench> --serve ours|libmodbus <port>".
inline int Serve(const std::string& which, int port) {
  // Any name other than "libmodbus" starts ours.
  return which == "libmodbus" ? ServeLibmodbus(port) : ServeOurs(port);
}

inline bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

inline pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  // These pointers reach into the strings of `args`, which must stay unchanged until posix_spawn
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace tcp_peers
