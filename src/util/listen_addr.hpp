#pragma once
// Listen addresses as the settings write them: "host:port", the host empty (every address),
// a name, an IPv4 address or an IPv6 address in brackets.
#include <string>
#include <utility>

#include "util/error.hpp"

namespace kestor {

// Splits "host:port" (host may be empty or "[v6]"); port must be 0..65535. Fails with
// "listen tcp <addr>: missing port in address" or "listen tcp <addr>: invalid port".
[[nodiscard]] Result<std::pair<std::string, int>> SplitListenAddr(const std::string& addr);

}  // namespace kestor
