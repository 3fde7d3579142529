#pragma once
// The downlinks that Modbus writes ask for, sent to the network server one after the other on a
// worker thread of their own, so that neither the serial line nor the Modbus TCP slave waits on
// the network server while other requests wait for them. One queue serves both slaves, in the order
// the writes were taken (the network server numbers the items in that order).
//
// Pending downlinks (waiting or being sent) are bounded per device and overall: a downlink beyond
// either bound is refused at once (the write is answered with exception 6, server busy). Downlinks
// of a write whose master has gone can be dropped before they are sent (Cancel).
//
// Thread-safety: Submit, Cancel and Pending may be called from any thread; Run is the worker (one
// thread). Each job's `done` runs on the worker, without the queue's lock held.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "chirpstack/downlinks.hpp"
#include "metrics/metrics.hpp"
#include "service/container.hpp"
#include "util/context.hpp"
#include "util/mutex.hpp"

namespace kestor::modbus {

struct DownlinkQueueLimits {
  std::size_t per_device = 4;  // pending downlinks of one device
  std::size_t overall = 32;    // pending downlinks in all
};

class DownlinkQueue;

// What the downlinks one write asked for came to, which decides the write's reply. Thread-safe.
class WriteOutcome {
 public:
  // Whether every downlink of the write has its result (sent, failed or dropped).
  bool Ready() const;
  // Waits until Ready() or the deadline; gives Ready().
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  // Whether a downlink failed or was dropped; final once Ready().
  bool Failed() const;
  // `wake` is called once the outcome is ready: on the worker, or at once when it already is.
  // Replaces an earlier one; Forget() removes it (no call after Forget returns).
  void OnReady(std::function<void()> wake);
  void Forget();
  // The master has gone: the write's downlinks not yet sent are dropped.
  void Abandon();

 private:
  friend class DownlinkQueue;
  void Added(DownlinkQueue* queue);
  void Finished(bool ok);

  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  std::size_t pending_ GUARDED_BY(mu_) = 0;
  bool failed_ GUARDED_BY(mu_) = false;
  std::function<void()> wake_ GUARDED_BY(mu_);
  DownlinkQueue* queue_ GUARDED_BY(mu_) = nullptr;
};

// How a downlink ended: its network call's result, or nullopt when it was dropped unsent.
using DownlinkResult = std::optional<Result<std::optional<DeviceDownlinkResponse>>>;

class DownlinkQueue final : public Runner {
 public:
  struct Job {
    PreparedDownlink downlink;
    // Called once with the result, on the worker (or on the thread that cancels it).
    std::function<void(const DownlinkResult&)> done;
    std::shared_ptr<WriteOutcome> outcome;  // may be null
  };

  explicit DownlinkQueue(DownlinkQueueLimits limits = {});
  ~DownlinkQueue() override;

  // Queues the job; false, with nothing queued and `done` not called, when its device or the
  // queue holds as many pending downlinks as the bounds allow (counted as busy on "/metrics").
  bool Submit(Job job);
  // Drops the jobs of the outcome that have not started; their `done` gets nullopt. Gives how many.
  std::size_t Cancel(const WriteOutcome& outcome);
  std::size_t Pending() const;

  // The worker: sends the jobs in order until ctx ends; the jobs left then are dropped.
  [[nodiscard]] Status Run(const Context& ctx) override;
  std::string Name() const override { return "*modbus.DownlinkQueue"; }

 private:
  struct Entry {
    Job job;
    std::string device;
  };
  void Release(const std::string& device) REQUIRES(mu_);
  static void Drop(Entry& entry);

  const DownlinkQueueLimits limits_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Entry> waiting_ GUARDED_BY(mu_);
  std::map<std::string, std::size_t> per_device_ GUARDED_BY(mu_);  // waiting and being sent
  std::size_t pending_ GUARDED_BY(mu_) = 0;
};

// The queue's counters on "/metrics", registered on first use: downlink_busy_total (downlinks
// refused at a bound), downlink_dropped_total (dropped unsent) and the gauge downlink_pending.
struct DownlinkQueueCounters {
  metrics::Counter& busy;
  metrics::Counter& dropped;
  metrics::Gauge& pending;
};
DownlinkQueueCounters& DownlinkQueueMetrics();

}  // namespace kestor::modbus
