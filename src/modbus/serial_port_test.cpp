/*
 * Checks the mapping from configuration to line settings with tables of cases, and the port itself
 * against real kernel pseudo-terminals, so no serial hardware is needed. In the port tests
 * SerialPort opens the slave side while the test plays the peer on the master side. Interrupts are
 * tested with a second thread that blocks in a call while the test thread closes the port. The
 * RS-485 flags are checked on the computed record alone, because a pseudo-terminal refuses the
 * mode.
 */
#include "modbus/serial_port.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kestor::modbus {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct SettingsCase {
  // Becomes part of the test's name, so it must be unique in its suite and made of letters, digits
  // and underscores.
  std::string name;
  ModbusConfig config;
  SerialSettings want;
};

// Sets the four line fields and leaves the rest of the configuration, RS-485 included, at its
// defaults.
ModbusConfig Cfg(std::int64_t baud, std::int64_t data_bits, std::string parity, std::string stop_bits) {
  ModbusConfig c;
  c.baud = baud;
  c.data_bits = data_bits;
  c.parity = std::move(parity);
  c.stop_bits = std::move(stop_bits);
  return c;
}

class SettingsTest : public ::testing::TestWithParam<SettingsCase> {};

// Compares whole records through the defaulted operator==, so a field added to SerialSettings is
// covered here as well.
TEST_P(SettingsTest, FromConfig) { EXPECT_EQ(SettingsFromConfig(GetParam().config), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Serial, SettingsTest,
    ::testing::Values(
        SettingsCase{"ParityUpperEven", Cfg(19200, 8, "EVEN", "1"), {19200, 8, Parity::kEven, StopBits::kOne}},
        SettingsCase{"ParityEven", Cfg(19200, 8, "even", "1"), {19200, 8, Parity::kEven, StopBits::kOne}},
        SettingsCase{"ParityEmptyIsEven", Cfg(19200, 8, "", "1"), {19200, 8, Parity::kEven, StopBits::kOne}},
        SettingsCase{"ParityMarkIsEven", Cfg(19200, 8, "mark", "1"), {19200, 8, Parity::kEven, StopBits::kOne}},
        SettingsCase{"ParityNone", Cfg(19200, 8, "None", "1"), {19200, 8, Parity::kNone, StopBits::kOne}},
        SettingsCase{"ParityNo", Cfg(19200, 8, "no", "1"), {19200, 8, Parity::kNone, StopBits::kOne}},
        SettingsCase{"ParityOdd", Cfg(19200, 8, "odd", "1"), {19200, 8, Parity::kOdd, StopBits::kOne}},
        SettingsCase{"StopTwo", Cfg(9600, 8, "none", "2"), {9600, 8, Parity::kNone, StopBits::kTwo}},
        SettingsCase{"StopEmptyIsOne", Cfg(9600, 8, "none", ""), {9600, 8, Parity::kNone, StopBits::kOne}},
        SettingsCase{"StopWordIsOne", Cfg(9600, 8, "none", "one"), {9600, 8, Parity::kNone, StopBits::kOne}},
        SettingsCase{"StopOneAndHalf", Cfg(9600, 8, "none", "1.5"), {9600, 8, Parity::kNone, StopBits::kOneAndHalf}},
        SettingsCase{"DataBitsZeroIsEight", Cfg(9600, 0, "none", "1"), {9600, 8, Parity::kNone, StopBits::kOne}},
        SettingsCase{"DataBitsSeven", Cfg(9600, 7, "none", "1"), {9600, 7, Parity::kNone, StopBits::kOne}},
        SettingsCase{"BaudZeroIs9600", Cfg(0, 8, "none", "1"), {9600, 8, Parity::kNone, StopBits::kOne}}),
    [](const auto& info) { return info.param.name; });

// A pseudo-terminal pair: the test holds the master side, the port under test opens the slave.
class Pty {
 public:
  // The slave can be opened only after grantpt and unlockpt. The checks are EXPECT because the
  // ASSERT macros return from the function, which a constructor does not allow.
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    // ptsname returns a buffer that a later call may overwrite; the string keeps a copy.
    path_ = ::ptsname(master_);
  }
  ~Pty() { CloseMaster(); }
  // May be called twice: a test closes the master early and the destructor calls this again.
  // Setting -1 keeps the second call from closing a number that by then belongs to another
  // descriptor.
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  int Master() const { return master_; }
  const std::string& Path() const { return path_; }

 private:
  int master_ = -1;
  std::string path_;
};

