// RS-485 mode through the kernel's serial driver. Apart from serial_port.cpp because the kernel's
// serial header does not mix well with the C library's termios.
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "modbus/serial_port.hpp"

namespace kestor::modbus {

Rs485Ioctl Rs485Record(const Rs485Settings& s) {
  Rs485Ioctl r;
  if (!s.enabled) return r;
  r.flags = SER_RS485_ENABLED;
  if (s.rts_on_send) r.flags |= SER_RS485_RTS_ON_SEND;
  if (s.rts_after_send) r.flags |= SER_RS485_RTS_AFTER_SEND;
  if (s.rx_during_tx) r.flags |= SER_RS485_RX_DURING_TX;
  r.delay_rts_before_send = s.delay_before_send_ms;
  r.delay_rts_after_send = s.delay_after_send_ms;
  return r;
}

[[nodiscard]] Status ApplyRs485(int fd, const Rs485Settings& s) {
  const Rs485Ioctl want = Rs485Record(s);
  serial_rs485 rs{};
  rs.flags = want.flags;
  rs.delay_rts_before_send = want.delay_rts_before_send;
  rs.delay_rts_after_send = want.delay_rts_after_send;
  if (::ioctl(fd, TIOCSRS485, &rs) != 0) {
    return Fail(fmt::format("set RS-485 mode: {}", std::strerror(errno)));
  }
  // Drivers adjust what they cannot do (a delay they clamp, an RTS level they lack): the mode
  // itself must have been taken.
  serial_rs485 got{};
  if (::ioctl(fd, TIOCGRS485, &got) == 0 && (want.flags & SER_RS485_ENABLED) && !(got.flags & SER_RS485_ENABLED)) {
    return Fail("set RS-485 mode: the driver did not enable it");
  }
  return {};
}

}  // namespace kestor::modbus
