/*
 * Turns the configured line settings into a termios record, opens a terminal device with them, and
 * then moves bytes in calls that another thread can interrupt. Open checks the settings, locks the
 * device, programs it and reads it back before a SerialPort object exists. The blocking calls then
 * wait in ppoll on an eventfd, together with the port itself where bytes are involved. Close sets
 * closed_ before it writes the eventfd, and nothing ever reads the eventfd back, so it stays
 * readable and ends later waits too.
 */
#include "modbus/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "modbus/line_speed.hpp"
#include "util/ascii.hpp"

namespace kestor::modbus {
namespace {

// The default argument takes errno at the call, so a caller that runs cleanup first has to save
// errno and pass it in.
Error Errno(std::string_view what, int err = errno) { return Error(fmt::format("{}: {}", what, std::strerror(err))); }

// The speed_t constants are codes that need not equal the rate, hence a table and not a cast. An
// empty result is no error: for 14400, say, Open takes it as the sign to call SetLineSpeed.
std::optional<speed_t> SpeedOf(std::int64_t baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return std::nullopt;
  }
}

// Fills a termios record for the settings, or says why the settings are not supported.
[[nodiscard]] Status MakeTermios(const SerialSettings& s, termios& tio) {
  // The caller passes a zeroed record; cfmakeraw only changes certain flags and leaves the others
  // as they were.
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  // cfmakeraw has set CS8, whose bits include those of CS7, so without clearing CSIZE first a
  // request for 7 data bits would still give 8.
  tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSIZE | PARENB | PARODD | CSTOPB);
  // With software flow control on, the driver would take the bytes 0x11 and 0x13 as stop and go
  // signals, although they can occur in binary data.
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  switch (s.data_bits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    case 8: tio.c_cflag |= CS8; break;
    default: return Fail(fmt::format("unsupported data bits: {}", s.data_bits));
  }
  // Parity checking on input is switched on along with the parity bit. As IGNPAR and PARMRK stay
  // clear, a byte with a parity error is read as 0 and not dropped.
  switch (s.parity) {
    case Parity::kNone: break;
    case Parity::kOdd:
      tio.c_cflag |= PARENB | PARODD;
      tio.c_iflag |= INPCK;
      break;
    case Parity::kEven:
      tio.c_cflag |= PARENB;
      tio.c_iflag |= INPCK;
      break;
  }
  switch (s.stop_bits) {
    case StopBits::kOne: break;
    case StopBits::kTwo: tio.c_cflag |= CSTOPB; break;
    case StopBits::kOneAndHalf: return Fail("unsupported stop bits: 1.5");
  }
  // A rate without a Bxxx constant is set afterwards through SetLineSpeed; until then the port
  // runs at 9600.
  const speed_t speed = SpeedOf(s.baud).value_or(B9600);
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  // With both at zero a read does not wait for bytes; the waiting is left to ppoll. A read may
  // therefore return 0 on a live line, which ReadReady has to tell from a hang-up.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  return {};
}

// A negative time left becomes zero, because ppoll rejects a negative timeout; a passed deadline
// thus still gets one look at the descriptors. 1.5 s becomes 1 s and 500,000,000 ns.
timespec ToTimespec(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  return timespec{static_cast<time_t>(d.count() / 1'000'000'000), static_cast<long>(d.count() % 1'000'000'000)};
}

}  // namespace

SerialSettings SettingsFromConfig(const ModbusConfig& config) {
  SerialSettings s;
  s.baud = config.baud > 0 ? config.baud : 9600;
  // Only 0 is replaced. A value such as 9 passes through and is refused by MakeTermios when the
  // port is opened.
  s.data_bits = config.data_bits == 0 ? 8 : config.data_bits;
  const std::string parity = AsciiLower(config.parity);
  if (parity == "no" || parity == "none") {
    s.parity = Parity::kNone;
  } else if (parity == "odd") {
    s.parity = Parity::kOdd;
  } else {
    s.parity = Parity::kEven;
  }
  const std::string stop = AsciiLower(config.stop_bits);
  if (stop == "2") {
    s.stop_bits = StopBits::kTwo;
  } else if (stop == "1.5") {
    s.stop_bits = StopBits::kOneAndHalf;
  } else {
    s.stop_bits = StopBits::kOne;
  }
  return s;
}

