#pragma once
// Shared by the harnesses: the log lines of the code under test go nowhere (the fuzzer's speed and
// output stay readable), and a fatal log line is a finding rather than a silent process exit.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "util/log.hpp"

namespace kestor::fuzz {

inline void QuietLogs() {
  log::SetLevel(Level::kInfo);
  log::SetSinkForTest([](std::string_view) {});
  log::SetFatalHook([] {
    std::fputs("fatal log line reached from fuzz input\n", stderr);
    std::abort();
  });
}

}  // namespace kestor::fuzz
