#pragma once
// Slows down password guessing. Per client address: after kFreeFailures failed logins in a row,
// each further failure makes the address wait before its next attempt, twice as long each time
// up to kMaxWait; a success clears the address; an address quiet for kForgetAfter is forgotten.
// Guesses spread over many addresses are bounded too: every attempt takes one from the budget of
// its network (an IPv4 /24, an IPv6 /64: kNetworkBudget, one back every kNetworkRefill) and from
// the overall one (kOverallBudget, one back every kOverallRefill), and a success gives them back.
// While a budget is spent, attempts it covers wait for it without a check. An address that logged
// in before (one of the last kMaxTrusted) draws on no shared budget, so others' guessing never
// locks it out; every wait is at most kMaxWait, so the right password is never locked out for long.
// Thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/mutex.hpp"

namespace kestor::webapi {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 10;
  static constexpr std::chrono::seconds kMaxWait{30};
  static constexpr std::chrono::minutes kForgetAfter{15};
  static constexpr std::size_t kMaxAddresses = 4096;
  static constexpr int kNetworkBudget = 30;
  static constexpr std::chrono::seconds kNetworkRefill{2};
  static constexpr int kOverallBudget = 100;
  static constexpr std::chrono::seconds kOverallRefill{1};
  static constexpr std::size_t kMaxTrusted = 64;

  // Whole seconds the address must still wait (0: it may try now). Takes nothing.
  std::int64_t WaitSeconds(const std::string& addr, Clock::time_point now = Clock::now());
  // An attempt from the address: 0 when it may go ahead (it then takes its share of the budgets),
  // or the whole seconds to wait, as WaitSeconds.
  std::int64_t Admit(const std::string& addr, Clock::time_point now = Clock::now());
  // The outcome of an admitted attempt.
  void Failed(const std::string& addr, Clock::time_point now = Clock::now());
  void Succeeded(const std::string& addr, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last;
    Clock::time_point blocked_until;
  };
  // A budget of `size` attempts, one back every `refill`: `full_at` is when it is whole again
  // (in the past: whole). It holds none while full_at - now > (size - 1) * refill.
  struct Budget {
    Clock::time_point full_at;
  };
  // Seconds until `b` holds an attempt again (0: it holds one now).
  static std::int64_t BudgetWait(const Budget& b, int size, Clock::duration refill, Clock::time_point now);
  // The address's network (its key in networks_); nothing for a text that is no address.
  static std::optional<std::string> NetworkOf(const std::string& addr);
  std::int64_t WaitLocked(const std::string& addr, const std::optional<std::string>& network, Clock::time_point now)
      REQUIRES(mu_);
  // The network budget of the address, made when absent; nullptr for a text that is no address.
  Budget* NetworkBudget(const std::optional<std::string>& key, Clock::time_point now) REQUIRES(mu_);
  bool Trusted(const std::string& addr) const REQUIRES(mu_);

  Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Budget> networks_ GUARDED_BY(mu_);
  Budget overall_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Clock::time_point> trusted_ GUARDED_BY(mu_);  // address -> last login
};

}  // namespace kestor::webapi