Rs485Settings Rs485FromConfig(const ModbusConfig& config) {
  // The fields are copied even when the mode is off; Open looks at enabled before it uses the
  // others.
  return Rs485Settings{.enabled = config.rs485.enabled,
                       .rts_on_send = config.rs485.rts_on_send,
                       .rts_after_send = config.rs485.rts_after_send,
                       .delay_before_send_ms = static_cast<std::uint32_t>(config.rs485.delay_before_send_ms),
                       .delay_after_send_ms = static_cast<std::uint32_t>(config.rs485.delay_after_send_ms),
                       .rx_during_tx = config.rs485.rx_during_tx};
}

std::string_view ParityName(Parity p) {
  switch (p) {
    case Parity::kNone: return "none";
    case Parity::kOdd: return "odd";
    case Parity::kEven: return "even";
  }
  return "?";
}

std::string_view StopBitsName(StopBits s) {
  switch (s) {
    case StopBits::kOne: return "1";
    case StopBits::kOneAndHalf: return "1.5";
    case StopBits::kTwo: return "2";
  }
  return "?";
}

Result<std::unique_ptr<SerialPort>> SerialPort::Open(const std::string& path, const SerialSettings& settings,
                                                     const Rs485Settings& rs485) {
  // Checked before the device is touched, so unsupported data or stop bits fail without opening
  // it.
  termios tio{};
  if (auto st = MakeTermios(settings, tio); !st) return Fail(st.error());

  // O_NOCTTY keeps the port from becoming the controlling terminal of the process. O_NONBLOCK
  // keeps open from waiting for a carrier and lets reads and writes return to the ppoll loops.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Errno(fmt::format("open {}", path)));
  auto close_fd = [fd] { ::close(fd); };
  if (!::isatty(fd)) {
    close_fd();
    return Fail(fmt::format("{} is not a terminal", path));
  }
  // Exclusive use: an advisory lock against other cooperating programs, and TIOCEXCL against any
  // further open() of the device (root bypasses the latter, so both).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may overwrite errno.
    const int err = errno;
    close_fd();
    // EWOULDBLOCK would read as a temporary lack of resources; EBUSY says that the device is in
    // use.
    return Fail(Errno(fmt::format("lock {}", path), err == EWOULDBLOCK ? EBUSY : err));
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    const int err = errno;
    close_fd();
    return Fail(Errno("set exclusive mode", err));
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    const int err = errno;
    close_fd();
    return Fail(Errno("set serial attributes", err));
  }
  // tcsetattr succeeds when any one change was applied: read back the settings that matter.
  termios got{};
  // For a rate without a constant both speeds are still 9600 here, so this check must come before
  // SetLineSpeed.
  if (::tcgetattr(fd, &got) != 0 ||
      (got.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB)) != (tio.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB)) ||
      cfgetospeed(&got) != cfgetospeed(&tio)) {
    close_fd();
    return Fail(fmt::format("serial settings not supported by {}", path));
  }
  // Has to follow tcsetattr, which would otherwise put the line back to the 9600 placeholder.
  if (!SpeedOf(settings.baud)) {
    if (auto st = SetLineSpeed(fd, settings.baud); !st) {
      close_fd();
      return Fail(st.error());
    }
  }
  if (rs485.enabled) {
    if (auto st = ApplyRs485(fd, rs485); !st) {
      close_fd();
      // fmt::format fills in only the path; the %w stays in the text for Error::Wrap, which puts
      // the inner error there.
      return Fail(Error::Wrap(fmt::format("{} refuses RS-485 mode: %w", path), st.error()));
    }
  }
  ::tcflush(fd, TCIOFLUSH);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    close_fd();
    return Fail(Errno("eventfd", err));
  }
  // The constructor is private, so std::make_unique cannot reach it. From here on the destructor
  // owns both descriptors.
  return std::unique_ptr<SerialPort>(new SerialPort(path, fd, wake));
}

// Exclusive mode belongs to the terminal and not to the descriptor, so it is cleared before the
// close; a terminal kept alive elsewhere, as a pseudo-terminal is by its master, would otherwise
// keep it. No other thread may still be inside a call on this object.
SerialPort::~SerialPort() {
  ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
  ::close(wake_fd_);
}

