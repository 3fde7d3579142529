// Turnaround of a 10-register read over a pseudo-terminal, seen by a libmodbus master: from the
// write of the request to the last byte of the reply. Measures our slave (ModbusService on the pty)
// and, for comparison, a libmodbus RTU slave (modbus_receive/modbus_reply: it answers at once, so
// it shows the pty's own round trip) and a pymodbus RTU server on the same kind of pty. Our slave
// must also keep the RTU silent interval before a reply; its excess is its turnaround minus the
// silent interval minus the libmodbus slave's (median, and p99 against the libmodbus p99).
//
//   modbus_turnaround [--baud 9600,115200] [--count 2000] [--server libmodbus,ours,pymodbus]
//                     [--script bench/modbus/pymodbus_server.py] [--python /usr/bin/python3] [--rt 0]
//                     [--tcp-load CONNECTIONS[,DEPTH]] [--rounds 1] [--master-slice-us 0] [--trace 0]
//                     [--busy 0]
//   modbus_turnaround --serve PTY [--baud 9600] [--rt 0]
//   modbus_turnaround --serve-libmodbus PTY [--baud 9600]
//
// --server NAME=PATH runs the slave of another build of this bench as a child process under that
// name (PATH --serve <pty> --baud <baud> [--rt N]), to compare two builds of the engine side by side
// in the same rounds: e.g. ours-before=/tmp/old/modbus_turnaround,ours-after=build/bench/modbus/
// modbus_turnaround. A server named ours-rt, or NAME-rt=PATH, runs with the real-time priority of
// --rt (10 when --rt is 0). Every server whose name starts with "ours" gets its excess printed.
//
// --serve runs only our slave (ModbusService) on the terminal PTY until SIGTERM, or until its
// parent exits; --serve-libmodbus does the same for the libmodbus slave.
//
// ours-process and libmodbus-process run those two as child processes of this bench, as a daemon
// runs: the master then wakes another process, not a thread of its own, and that costs more. Each
// slave run as a process (ours-process, NAME=PATH) gets its excess over libmodbus-process when
// that ran in the round, else over the libmodbus thread; the row says which.
//
// --master-slice-us gives the measuring master thread that time slice (SetTimeSlice) while it
// measures, for every slave alike: on a busy machine it then no longer waits for the running
// task's slice to end before it sees a reply, and what remains is the slave's own doing.
//
// --rounds repeats the servers in turn and ends with the median over the rounds of ours' excess:
// on a shared machine the load moves between runs, and the pairs measured close together compare.
//
// --server libmodbus-silent is the control for the wait: the libmodbus slave again, but it waits
// until the silent interval after modbus_receive returned (clock_nanosleep to the absolute time)
// before modbus_reply. Its excess over silent interval + libmodbus is what a master loses by
// sleeping that long between its request and the reply, whatever the slave does.
//
// --trace 1 breaks ours' turnarounds into their parts from the daemon's own time-stamps (same
// process, same clock): "in" from the master's write to the daemon's read that completed the
// request, "late" from the reply's due time to the start of its write, "out" from that start to
// the master having the reply; pieces counts requests that came in more than one read. Printed as
// median/p99/max, and for the slowest 1 % which part was the largest.
//
// --busy N keeps N processes spinning at nice 19 while the bench runs, so that no CPU goes idle. On
// a virtual machine an idle CPU halts, and waking it (for the master after the silent interval, or
// for the slave when the next request comes) costs a wake-up through the hypervisor, often 50-100 us.
// A slave that answers at once rarely lets the CPUs idle that long; one that keeps the silent
// interval always does. Any runnable task preempts the spinners within the kernel's wake-up rules.
//
// --tcp-load measures every slave twice, without and then with Modbus TCP load: our TCP server
// runs in this process over the same register map as our RTU slave (as in the daemon), and
// modbus_tcp_load (next to this binary) keeps DEPTH (default 4) reads in flight on each of
// CONNECTIONS connections to it. The rows under load are marked "+tcp".
#include <fcntl.h>
#include <modbus.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "list_arg.hpp"
#include "load_average.hpp"
#include "metrics/metrics.hpp"
#include "modbus/holding_registers.hpp"
#include "modbus/line_counters.hpp"
#include "modbus/modbus_service.hpp"
#include "modbus/rtu.hpp"
#include "modbus/rtu_server.hpp"
#include "modbus/tcp_server.hpp"
#include "util/log.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kUnit = 7;

