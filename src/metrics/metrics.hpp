#pragma once
// The process-wide metrics registry: gauges and counters without labels, and their exposition in
// the Prometheus text format 0.0.4 together with the usual process metrics.
//
// Written by hand rather than with prometheus-cpp: that library is not part of our package set, and
// the two metric kinds plus the text format are a few dozen lines.
//
// Metrics live for the whole process; the references handed out stay valid until exit. Updates and
// RenderText() are safe from any thread; updates are lock-free.
#include <atomic>
#include <string>

namespace kestor::metrics {

// A value that goes up and down.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double d);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A value that only goes up. Add() with a negative amount is ignored (a counter never falls).
class Counter {
 public:
  void Inc() { Add(1); }
  void Add(double d);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Registers a metric under `name` (letters, digits, '_' and ':'; not starting with a digit) with its
// help text. Asking again for a name already registered with the same kind gives the same metric
// (help text of the first registration); a name taken by the other kind, or an invalid name, is a
// programming error that ends the process with a message.
Gauge& NewGauge(std::string name, std::string help);
Counter& NewCounter(std::string name, std::string help);

// Every registered metric and the process metrics (process_cpu_seconds_total, process_max_fds,
// process_open_fds, process_resident_memory_bytes, process_start_time_seconds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes) in the text exposition format
// 0.0.4, families sorted by name. Served with "text/plain; version=0.0.4; charset=utf-8".
std::string RenderText();

// The sample value as the exposition writes it: shortest text that reads back as the same double,
// exponent form for exponents below -4 or from 6 up ("1e+06"), "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

}  // namespace kestor::metrics