// No parity, because a pseudo-terminal does not take it and Open would fail; the rate has a
// termios constant, so SetLineSpeed is not involved.
const SerialSettings kPlain{115200, 8, Parity::kNone, StopBits::kOne};

TEST(SerialPortTest, BytesFlowBothWays) {
  // Declared before the port, so that the port is destroyed first, while its master is still open.
  Pty pty;
  auto port = SerialPort::Open(pty.Path(), kPlain);
  ASSERT_TRUE(port) << port.error().Message();
  const std::uint8_t out[] = {1, 2, 3};
  // Three small values with no newline: they arrive at once only because the line is raw, since a
  // terminal in line mode would hold them back until a line end.
  ASSERT_EQ(::write(pty.Master(), out, 3), 3);
  std::uint8_t buf[16];
  auto n = (*port)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(buf[2], 3);
  ASSERT_TRUE((*port)->Write(std::span<const std::uint8_t>(out, 2)));
  EXPECT_EQ(::read(pty.Master(), buf, sizeof buf), 2);
}

// Rates without a Bxxx constant are set through termios2; the bytes must still flow.
TEST(SerialPortTest, NonStandardRatesOpen) {
  // None of these is in the SpeedOf table, so each open goes through the 9600 placeholder and then
  // SetLineSpeed.
  for (std::int64_t baud : {14400, 28800, 250000}) {
    Pty pty;
    auto port = SerialPort::Open(pty.Path(), SerialSettings{baud, 8, Parity::kNone, StopBits::kOne});
    ASSERT_TRUE(port) << baud << ": " << port.error().Message();
    const std::uint8_t out[] = {7, 8};
    ASSERT_TRUE((*port)->Write(out));
    std::uint8_t buf[4];
    // The master is a blocking descriptor, so this read waits for the bytes and needs no retry.
    EXPECT_EQ(::read(pty.Master(), buf, sizeof buf), 2) << baud;
  }
}

struct OpenFailCase {
  std::string name;
  SerialSettings settings;
  // A part of the expected message, enough to show which check refused the settings.
  std::string text;
};

class OpenFailTest : public ::testing::TestWithParam<OpenFailCase> {};

// The path is a working terminal, so the refusal can only come from the settings.
TEST_P(OpenFailTest, Refused) {
  Pty pty;
  auto port = SerialPort::Open(pty.Path(), GetParam().settings);
  ASSERT_FALSE(port);
  EXPECT_THAT(port.error().Message(), HasSubstr(GetParam().text));
}

