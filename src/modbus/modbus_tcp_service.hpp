#pragma once
// ModbusTcpService: the daemon's Modbus TCP slave beside the serial one. Serves the same register
// map through the same holding-register handler on `modbus.tcp.listenAddr`; does nothing while
// that is empty. Runs whether or not the serial slave is disabled or its port is missing.
//
// Thread-safety: Init and Run are called by the container, Run on the service's own task; one
// watcher thread per Run only wakes the server when the context ends.
#include <chrono>
#include <string>

#include "chirpstack/downlinks.hpp"
#include "config/config.hpp"
#include "modbus/downlink_queue.hpp"
#include "model/register_map.hpp"
#include "model/unit_registers.hpp"
#include "service/container.hpp"

namespace kestor::modbus {

class ModbusTcpService final : public Runner, public Initer {
 public:
  // Borrowed as by ModbusService: `config` is copied at the start of Run; `registers`,
  // `downlinker` and `queue` must outlive Run. With a queue, a write waiting for its downlinks
  // holds its own connection only (null: the downlinks are sent on the serving thread).
  // `listen_backoff_max` caps the waits between listen attempts.
  ModbusTcpService(const ModbusConfig* config, RegisterMap* registers, Downlinker& downlinker,
                   DownlinkQueue* queue = nullptr,
                   std::chrono::nanoseconds listen_backoff_max = std::chrono::seconds(30))
      : config_(config),
        registers_(registers),
        downlinker_(downlinker),
        queue_(queue),
        listen_backoff_max_(listen_backoff_max) {}
  // Every unit of `units` (borrowed, must outlive Run), each with its own registers.
  ModbusTcpService(const ModbusConfig* config, const UnitRegisterMaps& units, Downlinker& downlinker,
                   DownlinkQueue* queue = nullptr,
                   std::chrono::nanoseconds listen_backoff_max = std::chrono::seconds(30))
      : config_(config),
        registers_(&units.Default()),
        units_(&units),
        downlinker_(downlinker),
        queue_(queue),
        listen_backoff_max_(listen_backoff_max) {}

  // "ModbusTcpService config is nil" / "ModbusTcpService store is nil" for a missing reference.
  [[nodiscard]] Status Init(const Context& ctx) override;
  // Serves until ctx ends (nil). A listen address that cannot be bound (in use, not on this box)
  // is retried with back-off and a warning, so the rest of the daemon runs on; an address that
  // can never be valid (no port) is an error.
  [[nodiscard]] Status Run(const Context& ctx) override;
  std::string Name() const override { return "*modbus.ModbusTcpService"; }

 private:
  const ModbusConfig* config_;
  RegisterMap* registers_;
  const UnitRegisterMaps* units_ = nullptr;  // nullptr: `registers_` alone, as the slave id's
  Downlinker& downlinker_;
  DownlinkQueue* queue_;
  std::chrono::nanoseconds listen_backoff_max_;
};

}  // namespace kestor::modbus
