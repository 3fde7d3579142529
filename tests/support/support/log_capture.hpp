#pragma once
// Captures the process-wide log for the life of the object: every line as the logger wrote it
// (ending in a newline), with the colour codes taken out (RawLines keeps them, for tests of the
// formatting itself). Thread-safe: services log from their
// own threads while the test reads.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "util/log.hpp"

namespace kestor::test {

class LogCapture {
 public:
  // With a level, the logger runs at it while captured and at info (its default) afterwards;
  // without, the level is left as it is.
  explicit LogCapture(std::optional<Level> level = std::nullopt) : set_level_(level.has_value()) {
    if (level) log::SetLevel(*level);
    log::SetSinkForTest([this](std::string_view line) {
      std::string plain;
      plain.reserve(line.size());
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {  // ESC [ ... m
          while (i < line.size() && line[i] != 'm') ++i;
          continue;
        }
        plain += line[i];
      }
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(plain));
      raw_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::SetSinkForTest(nullptr);
    if (set_level_) log::SetLevel(Level::kInfo);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines as the logger wrote them, colour codes included.
  std::vector<std::string> RawLines() const {
    std::lock_guard lock(mu_);
    return raw_;
  }
  // All lines in one text.
  std::string Text() const {
    std::string all;
    for (const auto& l : Lines()) all += l;
    return all;
  }
  // The lines holding the text.
  std::vector<std::string> With(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  int Count(std::string_view text) const { return static_cast<int>(With(text).size()); }
  bool Has(std::string_view text) const { return Count(text) > 0; }
  // True once `count` lines hold the text; false at the deadline.
  bool WaitCount(std::string_view text, int count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return WaitFor([&] { return Count(text) >= count; }, timeout);
  }
  // Index of the first line (from `from` on) holding the text, or -1.
  int Find(std::string_view text, int from = 0) const {
    const auto lines = Lines();
    for (int i = from; i < static_cast<int>(lines.size()); ++i) {
      if (lines[i].find(text) != std::string::npos) return i;
    }
    return -1;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    raw_.clear();
  }
  // Fails the test when any line holds one of the texts.
  void ExpectNone(const std::vector<std::string>& secrets) const {
    for (const auto& l : Lines()) {
      for (const auto& s : secrets) EXPECT_EQ(l.find(s), std::string::npos) << "secret in log line: " << l;
    }
  }

 private:
  const bool set_level_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> raw_;
};

}  // namespace kestor::test
