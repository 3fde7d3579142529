#pragma once
// RFC 3339 texts of points in time, in the two layouts the daemon writes: the state files' (local
// offset, as many fraction digits as the time has) and the web API's (UTC, milliseconds).
#include <chrono>
#include <string>

namespace kestor {

enum class TimeTextLayout {
  // The local offset (Z when it is zero), up to nine fraction digits with trailing zeros dropped,
  // none for a whole second: "2026-12-16T04:50:00.1234+01:00".
  kLocalTrimmed,
  // UTC with exactly three fraction digits (the time cut to the millisecond): "2026-12-16T03:50:00.123Z".
  kUtcMillis,
};

std::string Rfc3339Text(std::chrono::sys_time<std::chrono::nanoseconds> t, TimeTextLayout layout);

}  // namespace kestor
