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
#include "tcp_peers.hpp"

namespace {

using namespace tcp_peers;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int count = 20000;
  std::vector<int> connections = {1, 8};
  std::vector<std::string> servers = {"ours", "libmodbus", "pymodbus"};
  std::string script = std::string(KESTOR_SOURCE_DIR) + "/bench/modbus/pymodbus_server.py";
  std::string python = "/usr/bin/python3";
};

// Rates cover all connections together. `failures` counts failed connects plus measured reads that
// came back short or with a wrong last register; warm-up reads are not counted.
struct Result {
  double requests_per_second = 0;
  double median_us = 0, p99_us = 0;
  int failures = 0;
};

// Starts one libmodbus master per connection, holds them all at a gate until the last has
// connected and warmed up, then releases them together and times until every thread has been
// joined. Percentiles come from the latencies of all connections pooled.
Result Measure(int port, int connections, int count) {
  // Integer division drops the remainder: 20001 requests over 8 connections give 2500 each, 20000
  // in all. At least one request per connection keeps the pooled samples from being empty.
  const int per = std::max(1, count / connections);
  // Sized before the threads start, so each thread can append to its own slot without a lock.
  std::vector<std::vector<double>> latencies(connections);
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (int c = 0; c < connections; ++c) {
    // `c` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, c] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
      modbus_set_slave(ctx, kUnit);
      modbus_set_response_timeout(ctx, 2, 0);
      // A failed connect is only counted. The thread must still reach `++ready`, or the wait below
      // would never end.
      if (modbus_connect(ctx) != 0) ++failures;
      std::uint16_t regs[10];
      for (int i = 0; i < 200; ++i) modbus_read_registers(ctx, 0, 10, regs);  // warm-up
      auto& lat = latencies[c];
      // Allocating up front keeps vector growth out of the measured run.
      lat.reserve(per);
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < per; ++i) {
        const auto t0 = Clock::now();
        // Register 9 is expected to hold 9. A short or failed read is caught first, so `regs[9]`
        // is not looked at then. Failed requests leave a latency sample too.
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
  // With 20000 samples this is index 19800 of the sorted list.
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.failures = failures;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmark starts its own binary again as the server process. This has to come before
  // option parsing, which would reject `--serve`.
  if (argc == 4 && std::string(argv[1]) == "--serve") return Serve(argv[2], std::atoi(argv[3]));
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const std::string v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--count") o.count = std::atoi(v.c_str());
    else if (a == "--connections") {
      // The given list replaces the default 1 and 8 rather than adding to it.
      o.connections.clear();
      for (const auto& s : Split(v)) o.connections.push_back(std::atoi(s.c_str()));
    } else if (a == "--server") o.servers = Split(v);
    else if (a == "--script") o.script = v;
    else if (a == "--python") o.python = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
    // Every option takes a value, so step over it.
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
    // The new process needs time before it listens, so its port is polled every 20 ms, for at most
    // 20 s.
    const auto deadline = Clock::now() + 20s;
    while (!CanConnect(port) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    for (int conns : o.connections) {
      const Result r = Measure(port, conns, o.count);
      std::printf("%-10s %5d %12.0f %12.1f %12.1f %8d\n", server.c_str(), conns, r.requests_per_second, r.median_us,
                  r.p99_us, r.failures);
      // Shows each result as soon as it is measured, even when stdout is a pipe.
      std::fflush(stdout);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}
