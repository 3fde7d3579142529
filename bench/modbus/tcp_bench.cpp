// Modbus TCP throughput and latency of 10-register reads seen by libmodbus masters on loopback,
// with 1 and 8 connections, for our slave and, side by side in the same run, a plain libmodbus
// server (the C floor: modbus_tcp_listen / modbus_receive / modbus_reply over select) and a
// pymodbus TCP server. Each server runs in a process of its own; the masters are threads here.
//
//   modbus_tcp_bench [--count 20000] [--connections 1,8] [--server ours,libmodbus,pymodbus]
//                    [--script bench/modbus/pymodbus_server.py] [--python /usr/bin/python3]
//
// --count is the number of requests per measurement, spread over the connections.
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "list_arg.hpp"
#include "modbus/holding_registers.hpp"
#include "modbus/tcp_server.hpp"
#include "util/log.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kUnit = 7;
constexpr int kRegisters = 200;

struct Options {
  int count = 20000;
  std::vector<int> connections = {1, 8};
  std::vector<std::string> servers = {"ours", "libmodbus", "pymodbus"};
  std::string script = std::string(KESTOR_SOURCE_DIR) + "/bench/modbus/pymodbus_server.py";
  std::string python = "/usr/bin/python3";
};

int FreePort() {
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
    return std::optional<kestor::DeviceDownlinkResponse>();
  }
};

// Our slave, as the daemon runs it: the TCP server over the holding-register handler.
int ServeOurs(int port) {
  kestor::log::SetLevel(kestor::Level::kWarning);
  kestor::RegisterMap map;
  for (int i = 0; i < kRegisters; ++i) map.Set(static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i));
  NoDownlinks downlinks;
  kestor::modbus::TcpServerOptions options;
  options.listen_addr = "127.0.0.1:" + std::to_string(port);
  options.max_connections = 64;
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
int ServeLibmodbus(int port) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, kRegisters, 0);
  for (int i = 0; i < kRegisters; ++i) map->tab_registers[i] = static_cast<std::uint16_t>(i);
  const int listener = modbus_tcp_listen(ctx, 64);
  fd_set all;
  FD_ZERO(&all);
  FD_SET(listener, &all);
  int max_fd = listener;
  std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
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
          max_fd = std::max(max_fd, c);
        }
        continue;
      }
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

bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

struct Result {
  double requests_per_second = 0;
  double median_us = 0, p99_us = 0;
  int failures = 0;
};

Result Measure(int port, int connections, int count) {
  const int per = std::max(1, count / connections);
  std::vector<std::vector<double>> latencies(connections);
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
      modbus_set_slave(ctx, kUnit);
      modbus_set_response_timeout(ctx, 2, 0);
      if (modbus_connect(ctx) != 0) ++failures;
      std::uint16_t regs[10];
      for (int i = 0; i < 200; ++i) modbus_read_registers(ctx, 0, 10, regs);  // warm-up
      auto& lat = latencies[c];
      lat.reserve(per);
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < per; ++i) {
        const auto t0 = Clock::now();
        if (modbus_read_registers(ctx, 0, 10, regs) != 10 || regs[9] != 9) ++failures;
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      modbus_close(ctx);
      modbus_free(ctx);
    });
  }
  while (ready < connections) std::this_thread::sleep_for(1ms);
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.requests_per_second = static_cast<double>(all.size()) / seconds;
  r.median_us = all[all.size() / 2];
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.failures = failures;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const std::string v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--serve" && i + 2 < argc) {
      const int port = std::atoi(argv[i + 2]);
      return v == "libmodbus" ? ServeLibmodbus(port) : ServeOurs(port);
    }
    if (a == "--count") o.count = std::atoi(v.c_str());
    else if (a == "--connections") {
      o.connections.clear();
      for (const auto& s : Split(v)) o.connections.push_back(std::atoi(s.c_str()));
    } else if (a == "--server") o.servers = Split(v);
    else if (a == "--script") o.script = v;
    else if (a == "--python") o.python = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
    ++i;
  }

  std::printf("%-10s %5s %12s %12s %12s %8s\n", "server", "conns", "requests/s", "median_us", "p99_us", "failures");
  for (const auto& server : o.servers) {
    const int port = FreePort();
    pid_t pid = server == "pymodbus" ? Spawn({o.python, o.script, "--tcp", std::to_string(port)})
                                     : Spawn({"/proc/self/exe", "--serve", server, std::to_string(port)});
    if (pid < 0) {
      std::fprintf(stderr, "cannot start %s\n", server.c_str());
      return 1;
    }
    const auto deadline = Clock::now() + 20s;
    while (!CanConnect(port) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    for (int conns : o.connections) {
      const Result r = Measure(port, conns, o.count);
      std::printf("%-10s %5d %12.0f %12.1f %12.1f %8d\n", server.c_str(), conns, r.requests_per_second, r.median_us,
                  r.p99_us, r.failures);
      std::fflush(stdout);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}
