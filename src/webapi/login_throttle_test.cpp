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

// `n` failed attempts, each from the next address that `addr` gives; how many were admitted.
template <typename AddrOf>
int FailedAttempts(LoginThrottle& t, int n, AddrOf addr, Clock::time_point now) {
  int admitted = 0;
  for (int i = 0; i < n; ++i) {
    if (t.Admit(addr(i), now) != 0) continue;
    ++admitted;
    t.Failed(addr(i), now);
  }
  return admitted;
}

TEST(WebApiLoginThrottle, ANetworkHasABudgetThatComesBackOverTime) {
  struct Case {
    const char* name;
    std::string (*addr)(int);
    std::string other_network;
  };
  const Case cases[] = {
      {"IPv4 /24", [](int i) { return "192.0.2." + std::to_string(i % 250 + 1); }, "192.0.3.1"},
      {"IPv6 /64", [](int i) { return "2001:db8:0:7::" + std::to_string(i + 1); }, "2001:db8:0:8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginThrottle t;
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    // Many addresses with a few failures each: none reaches its own limit, the network does.
    EXPECT_EQ(FailedAttempts(t, 200, c.addr, t0), LoginThrottle::kNetworkBudget);
    const auto wait = t.Admit(c.addr(500), t0);
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, LoginThrottle::kNetworkRefill.count());
    EXPECT_EQ(t.WaitSeconds(c.other_network, t0), 0);  // other networks are not affected
    // One attempt back per refill time.
    const auto later = t0 + 5 * LoginThrottle::kNetworkRefill;
    EXPECT_EQ(FailedAttempts(t, 20, c.addr, later), 5);
  }
}

TEST(WebApiLoginThrottle, AllNetworksShareAnOverallBudget) {
  LoginThrottle t;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  // One attempt per /24, far more /24s than the overall budget allows.
  auto spread = [](int i) { return "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1"; };
  EXPECT_EQ(FailedAttempts(t, 1000, spread, t0), LoginThrottle::kOverallBudget);
  EXPECT_EQ(t.Admit("172.16.0.1", t0), LoginThrottle::kOverallRefill.count());
  EXPECT_EQ(FailedAttempts(t, 1000, spread, t0 + 3 * LoginThrottle::kOverallRefill), 3);
}

TEST(WebApiLoginThrottle, SuccessesSpendNoBudgetAndAKnownAddressIsNeverHeldBackByOthers) {
  LoginThrottle t;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  // Right passwords from one network do not spend its budget.
  for (int i = 0; i < 3 * LoginThrottle::kNetworkBudget; ++i) {
    ASSERT_EQ(t.Admit("192.0.2.1", t0), 0) << i;
    t.Succeeded("192.0.2.1", t0);
  }
  ASSERT_EQ(t.Admit("198.51.100.7", t0), 0);
  t.Succeeded("198.51.100.7", t0);  // now a known address
  // Guessing from everywhere spends every shared budget...
  auto spread = [](int i) { return "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1"; };
  FailedAttempts(t, 1000, spread, t0);
  EXPECT_GT(t.Admit("198.51.100.8", t0), 0);  // its neighbour is held back
  // ...but the known address still gets in, and its own failures still count against it.
  EXPECT_EQ(t.Admit("198.51.100.7", t0), 0);
  EXPECT_EQ(FailedAttempts(
                t, 30, [](int) { return std::string("198.51.100.7"); }, t0),
            LoginThrottle::kFreeFailures + 1);
}

}  // namespace
}  // namespace kestor::webapi
