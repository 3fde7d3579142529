#include "cmd/shutdown.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "service/container.hpp"
#include "util/log.hpp"
#include "util/mutex.hpp"

namespace kestor::shutdown {
namespace {

struct State {
  Mutex mu;
  std::optional<Context> stop GUARDED_BY(mu);
  bool stop_requested GUARDED_BY(mu) = false;
  std::atomic<bool> failure{false};
  std::atomic<bool> signal_first{false};
  std::atomic<bool> restart{false};
};

State& Global() {
  static State* s = new State();  // never destroyed: threads may use it while the process exits
  return *s;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return strsignal(sig);
  }
}

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) sigaddset(&set, sig);
  return set;
}

// Gives true when the request came before the coordinator was armed.
bool Request() {
  auto& s = Global();
  MutexLock lock(s.mu);
  s.stop_requested = true;
  if (!s.stop) return true;
  s.stop->Cancel();
  return false;
}

void WatchSignals() {
  const sigset_t set = HandledSignals();
  bool stopping = false;
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGPIPE || sig == SIGUSR1 || sig == SIGUSR2 || sig == SIGALRM) {
      log::With("signal", SignalName(sig)).Debug("Ignored signal");
      continue;
    }
    if (stopping) continue;  // later stop signals change nothing
    stopping = true;
    log::Infof("Received signal: '{}'", SignalName(sig));
    Global().signal_first = !Global().failure.load();
    if (Request()) {
      // Still starting: nothing has been accepted that a save would keep.
      std::fflush(stdout);
      ::_exit(0);
    }
  }
}

}  // namespace

void StartSignalWatcher() {
  const sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(WatchSignals).detach();
}

void Arm(const Context& stop, std::thread::id main_thread) {
  auto& s = Global();
  {
    MutexLock lock(s.mu);
    s.stop = stop;
    if (s.stop_requested) stop.Cancel();
  }
  log::SetFatalHook([main_thread] {
    if (std::this_thread::get_id() == main_thread) return;  // the process ends with status 1
    // A fatal error inside a service: the main thread stops everything in order and saves. In a
    // service's Run the service ends with an error (the container asks for the stop); any other
    // thread asks itself and stays out of the way until the process exits.
    if (Container::InServiceRun()) throw std::runtime_error("fatal error");
    RequestFailureStop();
    while (true) ::pause();
  });
}

void RequestFailureStop() {
  Global().failure = true;
  Request();
}

void RequestRestart() {
  Global().restart = true;
  Request();
}

bool RestartRequested() { return Global().restart; }

bool FailureRequested() { return Global().failure; }

bool StoppedBySignal() { return Global().signal_first; }

}  // namespace kestor::shutdown