struct Options {
  std::vector<long> bauds = {9600, 115200};
  int count = 2000;
  std::vector<std::string> servers = {"libmodbus", "ours", "pymodbus"};
  std::string script = std::string(KESTOR_SOURCE_DIR) + "/bench/modbus/pymodbus_server.py";
  std::string python = "/usr/bin/python3";
  int realtime_priority = 0;  // modbus.realtimePriority of our slave
  int tcp_connections = 0;    // --tcp-load: 0 is none
  int tcp_depth = 4;
  int rounds = 1;
  bool trace = false;  // --trace: ours' turnarounds broken into their parts
  int busy = 0;        // --busy: spinning processes that keep the CPUs from idling
};

struct Stats {
  double median_ms = 0, p99_ms = 0, min_ms = 0, mean_ms = 0;
  int failures = 0;
};

Stats Summarise(std::vector<double> ms, int failures) {
  Stats s;
  s.failures = failures;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  s.median_ms = ms[ms.size() / 2];
  s.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  s.min_ms = ms.front();
  s.mean_ms = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  return s;
}

class Pty {
 public:
  Pty() {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0) {
      std::perror("pty");
      std::exit(2);
    }
    path_ = ::ptsname(fd_);
  }
  ~Pty() { ::close(fd_); }
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

std::chrono::microseconds g_master_slice{0};  // --master-slice-us

// When the master sent each measured request and when it had the reply.
struct Exchange {
  Clock::time_point sent, answered;
};

// The libmodbus master on the pty's master side; times `count` reads of 10 registers (and keeps
// each exchange's times in `exchanges` when given).
Stats Measure(int fd, long baud, int count, std::vector<Exchange>* exchanges = nullptr) {
  // Set here, not in main: the slave threads started before this one must not inherit it.
  if (g_master_slice.count() > 0) kestor::modbus::SetTimeSlice(g_master_slice);
  struct DefaultSliceOnExit {
    ~DefaultSliceOnExit() {
      if (g_master_slice.count() > 0) kestor::modbus::SetTimeSlice(std::chrono::nanoseconds(0));
    }
  } default_slice_on_exit;
  modbus_t* ctx = modbus_new_rtu("/dev/null", static_cast<int>(baud), 'N', 8, 1);
  modbus_set_socket(ctx, fd);
  modbus_set_slave(ctx, kUnit);
  modbus_set_response_timeout(ctx, 1, 0);
  std::uint16_t regs[10];
  // Wait for the server to answer (pymodbus takes a moment to start), then warm up.
  const auto deadline = Clock::now() + 20s;
  while (modbus_read_registers(ctx, 0, 10, regs) != 10) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "server does not answer\n");
      std::exit(2);
    }
    modbus_flush(ctx);
  }
  for (int i = 0; i < 20; ++i) modbus_read_registers(ctx, 0, 10, regs);

  std::vector<double> ms;
  ms.reserve(count);
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    const int n = modbus_read_registers(ctx, 0, 10, regs);
    const auto t1 = Clock::now();
    if (n != 10) {
      ++failures;
      modbus_flush(ctx);
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (exchanges != nullptr) exchanges->push_back({t0, t1});
  }
  modbus_free(ctx);
  return Summarise(std::move(ms), failures);
}

class NoDownlinks : public kestor::Downlinker {
 public:
  kestor::Result<kestor::DeviceDownlinkResponse> AddDownlink(std::uint16_t) override {
    return kestor::Fail("no downlinks here");
  }
  kestor::Result<std::optional<kestor::DeviceDownlinkResponse>> AddVarDownlink(std::uint16_t, std::uint8_t,
                                                                               std::span<const std::uint8_t>) override {
    return std::optional<kestor::DeviceDownlinkResponse>();
  }
};

// The daemon's own view: its reply-delay histogram (start of the reply after the silent interval),
// as the bucket bounds that hold the median and the 99th percentile of the observations since
// `before`.
void PrintOwnDelay(const std::vector<std::uint64_t>& before) {
  auto& h = kestor::metrics::NewHistogram("modbus_reply_delay_seconds", "", {});
  auto counts = h.BucketCounts();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) total += counts[i] -= i < before.size() ? before[i] : 0;
  auto bound = [&](double q) {
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      seen += counts[i];
      if (static_cast<double>(seen) >= q * static_cast<double>(total)) {
        return i < h.Bounds().size() ? h.Bounds()[i] * 1e6 : -1.0;
      }
    }
    return -1.0;
  };
  std::printf("          daemon's own reply delay after the silent interval: median <= %.0f us, p99 <= %.0f us\n",
              bound(0.5), bound(0.99));
}

