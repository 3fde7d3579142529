#include "modbus/modbus_service.hpp"

#include <fmt/format.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "modbus/holding_registers.hpp"
#include "modbus/line_counters.hpp"
#include "modbus/rtu_server.hpp"
#include "modbus/serial_port.hpp"
#include "util/backoff.hpp"
#include "util/heartbeat.hpp"
#include "util/log.hpp"
#include "util/status_board.hpp"

namespace kestor::modbus {

Status ModbusService::Init(const Context&) {
  if (config_ == nullptr) return Fail("ModbusService config is nil");
  if (registers_ == nullptr) return Fail("ModbusService store is nil");
  return {};
}

Status ModbusService::Run(const Context& ctx) {
  if (config_ == nullptr || registers_ == nullptr) return Fail("ModbusService is not initialised");
  const ModbusConfig config = *config_;  // read once: the settings hold for the life of Run
  const UnitRegisterMaps own_units(*registers_, config.slave_id);
  const UnitRegisterMaps& units = units_ != nullptr ? *units_ : own_units;
  // Whatever way Run ends, the loop no longer runs: nothing for the watchdog to wait for.
  struct RestOnExit {
    ~RestOnExit() { ModbusLoopHeartbeat().Rest(); }
  } rest_on_exit;
  if (config.disabled) {
    log::Info("Modbus server disabled!");
    return {};
  }
  // The RTU timing divides by the rate, so a missing rate cannot stand: the line runs at 9600.
  if (config.baud <= 0) {
    log::With("baud", config.baud).Warn("modbus.baud not set, using 9600 bit/s");
  }
  const SerialSettings settings = SettingsFromConfig(config);
  const Rs485Settings rs485 = Rs485FromConfig(config);
  if (config.realtime_priority > 0) {
    sched_param param{};
    param.sched_priority = static_cast<int>(config.realtime_priority);
    if (const int err = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param); err != 0) {
      log::With("priority", config.realtime_priority)
          .With("error", std::strerror(err))
          .Warn("failed to set real-time priority for the Modbus thread");
    }
  }
  LineCounters::Get();  // the line counters show on "/metrics" from the start, at 0
  DownlinkMetrics();
  const RtuServerOptions server_options{
      .master_timeout = std::chrono::milliseconds(config.master_timeout_ms),
      .echo = config.rs485.echo,
      .echo_margin = options_.echo_margin,
      .on_reply = options_.on_reply,
  };

  for (bool first = true;; first = false) {
    const Context cycle = ctx.WithCancel();

    std::unique_ptr<SerialPort> port;
    auto opened = Retry(
        cycle, Backoff(options_.open_backoff_max),
        [&]() -> Status {
          // The loop turns while the port is missing too: the next try comes within the cap.
          ModbusLoopHeartbeat().Beat(options_.open_backoff_max);
          auto p = SerialPort::Open(config.port, settings, rs485);
          if (!p) {
            auto err = Error::Wrap(fmt::format("failed to open serial port '{}': %w", config.port), p.error());
            ProcessStatus().SetService("modbus", StatusBoard::State::kRetrying, err.Message());
            return Fail(std::move(err));
          }
          port = std::move(*p);
          return {};
        },
        WarnOnRetry("failed to open Modbus serial port"));
    if (!opened) {
      cycle.Cancel();
      ProcessStatus().SetService("modbus", StatusBoard::State::kStopped, opened.error().Message());
      return Fail(Error::Wrap("finally failed to open Modbus serial port: %w", opened.error()));
    }

    if (!first) LineCounters::Get().Reopen();
    log::Info("Modbus server running ...");
    ProcessStatus().SetService("modbus", StatusBoard::State::kRunning);
    ProcessStatus().SetModbusOpen(true);
    RtuServer server(std::move(port), settings.baud, config.slave_id, server_options);

    // The restart watcher: closes the server when the cycle ends or after the restart interval.
    std::atomic<bool> watcher_closing{false};
    std::jthread watcher([&server, &watcher_closing, cycle, interval = options_.restart_interval] {
      if (cycle.SleepFor(interval)) {
        log::Info("Restarting Modbus server to ensure it holds the serial port");
      }
      watcher_closing = true;
      if (auto st = server.Close(); !st) {
        log::With("error", st.error()).Error("Modbus server close failed");
      } else {
        log::Info("Modbus server closed");
      }
    });

    UnitHandlers handlers(units, config.slave_id, downlinker_, "server", config.input_registers, options_.downlinks);
    handlers.DeferLogs(true);
    // The engine waits for a write's downlinks as long as its master waits for the reply.
    handlers.LeavePending(options_.downlinks != nullptr);
    const Error reason = server.Serve(handlers.Slave());
    ProcessStatus().SetModbusOpen(false);

    if (watcher_closing) watcher.join();  // its lines come first: it closed the server
    if (cycle.Done()) {
      log::Info("Modbus server stopped gracefully");
      ProcessStatus().SetService("modbus", StatusBoard::State::kStopped);
      cycle.Cancel();
      return {};
    }
    log::With("error", reason).Info("Modbus server stopped, likely due to lost serial port");
    cycle.Cancel();
    if (watcher.joinable()) watcher.join();
    // `server` goes out of scope here and releases the descriptor before the next open.
  }
}

}  // namespace kestor::modbus
