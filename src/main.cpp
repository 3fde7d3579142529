#include <signal.h>

#include <cstdio>
#include <unistd.h>

#include "util/app_info.hpp"
#include "cmd/cmd.hpp"

int main(int argc, char** argv) {
  // Before any thread exists: SIGINT and SIGTERM go to the signal watcher's sigwait only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const kestor::AppInfo info = kestor::BuildAppInfo();
  std::printf("Starting %s: version %s, commit %s, built at %s\n", "kestor-modbus-server", info.version.c_str(),
              info.commit.c_str(), info.date.c_str());
  std::fflush(stdout);
  kestor::SetAppInfo(info);

  const int status = kestor::Execute(argc, argv);
  std::fflush(stdout);
  // Services may still be finishing in their own threads; the daemon's state is saved by now.
  ::_exit(status);
}
