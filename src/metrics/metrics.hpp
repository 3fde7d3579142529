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
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Counts of observations into fixed buckets, with their sum (a Prometheus histogram).
class Histogram {
 public:
  // `bounds`: the upper bounds of the buckets, ascending; the +Inf bucket is added.
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);
  const std::vector<double>& Bounds() const { return bounds_; }
  // Observations per bucket (not cumulative; the last is the +Inf bucket), their sum and count.
  std::vector<std::uint64_t> BucketCounts() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// Registers a metric under `name` (letters, digits, '_' and ':'; not starting with a digit) with its
// help text. Asking again for a name already registered with the same kind gives the same metric
// (help text of the first registration); a name taken by the other kind, or an invalid name, is a
// programming error that ends the process with a message.
Gauge& NewGauge(std::string name, std::string help);
Counter& NewCounter(std::string name, std::string help);
// One series of a counter family with one label (`label` must be a valid name; the value is
// escaped). The family's other series are asked for with the same name and label.
Counter& NewLabeledCounter(const std::string& name, std::string help, const std::string& label,
                           const std::string& value);
// A histogram; asking again for the name gives the same one (bounds of the first registration).
Histogram& NewHistogram(std::string name, std::string help, std::vector<double> bounds);

// One sample of a collected family: its labels (valid names; values escaped) and value.
struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};
// A family ("gauge" or "counter") whose samples `collect` gives at each scrape, for figures another
// object holds (per-device values; labels bounded by configuration). `collect` runs with no lock of
// the registry held. Setting a name again replaces its function; a name taken by another kind of
// metric is a programming error.
void SetCollector(const std::string& name, std::string help, std::string type,
                  std::function<std::vector<Sample>()> collect);

// Every registered metric and the process metrics (process_cpu_seconds_total, process_max_fds,
// process_open_fds, process_resident_memory_bytes, process_start_time_seconds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes) in the text exposition format
// 0.0.4, families sorted by name. Served with "text/plain; version=0.0.4; charset=utf-8".
std::string RenderText();

// The sample value as the exposition writes it: shortest text that reads back as the same double,
// exponent form for exponents below -4 or from 6 up ("1e+06"), "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

}  // namespace kestor::metrics
