#pragma once
// The RTU slave engine over an open serial port: collects request frames (FrameAssembler), hands
// each complete one to HandleFrame and writes the reply after the RTU silent interval. Requests
// are handled one at a time, in the order received.
//
// Thread-safety: Serve runs on one task; Close may be called from any other thread while Serve
// runs (it interrupts the port's waits at once). The server must outlive both.
#include <cstdint>
#include <memory>

#include "modbus/rtu.hpp"
#include "modbus/serial_port.hpp"

namespace kestor::modbus {

class RtuServer {
 public:
  // `baud` is the base of the timing (0 is taken as 9600); `unit_id` the slave's unit address.
  RtuServer(std::unique_ptr<SerialPort> port, std::int64_t baud, std::uint8_t unit_id);

  // Serves requests until the port fails or is closed, then closes the port and gives the reason.
  Error Serve(RegisterHandler& handler);
  // Closes the port, which makes Serve return. Idempotent; never fails.
  Status Close();

 private:
  std::unique_ptr<SerialPort> port_;
  std::chrono::nanoseconds silent_interval_;
  std::chrono::nanoseconds char_time_;
  std::uint8_t unit_id_;
};

}  // namespace kestor::modbus
