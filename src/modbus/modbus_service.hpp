#pragma once
// ModbusService: the daemon's Modbus RTU slave. Opens the configured serial port (retrying with
// back-off until it opens), serves the register map through the holding-register handler, and
// reopens the port whenever serving ends: when the port is lost, and every 10 minutes on its own
// so that the daemon always holds the port.
//
// Thread-safety: Init and Run are called by the container, Run on the service's own task; each
// serving cycle adds one restart-watcher thread, which only closes the server.
#include <chrono>
#include <string>
#include <utility>

#include "chirpstack/downlinks.hpp"
#include "config/config.hpp"
#include "modbus/downlink_queue.hpp"
#include "modbus/rtu_server.hpp"
#include "model/register_map.hpp"
#include "model/unit_registers.hpp"
#include "service/container.hpp"

namespace kestor::modbus {

struct ModbusServiceOptions {
  // How long one serving cycle holds the port before it is closed and reopened.
  std::chrono::nanoseconds restart_interval = std::chrono::minutes(10);
  // Cap of the open schedule's waits (1 s, x1.5 each).
  std::chrono::nanoseconds open_backoff_max = std::chrono::seconds(10);
  // How late an echoing adapter's echo may come back. Tests on a busy machine, whose own thread
  // plays the adapter, give it more room.
  std::chrono::nanoseconds echo_margin = std::chrono::milliseconds(20);
  // Handed to the RTU engine: the times of every answered request (benchmarks).
  std::function<void(const ReplyTiming&)> on_reply{};
  // Where writes have their downlinks sent (borrowed; must outlive Run). A reply then waits for
  // them at most half the master's timeout (RtuServer::Serve). Null: they are sent on the serving
  // thread.
  DownlinkQueue* downlinks = nullptr;
};

class ModbusService final : public Runner, public Initer {
 public:
  // All three are borrowed (Init refuses nullptr): `config` is copied at the start of Run;
  // `registers` and `downlinker` (which queues the downlinks that writes trigger) are used for
  // every request and must outlive Run.
  ModbusService(const ModbusConfig* config, RegisterMap* registers, Downlinker& downlinker,
                ModbusServiceOptions options = {})
      : config_(config), registers_(registers), downlinker_(downlinker), options_(std::move(options)) {}
  // Every unit of `units` (borrowed, must outlive Run), each with its own registers.
  ModbusService(const ModbusConfig* config, const UnitRegisterMaps& units, Downlinker& downlinker,
                ModbusServiceOptions options = {})
      : config_(config),
        registers_(&units.Default()),
        units_(&units),
        downlinker_(downlinker),
        options_(std::move(options)) {}

  // "ModbusService config is nil" / "ModbusService store is nil" for a missing reference.
  [[nodiscard]] Status Init(const Context& ctx) override;
  // Serves until ctx ends (nil), or gives "finally failed to open Modbus serial port: %w" when
  // ctx ended while the port was still being opened. Nil at once when disabled.
  [[nodiscard]] Status Run(const Context& ctx) override;
  std::string Name() const override { return "*modbus.ModbusService"; }

 private:
  const ModbusConfig* config_;
  RegisterMap* registers_;
  const UnitRegisterMaps* units_ = nullptr;  // nullptr: `registers_` alone, as the slave id's
  Downlinker& downlinker_;
  ModbusServiceOptions options_;
};

}  // namespace kestor::modbus
