#pragma once
// Listen addresses as the settings write them: "host:port", the host empty (every address),
// a name, an IPv4 address or an IPv6 address in brackets.
#include <expected>
#include <string>
#include <utility>

#include "util/error.hpp"

namespace kestor {

// Splits "host:port" (host may be empty or "[v6]"); port must be 0..65535. Fails with
// "listen tcp <addr>: missing port in address" or "listen tcp <addr>: invalid port".
[[nodiscard]] Result<std::pair<std::string, int>> SplitListenAddr(const std::string& addr);

// A listening socket (non-blocking, close-on-exec, SO_REUSEADDR) on the first address of host:port
// that takes one; host "::" serves IPv4 too, an empty host every address. An error text ("lookup
// <host>: …", "socket: …", "bind: …", "listen: …") when none could be made.
[[nodiscard]] std::expected<int, std::string> ListenSocket(const std::string& host, const std::string& port,
                                                           int backlog);

}  // namespace kestor
