#pragma once
// The process-wide version record, set once at start before the command line runs.
#include <string>

namespace kestor {

struct AppInfo {
  std::string version;
  std::string commit;
  std::string date;
};

void SetAppInfo(AppInfo info);
const AppInfo& GetAppInfo();
// The record of this build (values fixed at build time).
AppInfo BuildAppInfo();

}  // namespace kestor