// The daemon's reply times, recorded on its serving thread while the master measures.
class ReplyLog {
 public:
  void Add(const kestor::modbus::ReplyTiming& t) {
    std::lock_guard lock(mu_);
    timings_.push_back(t);
  }
  std::vector<kestor::modbus::ReplyTiming> Take() {
    std::lock_guard lock(mu_);
    return std::move(timings_);
  }

 private:
  std::mutex mu_;
  std::vector<kestor::modbus::ReplyTiming> timings_;
};

// Ours' turnarounds in their parts (see --trace).
void PrintTrace(const std::vector<Exchange>& exchanges, std::vector<kestor::modbus::ReplyTiming> timings) {
  std::sort(timings.begin(), timings.end(), [](const auto& a, const auto& b) { return a.arrived < b.arrived; });
  struct Parts {
    double total, in, late, out;
    bool pieces;
  };
  std::vector<Parts> parts;
  auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  for (const auto& e : exchanges) {
    auto it = std::lower_bound(timings.begin(), timings.end(), e.sent,
                               [](const auto& t, Clock::time_point at) { return t.arrived < at; });
    if (it == timings.end() || it->start > e.answered) continue;
    parts.push_back({us(e.answered - e.sent), us(it->arrived - e.sent), us(it->start - it->due),
                     us(e.answered - it->start), it->first_read != it->arrived});
  }
  if (parts.empty()) return;
  auto quantiles = [&](double Parts::*field) {
    std::vector<double> v;
    for (const auto& p : parts) v.push_back(p.*field);
    std::sort(v.begin(), v.end());
    return fmt::format("{:.0f}/{:.0f}/{:.0f}", v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)],
                       v.back());
  };
  const auto pieces = std::count_if(parts.begin(), parts.end(), [](const Parts& p) { return p.pieces; });
  std::sort(parts.begin(), parts.end(), [](const Parts& a, const Parts& b) { return a.total > b.total; });
  int in = 0, late = 0, out = 0;
  for (std::size_t i = 0; i < std::max<std::size_t>(1, parts.size() / 100); ++i) {
    const auto& p = parts[i];
    if (p.in >= p.late && p.in >= p.out) {
      ++in;
    } else if (p.late >= p.out) {
      ++late;
    } else {
      ++out;
    }
  }
  std::printf(
      "          parts in us (median/p99/max): in %s, late %s, out %s; in pieces %ld of %zu; "
      "slowest 1%%: largest part in %d, late %d, out %d\n",
      quantiles(&Parts::in).c_str(), quantiles(&Parts::late).c_str(), quantiles(&Parts::out).c_str(),
      static_cast<long>(pieces), parts.size(), in, late, out);
}

kestor::ModbusConfig SlaveConfig(const std::string& port, long baud, int realtime_priority) {
  kestor::ModbusConfig config;
  config.port = port;
  config.baud = baud;
  config.parity = "none";
  config.slave_id = kUnit;
  config.realtime_priority = realtime_priority;
  return config;
}

Stats RunOurs(kestor::RegisterMap& map, long baud, int count, int realtime_priority, bool trace) {
  kestor::modbus::LineCounters::Get();  // the histogram exists from here on
  const auto before = kestor::metrics::NewHistogram("modbus_reply_delay_seconds", "", {}).BucketCounts();
  Pty pty;
  const kestor::ModbusConfig config = SlaveConfig(pty.Path(), baud, realtime_priority);
  NoDownlinks dl;
  ReplyLog replies;
  kestor::modbus::ModbusServiceOptions options;
  if (trace) options.on_reply = [&replies](const kestor::modbus::ReplyTiming& t) { replies.Add(t); };
  kestor::modbus::ModbusService service(&config, &map, dl, options);
  const kestor::Context ctx = kestor::Context::Background().WithCancel();
  std::jthread thread([&] { (void)service.Run(ctx); });
  std::vector<Exchange> exchanges;
  Stats s = Measure(pty.Fd(), baud, count, &exchanges);
  ctx.Cancel();
  thread.join();
  PrintOwnDelay(before);
  if (trace) PrintTrace(exchanges, replies.Take());
  return s;
}

