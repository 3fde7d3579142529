/*
 * Checks the delay arithmetic on fixed times and the scheduler against the real clock with a
 * one-second delay. The jobs share counters or a mutex-guarded vector with the test thread.
 */
#include "provisioning/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

namespace kestor::provisioning {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(WholeSecondDelayTest, ShortensByTheSubSecondPart) {
  const Clock::time_point whole{std::chrono::seconds(1'700'000'000)};
  const struct {
    std::chrono::nanoseconds offset;
    std::chrono::nanoseconds want;
  } cases[] = {
      {0ns, 60s},
      {250ms, 59750ms},
      {999'999'999ns, 59s + 1ns},
      {3s + 400ms, 59600ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WholeSecondDelay(whole + std::chrono::duration_cast<Clock::duration>(c.offset), 60s), c.want)
        << c.offset.count();
  }
}

TEST(ConstantDelaySchedulerTest, RunsOnWholeSecondsUntilStopped) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> starts;
  // Declared after the data its job captures, so if the assertion below returns early, the
  // destructor joins the runs while that data still exists.
  ConstantDelayScheduler sched(1s, [&](const Context&) {
    std::lock_guard lock(mu);
    starts.push_back(Clock::now());
    cv.notify_all();
  });
  const auto begin = Clock::now();
  sched.Start(Context::Background());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return starts.size() >= 2; }));
  }
  sched.Stop();
  std::lock_guard lock(mu);
  const auto n = starts.size();
  EXPECT_GE(starts[0] - begin, 0ms);  // never before the first delay is over
  // The first run is due at most 1 s after Start; the other 600 ms allow for a slow machine.
  EXPECT_LE(starts[0] - begin, 1600ms);
  for (const auto& t : starts) {
    const auto frac = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch() % 1s);
    EXPECT_LT(frac, 500ms) << "run not on a whole second";
  }
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(starts.size(), n) << "ran after Stop";
}

TEST(ConstantDelaySchedulerTest, OverlappingRunsAreCancelledAndJoinedAtStop) {
  std::atomic<int> running{0};
  std::atomic<int> started{0};
  std::atomic<int> saw_stop{0};
  auto sched = std::make_unique<ConstantDelayScheduler>(1s, [&](const Context& ctx) {
    // Raised before `started`, so once the test has seen two starts, `running` has counted both.
    ++running;
    ++started;
    ctx.Wait();  // a run far longer than the delay
    ++saw_stop;
    --running;
  });
  const Context parent = Context::Background().WithCancel();
  sched->Start(parent);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (started < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_GE(running.load(), 2) << "runs must overlap";
  // The runs wait on a child of this context, so the cancel reaches them; reset() then joins them
  // before the counters are read.
  parent.Cancel();
  sched.reset();
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(saw_stop.load(), started.load());
}

}  // namespace
}  // namespace kestor::provisioning
