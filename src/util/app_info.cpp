/*
 * Keeps one process-wide record, filled from the build constants on first use, which SetAppInfo
 * replaces as a whole.
 */
#include "util/app_info.hpp"

#include "util/build_info.hpp"

namespace kestor {
namespace {
AppInfo& Stored() {
  static AppInfo info = BuildAppInfo();
  return info;
}
}  // namespace

void SetAppInfo(AppInfo info) { Stored() = std::move(info); }
const AppInfo& GetAppInfo() { return Stored(); }
AppInfo BuildAppInfo() { return {build::kVersion, build::kCommit, build::kDate}; }

}  // namespace kestor