// --serve: our slave alone on `port` until SIGTERM (or the parent's exit).
int Serve(const std::string& port, long baud, int realtime_priority) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts: they all inherit it
  if (::getppid() == 1) return 1;              // the parent is gone already
  kestor::RegisterMap map;
  for (std::uint16_t a = 0; a < 200; ++a) map.Set(a, a);
  const kestor::ModbusConfig config = SlaveConfig(port, baud, realtime_priority);
  NoDownlinks dl;
  kestor::modbus::ModbusService service(&config, &map, dl);
  const kestor::Context ctx = kestor::Context::Background().WithCancel();
  std::jthread thread([&] { (void)service.Run(ctx); });
  int sig = 0;
  sigwait(&stop, &sig);
  ctx.Cancel();
  return 0;
}

// libmodbus's own RTU slave on the terminal `port` until `stop`. With `keep_silence` it waits until
// the silent interval after each request's arrival before replying.
void ServeLibmodbus(const std::string& port, long baud, bool keep_silence, const std::atomic<bool>& stop) {
  modbus_t* ctx = modbus_new_rtu(port.c_str(), static_cast<int>(baud), 'N', 8, 1);
  modbus_set_slave(ctx, kUnit);
  modbus_set_indication_timeout(ctx, 0, 200'000);  // to see `stop`
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 200, 0);
  if (modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "libmodbus slave: %s\n", modbus_strerror(errno));
    std::exit(2);
  }
  std::uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
  while (!stop) {
    const int n = modbus_receive(ctx, req);
    if (n > 0 && keep_silence) {
      timespec due{};
      ::clock_gettime(CLOCK_MONOTONIC, &due);
      const long ns = due.tv_nsec + kestor::modbus::SilentInterval(baud).count();
      due.tv_sec += ns / 1'000'000'000;
      due.tv_nsec = ns % 1'000'000'000;
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
      }
    }
    if (n > 0) modbus_reply(ctx, req, n, map);
  }
  modbus_mapping_free(map);
  modbus_close(ctx);
  modbus_free(ctx);
}

// The libmodbus slave on a thread of this process, on a pty's slave side: the pty's round-trip floor.
Stats RunLibmodbus(long baud, int count, bool keep_silence = false) {
  Pty pty;
  std::atomic<bool> stop{false};
  std::jthread slave([&] { ServeLibmodbus(pty.Path(), baud, keep_silence, stop); });
  Stats s = Measure(pty.Fd(), baud, count);
  stop = true;
  return s;
}

// A slave of `path` (this bench or another build of it) as a child process on a pty of its own:
// `mode` is --serve (ours) or --serve-libmodbus.
Stats RunChild(const std::string& path, const std::string& mode, long baud, int count, int realtime_priority) {
  Pty pty;
  const std::string baud_text = std::to_string(baud), rt_text = std::to_string(realtime_priority);
  std::vector<std::string> args = {path, mode, pty.Path(), "--baud", baud_text, "--rt", rt_text};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", path.c_str());
    std::exit(2);
  }
  Stats s = Measure(pty.Fd(), baud, count);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return s;
}

Stats RunPymodbus(const Options& o, long baud, int count) {
  Pty pty;
  const std::string baud_text = std::to_string(baud);
  std::vector<char*> argv = {const_cast<char*>(o.python.c_str()), const_cast<char*>(o.script.c_str()),
                             const_cast<char*>(pty.Path().c_str()), const_cast<char*>(baud_text.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, o.python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("spawn pymodbus server");
    std::exit(2);
  }
  Stats s = Measure(pty.Fd(), baud, count);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return s;
}

// Our TCP server over `map` on a thread of this process, and modbus_tcp_load loading it; both end
// with the object.
class TcpLoad {
 public:
  TcpLoad(kestor::RegisterMap& map, int connections, int depth)
      : handler_(kestor::modbus::HandleHoldingRegisters(map, dl_, "tcp bench")) {
    kestor::modbus::TcpServerOptions options;
    options.listen_addr = "127.0.0.1:0";
    options.max_connections = 64;
    options.slave_id = kUnit;
    auto server = kestor::modbus::TcpServer::Listen(options);
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().Message().c_str());
      std::exit(2);
    }
    server_ = std::move(*server);
    thread_ = std::jthread([this] { (void)server_->Serve(handler_); });
    const std::string load =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "modbus_tcp_load").string();
    std::vector<std::string> args = {
        load,      "--target",           std::to_string(server_->Port()), "--connections", std::to_string(connections),
        "--depth", std::to_string(depth)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, load.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", load.c_str());
      std::exit(2);
    }
    std::this_thread::sleep_for(200ms);  // connected and at full rate (it reports any failure)
  }
  ~TcpLoad() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);  // it prints what it got: the load the line ran under
    server_->Close();
  }

 private:
  NoDownlinks dl_;
  kestor::modbus::HoldingRegisterHandler handler_;
  std::unique_ptr<kestor::modbus::TcpServer> server_;
  std::jthread thread_;
  pid_t pid_ = -1;
};

