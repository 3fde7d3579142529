#pragma once
// Modbus TCP framing (the MBAP header) as pure functions: taking requests out of the bytes a
// connection received, and building the reply to one. No I/O, no clock, no locks; the TCP server
// (tcp_server.hpp) moves bytes between these and its sockets.
//
// Unit ids served: the configured slave id, 255 (what the TCP profile asks masters to send) and 0
// (the default of several masters; unlike RTU it is not a broadcast here, since every TCP request
// has exactly one peer waiting for its answer). Any other unit is answered with exception 11, so a
// master pointed at a device behind a gateway fails fast instead of waiting for its timeout.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "modbus/rtu.hpp"

namespace kestor::modbus {

constexpr std::size_t kMbapHeaderSize = 7;  // transaction id, protocol id, length, unit id
constexpr std::size_t kMaxPduSize = 253;    // as on the serial line
constexpr std::size_t kMaxTcpAduSize = kMbapHeaderSize + kMaxPduSize;
constexpr std::uint8_t kGatewayTargetFailed = 11;

// One request inside a receive buffer; `pdu` points into that buffer.
struct MbapFrame {
  std::uint16_t transaction_id = 0;
  std::uint8_t unit_id = 0;
  std::span<const std::uint8_t> pdu;
  std::size_t size = 0;  // header and PDU: the bytes to drop from the buffer
};

struct MbapParse {
  enum class Kind {
    kIncomplete,  // more bytes needed
    kFrame,       // `frame` is complete
    kMalformed,   // no MBAP stream: the connection cannot be resynchronised
  };
  Kind kind = Kind::kIncomplete;
  MbapFrame frame;
  std::string_view reason;  // for kMalformed
};

// Looks at the start of `buffer`: a complete request, a partial one, or a header that no valid
// request has (protocol id other than 0, a length below 2 or above 254), which is judged as soon
// as the header's bytes are there.
MbapParse ParseMbap(std::span<const std::uint8_t> buffer);

// Whether the unit id is one this slave answers for (see the header comment).
bool ServesUnit(std::uint8_t unit_id, std::uint8_t slave_id);
// The handler of the unit id: 0 and 255 stand for the default unit, any other id for itself;
// nullptr when that unit is not served.
RegisterHandler* HandlerOfUnit(const SlaveUnits& units, std::uint8_t unit_id);

// Carries out the request (HandlePdu with the unit's handler, or exception 11 for a unit not
// served) and appends the reply ADU to `out`, with the request's transaction and unit id. Marks
// the handler used. Gives true when the reply is an exception.
bool AppendMbapReply(std::vector<std::uint8_t>& out, const MbapFrame& request, SlaveUnits& units);
// The same for a slave of one unit, `slave_id`.
bool AppendMbapReply(std::vector<std::uint8_t>& out, const MbapFrame& request, std::uint8_t slave_id,
                     RegisterHandler& handler);

}  // namespace kestor::modbus
