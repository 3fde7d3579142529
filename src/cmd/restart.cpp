#include "cmd/restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "cmd/shutdown.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/status_board.hpp"

namespace kestor::restart {
namespace {

struct RestartState {
  std::mutex mu;
  std::vector<std::string> argv;
  std::optional<std::string> fall_back;  // the error to start again on the copy with
  bool on_known_good = false;
};

RestartState& Restarts() {
  static RestartState* s = new RestartState();  // never destroyed: used on the way out
  return *s;
}

// Descriptors survive exec unless marked: a listening socket left open by a thread that overran
// the stop would keep the port from the new image.
void CloseOnExecAll() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// Replaces the process image with the remembered command line; returns only on failure.
void ExecAgain() {
  std::vector<char*> args;
  {
    std::lock_guard lock(Restarts().mu);
    for (auto& a : Restarts().argv) args.push_back(a.data());
  }
  if (args.empty()) return;
  args.push_back(nullptr);
  std::fflush(stdout);
  CloseOnExecAll();
  ::execv("/proc/self/exe", args.data());
  log::With("error", ErrnoText(errno)).Error("failed to start again");
}

// Whether a start on `text` can fall back: not on the copy already, and a different copy exists.
bool CanFallBack(const config::Loader& loader) {
  if (OnKnownGood() || loader.ConfigFileUsed().empty()) return false;
  const auto copy = ReadWholeFile(loader.ConfigFileUsed() + kKnownGoodSuffix);
  return copy && *copy != loader.Text();
}

}  // namespace

void RememberCommandLine(char** argv) {
  std::lock_guard lock(Restarts().mu);
  Restarts().argv.clear();
  for (char** a = argv; *a != nullptr; ++a) Restarts().argv.emplace_back(*a);
}

void PrepareLoader(config::Loader& loader) {
  const char* from = std::getenv(kRolledBackEnv);
  if (from == nullptr) return;
  const std::string error = from;
  ::unsetenv(kRolledBackEnv);
  {
    std::lock_guard lock(Restarts().mu);
    Restarts().on_known_good = true;
  }
  loader.SetContentSuffix(kKnownGoodSuffix);
  ProcessStatus().ConfigRolledBack(error);
  log::With("error", error)
      .Warn("Starting on the last known-good configuration: the configuration file failed to start");
}

bool OnKnownGood() {
  std::lock_guard lock(Restarts().mu);
  return Restarts().on_known_good;
}

[[nodiscard]] Status KeepKnownGood(const std::string& config_file, const std::string& text) {
  const std::string copy = config_file + kKnownGoodSuffix;
  if (const auto kept = ReadWholeFile(copy); kept && *kept == text) return {};
  return WriteFileAtomic(copy, text, 0600);
}

void FallBackNow(const config::Loader& loader, const std::string& error) {
  ScheduleFallBack(loader, error);
  (void)AfterRun(1);
}

void ScheduleFallBack(const config::Loader& loader, const std::string& error) {
  if (!CanFallBack(loader)) return;
  log::With("error", error)
      .With("file", loader.ConfigFileUsed() + kKnownGoodSuffix)
      .Error("The configuration failed to start; starting again on the last known-good copy");
  std::lock_guard lock(Restarts().mu);
  Restarts().fall_back = error;
}

bool UnderServiceManager() {
  // Set but empty is not set: a manager never passes them empty.
  for (const char* name : {"NOTIFY_SOCKET", "INVOCATION_ID"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return true;
  }
  return false;
}

int AfterRun(int status) {
  std::optional<std::string> fall_back;
  {
    std::lock_guard lock(Restarts().mu);
    fall_back = Restarts().fall_back;
  }
  if (fall_back) {
    ::setenv(kRolledBackEnv, fall_back->c_str(), 1);
    ExecAgain();
    return status;
  }
  if (!shutdown::RestartRequested()) return status;
  if (UnderServiceManager()) return kExitForRestart;
  log::Info("Starting again in place");
  ExecAgain();
  return 1;
}

}  // namespace kestor::restart