// --busy: processes spinning at the lowest priority until the object ends (or this process does).
class Spinners {
 public:
  explicit Spinners(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::setpriority(PRIO_PROCESS, 0, 19) != 0) std::_Exit(1);
        for (;;) {
        }
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Spinners() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The excess of one of ours over the silent interval plus the libmodbus slave's: median, p99 in us.
struct Excess {
  std::string server;
  double median_us, p99_us;
};

// One turn over the servers at `baud`; prints a row each and the excess of each of ours, which it
// also gives when the libmodbus slave ran. Nothing for an unknown server.
std::optional<std::vector<Excess>> RunRound(const Options& o, kestor::RegisterMap& map, long baud,
                                            const std::string& suffix) {
  const double floor_ms = std::chrono::duration<double, std::milli>(kestor::modbus::SilentInterval(baud)).count();
  std::optional<double> ours_median;
  std::optional<Stats> floor, process_floor;  // libmodbus as a thread, and as a process
  struct Ours {
    std::string name;
    Stats stats;
    bool process;  // a child process: compared with the process floor when there is one
  };
  std::vector<Ours> ours;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const int rt_named_priority = o.realtime_priority > 0 ? o.realtime_priority : 10;
  for (const auto& spec : o.servers) {
    const auto eq = spec.find('=');
    const std::string server = spec.substr(0, eq);
    const bool rt_named = server.size() > 3 && server.ends_with("-rt");
    const int priority = rt_named ? rt_named_priority : o.realtime_priority;
    Stats s;
    bool process = false;
    if (eq != std::string::npos) {
      s = RunChild(spec.substr(eq + 1), "--serve", baud, o.count, priority);
      process = true;
    } else if (server == "ours-process" || server == "ours-process-rt") {
      s = RunChild(self, "--serve", baud, o.count, priority);
      process = true;
    } else if (server == "libmodbus-process") {
      s = RunChild(self, "--serve-libmodbus", baud, o.count, 0);
      process_floor = s;
    } else if (server == "libmodbus") {
      s = RunLibmodbus(baud, o.count);
      floor = s;
    } else if (server == "libmodbus-silent") {
      s = RunLibmodbus(baud, o.count, true);
    } else if (server == "ours" || server == "ours-rt") {
      s = RunOurs(map, baud, o.count, priority, o.trace);
      if (!ours_median) ours_median = s.median_ms;
    } else if (server == "pymodbus") {
      if (!std::filesystem::exists(o.python)) {
        std::printf("%-9s %7ld  (skipped: %s missing)\n", server.c_str(), baud, o.python.c_str());
        continue;
      }
      s = RunPymodbus(o, baud, o.count);
    } else {
      std::fprintf(stderr, "unknown server %s\n", server.c_str());
      return std::nullopt;
    }
    if (server.starts_with("ours") || eq != std::string::npos) ours.push_back({server + suffix, s, process});
    std::printf("%-16s %7ld %6d %9.3f %9.3f %9.3f %9.3f %12.3f %6d  load %s", (server + suffix).c_str(), baud, o.count,
                floor_ms, s.median_ms, s.p99_ms, s.min_ms, s.median_ms - floor_ms, s.failures, LoadAverage().c_str());
    if (server == "libmodbus-silent" && floor) {
      std::printf("   excess: median %.0f us, p99 %.0f us", (s.median_ms - floor_ms - floor->median_ms) * 1000,
                  (s.p99_ms - floor_ms - floor->p99_ms) * 1000);
    }
    if (server == "pymodbus" && ours_median && *ours_median > 0) {
      std::printf("   median ratio to ours: %.2fx", s.median_ms / *ours_median);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::vector<Excess> excess;
  for (const auto& [name, s, process] : ours) {
    const bool by_process = process && process_floor;
    const std::optional<Stats>& base = by_process ? process_floor : floor;
    if (!base) continue;
    excess.push_back(
        {name, (s.median_ms - floor_ms - base->median_ms) * 1000, (s.p99_ms - floor_ms - base->p99_ms) * 1000});
    std::printf("%-16s %7ld excess over silent interval + %s: median %.0f us, p99 %.0f us\n", name.c_str(), baud,
                by_process ? "libmodbus-process" : "libmodbus", excess.back().median_us, excess.back().p99_us);
  }
  std::fflush(stdout);
  return excess;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string serve;            // --serve: the terminal to serve on
  std::string serve_libmodbus;  // --serve-libmodbus: the same for the libmodbus slave
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--baud") {
      o.bauds.clear();
      for (const auto& b : Split(value)) o.bauds.push_back(std::stol(b));
    } else if (key == "--count") {
      o.count = std::stoi(value);
    } else if (key == "--server") {
      o.servers = Split(value);
    } else if (key == "--script") {
      o.script = value;
    } else if (key == "--rt") {
      o.realtime_priority = std::stoi(value);
    } else if (key == "--python") {
      o.python = value;
    } else if (key == "--master-slice-us") {
      g_master_slice = std::chrono::microseconds(std::stoi(value));
    } else if (key == "--serve") {
      serve = value;
    } else if (key == "--serve-libmodbus") {
      serve_libmodbus = value;
    } else if (key == "--busy") {
      o.busy = std::stoi(value);
    } else if (key == "--trace") {
      o.trace = value != "0";
    } else if (key == "--rounds") {
      o.rounds = std::max(1, std::stoi(value));
    } else if (key == "--tcp-load") {
      const auto parts = Split(value);
      o.tcp_connections = std::stoi(parts.at(0));
      if (parts.size() > 1) o.tcp_depth = std::stoi(parts[1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  kestor::log::SetLevel(kestor::Level::kWarning);
  if (!serve.empty()) return Serve(serve, o.bauds.front(), o.realtime_priority);
  if (!serve_libmodbus.empty()) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // SIGTERM's default action ends it
    if (::getppid() == 1) return 1;
    const std::atomic<bool> never{false};
    ServeLibmodbus(serve_libmodbus, o.bauds.front(), false, never);
    return 0;
  }
  std::printf("%-16s %7s %6s %9s %9s %9s %9s %12s %6s\n", "server", "baud", "count", "silent_ms", "median_ms", "p99_ms",
              "min_ms", "median-silent", "fails");
  kestor::RegisterMap map;
  for (std::uint16_t a = 0; a < 200; ++a) map.Set(a, a);
  const Spinners spinners(o.busy);
  std::vector<bool> loads = {false};
  if (o.tcp_connections > 0) loads.push_back(true);
  for (long baud : o.bauds) {
    for (const bool loaded : loads) {
      std::optional<TcpLoad> tcp_load;
      if (loaded) tcp_load.emplace(map, o.tcp_connections, o.tcp_depth);
      const std::string suffix = loaded ? "+tcp" : "";
      // Per server, in the order first seen: the median and p99 excess of every round.
      std::vector<std::pair<std::string, std::pair<std::vector<double>, std::vector<double>>>> rounds;
      for (int round = 0; round < o.rounds; ++round) {
        const auto excess = RunRound(o, map, baud, suffix);
        if (!excess) return 2;
        for (const auto& e : *excess) {
          auto it = std::find_if(rounds.begin(), rounds.end(), [&](const auto& r) { return r.first == e.server; });
          if (it == rounds.end()) it = rounds.insert(rounds.end(), {e.server, {}});
          it->second.first.push_back(e.median_us);
          it->second.second.push_back(e.p99_us);
        }
      }
      for (auto& [server, values] : rounds) {
        auto& [medians, p99s] = values;
        if (medians.size() < 2) continue;
        std::sort(medians.begin(), medians.end());
        std::sort(p99s.begin(), p99s.end());
        std::printf("%-16s %7ld excess, median of %zu rounds: median %.0f us, p99 %.0f us\n", server.c_str(), baud,
                    medians.size(), medians[medians.size() / 2], p99s[p99s.size() / 2]);
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
