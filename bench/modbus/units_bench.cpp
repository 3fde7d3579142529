// Units against one address space: the same 500 registers served as 50 units of 10 registers each
// (mappings with a unitId) and as one unit of 500 registers, side by side in alternating rounds.
// RTU: the daemon's ModbusService on a pty, a libmodbus master timing 10-register reads round trip
// (the units in turn, or the 50 blocks of the one unit in turn). TCP: the TCP slave over the same
// unit table on loopback, libmodbus masters on 1 and 4 connections, requests per second.
//
//   modbus_units_bench [--rounds 3] [--rtu-count 2000] [--tcp-count 20000] [--baud 115200]
#include <fcntl.h>
#include <modbus.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "modbus/holding_registers.hpp"
#include "modbus/modbus_service.hpp"
#include "modbus/tcp_server.hpp"
#include "model/unit_registers.hpp"
#include "no_downlinks.hpp"
#include "util/context.hpp"
#include "util/log.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultUnit = 1;
constexpr int kUnits = 50;
constexpr int kPerUnit = 10;

struct Options {
  int rounds = 3;
  int rtu_count = 2000;
  int tcp_count = 20000;
  long baud = 115200;
};

using bench::NoDownlinks;

// The two layouts of the same 500 values. `Target(i)`: the unit and address of the i-th read.
struct Layout {
  const char* name;
  bool units;
  std::pair<int, int> Target(int i) const {
    const int block = i % kUnits;
    return units ? std::pair(kDefaultUnit + 1 + block, 0) : std::pair(kDefaultUnit, block * kPerUnit);
  }
};
constexpr Layout kLayouts[] = {{"50 units x 10 registers", true}, {"1 unit x 500 registers", false}};

// The register tables of a layout, filled with values.
struct Tables {
  kestor::RegisterMap default_map;
  kestor::UnitRegisterMaps units{default_map, kDefaultUnit};
  explicit Tables(const Layout& layout) {
    if (layout.units) {
      for (int u = 0; u < kUnits; ++u) {
        units.AddUnit(static_cast<std::uint8_t>(kDefaultUnit + 1 + u));
        for (int a = 0; a < kPerUnit; ++a) units.Find(kDefaultUnit + 1 + u)->Set(a, u * 100 + a);
      }
    } else {
      for (int a = 0; a < kUnits * kPerUnit; ++a) default_map.Set(a, a);
    }
  }
};

struct Percentiles {
  double median = 0, p99 = 0, mean = 0;
};

Percentiles Summarise(std::vector<double> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  p.median = v[v.size() / 2];
  p.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  double sum = 0;
  for (double x : v) sum += x;
  p.mean = sum / static_cast<double>(v.size());
  return p;
}

