#include "util/time_text.hpp"

#include <ctime>

#include <fmt/format.h>

namespace kestor {

std::string Rfc3339Text(std::chrono::sys_time<std::chrono::nanoseconds> t, TimeTextLayout layout) {
  const bool utc = layout == TimeTextLayout::kUtcMillis;
  if (utc) t = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = (t - secs).count();
  const auto tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (utc) return out + fmt::format(".{:03d}Z", nanos / 1'000'000);
  if (nanos != 0) {
    std::string digits = fmt::format("{:09d}", nanos);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + 'Z';
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}

}  // namespace kestor
