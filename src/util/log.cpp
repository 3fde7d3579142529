#include "util/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "util/mutex.hpp"
#include "util/quote.hpp"

namespace kestor {
namespace {

const auto kBaseTime = std::chrono::steady_clock::now();

struct LoggerState {
  Mutex mu;
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  ThreadsafeWriter writer GUARDED_BY(mu) = ThreadsafeWriter(1);
  std::function<void(std::string_view)> sink GUARDED_BY(mu);
  std::function<void()> fatal_hook GUARDED_BY(mu);
  std::string first_fatal GUARDED_BY(mu);
};

LoggerState& State() {
  static LoggerState* state = new LoggerState();  // never destroyed: threads may log during exit
  return *state;
}

int Colour(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError: return 31;
    case Level::kWarning: return 33;
    case Level::kInfo: return 36;
    case Level::kDebug:
    case Level::kTrace: return 37;
  }
  return 37;
}

std::string_view UpperName(Level level) {
  switch (level) {
    case Level::kPanic: return "PANI";
    case Level::kFatal: return "FATA";
    case Level::kError: return "ERRO";
    case Level::kWarning: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBU";
    case Level::kTrace: return "TRAC";
  }
  return "INFO";
}

bool IsBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

std::size_t RuneCount(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "info";
}

long ThreadsafeWriter::Write(std::string_view data) const {
  std::lock_guard lock(*mutex_);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

namespace log {

std::string QuoteValue(std::string_view value) {
  if (std::all_of(value.begin(), value.end(), [](char c) { return IsBare(static_cast<unsigned char>(c)); })) {
    return std::string(value);
  }
  return Quoted(value, kLogQuote);
}

std::string FormatLine(Level level, std::string_view message, std::vector<Field> fields, long long seconds) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  const int colour = Colour(level);
  std::string line = fmt::format("\x1b[{}m{}\x1b[0m[{:04d}] {}", colour, UpperName(level), seconds, message);
  const std::size_t runes = RuneCount(message);
  if (runes < 44) line.append(44 - runes, ' ');
  line += ' ';
  std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.first < b.first; });
  for (const auto& [key, value] : fields) {
    line += fmt::format(" \x1b[{}m{}\x1b[0m={}", colour, key, QuoteValue(value));
  }
  line += '\n';
  return line;
}

void SetLevel(Level level) { State().level = static_cast<int>(level); }
Level GetLevel() { return static_cast<Level>(State().level.load()); }

void SetupLogging() {
  auto& s = State();
  MutexLock lock(s.mu);
  s.writer = ThreadsafeWriter(1);
  s.sink = nullptr;
  s.level = static_cast<int>(Level::kInfo);
}

void SetSinkForTest(std::function<void(std::string_view)> sink) {
  auto& s = State();
  MutexLock lock(s.mu);
  s.sink = std::move(sink);
}

void SetFatalHook(std::function<void()> hook) {
  auto& s = State();
  MutexLock lock(s.mu);
  s.fatal_hook = std::move(hook);
}

std::string FirstFatalText() {
  auto& s = State();
  MutexLock lock(s.mu);
  return s.first_fatal;
}

long long SecondsSinceStart() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kBaseTime).count();
}

void Write(Level level, std::string_view message, std::vector<Field> fields) {
  if (!Enabled(level)) return;
  auto& s = State();
  const std::string line = FormatLine(level, message, std::move(fields), SecondsSinceStart());
  MutexLock lock(s.mu);
  if (s.sink) {
    s.sink(line);
  } else {
    s.writer.Write(line);
  }
}

namespace {
[[noreturn]] void EndProcess(std::string_view message, const std::vector<Field>& fields) {
  std::function<void()> hook;
  {
    auto& s = State();
    MutexLock lock(s.mu);
    hook = s.fatal_hook;
    if (s.first_fatal.empty()) {
      const auto error = std::find_if(fields.begin(), fields.end(), [](const Field& f) { return f.first == "error"; });
      s.first_fatal = error != fields.end() ? error->second : std::string(message);
    }
  }
  if (hook) hook();  // tests throw from here
  ::_exit(1);
}
}  // namespace

void Entry::Fatal(std::string_view msg) const {
  Write(Level::kFatal, msg, fields_);
  EndProcess(msg, fields_);
}

void Fatal(std::string_view m) {
  Write(Level::kFatal, m, {});
  EndProcess(m, {});
}

}  // namespace log
}  // namespace kestor
