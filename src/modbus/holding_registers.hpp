#pragma once
// The holding-register handler: what the RTU engine calls for functions 3, 6 and 16. Reads come
// from the register map; writes are stored where the register is writable, and a write to a
// downlink register or to the trigger of a variable downlink queues a LoRaWAN downlink.
//
// Where the network call is made:
// - Without a downlink queue (tests, benchmarks), on the caller's thread, before the write returns.
// - With a queue, on its worker. The write's checks (configuration, payload) are made at once,
//   and a downlink beyond the queue's bounds is refused at once with exception 6. Then either
//   the handler waits for the downlinks' results up to its reply wait (the serial line: the master
//   waits for this reply and sends nothing else meanwhile; past the wait the reply would come too
//   late for it, so the write is answered as taken and a later failure only sets the register back
//   to 0), or it leaves them pending (TakePending) for an engine that answers the write once they
//   have ended and serves its other connections meanwhile (Modbus TCP).
//
// Holds references only; thread-safety is that of the register map, the downlinker and the queue.
// Each engine calls it from one task, one request at a time; writes are taken one at a time
// process-wide, so the downlinks of the serial and TCP slaves are queued in the order of writes.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chirpstack/downlinks.hpp"
#include "metrics/metrics.hpp"
#include "modbus/downlink_queue.hpp"
#include "modbus/rtu.hpp"
#include "model/register_map.hpp"
#include "model/unit_registers.hpp"

namespace kestor::modbus {

// The payload of a variable downlink: `length` bytes from the data registers, two per register,
// high byte first; for an odd length the low byte of the last register is not used. Registers
// missing for the length count as zero.
std::vector<std::uint8_t> UnpackTriggerPayload(std::span<const std::uint16_t> registers, std::uint8_t length);

// The exception a write gets when a downlink it asks for is beyond the queue's bounds.
inline constexpr std::uint8_t kServerDeviceBusy = 6;

class HoldingRegisterHandler final : public RegisterHandler {
 public:
  // `unit`: the Modbus unit whose registers these are, when not the default unit; its downlinks
  // are looked up in that unit's address space.
  HoldingRegisterHandler(RegisterMap& registers, Downlinker& downlinker, std::string label,
                         std::optional<std::uint8_t> unit = std::nullopt)
      : registers_(registers), downlinker_(downlinker), label_(std::move(label)), unit_(unit) {}
  // Downlinks go through `queue` (which must outlive every downlink submitted).
  HoldingRegisterHandler(RegisterMap& registers, Downlinker& downlinker, DownlinkQueue& queue, std::string label,
                         std::optional<std::uint8_t> unit = std::nullopt)
      : registers_(registers), downlinker_(downlinker), queue_(&queue), label_(std::move(label)), unit_(unit) {}

  // Never fails.
  [[nodiscard]] Result<std::vector<std::uint16_t>> ReadHoldingRegisters(std::uint16_t start,
                                                                        std::uint16_t quantity) override;
  // Stores every value it may, in ascending address order, and queues the downlinks. Gives an
  // exception-2 error when any register was not writable, else exception 6 when a downlink was
  // beyond the queue's bounds, else an error (exception 4) when a downlink failed (the register
  // is then set back to 0), else success.
  [[nodiscard]] Status WriteHoldingRegisters(std::uint16_t start, std::span<const std::uint16_t> values) override;
  // With a queue: how long a write waits for its downlinks' results before it is answered as
  // taken (kept for TakePending when `leave_pending`). Default: without end.
  void SetReplyWait(std::chrono::nanoseconds wait) { reply_wait_ = wait; }
  void LeavePending(bool on) { leave_pending_ = on; }
  std::shared_ptr<WriteOutcome> TakePending() override { return std::move(pending_); }
  void SetMasterGone(bool gone) override { master_gone_ = gone; }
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
  // Has the prepared downlink of the register at `address` sent: now, or through the queue as a
  // part of `outcome`. Gives an error when it failed now (the register is then 0 again), and
  // exception 6 when the queue refused it.
  [[nodiscard]] Status Send(PreparedDownlink downlink, std::uint16_t address,
                            const std::shared_ptr<WriteOutcome>& outcome);

  RegisterMap& registers_;
  Downlinker& downlinker_;
  DownlinkQueue* queue_ = nullptr;
  std::string label_;
  std::optional<std::uint8_t> unit_;
  bool defer_logs_ = false;
  std::vector<std::function<void()>> deferred_;
  std::chrono::nanoseconds reply_wait_ = std::chrono::nanoseconds::max();
  bool leave_pending_ = false;
  bool master_gone_ = false;
  std::shared_ptr<WriteOutcome> pending_;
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
  // `queue`: where the handlers' downlinks go (null: each is sent while its write is handled).
  UnitHandlers(const UnitRegisterMaps& units, std::uint8_t default_unit, Downlinker& downlinker,
               const std::string& label, bool input_registers, DownlinkQueue* queue = nullptr);
  UnitHandlers(const UnitHandlers&) = delete;
  UnitHandlers& operator=(const UnitHandlers&) = delete;

  SlaveUnits& Slave() { return slave_; }
  // HoldingRegisterHandler's DeferLogs and LeavePending for every unit's handler.
  void DeferLogs(bool on);
  void LeavePending(bool on);

 private:
  std::deque<HoldingRegisterHandler> handlers_;  // a deque: the table points at them
  SlaveUnits slave_;
};

// Builds the handler for one serving cycle; the label ("server") starts its debug lines.
inline HoldingRegisterHandler HandleHoldingRegisters(RegisterMap& registers, Downlinker& downlinker,
                                                     std::string label) {
  return HoldingRegisterHandler(registers, downlinker, std::move(label));
}
inline HoldingRegisterHandler HandleHoldingRegisters(RegisterMap& registers, Downlinker& downlinker,
                                                     DownlinkQueue& queue, std::string label) {
  return HoldingRegisterHandler(registers, downlinker, queue, std::move(label));
}

}  // namespace kestor::modbus
