#include "webapi/login_throttle.hpp"

#include <gtest/gtest.h>

namespace kestor::webapi {
namespace {

using Clock = LoginThrottle::Clock;
using std::chrono::seconds;

TEST(WebApiLoginThrottle, WaitsGrowAfterTheFreeFailuresAndEndOnSuccess) {
  LoginThrottle t;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
    EXPECT_EQ(t.WaitSeconds("10.0.0.1", t0), 0) << i;
    t.Failed("10.0.0.1", t0);
  }
  EXPECT_EQ(t.WaitSeconds("10.0.0.1", t0), 0);
  // Each failure past the free ones doubles the wait, up to the cap.
  const std::int64_t expected[] = {1, 2, 4, 8, 16, 30, 30};
  auto now = t0;
  for (std::int64_t wait : expected) {
    t.Failed("10.0.0.1", now);
    EXPECT_EQ(t.WaitSeconds("10.0.0.1", now), wait);
    EXPECT_EQ(t.WaitSeconds("10.0.0.2", now), 0);  // other addresses are not affected
    now += seconds(wait);
    EXPECT_EQ(t.WaitSeconds("10.0.0.1", now), 0);  // the right password gets its turn
  }
  t.Succeeded("10.0.0.1");
  t.Failed("10.0.0.1", now);
  EXPECT_EQ(t.WaitSeconds("10.0.0.1", now), 0);
}

TEST(WebApiLoginThrottle, QuietAddressesAreForgottenAndTheTableIsBounded) {
  LoginThrottle t;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i <= LoginThrottle::kFreeFailures; ++i) t.Failed("a", t0);
  EXPECT_GT(t.WaitSeconds("a", t0), 0);
  const auto later = t0 + LoginThrottle::kForgetAfter + seconds(1);
  t.Failed("a", later);
  EXPECT_EQ(t.WaitSeconds("a", later), 0);
  // Far more addresses than the table holds: the oldest go first.
  for (std::size_t i = 0; i < LoginThrottle::kMaxAddresses + 10; ++i) {
    for (int k = 0; k <= LoginThrottle::kFreeFailures; ++k) t.Failed("x" + std::to_string(i), later + seconds(i));
  }
  EXPECT_EQ(t.WaitSeconds("x0", later), 0);
  const auto last = "x" + std::to_string(LoginThrottle::kMaxAddresses + 9);
  EXPECT_GT(t.WaitSeconds(last, later + seconds(LoginThrottle::kMaxAddresses + 9)), 0);
}

}  // namespace
}  // namespace kestor::webapi
