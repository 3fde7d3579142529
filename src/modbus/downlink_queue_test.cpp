/*
 * Tests the downlink queue with fake send functions that record their order and block until the
 * test opens a gate. Jobs are submitted while no worker runs, so bounds, cancelling and stopping
 * can be checked on a known set of waiting jobs; Start() and open_.set_value() then let them
 * through. The worker writes sent_ and ends_ under mu_, and the tests wait for an outcome or a
 * count before they compare them.
 */
#include "modbus/downlink_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace kestor::modbus {
namespace {

using namespace std::chrono_literals;

// A queue whose worker runs only once Start() is called, so that jobs can be left waiting.
class QueueTest : public ::testing::Test {
 protected:
  // Joins the worker while the members it uses still exist.
  ~QueueTest() override { Stop(); }
  void Start() {
    worker_ = std::jthread([this] { (void)queue_.Run(ctx_); });
  }
  void Stop() {
    ctx_.Cancel();
    // The joinable test lets Stop() run twice, in a test and again in the destructor, or without
    // any Start().
    if (worker_.joinable()) worker_.join();
  }
  // A job for the device whose call gives `ok` after `gate` opens (when given); it notes its name
  // in `sent`, and what became of it in `ends`.
  DownlinkQueue::Job JobFor(const std::string& device, const std::string& name, bool ok = true,
                            std::shared_ptr<WriteOutcome> outcome = nullptr) {
    auto send = [this, name, ok]() -> Result<std::optional<DeviceDownlinkResponse>> {
      // Once open_ is set, the shared future stays ready, so a single set_value() lets all later
      // jobs pass as well. A worker that has taken a job cannot be joined before that.
      gate_.wait();
      std::lock_guard lock(mu_);
      sent_.push_back(name);
      if (!ok) return Fail("downlink creation failed");
      return std::optional(DeviceDownlinkResponse{});
    };
    auto done = [this, name](const DownlinkResult& r) {
      std::lock_guard lock(mu_);
      // An empty `r` means dropped; otherwise the Result inside tells sent from failed.
      ends_.push_back(name + (!r ? " dropped" : *r ? " sent" : " failed"));
    };
    return DownlinkQueue::Job{PreparedDownlink{device, send}, done, std::move(outcome)};
  }
  std::vector<std::string> Ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }

  DownlinkQueue queue_{DownlinkQueueLimits{.per_device = 2, .overall = 3}};
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  std::mutex mu_;
  std::vector<std::string> sent_, ends_;
  Context ctx_ = Context::Background().WithCancel();
  std::jthread worker_;
};

TEST_F(QueueTest, BoundsPerDeviceAndOverall) {
  const double busy_before = DownlinkQueueMetrics().busy.Value();
  EXPECT_TRUE(queue_.Submit(JobFor("a", "a1")));
  EXPECT_TRUE(queue_.Submit(JobFor("a", "a2")));
  EXPECT_FALSE(queue_.Submit(JobFor("a", "a3")));  // the device's two
  EXPECT_TRUE(queue_.Submit(JobFor("b", "b1")));
  // Device "c" has nothing pending, but 2 of "a" and 1 of "b" already make the overall 3.
  EXPECT_FALSE(queue_.Submit(JobFor("c", "c1")));  // three in all
  EXPECT_EQ(queue_.Pending(), 3u);
  // The counter belongs to the process, so only its change is compared: one refusal at each bound.
  EXPECT_EQ(DownlinkQueueMetrics().busy.Value() - busy_before, 2);
  // The one being sent still counts; once it is done a place is free again.
  Start();
  open_.set_value();
  ASSERT_TRUE(kestor::test::WaitFor([&] { return queue_.Pending() == 0; }));
  EXPECT_TRUE(queue_.Submit(JobFor("a", "a4")));
  // A place is released before `done` runs, so Pending() being 0 would not prove that all four
  // ends are noted.
  ASSERT_TRUE(kestor::test::WaitFor([&] { return Ends().size() == 4; }));
  EXPECT_EQ(sent_, (std::vector<std::string>{"a1", "a2", "b1", "a4"}));  // in the order taken
}

TEST_F(QueueTest, OutcomeIsReadyWhenEveryDownlinkOfTheWriteEnded) {
  auto outcome = std::make_shared<WriteOutcome>();
  ASSERT_TRUE(queue_.Submit(JobFor("a", "a1", true, outcome)));
  ASSERT_TRUE(queue_.Submit(JobFor("b", "b1", false, outcome)));
  std::atomic<int> woken{0};
  outcome->OnReady([&] { ++woken; });
  EXPECT_FALSE(outcome->Ready());
  // No worker runs yet, so this wait must end at its deadline.
  EXPECT_FALSE(outcome->WaitUntil(std::chrono::steady_clock::now() + 20ms));
  Start();
  open_.set_value();
  EXPECT_TRUE(outcome->WaitUntil(std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(outcome->Failed());
  // Two downlinks ended but the function ran once, at the last one. Finished() calls it under the
  // outcome's lock, so WaitUntil() cannot return before it has run.
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(Ends(), (std::vector<std::string>{"a1 sent", "b1 failed"}));
}

TEST_F(QueueTest, AbandonedWriteHasItsWaitingDownlinksDropped) {
  const double dropped_before = DownlinkQueueMetrics().dropped.Value();
  auto gone = std::make_shared<WriteOutcome>();
  auto staying = std::make_shared<WriteOutcome>();
  ASSERT_TRUE(queue_.Submit(JobFor("a", "a1", true, gone)));
  ASSERT_TRUE(queue_.Submit(JobFor("b", "b1", true, staying)));
  ASSERT_TRUE(queue_.Submit(JobFor("b", "b2", true, gone)));
  gone->Abandon();
  EXPECT_TRUE(gone->Ready());
  EXPECT_TRUE(gone->Failed());
  // Only "b1" is left: the jobs are chosen by their outcome, not by device, so "b2" goes while
  // "b1" stays.
  EXPECT_EQ(queue_.Pending(), 1u);
  EXPECT_EQ(DownlinkQueueMetrics().dropped.Value() - dropped_before, 2);
  Start();
  open_.set_value();
  EXPECT_TRUE(staying->WaitUntil(std::chrono::steady_clock::now() + 5s));
  EXPECT_FALSE(staying->Failed());
  // The drops come first because Abandon() runs them on this thread, before the worker starts.
  EXPECT_EQ(Ends(), (std::vector<std::string>{"a1 dropped", "b2 dropped", "b1 sent"}));
}

TEST_F(QueueTest, StopDropsWhatWasNotSent) {
  auto outcome = std::make_shared<WriteOutcome>();
  ASSERT_TRUE(queue_.Submit(JobFor("a", "a1", true, outcome)));
  // Cancelled before the start, so Run leaves its loop without taking the job; the gate can stay
  // closed and Stop() still joins.
  ctx_.Cancel();
  Start();
  Stop();
  EXPECT_TRUE(outcome->Ready());
  EXPECT_EQ(Ends(), std::vector<std::string>{"a1 dropped"});
  EXPECT_EQ(queue_.Pending(), 0u);
}

}  // namespace
}  // namespace kestor::modbus
