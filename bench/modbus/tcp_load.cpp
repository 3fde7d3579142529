// A light Modbus TCP load generator: one thread, N non-blocking connections on epoll, each keeping
// `depth` 10-register reads in flight (pipelined). Every reply is checked (transaction id in
// order, unit, function, byte count, a register value). The libmodbus masters of modbus_tcp_bench
// take a thread and a round trip per request, so with 8 connections on 2 cores they, not the
// server, set the pace; this one spends a few syscalls per batch of replies.
//
// Compares our slave, a plain libmodbus server and a pymodbus server, each in a process of its own,
// in alternating rounds, and prints requests/s, latency percentiles (send to reply, queueing in
// the pipeline included), the server's CPU time per request and the load average:
//
//   modbus_tcp_load [--connections 8] [--depth 4] [--seconds 2 | --count N] [--rounds 3]
//                   [--server ours,libmodbus,pymodbus] [--script …/pymodbus_server.py] [--python /usr/bin/python3]
//
// As the load of another benchmark: runs against a server already listening on 127.0.0.1:PORT
// until SIGTERM or --seconds have passed, then prints the same line:
//
//   modbus_tcp_load --target PORT [--seconds 0] [--connections 8] [--depth 4]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "list_arg.hpp"
#include "load_average.hpp"
#include "tcp_peers.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tcp_peers;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRequestSize = 12;  // MBAP header (7) + function, address, quantity
constexpr std::size_t kReplySize = 29;    // MBAP header (7) + function, byte count, 10 registers
constexpr int kQuantity = 10;

std::atomic<bool> g_stop{false};

struct Options {
  int connections = 8;
  int depth = 4;
  long count = 0;  // requests per measurement; 0: as many as fit in --seconds
  int rounds = 3;
  std::vector<std::string> servers = {"ours", "libmodbus", "pymodbus"};
  std::string script = std::string(KESTOR_SOURCE_DIR) + "/bench/modbus/pymodbus_server.py";
  std::string python = "/usr/bin/python3";
  int target = 0;       // load an existing server on this port
  double seconds = -1;  // per measurement (default 2); with --target, 0 runs until SIGTERM
};

struct Stats {
  long replies = 0;
  long errors = 0;  // wrong transaction id, unit, function, length or value; connection lost
  long missing = 0;
  double seconds = 0;
  double p50_us = 0, p99_us = 0, p999_us = 0, max_us = 0;
};

struct Conn {
  int fd = -1;
  std::uint16_t next_tid = 0;
  long sent = 0;
  long quota = 0;
  std::deque<std::pair<std::uint16_t, Clock::time_point>> in_flight;
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> out;
  bool want_out = false;
  bool lost = false;
};

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    std::exit(2);
  }
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void QueueRequests(Conn& c, long n, Clock::time_point now) {
  n = std::min(n, c.quota - c.sent);
  for (long i = 0; i < n; ++i) {
    const std::uint16_t tid = c.next_tid++;
    const std::uint8_t req[kRequestSize] = {
        static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid), 0, 0, 0, 6, kUnit, 3, 0, 0, 0, kQuantity};
    c.out.insert(c.out.end(), req, req + kRequestSize);
    c.in_flight.emplace_back(tid, now);
  }
  c.sent += std::max(0L, n);
}

void Flush(Conn& c, int ep) {
  while (!c.out.empty()) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(c.out.begin(), c.out.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) c.lost = true;
    break;
  }
  const bool want = !c.out.empty() && !c.lost;
  if (want != c.want_out) {
    epoll_event ev{};
    ev.events = EPOLLIN | (want ? static_cast<std::uint32_t>(EPOLLOUT) : 0U);
    ev.data.ptr = &c;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
    c.want_out = want;
  }
}

