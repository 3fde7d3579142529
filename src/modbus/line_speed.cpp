/*
 * Puts any bit rate into a terminal's termios2 settings by changing what the kernel reports, then
 * reads them again to judge the rate the driver really took.
 */
#include "modbus/line_speed.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace kestor::modbus {

[[nodiscard]] Status SetLineSpeed(int fd, std::int64_t baud) {
  if (baud <= 0 || baud > std::numeric_limits<speed_t>::max()) {
    return Fail(fmt::format("unsupported baud rate: {}", baud));
  }
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return Fail(fmt::format("read line speed: {}", std::strerror(errno)));
  // Both rate fields are cleared first: BOTHER is OR-ed in, and leftover Bxxx bits would spoil the
  // selection.
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = static_cast<speed_t>(baud);
  tio.c_ospeed = static_cast<speed_t>(baud);
  if (::ioctl(fd, TCSETS2, &tio) != 0) {
    return Fail(fmt::format("unsupported baud rate: {}: {}", baud, std::strerror(errno)));
  }
  termios2 got{};
  if (::ioctl(fd, TCGETS2, &got) != 0) return Fail(fmt::format("read line speed: {}", std::strerror(errno)));
  const std::int64_t diff = static_cast<std::int64_t>(got.c_ospeed) - baud;
  // The 2 % limit in integers: at 9600 a deviation of 192 gives 9600 and passes, 193 gives 9650
  // and fails.
  if ((diff < 0 ? -diff : diff) * 50 > baud) {
    return Fail(fmt::format("unsupported baud rate: {} (the port runs at {})", baud, got.c_ospeed));
  }
  return {};
}

}  // namespace kestor::modbus
