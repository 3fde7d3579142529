/*
 * Decides how long a client address must wait before its next login attempt, from its own failures
 * and from budgets shared by its network and by all untrusted addresses. Admit checks the waits
 * and takes from the budgets under one lock; the outcome then goes to Failed, which counts against
 * the address, or to Succeeded, which clears its failures and makes it trusted. A budget is a
 * single time point that each attempt moves later, so no timer has to refill it.
 */
#include "webapi/login_throttle.hpp"

#include <algorithm>

#include "util/client_net.hpp"

namespace kestor::webapi {
namespace {

// Rounds up, since a result of 0 means the attempt may go ahead: 200 ms left gives 1.
std::int64_t WholeSeconds(LoginThrottle::Clock::duration d) {
  if (d <= LoginThrottle::Clock::duration::zero()) return 0;
  return std::max<std::int64_t>(std::chrono::ceil<std::chrono::seconds>(d).count(), 1);
}

}  // namespace

// With 30 attempts and a refill of 2 s, the 29th attempt at one moment puts full_at 58 s ahead,
// and 58 - 29 * 2 leaves no wait; the 30th puts it 60 s ahead, so the next one waits 2 s.
std::int64_t LoginThrottle::BudgetWait(const Budget& b, int size, Clock::duration refill, Clock::time_point now) {
  return WholeSeconds(b.full_at - now - (size - 1) * refill);
}

bool LoginThrottle::Trusted(const std::string& addr) const { return trusted_.contains(addr); }

std::optional<std::string> LoginThrottle::NetworkOf(const std::string& addr) { return NetworkKey(addr, 24, 64); }

LoginThrottle::Budget* LoginThrottle::NetworkBudget(const std::optional<std::string>& key, Clock::time_point now) {
  if (!key) return nullptr;
  if (networks_.size() >= kMaxAddresses && !networks_.contains(*key)) {
    // A budget that is whole again is as good as none; when every one is in use, the fullest goes.
    std::erase_if(networks_, [&](const auto& n) { return n.second.full_at <= now; });
    if (networks_.size() >= kMaxAddresses) {
      networks_.erase(std::min_element(networks_.begin(), networks_.end(), [](const auto& a, const auto& b) {
        return a.second.full_at < b.second.full_at;
      }));
    }
  }
  return &networks_[*key];
}

std::int64_t LoginThrottle::WaitLocked(const std::string& addr, const std::optional<std::string>& network,
                                       Clock::time_point now) {
  std::int64_t wait = 0;
  if (const auto it = entries_.find(addr); it != entries_.end()) wait = WholeSeconds(it->second.blocked_until - now);
  // A trusted address still serves its own block but skips both shared budgets.
  if (Trusted(addr)) return wait;
  if (const auto& key = network) {
    if (const auto n = networks_.find(*key); n != networks_.end()) {
      wait = std::max(wait, BudgetWait(n->second, kNetworkBudget, kNetworkRefill, now));
    }
  }
  return std::max(wait, BudgetWait(overall_, kOverallBudget, kOverallRefill, now));
}

std::int64_t LoginThrottle::WaitSeconds(const std::string& addr, Clock::time_point now) {
  MutexLock lock(mu_);
  return WaitLocked(addr, NetworkOf(addr), now);
}

std::int64_t LoginThrottle::Admit(const std::string& addr, Clock::time_point now) {
  const auto key = NetworkOf(addr);
  MutexLock lock(mu_);
  if (const auto wait = WaitLocked(addr, key, now); wait > 0) return wait;
  if (Trusted(addr)) return 0;
  // Counting from now when full_at is past keeps idle time from saving up more than a full budget.
  auto take = [now](Budget& b, Clock::duration refill) { b.full_at = std::max(b.full_at, now) + refill; };
  if (Budget* network = NetworkBudget(key, now)) take(*network, kNetworkRefill);
  take(overall_, kOverallRefill);
  return 0;
}

void LoginThrottle::Failed(const std::string& addr, Clock::time_point now) {
  MutexLock lock(mu_);
  auto it = entries_.find(addr);
  if (it != entries_.end() && now - it->second.last > kForgetAfter) it->second = Entry{};
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxAddresses) {
      // Drop stale addresses first; when none is stale, the one quiet for longest.
      std::erase_if(entries_, [&](const auto& e) { return now - e.second.last > kForgetAfter; });
      if (entries_.size() >= kMaxAddresses) {
        entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                        [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
      }
    }
    it = entries_.emplace(addr, Entry{}).first;
  }
  Entry& e = it->second;
  e.last = now;
  ++e.failures;
  // Failure 11 waits 1 s, failure 15 waits 16 s, and failure 16 would wait 32 s but is cut to 30.
  // The limit of 5 doublings keeps the shift in range however high the count goes.
  if (e.failures > kFreeFailures) {
    const int doublings = std::min(e.failures - kFreeFailures - 1, 5);
    const auto wait = std::min<Clock::duration>(std::chrono::seconds(1) * (1 << doublings), kMaxWait);
    e.blocked_until = now + wait;
  }
}

void LoginThrottle::Succeeded(const std::string& addr, Clock::time_point now) {
  MutexLock lock(mu_);
  entries_.erase(addr);
  if (!Trusted(addr)) {
    // The attempt's share of the budgets comes back: only failures spend them.
    if (Budget* network = NetworkBudget(addr, now)) network->full_at -= kNetworkRefill;
    overall_.full_at -= kOverallRefill;
    if (trusted_.size() >= kMaxTrusted) {
      trusted_.erase(std::min_element(trusted_.begin(), trusted_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  // Written for a known address too, so its latest login, not its first, decides when it is
  // evicted.
  trusted_[addr] = now;
}

}  // namespace kestor::webapi