// RTU round trips in ms of `count` reads through the daemon's serial service on a pty.
std::vector<double> RtuRound(const Layout& layout, const Options& o, int& failures) {
  Tables tables(layout);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    std::perror("pty");
    std::exit(2);
  }
  kestor::ModbusConfig config;
  config.port = ::ptsname(master);
  config.baud = o.baud;
  config.parity = "none";
  config.slave_id = kDefaultUnit;
  NoDownlinks dl;
  kestor::modbus::ModbusService service(&config, tables.units, dl);
  const kestor::Context ctx = kestor::Context::Background().WithCancel();
  std::jthread thread([&] { (void)service.Run(ctx); });

  modbus_t* m = modbus_new_rtu("/dev/null", static_cast<int>(o.baud), 'N', 8, 1);
  modbus_set_socket(m, master);
  modbus_set_response_timeout(m, 1, 0);
  std::uint16_t regs[kPerUnit];
  const auto deadline = Clock::now() + 10s;
  modbus_set_slave(m, layout.Target(0).first);
  while (modbus_read_registers(m, 0, kPerUnit, regs) != kPerUnit) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the RTU slave does not answer\n");
      std::exit(2);
    }
    modbus_flush(m);
  }
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(o.rtu_count));
  for (int i = 0; i < o.rtu_count; ++i) {
    const auto [unit, address] = layout.Target(i);
    modbus_set_slave(m, unit);
    const auto t0 = Clock::now();
    const int n = modbus_read_registers(m, address, kPerUnit, regs);
    const auto t1 = Clock::now();
    if (n != kPerUnit) {
      ++failures;
      modbus_flush(m);
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  modbus_free(m);
  ctx.Cancel();
  thread.join();
  ::close(master);
  return ms;
}

// TCP requests per second of `count` reads spread over `connections` libmodbus masters.
double TcpRound(const Layout& layout, int connections, const Options& o, int& failures) {
  Tables tables(layout);
  kestor::modbus::TcpServerOptions options;
  options.listen_addr = "127.0.0.1:0";
  options.slave_id = kDefaultUnit;
  auto server = kestor::modbus::TcpServer::Listen(options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    std::exit(2);
  }
  NoDownlinks dl;
  kestor::modbus::UnitHandlers handlers(tables.units, kDefaultUnit, dl, "tcp bench", false);
  std::jthread serving([&] { (void)(*server)->Serve(handlers.Slave()); });
  const int port = (*server)->Port();
  const int per = o.tcp_count / connections;
  std::atomic<int> failed{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::jthread> masters;
  for (int c = 0; c < connections; ++c) {
    masters.emplace_back([&, c] {
      modbus_t* m = modbus_new_tcp("127.0.0.1", port);
      modbus_set_response_timeout(m, 1, 0);
      if (modbus_connect(m) != 0) {
        failed += per;
        ++ready;
        modbus_free(m);
        return;
      }
      ++ready;
      while (!go) std::this_thread::yield();
      std::uint16_t regs[kPerUnit];
      for (int i = 0; i < per; ++i) {
        const auto [unit, address] = layout.Target(i + c);
        modbus_set_slave(m, unit);
        if (modbus_read_registers(m, address, kPerUnit, regs) != kPerUnit) ++failed;
      }
      modbus_close(m);
      modbus_free(m);
    });
  }
  while (ready < connections) std::this_thread::sleep_for(1ms);
  const auto t0 = Clock::now();
  go = true;
  masters.clear();  // joins
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  (*server)->Close();
  serving.join();
  failures += failed;
  return static_cast<double>(per * connections) / seconds;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const long value = std::atol(argv[i + 1]);
    if (key == "--rounds") o.rounds = static_cast<int>(value);
    if (key == "--rtu-count") o.rtu_count = static_cast<int>(value);
    if (key == "--tcp-count") o.tcp_count = static_cast<int>(value);
    if (key == "--baud") o.baud = value;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  kestor::log::SetLevel(kestor::Level::kError);  // the service's info lines are not the subject
  std::printf("%d rounds, layouts alternating; RTU %ld baud, %d reads of %d registers per round; TCP %d reads\n",
              o.rounds, o.baud, o.rtu_count, kPerUnit, o.tcp_count);
  std::vector<double> rtu[2];
  std::vector<double> tcp1[2], tcp4[2];
  int failures[2] = {0, 0};
  for (int r = 0; r < o.rounds; ++r) {
    for (int l = 0; l < 2; ++l) {
      // Alternate which layout goes first, so a drift in the machine's load hits both alike.
      const int which = (r % 2 == 0) ? l : 1 - l;
      auto ms = RtuRound(kLayouts[which], o, failures[which]);
      rtu[which].insert(rtu[which].end(), ms.begin(), ms.end());
      tcp1[which].push_back(TcpRound(kLayouts[which], 1, o, failures[which]));
      tcp4[which].push_back(TcpRound(kLayouts[which], 4, o, failures[which]));
    }
  }
  std::printf("%-26s %10s %10s %10s %14s %14s %9s\n", "layout", "rtu med ms", "rtu p99 ms", "rtu mean", "tcp 1 conn/s",
              "tcp 4 conn/s", "failures");
  for (int l = 0; l < 2; ++l) {
    const Percentiles p = Summarise(rtu[l]);
    std::printf("%-26s %10.3f %10.3f %10.3f %14.0f %14.0f %9d\n", kLayouts[l].name, p.median, p.p99, p.mean,
                Summarise(tcp1[l]).median, Summarise(tcp4[l]).median, failures[l]);
  }
  std::printf("(TCP: the median of the rounds' rates; RTU: over all reads of all rounds)\n");
  return failures[0] + failures[1] == 0 ? 0 : 1;
}
