#include "modbus/rtu_server.hpp"

#include <array>

namespace kestor::modbus {

RtuServer::RtuServer(std::unique_ptr<SerialPort> port, std::int64_t baud, std::uint8_t unit_id)
    : port_(std::move(port)), silent_interval_(SilentInterval(baud)), char_time_(CharacterTime(baud)), unit_id_(unit_id) {}

Error RtuServer::Serve(RegisterHandler& handler) {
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
    const auto received_at = FrameAssembler::Clock::now();
    assembler.Feed(std::span(buf.data(), *n), received_at);

    while (auto frame = assembler.TakeFrame()) {
      auto outcome = HandleFrame(*frame, unit_id_, handler);
      if (outcome.kind != FrameOutcome::Kind::kHandled) continue;
      // The line must stay silent for 3.5 characters after the request before the reply starts.
      const auto wait = received_at + silent_interval_ - FrameAssembler::Clock::now();
      if (auto st = port_->WaitFor(wait); !st) return st.error();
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
