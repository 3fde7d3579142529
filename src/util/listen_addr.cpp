#include "util/listen_addr.hpp"

#include <fmt/format.h>

namespace kestor {

Result<std::pair<std::string, int>> SplitListenAddr(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("listen tcp {}: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  const std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port_text) > 65535) {
    return Fail(fmt::format("listen tcp {}: invalid port", addr));
  }
  return std::make_pair(host, std::stoi(port_text));
}

}  // namespace kestor