// The stop-bit and data-bit cases fail in MakeTermios, before the device is opened. The rate of
// 5,000,000,000 does not fit in 32 bits; it passes MakeTermios as 9600 and is refused by
// SetLineSpeed. For parity the text is just "serial", which matches both the message of a failing
// tcsetattr and that of the read-back check.
INSTANTIATE_TEST_SUITE_P(
    Serial, OpenFailTest,
    ::testing::Values(OpenFailCase{"OneAndHalfStopBits", {9600, 8, Parity::kNone, StopBits::kOneAndHalf}, "stop bits"},
                      OpenFailCase{"NineDataBits", {9600, 9, Parity::kNone, StopBits::kOne}, "data bits: 9"},
                      OpenFailCase{"FourDataBits", {9600, 4, Parity::kNone, StopBits::kOne}, "data bits: 4"},
                      OpenFailCase{"RateBeyondTheKernelsRange",
                                   {5'000'000'000, 8, Parity::kNone, StopBits::kOne},
                                   "baud rate: 5000000000"},
                      // Linux pseudo-terminals refuse parity; the refusal must not pass unnoticed.
                      OpenFailCase{"ParityOnPty", {9600, 8, Parity::kEven, StopBits::kOne}, "serial"}),
    [](const auto& info) { return info.param.name; });

TEST(SerialPortTest, MissingDeviceFails) {
  auto port = SerialPort::Open("/dev/does-not-exist-kestor", kPlain);
  ASSERT_FALSE(port);
  // The system's own error text has to come through, which shows that errno was still intact when
  // the message was made.
  EXPECT_THAT(port.error().Message(), HasSubstr("No such file or directory"));
}

// Works within one process because flock belongs to the open file and not to the process, so a
// second open conflicts with the first. For root, who gets past TIOCEXCL, the lock alone does the
// refusing.
TEST(SerialPortTest, SecondOpenIsRefusedWhileHeld) {
  Pty pty;
  auto first = SerialPort::Open(pty.Path(), kPlain);
  ASSERT_TRUE(first);
  auto second = SerialPort::Open(pty.Path(), kPlain);
  EXPECT_FALSE(second);
  // Destroys the port, which gives up both the lock and the exclusive mode; Close alone would keep
  // the descriptor open.
  first->reset();
  EXPECT_TRUE(SerialPort::Open(pty.Path(), kPlain));
}

TEST(SerialPortTest, CloseFromAnotherThreadInterruptsRead) {
  Pty pty;
  auto port = SerialPort::Open(pty.Path(), kPlain);
  ASSERT_TRUE(port);
  auto reader = std::async(std::launch::async, [&] {
    std::uint8_t buf[8];
    return (*port)->Read(buf);
  });
  // Still running after 50 ms means that Read is really waiting; without this the close might come
  // before the read.
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  (*port)->Close();
  // Five seconds is only an upper bound for a slow machine; the wake-up itself should come at
  // once.
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto got = reader.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "serial port closed");
  (*port)->Close();  // idempotent
  // The close is lasting: a wait begun afterwards fails at its first check and does not sleep for
  // the second.
  EXPECT_FALSE((*port)->WaitFor(1s));
}

TEST(SerialPortTest, CloseInterruptsWait) {
  Pty pty;
  auto port = SerialPort::Open(pty.Path(), kPlain);
  ASSERT_TRUE(port);
  // Nothing makes sure that the wait has begun before Close runs. Both orders must fail: a late
  // WaitFor sees the flag, an early one is woken by the eventfd.
  auto waiter = std::async(std::launch::async, [&] { return (*port)->WaitFor(60s); });
  (*port)->Close();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
}

TEST(SerialPortTest, LostPeerEndsRead) {
  Pty pty;
  auto port = SerialPort::Open(pty.Path(), kPlain);
  ASSERT_TRUE(port);
  pty.CloseMaster();
  std::uint8_t buf[8];
  auto got = (*port)->Read(buf);
  ASSERT_FALSE(got);
  // A lost line must be told apart from a port closed on purpose. The exact text is left open,
  // since the loss can show up as a failed read or as a hang-up found by poll.
  EXPECT_NE(got.error().Message(), "serial port closed");
}

// --- RS-485 ---------------------------------------------------------------------------------

struct Rs485Case {
  std::string name;
  ModbusConfig::Rs485 config;
  Rs485Ioctl want;
};

class Rs485RecordTest : public ::testing::TestWithParam<Rs485Case> {};

