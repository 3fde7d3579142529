#include <unistd.h>
#include <cstdio>

#include "cmd/cmd.hpp"
#include "cmd/restart.hpp"
#include "cmd/shutdown.hpp"
#include "util/app_info.hpp"

int main(int argc, char** argv) {
  // Before any other thread exists, so that all of them leave the signals to the watcher.
  kestor::shutdown::StartSignalWatcher();
  kestor::restart::RememberCommandLine(argv);

  const kestor::AppInfo info = kestor::BuildAppInfo();
  std::printf("Starting %s: version %s, commit %s, built at %s\n", "kestor-modbus-server", info.version.c_str(),
              info.commit.c_str(), info.date.c_str());
  std::fflush(stdout);
  kestor::SetAppInfo(info);

  // A restart asked for through the web API, or a failed start falling back, starts again here.
  const int status = kestor::restart::AfterRun(kestor::Execute(argc, argv));
  std::fflush(stdout);
  // The state is saved by now and every service has stopped or overrun its time; one left behind
  // must not hold up the exit.
  ::_exit(status);
}
