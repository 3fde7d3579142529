/*
 * Holds downlinks as jobs, sends them one at a time from Run and reports how each ended to the
 * job's `done` and to the WriteOutcome of its write. Submit counts a job against both bounds, and
 * Release gives its place back once it is sent or taken out. Cancel, the end of Run and the
 * destructor move jobs out under the queue's lock and call Drop after releasing it, since Drop
 * runs callbacks. Submit locks the queue first and then the outcome, so an outcome must not call
 * the queue while holding its own lock.
 */
#include "modbus/downlink_queue.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace kestor::modbus {

DownlinkQueueCounters& DownlinkQueueMetrics() {
  static DownlinkQueueCounters counters{
      metrics::NewCounter("downlink_busy_total",
                          "Downlinks refused because their device or all pending downlinks were at their bound; "
                          "the write was answered with exception 6 (server busy)."),
      metrics::NewCounter("downlink_dropped_total",
                          "Downlinks dropped before they were sent: the Modbus TCP master that asked for them had "
                          "gone, or the daemon stopped."),
      metrics::NewGauge("downlink_pending", "Downlinks waiting to be sent or being sent.")};
  return counters;
}

bool WriteOutcome::Ready() const {
  MutexLock lock(mu_);
  return pending_ == 0;
}

bool WriteOutcome::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(mu_);
  // The predicate runs with mu_ held (the wait takes it again before each call).
  return cv_.wait_until(lock, deadline, [this]() NO_THREAD_SAFETY_ANALYSIS { return pending_ == 0; });
}

bool WriteOutcome::Failed() const {
  MutexLock lock(mu_);
  return failed_;
}

void WriteOutcome::OnReady(std::function<void()> wake) {
  {
    // Testing pending_ and storing `wake` under one lock means the last Finished() either sees the
    // function or has already brought pending_ to 0, so no wake-up is lost.
    MutexLock lock(mu_);
    if (pending_ > 0) {
      wake_ = std::move(wake);
      return;
    }
  }
  wake();
}

void WriteOutcome::Forget() {
  MutexLock lock(mu_);
  wake_ = nullptr;
}

void WriteOutcome::Abandon() {
  DownlinkQueue* queue = nullptr;
  {
    MutexLock lock(mu_);
    // Only the pointer is read under the lock: Cancel ends in Finished(), which takes mu_ again on
    // this thread. It is null when no downlink of the write was queued.
    queue = queue_;
  }
  if (queue != nullptr) queue->Cancel(*this);
}

void WriteOutcome::Added(DownlinkQueue* queue) {
  MutexLock lock(mu_);
  ++pending_;
  queue_ = queue;
}

void WriteOutcome::Finished(bool ok) {
  MutexLock lock(mu_);
  // One failure marks the whole write, and it is set before waiters are notified, so Failed() is
  // final once Ready().
  if (!ok) failed_ = true;
  // With two downlinks pending, the first end goes 2 to 1 and returns; the second reaches 0 and
  // wakes the waiters.
  if (pending_ > 0 && --pending_ > 0) return;
  cv_.notify_all();
  // Called with mu_ held, so that Forget() returning means no call is under way or to come.
  if (wake_) wake_();
}

// Touching the metrics here registers them at once, so they are exposed before the first downlink.
DownlinkQueue::DownlinkQueue(DownlinkQueueLimits limits) : limits_(limits) { DownlinkQueueMetrics(); }

DownlinkQueue::~DownlinkQueue() {
  std::deque<Entry> left;
  {
    MutexLock lock(mu_);
    left.swap(waiting_);
  }
  for (auto& e : left) Drop(e);
}

bool DownlinkQueue::Submit(Job job) {
  std::string device = job.downlink.dev_eui;
  {
    MutexLock lock(mu_);
    std::size_t& of_device = per_device_[device];
    if (of_device >= limits_.per_device || pending_ >= limits_.overall) {
      // operator[] above made an entry for an unknown device; removing it keeps the map to devices
      // with pending downlinks.
      if (of_device == 0) per_device_.erase(device);
      DownlinkQueueMetrics().busy.Inc();
      return false;
    }
    ++of_device;
    ++pending_;
    DownlinkQueueMetrics().pending.Set(static_cast<double>(pending_));
    // Counted while the queue is still locked, so the worker cannot finish this job before the
    // outcome knows of it.
    if (job.outcome) job.outcome->Added(this);
    waiting_.push_back(Entry{std::move(job), std::move(device)});
  }
  cv_.notify_one();
  return true;
}

std::size_t DownlinkQueue::Cancel(const WriteOutcome& outcome) {
  std::vector<Entry> dropped;
  {
    MutexLock lock(mu_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      // A job being sent has already left waiting_, so it is not cancelled and the outcome becomes
      // ready only when that call ends.
      if (it->job.outcome.get() != &outcome) {
        ++it;
        continue;
      }
      Release(it->device);
      dropped.push_back(std::move(*it));
      it = waiting_.erase(it);
    }
  }
  for (auto& e : dropped) Drop(e);
  return dropped.size();
}

std::size_t DownlinkQueue::Pending() const {
  MutexLock lock(mu_);
  return pending_;
}

void DownlinkQueue::Release(const std::string& device) {
  if (auto it = per_device_.find(device); it != per_device_.end() && --it->second == 0) per_device_.erase(it);
  --pending_;
  DownlinkQueueMetrics().pending.Set(static_cast<double>(pending_));
}

void DownlinkQueue::Drop(Entry& entry) {
  DownlinkQueueMetrics().dropped.Inc();
  // `done` runs before Finished(), here and in Run, so whoever sees the outcome ready can rely on
  // the job's callback having returned.
  if (entry.job.done) entry.job.done(std::nullopt);
  if (entry.job.outcome) entry.job.outcome->Finished(false);
}

Status DownlinkQueue::Run(const Context& ctx) {
  for (;;) {
    Entry entry;
    {
      MutexLock lock(mu_);
      // The predicate runs with mu_ held.
      if (!ctx.WaitOn(lock, cv_, [this]() NO_THREAD_SAFETY_ANALYSIS { return !waiting_.empty(); }) || ctx.Done()) {
        // Also reached with jobs still waiting once ctx is done; they are dropped below rather
        // than sent.
        break;
      }
      entry = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // Called without the lock, so Submit and Cancel need not wait for the network. The job keeps
    // its place in both counts meanwhile.
    DownlinkResult result = entry.job.downlink.send();
    {
      MutexLock lock(mu_);
      Release(entry.device);
    }
    const bool ok = result->has_value();
    if (entry.job.done) entry.job.done(result);
    if (entry.job.outcome) entry.job.outcome->Finished(ok);
  }
  std::deque<Entry> left;
  {
    MutexLock lock(mu_);
    left.swap(waiting_);
    for (const auto& e : left) Release(e.device);
  }
  if (!left.empty()) log::With("dropped", left.size()).Warn("downlinks not sent before the stop were dropped");
  for (auto& e : left) Drop(e);
  return {};
}

}  // namespace kestor::modbus
