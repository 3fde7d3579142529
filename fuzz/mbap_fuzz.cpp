// Bytes from a Modbus TCP connection to replies: requests are taken out of the buffer as the TCP
// server does, each answered with AppendMbapReply over a small register map. A parsed frame must lie
// inside the buffer, and every reply must carry the request's transaction id and a length field that
// matches its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/quiet.hpp"
#include "modbus/holding_registers.hpp"
#include "modbus/mbap.hpp"

namespace {

using namespace kestor;

class RefusingDownlinker final : public Downlinker {
 public:
  Result<DeviceDownlinkResponse> AddDownlink(std::uint16_t) override { return Fail("no application server"); }
  Result<std::optional<DeviceDownlinkResponse>> AddVarDownlink(std::uint16_t, std::uint8_t,
                                                               std::span<const std::uint8_t>) override {
    return Fail("no application server");
  }
};

struct World {
  World() {
    fuzz::QuietLogs();
    registers.InitDownlinkRegister(10, "downlink");
    for (std::uint16_t a = 0; a < 8; ++a) registers.Set(a, a);
  }
  RegisterMap registers;
  RefusingDownlinker downlinker;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size > 8 * modbus::kMaxTcpAduSize) return -1;
  std::span<const std::uint8_t> buffer(data, size);
  modbus::HoldingRegisterHandler handler(world.registers, world.downlinker, "fuzz");
  std::vector<std::uint8_t> out;
  while (!buffer.empty()) {
    const auto parsed = modbus::ParseMbap(buffer);
    if (parsed.kind != modbus::MbapParse::Kind::kFrame) break;
    const auto& frame = parsed.frame;
    if (frame.size < modbus::kMbapHeaderSize || frame.size > buffer.size() || frame.size > modbus::kMaxTcpAduSize) {
      std::abort();
    }
    if (frame.pdu.data() < buffer.data() || frame.pdu.data() + frame.pdu.size() > buffer.data() + frame.size) {
      std::abort();
    }
    const std::size_t start = out.size();
    modbus::AppendMbapReply(out, frame, 1, handler);
    handler.AfterReply();
    const std::span<const std::uint8_t> reply(out.data() + start, out.size() - start);
    if (reply.size() < modbus::kMbapHeaderSize + 2 || reply.size() > modbus::kMaxTcpAduSize) std::abort();
    if (((reply[0] << 8) | reply[1]) != frame.transaction_id) std::abort();
    if (static_cast<std::size_t>((reply[4] << 8) | reply[5]) != reply.size() - 6) std::abort();
    buffer = buffer.subspan(frame.size);
  }
  return 0;
}
