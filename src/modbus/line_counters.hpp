#pragma once
// The serial line's counters on "/metrics": requests by function code, exception replies by code,
// damaged frames, frames for other units, broadcasts, bytes each way, port reopens, stale requests
// dropped, the reply delay beyond the silent interval, and the requests per unit.
//
// Process-wide (the metrics registry is); every update is lock-free, so the reply path may count.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "metrics/metrics.hpp"

namespace kestor::modbus {

class LineCounters {
 public:
  static LineCounters& Get();

  void Request(std::uint8_t function_code);
  // A request carried out for a unit, on the line or over TCP; counted where a slave serves more
  // than one unit (the units are the configuration's, so the series are bounded).
  void UnitRequest(std::uint8_t unit);
  void Exception(std::uint8_t code);
  void BadFrame() { bad_crc_.Inc(); }
  void OtherUnit() { other_unit_.Inc(); }
  void Broadcast() { broadcasts_.Inc(); }
  void BytesIn(std::size_t n) { bytes_in_.Add(static_cast<double>(n)); }
  void BytesOut(std::size_t n) { bytes_out_.Add(static_cast<double>(n)); }
  void Reopen() { reopens_.Inc(); }
  void StaleDropped(std::size_t requests) { stale_.Add(static_cast<double>(requests)); }
  void ReplyDelay(std::chrono::nanoseconds beyond_silent_interval);

 private:
  LineCounters();
  std::array<metrics::Counter*, 256> requests_{};    // made on first use: only codes seen are shown
  std::array<metrics::Counter*, 256> exceptions_{};  // idem
  std::array<metrics::Counter*, 256> units_{};       // idem
  metrics::Counter& bad_crc_;
  metrics::Counter& other_unit_;
  metrics::Counter& broadcasts_;
  metrics::Counter& bytes_in_;
  metrics::Counter& bytes_out_;
  metrics::Counter& reopens_;
  metrics::Counter& stale_;
  metrics::Histogram& reply_delay_;
};

}  // namespace kestor::modbus
