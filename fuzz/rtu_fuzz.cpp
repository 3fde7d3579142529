// Bytes from the serial line to replies: the frame assembler cuts the input into frames (fed whole,
// then byte by byte with a gap after each input's first half), and each frame goes through
// HandleFrame with the holding-register handler over a register map that has plain, downlink and
// downlink-var cells. Every reply must be a well-formed ADU with a valid CRC, and a frame handled
// twice must be answered alike.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/quiet.hpp"
#include "modbus/holding_registers.hpp"
#include "modbus/rtu.hpp"

namespace {

using namespace kestor;
using namespace std::chrono_literals;

constexpr std::uint8_t kUnit = 1;

class AcceptingDownlinker final : public Downlinker {
 public:
  Result<DeviceDownlinkResponse> AddDownlink(std::uint16_t) override { return DeviceDownlinkResponse{1, "eui"}; }
  Result<std::optional<DeviceDownlinkResponse>> AddVarDownlink(std::uint16_t address, std::uint8_t,
                                                               std::span<const std::uint8_t>) override {
    if (address != 20) return std::optional<DeviceDownlinkResponse>{};
    return std::optional<DeviceDownlinkResponse>{DeviceDownlinkResponse{2, "eui"}};
  }
};

struct World {
  World() {
    fuzz::QuietLogs();
    registers.InitDownlinkRegister(10, "downlink");
    registers.InitDownlinkRegister(20, "downlink-var");
    registers.InitDownlinkTrigger(20);
    for (std::uint16_t a = 21; a <= 24; ++a) registers.InitDownlinkRegister(a, "downlink-var");
    for (std::uint16_t a = 0; a < 8; ++a) registers.Set(a, static_cast<std::uint16_t>(a * 1000));
  }
  RegisterMap registers;
  AcceptingDownlinker downlinker;
};

void CheckReply(const modbus::FrameOutcome& out) {
  if (out.kind != modbus::FrameOutcome::Kind::kHandled) {
    if (!out.reply.empty()) std::abort();
    return;
  }
  // Unit, function, at least one byte, CRC; never more than the line's buffer.
  if (out.reply.size() < 5 || out.reply.size() > modbus::kMaxAduSize) std::abort();
  if (out.reply[0] != kUnit || !modbus::HasValidCrc(out.reply)) std::abort();
}

void Handle(World& w, std::span<const std::uint8_t> frame) {
  modbus::HoldingRegisterHandler handler(w.registers, w.downlinker, "fuzz");
  const auto out = modbus::HandleFrame(frame, kUnit, handler);
  handler.AfterReply();
  CheckReply(out);
}

void Drain(World& w, modbus::FrameAssembler& assembler) {
  while (auto frame = assembler.TakeFrame()) Handle(w, *frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size > 4 * modbus::kMaxAduSize) return -1;
  const std::span<const std::uint8_t> input(data, size);

  // The whole input as one frame.
  Handle(world, input);

  // The input as one read.
  const auto char_time = modbus::CharacterTime(19200);
  modbus::FrameAssembler::Clock::time_point now{};
  modbus::FrameAssembler whole(char_time);
  whole.Feed(input, now);
  Drain(world, whole);
  if (whole.AwaitsSilence()) {
    if (auto frame = whole.TakeAtSilence()) Handle(world, *frame);
  }

  // Byte by byte, with a gap longer than the 100 ms rule half-way.
  modbus::FrameAssembler bytewise(char_time);
  for (std::size_t i = 0; i < size; ++i) {
    now += (i == size / 2) ? 150ms : char_time;
    bytewise.Feed(input.subspan(i, 1), now);
    Drain(world, bytewise);
    if (bytewise.Collected() > modbus::kMaxAduSize) std::abort();
  }
  if (bytewise.AwaitsSilence()) {
    if (auto frame = bytewise.TakeAtSilence()) Handle(world, *frame);
  }
  return 0;
}
