#pragma once
// Line speeds that have no Bxxx constant (14400, 28800, 250000 …), set through the kernel's
// termios2 interface. Kept apart from serial_port.cpp: the kernel's termios header cannot be
// included together with the C library's.

#include <cstdint>

#include "util/error.hpp"

namespace kestor::modbus {

// Sets both directions of the open terminal `fd` to `baud` bits per second and reads the speed
// back; a driver that cannot come within 2 % of it is an error.
[[nodiscard]] Status SetLineSpeed(int fd, std::int64_t baud);

}  // namespace kestor::modbus
