/*
 * Keeps the Modbus line statistics in the metrics registry, through one object shared by the whole
 * process. Counters without a label and the reply-delay histogram are registered when that object
 * is first asked for. Those split by function code, unit or exception code are registered when a
 * value is first counted, and their pointers are then kept in tables of 256 entries, one for each
 * possible byte.
 */
#include "modbus/line_counters.hpp"

#include <atomic>
#include <string>

namespace kestor::modbus {
namespace {

// Takes the series for `index` from the table, registering it the first time. Registration takes
// the registry's lock once per code; afterwards a count is one atomic add.
metrics::Counter& Series(std::array<metrics::Counter*, 256>& table, std::uint8_t index, const char* name,
                         const char* help, const char* label) {
  // The table holds plain pointers, so the atomic view is what lets several threads use one entry.
  // A byte index cannot leave the 256 entries.
  std::atomic_ref<metrics::Counter*> slot(table[index]);
  metrics::Counter* c = slot.load(std::memory_order_acquire);
  if (c == nullptr) {
    c = &metrics::NewLabeledCounter(name, help, label, std::to_string(index));
    // Release pairs with the acquire load above: a thread that sees the pointer also sees the
    // finished counter behind it.
    slot.store(c, std::memory_order_release);
  }
  return *c;
}

}  // namespace

LineCounters& LineCounters::Get() {
  // The language runs this initialisation once even when threads race to it, and as the object is
  // never deleted, threads still counting at exit keep a valid one.
  static LineCounters* counters = new LineCounters();  // lives as long as the registry
  return *counters;
}

LineCounters::LineCounters()
    : bad_crc_(metrics::NewCounter("modbus_crc_errors_total", "Frames received on the serial line with a bad CRC.")),
      other_unit_(metrics::NewCounter("modbus_other_unit_frames_total",
                                      "Frames received on the serial line for another unit address.")),
      broadcasts_(metrics::NewCounter("modbus_broadcasts_total", "Broadcast requests (unit 0) carried out.")),
      bytes_in_(metrics::NewCounter("modbus_received_bytes_total", "Bytes received on the serial line.")),
      bytes_out_(metrics::NewCounter("modbus_sent_bytes_total", "Bytes sent on the serial line.")),
      reopens_(metrics::NewCounter("modbus_port_reopens_total", "Times the serial port was opened again.")),
      stale_(metrics::NewCounter("modbus_stale_requests_dropped_total",
                                 "Requests dropped unanswered because the master had given up on them.")),
      reply_delay_(metrics::NewHistogram("modbus_reply_delay_seconds",
                                         "Time from the end of the silent interval to the start of the reply.",
                                         {10e-6, 25e-6, 50e-6, 100e-6, 250e-6, 500e-6, 1e-3, 2.5e-3, 5e-3, 10e-3, 25e-3,
                                          100e-3, 1})) {}

void LineCounters::Request(std::uint8_t function_code) {
  Series(requests_, function_code, "modbus_requests_total", "Requests for this unit by function code.", "function")
      .Inc();
}

void LineCounters::UnitRequest(std::uint8_t unit) {
  Series(units_, unit, "modbus_unit_requests_total", "Requests carried out per Modbus unit, serial line and TCP.",
         "unit")
      .Inc();
}

void LineCounters::Exception(std::uint8_t code) {
  Series(exceptions_, code, "modbus_exceptions_total", "Exception replies sent by exception code.", "code").Inc();
}

void LineCounters::ReplyDelay(std::chrono::nanoseconds beyond_silent_interval) {
  // Converted to fractional seconds, the unit of the histogram's bounds: 250 microseconds is
  // observed as 0.00025.
  reply_delay_.Observe(std::chrono::duration<double>(beyond_silent_interval).count());
}

}  // namespace kestor::modbus