void SerialPort::Close() {
  // Only the first caller goes on to write the eventfd. The flag is set before the write, so a
  // thread woken by it finds the port closed.
  if (closed_.exchange(true)) return;
  const std::uint64_t one = 1;
  // The eventfd counter cannot overflow from one write; a failure would only delay the wake-up
  // until the next poll timeout, and the flag is already set.
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

Result<bool> SerialPort::PollReadable(const timespec* timeout) {
  for (;;) {
    if (closed_.load()) return Fail(PortClosedError());
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::ppoll(fds, 2, timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("poll serial port"));
    }
    // Closing wins over data: bytes that arrive together with Close are not reported as readable.
    if (closed_.load() || (fds[1].revents & POLLIN)) return Fail(PortClosedError());
    if (n == 0) return false;
    if (fds[0].revents & POLLNVAL) return Fail("serial port descriptor invalid");
    // Hang-up and error count as readable, so that the following read finds out what happened.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) return true;
  }
}

// The buffer needs room for at least one byte, since a read of zero bytes looks the same as no
// data.
Result<std::size_t> SerialPort::ReadReady(std::span<std::uint8_t> buf) {
  const ssize_t got = ::read(fd_, buf.data(), buf.size());
  if (got > 0) return static_cast<std::size_t>(got);
  if (got == 0) {
    // Readable but nothing to read: the other end hung up, or nothing after all.
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, 0);
    if (p.revents & (POLLHUP | POLLERR)) return Fail("serial port hang-up");
    return std::size_t{0};
  }
  // Nothing there after all is not a failure; Read and ReadFor decide whether to wait again.
  if (errno == EAGAIN || errno == EINTR) return std::size_t{0};
  return Fail(Errno("read serial port"));
}

Result<std::size_t> SerialPort::Read(std::span<std::uint8_t> buf) {
  for (;;) {
    if (auto ready = PollReadable(nullptr); !ready) return Fail(ready.error());
    auto got = ReadReady(buf);
    if (!got || *got > 0) return got;
  }
}

Result<std::size_t> SerialPort::ReadFor(std::span<std::uint8_t> buf, std::chrono::nanoseconds timeout) {
  // Fixed once, so a wake-up without bytes does not restart the time: with 5 ms allowed and such a
  // wake-up after 2 ms, the next poll gets 3 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const timespec ts = ToTimespec(deadline - std::chrono::steady_clock::now());
    auto ready = PollReadable(&ts);
    if (!ready) return Fail(ready.error());
    if (!*ready) return std::size_t{0};
    auto got = ReadReady(buf);
    if (!got || *got > 0 || std::chrono::steady_clock::now() >= deadline) return got;
  }
}

// Success means that the kernel has accepted all the bytes, not that they have left the wire.
// There is no time limit; a line that takes no more bytes holds the call until Close or a hang-up.
Status SerialPort::Write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (closed_.load()) return Fail(PortClosedError());
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n > 0) {
      // A write may take only part: after 3 of 8 bytes the loop goes on with the remaining 5.
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Fail(Errno("write serial port"));
    // The eventfd is only there to end the wait; the check at the top of the loop then reports the
    // close.
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
    if (::ppoll(fds, 2, nullptr, nullptr) < 0 && errno != EINTR) return Fail(Errno("poll serial port"));
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return Fail("serial port hang-up");
  }
  return {};
}

Status SerialPort::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  // How much earlier than the deadline the sleep ends: more than a loaded box's usual wake-up
  // latency, little enough that the awake wait costs next to no CPU time. A single absolute
  // clock_nanosleep to the deadline ends some 50 us late at the median on a busy box, and its tail
  // is no shorter: the tail is the thread not getting the CPU, which no way of sleeping changes.
  constexpr std::chrono::microseconds kAwake(200);
  // A deadline 2 ms away gives about 1.8 ms of sleep. One 100 us away gives a negative duration,
  // for which WaitFor returns at once unless the port is closed, and the whole wait is spent
  // awake.
  if (auto st = WaitFor(deadline - kAwake - std::chrono::steady_clock::now()); !st) return st;
  while (std::chrono::steady_clock::now() < deadline) {
    // Relaxed order is enough, as no other data is read on the strength of the flag.
    if (closed_.load(std::memory_order_relaxed)) return Fail(PortClosedError());
  }
  return {};
}

Status SerialPort::WaitFor(std::chrono::nanoseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (closed_.load()) return Fail(PortClosedError());
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return {};
    // The port is left out on purpose of the wait: arriving bytes do not cut the sleep short.
    pollfd fds[1] = {{wake_fd_, POLLIN, 0}};
    const timespec ts = ToTimespec(left);
    if (::ppoll(fds, 1, &ts, nullptr) < 0 && errno != EINTR) return Fail(Errno("poll serial port"));
  }
}

}  // namespace kestor::modbus
