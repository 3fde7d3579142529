// A daemon-like host of the web API alone, for tests and the load check: reads a configuration
// file like the daemon, serves the routes on http.listenAddr and stops on SIGINT/SIGTERM.
//
//   webapi_host --config FILE [--root DIR] [--ui DIR] [--reboot CMD ARG...]
#include <signal.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "config/config.hpp"
#include "service/container.hpp"
#include "util/log.hpp"
#include "webapi/http_service.hpp"

using namespace kestor;

// Serves until a signal arrives, then returns 0 if no service recorded an error and 1 otherwise. A
// bad command line returns 2 before anything is set up.
int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any service starts, because new threads inherit this mask. Otherwise a signal
  // could end the process by its default action instead of waiting for sigwait() below.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string config_file;
  webapi::RouteOptions options;
  std::string ui_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that lacks its value fails the i + 1 test and falls through to the usage message.
    if (a == "--config" && i + 1 < argc) {
      config_file = argv[++i];
    } else if (a == "--root" && i + 1 < argc) {
      options.root = argv[++i];
    } else if (a == "--ui" && i + 1 < argc) {
      ui_dir = argv[++i];
    } else if (a == "--reboot") {
      // Takes all remaining words, so it must come last: in "--reboot touch f --ui d" the command
      // is all four words and ui_dir stays empty.
      options.reboot_command.assign(argv + i + 1, argv + argc);
      break;
    } else {
      std::cerr << "usage: webapi_host --config FILE [--root DIR] [--ui DIR] [--reboot CMD ARG...]\n";
      return 2;
    }
  }

  log::SetupLogging();
  config::Loader loader;
  SetupDefaultConfig(loader);
  loader.SetConfigFile(config_file);
  if (auto st = loader.ReadConfig(); !st) log::With("error", st.error()).Fatal("failed to load config");
  auto cfg = LoadConfig(loader);
  if (!cfg) log::With("error", cfg.error()).Fatal("failed to load config");
  const Config& config = *cfg;

  // The UI tree from a folder, kept for the life of the process.
  std::deque<std::string> contents;
  std::vector<EmbeddedFile> files;
  // A deque's push_back leaves references to its elements valid, so whatever in files refers to
  // these strings survives the loop.
  std::deque<std::string> names;
  if (!ui_dir.empty()) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(ui_dir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      contents.push_back(ss.str());
      // Relative and with forward slashes: DIR/assets/index.js becomes "assets/index.js".
      names.push_back(std::filesystem::relative(e.path(), ui_dir).generic_string());
      files.push_back({names.back(), contents.back()});
    }
  }
  options.ui_files = files;
  options.config_file = loader.ConfigFileUsed();
  options.data_dir = config.data_dir;

  // The service gets a pointer into cfg, which is declared earlier and therefore destroyed later.
  auto service = std::make_shared<webapi::HttpService>(&config.http);
  if (auto st = webapi::InitRoutes(service->GetRouter(), config, options); !st) {
    log::With("error", st.error()).Fatal("failed to set up the web API");
  }
  const Context root = Context::Background().WithCancel();
  Container container;
  container.Register(service);
  if (auto st = container.StartAll(root); !st) log::With("error", st.error()).Fatal("Failed to start services");
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  log::Infof("Received signal: '{}'", sig == SIGINT ? "interrupt" : "terminated");
  // Cancel first, then wait on a fresh context, since root is already cancelled by then.
  root.Cancel();
  container.WaitAllStopped(Context::Background());
  return container.ServiceErrors().empty() ? 0 : 1;
}