// Takes the complete replies out of `c.in`, checks each against the oldest request in flight and
// records its latency. Gives the number of replies taken.
long TakeReplies(Conn& c, Clock::time_point now, std::vector<float>& latencies, long& errors) {
  std::size_t used = 0;
  long taken = 0;
  while (c.in.size() - used >= 7) {
    const std::uint8_t* r = c.in.data() + used;
    const std::size_t len = 6 + (static_cast<std::size_t>(r[4]) << 8 | r[5]);
    if (c.in.size() - used < len) break;
    if (c.in_flight.empty()) {
      ++errors;  // a reply nobody asked for
    } else {
      const auto [tid, sent_at] = c.in_flight.front();
      c.in_flight.pop_front();
      const bool ok = len == kReplySize && (r[0] << 8 | r[1]) == tid && r[2] == 0 && r[3] == 0 && r[6] == kUnit &&
                      r[7] == 3 && r[8] == 2 * kQuantity && r[9 + 18] == 0 && r[9 + 19] == 9;
      if (!ok) ++errors;
      latencies.push_back(std::chrono::duration<float, std::micro>(now - sent_at).count());
    }
    used += len;
    ++taken;
  }
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(used));
  return taken;
}

// Runs `count` requests (spread over the connections), or until `until` / g_stop.
Stats Measure(int port, int connections, int depth, long count, Clock::time_point until) {
  std::vector<Conn> conns(connections);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (auto& c : conns) {
    c.fd = Connect(port);
    c.quota = count / connections;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }
  std::vector<float> latencies;
  latencies.reserve(static_cast<std::size_t>(std::min(count, 1'000'000L)));
  Stats s;
  const auto start = Clock::now();
  for (auto& c : conns) {
    QueueRequests(c, depth, start);
    Flush(c, ep);
  }
  long open_work = 0;
  for (auto& c : conns) open_work += c.quota;
  std::uint8_t buf[16384];
  epoll_event events[64];
  auto now = start;
  while (s.replies < open_work && now < until && !g_stop.load(std::memory_order_relaxed)) {
    const int n = ::epoll_wait(ep, events, 64, 100);
    now = Clock::now();
    for (int i = 0; i < n; ++i) {
      Conn& c = *static_cast<Conn*>(events[i].data.ptr);
      if (c.lost) continue;
      if (events[i].events & EPOLLIN) {
        const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
        if (got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EINTR))) {
          c.lost = true;
          ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          open_work -= c.quota - (c.sent - static_cast<long>(c.in_flight.size()));
          s.errors += static_cast<long>(c.in_flight.size());
          continue;
        }
        if (got > 0) {
          c.in.insert(c.in.end(), buf, buf + got);
          const long taken = TakeReplies(c, now, latencies, s.errors);
          s.replies += taken;
          QueueRequests(c, taken, now);
        }
      }
      Flush(c, ep);
    }
  }
  s.seconds = std::chrono::duration<double>(now - start).count();
  // Stopped by the clock: what is still in flight is not missing.
  s.missing = now < until && !g_stop ? open_work - s.replies : 0;
  for (auto& c : conns) ::close(c.fd);
  ::close(ep);
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
      return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))];
    };
    s.p50_us = at(0.5);
    s.p99_us = at(0.99);
    s.p999_us = at(0.999);
    s.max_us = latencies.back();
  }
  return s;
}

