#pragma once
// Captures the process-wide log for one test and checks that no secret reached it.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace kestor::test {

class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
    log::SetLevel(Level::kDebug);
  }
  ~LogCapture() {
    log::SetSink(nullptr);
    log::SetLevel(Level::kInfo);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view text) const {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Fails the test when any line holds one of the texts.
  void ExpectNone(const std::vector<std::string>& secrets) const {
    for (const auto& l : Lines()) {
      for (const auto& s : secrets) EXPECT_EQ(l.find(s), std::string::npos) << "secret in log line: " << l;
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kestor::test
