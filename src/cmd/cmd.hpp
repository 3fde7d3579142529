#pragma once
// The command line: options, preRun (logging, defaults, config file) and run.
#include <string>

#include "config/loader.hpp"

namespace kestor {

struct CommandLine {
  std::string config;
  int verbose = 0;
  bool spam = false;
};

// Parses the options and runs preRun and run. Gives the exit status (help: 0; option errors: 1,
// with nothing printed).
int Execute(int argc, char** argv);

// Sets up logging and the level, registers defaults and reads the configuration into the loader
// (fatal on failure).
void PreRun(const CommandLine& cl, config::Loader& loader);
void InitConfig(const CommandLine& cl, config::Loader& loader);

// The daemon's main routine; gives 0, or 1 when a service stopped with an error. Decodes the
// loader's configuration once and hands each service its part; only the debug dump and the web
// API's configuration file path read the loader afterwards.
int Run(const config::Loader& loader);

}  // namespace kestor
