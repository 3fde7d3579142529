#pragma once
// The process-wide logger. One line per message, written in one piece:
//   ESC[36mINFO ESC[0m[0042] message padded to 44  ESC[36mkey ESC[0m=value ...
// Fields are sorted by key; values with characters outside [A-Za-z0-9-._/@^+] are quoted.
// Thread-safe: formatting and writing are serialised. Fatal writes the line and ends the process
// with status 1.
#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace kestor {

enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// Lower-case level name ("info", "debug", "warning", …).
std::string_view LevelName(Level level);

// The writer under the logger: the whole buffer goes to the file descriptor under one mutex that
// all copies share. Gives the number of bytes written or -1.
class ThreadsafeWriter {
 public:
  explicit ThreadsafeWriter(int fd = 1) : fd_(fd), mutex_(std::make_shared<std::mutex>()) {}
  long Write(std::string_view data) const;

 private:
  int fd_;
  std::shared_ptr<std::mutex> mutex_;
};

namespace log {

using Field = std::pair<std::string, std::string>;

// Formats one line (pure; used by the logger and by tests).
std::string FormatLine(Level level, std::string_view message, std::vector<Field> fields, long long seconds);
// The quoting rule for field values.
std::string QuoteValue(std::string_view value);

void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(GetLevel()); }

// Points the logger at a ThreadsafeWriter on standard output (the default).
void SetupLogging();
// For tests only: every line goes to `sink` instead of the writer (nullptr: back to the writer).
void SetSinkForTest(std::function<void(std::string_view line)> sink);
// Replaces the process exit of Fatal (the daemon stops in order instead; tests catch it).
void SetFatalHook(std::function<void()> hook);
// The first fatal error of the process: the "error" field of its line, else its message; empty
// before one.
std::string FirstFatalText();
// Seconds elapsed since the logger's base time (process start).
long long SecondsSinceStart();

void Write(Level level, std::string_view message, std::vector<Field> fields);

class Entry {
 public:
  Entry() = default;
  Entry& With(std::string key, std::string value) & {
    fields_.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  Entry&& With(std::string key, std::string value) && { return std::move(With(std::move(key), std::move(value))); }
  Entry&& With(std::string key, std::string_view value) && {
    return std::move(*this).With(std::move(key), std::string(value));
  }
  Entry&& With(std::string key, const char* value) && {
    return std::move(*this).With(std::move(key), std::string(value));
  }
  Entry&& With(std::string key, const Error& err) && { return std::move(*this).With(std::move(key), err.Message()); }
  template <typename T>
    requires(std::integral<T> || std::floating_point<T>)
  Entry&& With(std::string key, T v) && {
    if constexpr (std::same_as<T, bool>) {
      return std::move(*this).With(std::move(key), std::string(v ? "true" : "false"));
    } else {
      return std::move(*this).With(std::move(key), fmt::format("{}", v));
    }
  }
  Entry& With(std::string key, const Error& err) & { return With(std::move(key), err.Message()); }

  void Log(Level level, std::string_view msg) const { Write(level, msg, fields_); }
  void Trace(std::string_view msg) const { Log(Level::kTrace, msg); }
  void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarning, msg); }
  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  [[noreturn]] void Fatal(std::string_view msg) const;

 private:
  std::vector<Field> fields_;
};

inline Entry With(std::string key, std::string value) { return Entry().With(std::move(key), std::move(value)); }
inline Entry With(std::string key, const char* value) { return Entry().With(std::move(key), std::string(value)); }
inline Entry With(std::string key, std::string_view value) { return Entry().With(std::move(key), std::string(value)); }
inline Entry With(std::string key, const Error& err) { return Entry().With(std::move(key), err); }
template <typename T>
  requires(std::integral<T> || std::floating_point<T>)
Entry With(std::string key, T v) {
  return Entry().With(std::move(key), v);
}

inline void Trace(std::string_view m) { Write(Level::kTrace, m, {}); }
inline void Debug(std::string_view m) { Write(Level::kDebug, m, {}); }
inline void Info(std::string_view m) { Write(Level::kInfo, m, {}); }
inline void Warn(std::string_view m) { Write(Level::kWarning, m, {}); }
inline void Error(std::string_view m) { Write(Level::kError, m, {}); }
[[noreturn]] void Fatal(std::string_view m);

template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kDebug)) Debug(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  Info(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  Warn(fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Error(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace log
}  // namespace kestor
