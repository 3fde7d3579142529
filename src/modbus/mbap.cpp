/*
 * Cuts one Modbus TCP request off the front of a byte buffer and turns it into a reply ADU. A
 * caller parses first and passes on only a kFrame result, because the reply code reads the
 * function code without looking at the PDU's length. The frame's PDU still points into the receive
 * buffer, which must stay unchanged until the reply is built. Unit routing decides between the
 * handler's answer and exception 11.
 */
#include "modbus/mbap.hpp"

namespace kestor::modbus {
namespace {

std::uint16_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

MbapParse ParseMbap(std::span<const std::uint8_t> buffer) {
  MbapParse out;
  if (buffer.size() < kMbapHeaderSize) return out;
  // The length counts the unit id and the PDU; a PDU has at least its function code.
  const std::uint16_t length = Be16(buffer, 4);
  if (Be16(buffer, 2) != 0) {
    out.kind = MbapParse::Kind::kMalformed;
    out.reason = "protocol id not 0";
    return out;
  }
  if (length < 2 || length > kMaxPduSize + 1) {
    out.kind = MbapParse::Kind::kMalformed;
    out.reason = "length out of range";
    return out;
  }
  // The length field counts from the unit id, which is also the header's last byte, so that byte
  // is taken off once: length 6 gives 7 - 1 + 6 = 12.
  const std::size_t size = kMbapHeaderSize - 1 + length;
  if (buffer.size() < size) return out;
  out.kind = MbapParse::Kind::kFrame;
  out.frame.transaction_id = Be16(buffer, 0);
  out.frame.unit_id = buffer[6];
  out.frame.pdu = buffer.subspan(kMbapHeaderSize, size - kMbapHeaderSize);
  out.frame.size = size;
  return out;
}

bool ServesUnit(std::uint8_t unit_id, std::uint8_t slave_id) {
  return unit_id == slave_id || unit_id == 0 || unit_id == 255;
}

RegisterHandler* HandlerOfUnit(const SlaveUnits& units, std::uint8_t unit_id) {
  if (unit_id == 0 || unit_id == 255) return &units.Default();
  return units.Find(unit_id);
}

bool AppendMbapReply(std::vector<std::uint8_t>& out, const MbapFrame& request, std::uint8_t slave_id,
                     RegisterHandler& handler) {
  SlaveUnits units(slave_id, handler);
  return AppendMbapReply(out, request, units);
}

bool AppendMbapReply(std::vector<std::uint8_t>& out, const MbapFrame& request, SlaveUnits& units) {
  std::vector<std::uint8_t> pdu;
  if (RegisterHandler* handler = HandlerOfUnit(units, request.unit_id)) {
    units.Used(*handler);
    pdu = HandlePdu(request.pdu, *handler, units.InputRegisters());
  } else {
    // An exception reply carries the function code with its top bit set: 3 becomes 0x83.
    pdu = {static_cast<std::uint8_t>(request.pdu[0] | 0x80), kGatewayTargetFailed};
  }
  const std::size_t length = pdu.size() + 1;
  const std::uint8_t header[kMbapHeaderSize] = {static_cast<std::uint8_t>(request.transaction_id >> 8),
                                                static_cast<std::uint8_t>(request.transaction_id),
                                                0,
                                                0,
                                                static_cast<std::uint8_t>(length >> 8),
                                                static_cast<std::uint8_t>(length),
                                                request.unit_id};
  out.insert(out.end(), header, header + kMbapHeaderSize);
  out.insert(out.end(), pdu.begin(), pdu.end());
  // The top bit covers both branches, so a refusal by the handler counts as an exception too.
  return (pdu[0] & 0x80) != 0;
}

}  // namespace kestor::modbus
