#pragma once
// Restarting the daemon in place, and the last known-good configuration it falls back to.
//
// A start that got as far as serving the web API keeps the configuration text it started with
// beside the file, as "<file>.known-good". When a later start fails before that (a port in use, a
// file that no longer decodes), the process starts again in place on that copy, with the failure
// passed along in the environment, so the web API and the log can say what happened. A start on
// the copy never falls back again. Process-wide; the scheduling calls are thread-safe.
#include <optional>
#include <string>

#include "config/loader.hpp"
#include "util/error.hpp"

namespace kestor::restart {

// Appended to the configuration file's name for the known-good copy.
inline constexpr const char* kKnownGoodSuffix = ".known-good";
// Carries a failed start's error into the start on the known-good copy.
inline constexpr const char* kRolledBackEnv = "KESTOR_ROLLED_BACK_FROM";
// The exit status that asks the service manager to start the daemon again (the unit restarts on it
// and counts it as success).
inline constexpr int kExitForRestart = 75;

// The command line to start again with; called first thing in main.
void RememberCommandLine(char** argv);

// Before the configuration is read: when this start is the fall-back of a failed one, makes the
// loader read the known-good copy, tells the status board and the log, and clears the variable
// so that a later restart tries the configuration file again.
void PrepareLoader(config::Loader& loader);
// True when this start runs on the known-good copy.
bool OnKnownGood();

// Keeps `text` as the known-good copy of `config_file` (atomically, mode 0600); nothing when it is
// that already.
[[nodiscard]] Status KeepKnownGood(const std::string& config_file, const std::string& text);

// A start with the loader's text failed with `error`: when a different known-good copy exists and
// this start is not already on it, logs the fall-back and starts again on the copy (returns only
// when that exec fails). Otherwise returns at once.
void FallBackNow(const config::Loader& loader, const std::string& error);
// The same decision, for after the orderly stop: schedules the fall-back for AfterRun().
void ScheduleFallBack(const config::Loader& loader, const std::string& error);

// True when the process runs under a service manager (systemd's NOTIFY_SOCKET or INVOCATION_ID set
// and not empty).
bool UnderServiceManager();

// What main does once run has returned with `status`: a scheduled fall-back starts again on the
// copy; a restart asked for (shutdown::RestartRequested) exits with kExitForRestart under a
// service manager and starts again in place otherwise. Gives the status to exit with.
int AfterRun(int status);

}  // namespace kestor::restart