// Follows the whole path from configuration to kernel record without a device. Inverted RTS gives
// 1 + 4 = 5 and receiving while sending gives 1 + 2 + 16 = 19, as rts_on_send is on by default;
// with the mode off the record is all zero, whatever the other fields say.
TEST_P(Rs485RecordTest, FromConfig) {
  ModbusConfig c;
  c.rs485 = GetParam().config;
  const Rs485Ioctl got = Rs485Record(Rs485FromConfig(c));
  // Field by field, because Rs485Ioctl has no comparison operator.
  EXPECT_EQ(got.flags, GetParam().want.flags);
  EXPECT_EQ(got.delay_rts_before_send, GetParam().want.delay_rts_before_send);
  EXPECT_EQ(got.delay_rts_after_send, GetParam().want.delay_rts_after_send);
}

// Flag values of <linux/serial.h>, written out: ENABLED 1, RTS_ON_SEND 2, RTS_AFTER_SEND 4,
// RX_DURING_TX 16.
INSTANTIATE_TEST_SUITE_P(
    Serial, Rs485RecordTest,
    ::testing::Values(
        Rs485Case{"Off", {}, {0, 0, 0}},
        Rs485Case{"OffIgnoresTheRest",
                  {.enabled = false, .rts_after_send = true, .delay_before_send_ms = 3},
                  {0, 0, 0}},
        Rs485Case{"DefaultsRtsHighWhileSending", {.enabled = true}, {1 | 2, 0, 0}},
        Rs485Case{"InvertedRts", {.enabled = true, .rts_on_send = false, .rts_after_send = true}, {1 | 4, 0, 0}},
        Rs485Case{"Delays", {.enabled = true, .delay_before_send_ms = 2, .delay_after_send_ms = 5}, {1 | 2, 2, 5}},
        Rs485Case{"ReceiveWhileSending", {.enabled = true, .rx_during_tx = true}, {1 | 2 | 16, 0, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(SerialPortTest, Rs485RefusedByAPtyNamesPortAndReason) {
  Pty pty;
  auto port = SerialPort::Open(pty.Path(), kPlain, Rs485Settings{.enabled = true});
  ASSERT_FALSE(port);
  // Checks the wrapped message as a whole: the path from Open first, then the inner error in the
  // place of %w.
  EXPECT_THAT(port.error().Message(), HasSubstr(pty.Path() + " refuses RS-485 mode: set RS-485 mode: "));
  EXPECT_THAT(port.error().Message(), HasSubstr("Inappropriate ioctl for device"));
  // The refused open left nothing behind: the port opens without RS-485.
  EXPECT_TRUE(SerialPort::Open(pty.Path(), kPlain));
}

TEST(SerialPortTest, ReadForGivesZeroAtTimeoutAndBytesWhenThere) {
  Pty pty;
  auto port = SerialPort::Open(pty.Path(), kPlain);
  ASSERT_TRUE(port);
  std::uint8_t buf[8];
  // A timeout of zero still polls once, so it reports what is there now and does not wait.
  EXPECT_EQ((*port)->ReadFor(buf, 0ns).value(), 0u);
  EXPECT_EQ((*port)->ReadFor(buf, 5ms).value(), 0u);
  ASSERT_EQ(::write(pty.Master(), "ab", 2), 2);
  // The bytes are already waiting, so the call returns them without using up the two seconds.
  EXPECT_EQ((*port)->ReadFor(buf, 2s).value(), 2u);
}

TEST(SerialPortTest, WaitUntilNeverReturnsEarly) {
  Pty pty;
  auto port = SerialPort::Open(pty.Path(), kPlain);
  ASSERT_TRUE(port);
  for (int i = 0; i < 20; ++i) {
    // Runs from 100 us to 2950 us in steps of 150 us. The first deadline lies inside the 200 us
    // that WaitUntil spends awake, the later ones also use the sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(100 + 150 * i);
    ASSERT_TRUE((*port)->WaitUntil(deadline));
    // Only the early side is checked; how late the thread gets the CPU depends on the machine's
    // load.
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  }
  (*port)->Close();
  // The deadline is 10 s away, so the failure comes from the sleeping part, which checks the flag
  // before it waits.
  EXPECT_FALSE((*port)->WaitUntil(std::chrono::steady_clock::now() + 10s));
}

}  // namespace
}  // namespace kestor::modbus
