#pragma once
// The process's one way to stop. Signals are taken by a watcher thread from the first line of
// main: SIGINT, SIGTERM and SIGHUP ask for an orderly stop (exit status 0); SIGUSR1, SIGUSR2,
// SIGALRM and SIGPIPE are absorbed, so a stray one never ends the process with nothing saved.
// Until run() arms the coordinator (before that there is no state to save), a stop signal ends
// the process at once with status 0; afterwards it cancels the armed context and run() carries
// out the ordered stop. Failures (a service error, a fatal error inside a service) ask for the
// same stop with exit status 1. Thread-safe.
#include <thread>

#include "util/context.hpp"

namespace kestor::shutdown {

// Blocks the handled signals in the calling thread and starts the watcher. Must run in main
// before any other thread exists, so every later thread inherits the mask. Once.
void StartSignalWatcher();

// From now on stop requests cancel `stop` (at once if one came already). `main_thread` is the
// thread that carries out the stop; a fatal error logged on any other thread asks for a failure
// stop instead of ending the process (a service's Run ends with an error, other threads park).
void Arm(const Context& stop, std::thread::id main_thread);

// Asks for the orderly stop with exit status 1. Idempotent; safe from any thread.
void RequestFailureStop();

// Asks for the orderly stop with exit status 0, after which the process starts again
// (restart::AfterRun). Idempotent; safe from any thread.
void RequestRestart();
bool RestartRequested();

// True once a failure stop was asked for.
bool FailureRequested();

// True when a stop signal asked for the stop before any failure did: what fails on the way out is
// then logged but the stop is the one asked for (status 0).
bool StoppedBySignal();

}  // namespace kestor::shutdown
