#pragma once
// A serial port on termios: exclusive use, raw mode, no flow control. Reads and writes wait with
// poll() on the port and on an eventfd, so Close() from another thread interrupts them at once.
// Close() only signals; the descriptor itself is closed by the destructor, so it is never closed
// while another thread still uses it.
//
// Thread-safety: Read, Write and WaitFor belong to one thread (the serving task); Close() may be
// called from any thread, any number of times.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <time.h>

#include "config/config.hpp"
#include "util/error.hpp"

namespace kestor::modbus {

enum class Parity { kNone, kOdd, kEven };
enum class StopBits { kOne, kOneAndHalf, kTwo };

// RS-485 direction control by the kernel driver (TIOCSRS485), for transceivers whose driver-enable
// line is wired to RTS.
struct Rs485Settings {
  bool enabled = false;
  bool rts_on_send = true;      // RTS level while sending (true: high)
  bool rts_after_send = false;  // RTS level after sending
  std::uint32_t delay_before_send_ms = 0;
  std::uint32_t delay_after_send_ms = 0;
  bool rx_during_tx = false;  // keep the receiver on while sending (the adapter echoes)

  bool operator==(const Rs485Settings&) const = default;
};

struct SerialSettings {
  std::int64_t baud = 9600;
  std::int64_t data_bits = 8;
  Parity parity = Parity::kEven;
  StopBits stop_bits = StopBits::kOne;

  bool operator==(const SerialSettings&) const = default;
};

// The settings from the configuration: data bits 0 means 8; parity "no"/"none" none, "odd" odd,
// anything else (empty included) even; stop bits "2" two, "1.5" one and a half, anything else one;
// all case-insensitive. A baud of 0 or less is taken as 9600 (the caller warns).
SerialSettings SettingsFromConfig(const ModbusConfig& config);
// The RS-485 settings from modbus.rs485.
Rs485Settings Rs485FromConfig(const ModbusConfig& config);

// The kernel's RS-485 record for the settings (flags and delays; the rest zero). Defined in
// rs485.cpp, which keeps the kernel's serial header apart from termios.
struct Rs485Ioctl {
  std::uint32_t flags = 0;
  std::uint32_t delay_rts_before_send = 0;
  std::uint32_t delay_rts_after_send = 0;
};
Rs485Ioctl Rs485Record(const Rs485Settings& s);
// Applies RS-485 mode to the open terminal `fd` with TIOCSRS485. Errors name the reason (a driver
// without RS-485 support refuses with "Inappropriate ioctl for device").
[[nodiscard]] Status ApplyRs485(int fd, const Rs485Settings& s);

std::string_view ParityName(Parity p);
std::string_view StopBitsName(StopBits s);

// The error a port gives once Close() was called.
inline Error PortClosedError() { return Error("serial port closed"); }

// What the RTU engine needs of its line, and the clock it reads the line's times from: the serial
// port below, or a scripted line with its own clock in the engine's tests.
class SerialLine {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~SerialLine() = default;
  // Gives up to buf.size() bytes as soon as any arrive, 0 when none arrived within `timeout` (0:
  // only what is there now). Fails when the line is lost or closed.
  [[nodiscard]] virtual Result<std::size_t> ReadFor(std::span<std::uint8_t> buf, std::chrono::nanoseconds timeout) = 0;
  // Writes all bytes. Fails when the line is lost or closed.
  [[nodiscard]] virtual Status Write(std::span<const std::uint8_t> data) = 0;
  // Returns at `deadline` as exactly as the thread can. Fails when closed.
  [[nodiscard]] virtual Status WaitUntil(Clock::time_point deadline) = 0;
  // Makes every current and later call fail. Idempotent; callable from any thread.
  virtual void Close() = 0;
  virtual Clock::time_point Now() const { return Clock::now(); }
};

class SerialPort final : public SerialLine {
 public:
  // Opens the device for exclusive use with the settings. Fails for a missing or busy device and
  // for settings the line cannot take (1.5 stop bits, data bits outside 5..8, a rate without a
  // termios speed, parity on a pseudo-terminal), and when RS-485 mode is asked for and the driver
  // refuses it ("<path> refuses RS-485 mode: set RS-485 mode: <reason>").
  [[nodiscard]] static Result<std::unique_ptr<SerialPort>> Open(const std::string& path, const SerialSettings& settings,
                                                                const Rs485Settings& rs485 = {});
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Waits until bytes arrive and reads up to buf.size() of them (at least one). Fails when the
  // port is lost (hang-up, I/O error) or closed.
  [[nodiscard]] Result<std::size_t> Read(std::span<std::uint8_t> buf);
  // Like Read, but gives 0 when no byte arrived within `timeout` (0: only what is there now).
  [[nodiscard]] Result<std::size_t> ReadFor(std::span<std::uint8_t> buf, std::chrono::nanoseconds timeout) override;
  // Writes all bytes. Fails when the port is lost or closed.
  [[nodiscard]] Status Write(std::span<const std::uint8_t> data) override;
  // Sleeps for the duration unless the port is closed first; fails when closed.
  [[nodiscard]] Status WaitFor(std::chrono::nanoseconds d);
  // Returns at `deadline` (steady clock) as exactly as the thread can: sleeps to shortly before it,
  // then waits out the rest awake, because a sleeping thread wakes up late by tens of microseconds.
  // Fails when closed.
  [[nodiscard]] Status WaitUntil(std::chrono::steady_clock::time_point deadline) override;
  // Makes every current and later Read/Write/WaitFor fail with PortClosedError. Idempotent.
  void Close() override;
  bool Closed() const { return closed_.load(); }
  const std::string& Path() const { return path_; }

 private:
  SerialPort(std::string path, int fd, int wake_fd) : path_(std::move(path)), fd_(fd), wake_fd_(wake_fd) {}
  // Waits until the port is readable, at most `timeout` (nullptr: without limit); false on timeout.
  [[nodiscard]] Result<bool> PollReadable(const timespec* timeout);
  // One read after the port polled readable: the bytes, 0 when there were none after all, or the
  // failure (hang-up, I/O error).
  [[nodiscard]] Result<std::size_t> ReadReady(std::span<std::uint8_t> buf);
  std::string path_;
  int fd_;
  int wake_fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace kestor::modbus
