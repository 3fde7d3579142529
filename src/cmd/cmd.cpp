/*
 * Takes the process from its arguments to a running daemon. Execute parses the options, PreRun
 * readies the logging and the loader, with InitConfig choosing and reading the file, and Run then
 * works from the filled loader. The order matters: the log level is set before the configuration
 * is read, so messages about loading it already follow the -v option.
 */
#include "cmd/cmd.hpp"

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "cmd/restart.hpp"
#include "config/config.hpp"
#include "util/log.hpp"

namespace kestor {

int Execute(int argc, char** argv) {
  CLI::App app{"Provides a modbus server to access data received via LoRaWAN", "kestor-modbus-server"};
  CommandLine cl;
  // A repeated option takes its last value, as a wrapper script that appends "-v 1" expects.
  app.add_option("--config", cl.config,
                 "config file (default is modbus-server in the working directory, then in the home directory; "
                 "extensions .json, .toml, .yaml, .yml and others are tried)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("-v,--verbose", cl.verbose, "verbosity level (0=info, 1=debug)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--spam", cl.spam, "Spam the log");
  std::vector<std::string> positional;  // accepted and ignored
  // The empty group hides this from the help text. Without the option a stray argument would be a
  // parse error and end the start with 1.
  app.add_option("args", positional)->group("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to stay first, or --help would exit
    // with 1.
    std::cout << app.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError&) {
    return 1;  // the command layer prints no error and no usage
  }
  // Lives until the process ends, like everything decoded from it.
  config::Loader& loader = *new config::Loader();
  PreRun(cl, loader);
  return Run(loader);
}

void PreRun(const CommandLine& cl, config::Loader& loader) {
  log::SetupLogging();
  // Values other than 1 and 2 mean info, so -v 3 is quieter than -v 2.
  switch (cl.verbose) {
    case 1: log::SetLevel(Level::kDebug); break;
    case 2: log::SetLevel(Level::kTrace); break;
    default: log::SetLevel(Level::kInfo); break;
  }
  log::Info(std::string("Log Level: ") + std::string(LevelName(log::GetLevel())));
  SetupDefaultConfig(loader);
  InitConfig(cl, loader);
}

void InitConfig(const CommandLine& cl, config::Loader& loader) {
  // An explicit file skips the search, so HOME is needed only without --config.
  if (!cl.config.empty()) {
    loader.SetConfigFile(cl.config);
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      // The code below uses home unchecked and so relies on Fatal not returning.
      log::With("error", "$HOME is not defined").Fatal("Failed to find home dir");
    }
    std::error_code ec;
    const auto wd = std::filesystem::current_path(ec);
    if (ec) log::With("error", ec.message()).Fatal("Failed to find working dir");
    loader.SetSearchPath({wd, home});
  }
  // Has to precede ReadConfig, as it may switch the loader to the known-good copy.
  restart::PrepareLoader(loader);
  if (auto st = loader.ReadConfig(); !st) {
    // Coming back from this call means that no fall-back took over, and only then is the failure
    // fatal.
    restart::FallBackNow(loader, st.error().Message());
    log::With("error", st.error()).Fatal("failed to load config");
  }
  log::Infof("Using config file: {}", loader.ConfigFileUsed());
  if (log::Enabled(Level::kDebug)) {
    const std::string dump = loader.Dump();
    std::fwrite(dump.data(), 1, dump.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace kestor
