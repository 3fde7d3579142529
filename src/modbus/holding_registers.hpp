#pragma once
// The holding-register handler: what the RTU engine calls for functions 3, 6 and 16. Reads come
// from the register map; writes are stored where the register is writable, and a write to a
// downlink register or to the trigger of a variable downlink queues a LoRaWAN downlink before the
// request is answered.
//
// Holds references only; thread-safety is that of the register map and the downlinker. Each
// engine calls it from one task, one request at a time; writes are serialised process-wide, so
// the serial and TCP slaves never queue downlinks at the same time.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chirpstack/downlinks.hpp"
#include "metrics/metrics.hpp"
#include "modbus/rtu.hpp"
#include "model/register_map.hpp"
#include "model/unit_registers.hpp"

namespace kestor::modbus {

// The payload of a variable downlink: `length` bytes from the data registers, two per register,
// high byte first; for an odd length the low byte of the last register is not used. Registers
// missing for the length count as zero.
std::vector<std::uint8_t> UnpackTriggerPayload(std::span<const std::uint16_t> registers, std::uint8_t length);

class HoldingRegisterHandler final : public RegisterHandler {
 public:
  // `unit`: the Modbus unit whose registers these are, when not the default unit; its downlinks
  // are looked up in that unit's address space.
  HoldingRegisterHandler(RegisterMap& registers, Downlinker& downlinker, std::string label,
                         std::optional<std::uint8_t> unit = std::nullopt)
      : registers_(registers), downlinker_(downlinker), label_(std::move(label)), unit_(unit) {}

  // Never fails.
  Result<std::vector<std::uint16_t>> ReadHoldingRegisters(std::uint16_t start, std::uint16_t quantity) override;
  // Stores every value it may, in ascending address order, and queues the downlinks. Gives an
  // exception-2 error when any register was not writable, else an error (exception 4) when a
  // downlink failed (the register is then set back to 0), else success.
  Status WriteHoldingRegisters(std::uint16_t start, std::span<const std::uint16_t> values) override;
  // With deferred logs, the info and error lines of a request are written in AfterReply, so a slow
  // log sink never delays a reply on the line.
  void DeferLogs(bool on) { defer_logs_ = on; }
  void AfterReply() override;
  // A downlink register, trigger or data register among them.
  bool Writable(std::uint16_t start, std::uint16_t count) const override {
    return registers_.HasWritable(start, count);
  }

 private:
  // Writes the line now, or keeps it for AfterReply.
  void Emit(std::function<void()> line);

  RegisterMap& registers_;
  Downlinker& downlinker_;
  std::string label_;
  std::optional<std::uint8_t> unit_;
  bool defer_logs_ = false;
  std::vector<std::function<void()>> deferred_;
};

// The downlink counters on "/metrics" (downlink_sent_total, downlink_failed_total), registered on
// first use.
struct DownlinkCounters {
  metrics::Counter& sent;
  metrics::Counter& failed;
};
DownlinkCounters& DownlinkMetrics();

// The handlers of a slave's units for one serving cycle and the table its engine routes by: the
// default unit (`default_unit`, the default map) and every other unit of `units`. Labels: the
// given one for the default unit, "<label> unit <n>" for the others. Not thread-safe (one task).
class UnitHandlers {
 public:
  UnitHandlers(const UnitRegisterMaps& units, std::uint8_t default_unit, Downlinker& downlinker,
               const std::string& label, bool input_registers);
  UnitHandlers(const UnitHandlers&) = delete;
  UnitHandlers& operator=(const UnitHandlers&) = delete;

  SlaveUnits& Slave() { return slave_; }
  void DeferLogs(bool on);

 private:
  std::deque<HoldingRegisterHandler> handlers_;  // a deque: the table points at them
  SlaveUnits slave_;
};

// Builds the handler for one serving cycle; the label ("server") starts its debug lines.
inline HoldingRegisterHandler HandleHoldingRegisters(RegisterMap& registers, Downlinker& downlinker,
                                                     std::string label) {
  return HoldingRegisterHandler(registers, downlinker, std::move(label));
}

}  // namespace kestor::modbus
