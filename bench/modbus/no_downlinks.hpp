#pragma once
// A downlinker for benchmarks of the request path: every downlink "queued" at once, nothing sent.
#include <cstdint>
#include <optional>
#include <span>

#include "chirpstack/downlinks.hpp"

namespace bench {

class NoDownlinks : public kestor::Downlinker {
 public:
  kestor::Result<kestor::DeviceDownlinkResponse> AddDownlink(std::uint16_t) override {
    return kestor::DeviceDownlinkResponse{};
  }
  kestor::Result<std::optional<kestor::DeviceDownlinkResponse>> AddVarDownlink(std::uint16_t, std::uint8_t,
                                                                               std::span<const std::uint8_t>) override {
    return std::optional<kestor::DeviceDownlinkResponse>();
  }
};

}  // namespace bench