// CPU time (user + system) the process has used so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string f;
  for (char ch : line.substr(close_paren + 2)) {
    if (ch == ' ') {
      fields.push_back(f);
      f.clear();
    } else {
      f += ch;
    }
  }
  // Fields from the state on: utime and stime are the 12th and 13th.
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::stol(fields[11]) + std::stol(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void PrintHeader() {
  std::printf("%-10s %5s %5s %8s %12s %9s %9s %9s %9s %10s %7s %7s %9s\n", "server", "conns", "depth", "replies",
              "requests/s", "p50_us", "p99_us", "p99.9_us", "max_us", "cpu_us/req", "errors", "missing", "load1,5");
}

void PrintLine(const std::string& name, const Options& o, const Stats& s, double cpu_seconds) {
  const double rate = s.seconds > 0 ? static_cast<double>(s.replies) / s.seconds : 0;
  std::printf("%-10s %5d %5d %8ld %12.0f %9.1f %9.1f %9.1f %9.1f %10.2f %7ld %7ld %9s\n", name.c_str(), o.connections,
              o.depth, s.replies, rate, s.p50_us, s.p99_us, s.p999_us, s.max_us,
              s.replies > 0 && cpu_seconds >= 0 ? cpu_seconds * 1e6 / static_cast<double>(s.replies) : -1.0, s.errors,
              s.missing, LoadAverage().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") return Serve(argv[2], std::atoi(argv[3]));
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const std::string v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--connections") o.connections = std::max(1, std::atoi(v.c_str()));
    else if (a == "--depth") o.depth = std::max(1, std::atoi(v.c_str()));
    else if (a == "--count") o.count = std::atol(v.c_str());
    else if (a == "--rounds") o.rounds = std::atoi(v.c_str());
    else if (a == "--server") o.servers = Split(v);
    else if (a == "--script") o.script = v;
    else if (a == "--python") o.python = v;
    else if (a == "--target") o.target = std::atoi(v.c_str());
    else if (a == "--seconds") o.seconds = std::atof(v.c_str());
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
    ++i;
  }

  if (o.target > 0) {
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_stop = true; };
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    const auto until =
        o.seconds > 0
            ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds))
            : Clock::time_point::max();
    const Stats s = Measure(o.target, o.connections, o.depth, LONG_MAX / 2, until);
    PrintHeader();
    PrintLine("target", o, s, -1);
    return s.errors == 0 ? 0 : 1;
  }

  // Every server listens for the whole run; the rounds alternate between them.
  std::map<std::string, std::pair<pid_t, int>> running;
  for (const auto& server : o.servers) {
    const int port = FreePort();
    const pid_t pid = server == "pymodbus" ? Spawn({o.python, o.script, "--tcp", std::to_string(port)})
                                           : Spawn({"/proc/self/exe", "--serve", server, std::to_string(port)});
    if (pid < 0) {
      std::fprintf(stderr, "cannot start %s\n", server.c_str());
      return 1;
    }
    running[server] = {pid, port};
    const auto deadline = Clock::now() + 20s;
    while (!CanConnect(port) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    Measure(port, o.connections, o.depth, 2000, Clock::now() + 10s);  // warm-up
  }
  PrintHeader();
  std::map<std::string, std::vector<double>> rates;
  int exit_code = 0;
  for (int round = 0; round < o.rounds; ++round) {
    for (const auto& server : o.servers) {
      const auto [pid, port] = running[server];
      const double cpu0 = CpuSeconds(pid);
      const double seconds = o.seconds > 0 ? o.seconds : o.count > 0 ? 60 : 2;
      const Stats s =
          Measure(port, o.connections, o.depth, o.count > 0 ? o.count : LONG_MAX / 2,
                  Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
      PrintLine(server, o, s, CpuSeconds(pid) - cpu0);
      rates[server].push_back(s.seconds > 0 ? static_cast<double>(s.replies) / s.seconds : 0);
      if (s.errors > 0 || s.missing > 0) exit_code = 1;
    }
  }
  for (auto& [server, r] : rates) std::sort(r.begin(), r.end());
  for (auto& [server, r] : rates) {
    std::printf("%-10s median requests/s over %zu rounds: %.0f", server.c_str(), r.size(), r[r.size() / 2]);
    if (server != "pymodbus" && rates.count("pymodbus") && rates["pymodbus"][rates["pymodbus"].size() / 2] > 0) {
      std::printf("  (%.2fx pymodbus)", r[r.size() / 2] / rates["pymodbus"][rates["pymodbus"].size() / 2]);
    }
    std::printf("\n");
  }
  for (auto& [server, pid_port] : running) {
    ::kill(pid_port.first, SIGTERM);
    ::waitpid(pid_port.first, nullptr, 0);
  }
  return exit_code;
}
