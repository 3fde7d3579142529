#pragma once
// Slows down password guessing per client address: after kFreeFailures failed logins in a row,
// each further failure makes the address wait before its next attempt, twice as long each time
// up to kMaxWait. A success clears the address; an address quiet for kForgetAfter is forgotten.
// The wait is short enough that the right password is never locked out for long. Thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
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

  // Whole seconds the address must still wait (0: it may try now).
  std::int64_t WaitSeconds(const std::string& addr, Clock::time_point now = Clock::now());
  void Failed(const std::string& addr, Clock::time_point now = Clock::now());
  void Succeeded(const std::string& addr);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last;
    Clock::time_point blocked_until;
  };
  Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace kestor::webapi
