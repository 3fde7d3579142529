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

#include "config/config.hpp"
#include "util/error.hpp"

namespace kestor::modbus {

enum class Parity { kNone, kOdd, kEven };
enum class StopBits { kOne, kOneAndHalf, kTwo };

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

std::string_view ParityName(Parity p);
std::string_view StopBitsName(StopBits s);

// The error a port gives once Close() was called.
inline Error PortClosedError() { return Error("serial port closed"); }

class SerialPort {
 public:
  // Opens the device for exclusive use with the settings. Fails for a missing or busy device and
  // for settings the line cannot take (1.5 stop bits, data bits outside 5..8, a rate without a
  // termios speed, parity on a pseudo-terminal).
  static Result<std::unique_ptr<SerialPort>> Open(const std::string& path, const SerialSettings& settings);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Waits until bytes arrive and reads up to buf.size() of them (at least one). Fails when the
  // port is lost (hang-up, I/O error) or closed.
  Result<std::size_t> Read(std::span<std::uint8_t> buf);
  // Writes all bytes. Fails when the port is lost or closed.
  Status Write(std::span<const std::uint8_t> data);
  // Sleeps for the duration unless the port is closed first; fails when closed.
  Status WaitFor(std::chrono::nanoseconds d);
  // Makes every current and later Read/Write/WaitFor fail with PortClosedError. Idempotent.
  void Close();
  bool Closed() const { return closed_.load(); }
  const std::string& Path() const { return path_; }

 private:
  SerialPort(std::string path, int fd, int wake_fd) : path_(std::move(path)), fd_(fd), wake_fd_(wake_fd) {}
  std::string path_;
  int fd_;
  int wake_fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace kestor::modbus
