#include "webapi/login_throttle.hpp"

#include <algorithm>

namespace kestor::webapi {

std::int64_t LoginThrottle::WaitSeconds(const std::string& addr, Clock::time_point now) {
  MutexLock lock(mu_);
  const auto it = entries_.find(addr);
  if (it == entries_.end() || it->second.blocked_until <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::seconds>(it->second.blocked_until - now).count();
  return std::max<std::int64_t>(left, 1);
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
  if (e.failures > kFreeFailures) {
    const int doublings = std::min(e.failures - kFreeFailures - 1, 5);
    const auto wait = std::min<Clock::duration>(std::chrono::seconds(1) * (1 << doublings), kMaxWait);
    e.blocked_until = now + wait;
  }
}

void LoginThrottle::Succeeded(const std::string& addr) {
  MutexLock lock(mu_);
  entries_.erase(addr);
}

}  // namespace kestor::webapi
