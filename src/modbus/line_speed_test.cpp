/*
 * Runs SetLineSpeed on a pseudo-terminal, so no serial hardware is needed, and checks the outcome
 * with the kernel's own termios2 call.
 */
#include "modbus/line_speed.hpp"

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace kestor::modbus {
namespace {

TEST(LineSpeedTest, AnyRateIsSetInBothDirections) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int fd = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  // 9600 has a Bxxx constant, the two before it have none; they all take the same path.
  for (std::int64_t baud : {14400, 250000, 9600}) {
    ASSERT_TRUE(SetLineSpeed(fd, baud)) << baud;
    termios2 got{};
    ASSERT_EQ(::ioctl(fd, TCGETS2, &got), 0);
    EXPECT_EQ(got.c_ospeed, baud);
    EXPECT_EQ(got.c_ispeed, baud);
  }
  // Refused by the range check before any ioctl, so the message carries no errno text.
  auto refused = SetLineSpeed(fd, -1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unsupported baud rate: -1");
  ::close(fd);
  ::close(master);
}

}  // namespace
}  // namespace kestor::modbus
