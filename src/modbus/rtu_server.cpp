#include "modbus/rtu_server.hpp"

#include <sys/prctl.h>

#include <array>

namespace kestor::modbus {

RtuServer::RtuServer(std::unique_ptr<SerialPort> port, std::int64_t baud, std::uint8_t unit_id)
    : port_(std::move(port)), silent_interval_(SilentInterval(baud)), char_time_(CharacterTime(baud)), unit_id_(unit_id) {}

Error RtuServer::Serve(RegisterHandler& handler) {
  // The silent interval is a sleep of a few milliseconds before every reply; the default timer
  // slack of this thread (50 us) would add to each one.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  FrameAssembler assembler(char_time_);
  std::array<std::uint8_t, kMaxAduSize> buf{};
  for (;;) {
    // Never more than the 256-byte buffer holds; the rest waits in the kernel for the next read.
    const std::size_t room = kMaxAduSize - assembler.Collected();
    auto n = port_->Read(std::span(buf.data(), room));
    if (!n) {
      port_->Close();
      return n.error();
    }
    assembler.Feed(std::span(buf.data(), *n), FrameAssembler::Clock::now());

    while (auto frame = assembler.TakeFrame()) {
      auto outcome = HandleFrame(*frame, unit_id_, handler);
      if (outcome.kind != FrameOutcome::Kind::kHandled) continue;
      // The silent interval (3.5 characters) before every reply, also between two replies to
      // requests that arrived together.
      if (auto st = port_->WaitFor(silent_interval_); !st) return st.error();
      if (auto st = port_->Write(outcome.reply); !st) {
        port_->Close();
        return st.error();
      }
    }
    // Bytes still missing: give them the time they take on the line before reading again.
    if (const auto missing = assembler.MissingTime(); missing.count() > 0) {
      if (auto st = port_->WaitFor(missing); !st) return st.error();
    }
  }
}

Status RtuServer::Close() {
  port_->Close();
  return {};
}

}  // namespace kestor::modbus
