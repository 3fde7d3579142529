/*
 * Turns socket addresses and address texts into binary network keys, formats peers for logs, and
 * counts open connections per key. Both NetworkKey forms end in the same masking helper, so a
 * socket address and its text give equal keys.
 */
#include "util/client_net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace kestor {
namespace {

// `bytes` cut to its first `bits`, behind a byte naming the family.
std::string Masked(char family, const std::uint8_t* bytes, int size, int bits) {
  // Out-of-range lengths are pulled to 0 or the full address, so the append below cannot read past
  // it.
  bits = std::clamp(bits, 0, size * 8);
  std::string key(1, family);
  key.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>((bits + 7) / 8));
  // With 25 bits four bytes are copied and the last keeps its top bit only: 130 becomes 128 and
  // 127 becomes 0. Whole-byte lengths skip this, so for 0 bits the family byte stays intact.
  if (bits % 8 != 0) key.back() = static_cast<char>(key.back() & (0xff << (8 - bits % 8)));
  return key;
}

std::string V6Key(const in6_addr& a, int v4_bits, int v6_bits) {
  // The IPv4 address sits in the last four of the 16 bytes. Keying it as IPv4 makes a client count
  // as the same one whether it arrives over an IPv4 or an IPv6 socket.
  if (IN6_IS_ADDR_V4MAPPED(&a)) return Masked('4', a.s6_addr + 12, 4, v4_bits);
  return Masked('6', a.s6_addr, 16, v6_bits);
}

}  // namespace

std::string NetworkKey(const sockaddr_storage& addr, int v4_bits, int v6_bits) {
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr).sin_addr;
    return Masked('4', reinterpret_cast<const std::uint8_t*>(&a.s_addr), 4, v4_bits);
  }
  if (addr.ss_family == AF_INET6) return V6Key(reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, v4_bits, v6_bits);
  return {};
}

std::optional<std::string> NetworkKey(std::string_view ip, int v4_bits, int v6_bits) {
  char text[INET6_ADDRSTRLEN] = {};
  // The strict size limit leaves at least one zero byte in text, the terminator inet_pton needs
  // and a string_view does not promise.
  if (ip.empty() || ip.size() >= sizeof text) return std::nullopt;
  std::memcpy(text, ip.data(), ip.size());
  in_addr v4{};
  if (::inet_pton(AF_INET, text, &v4) == 1) {
    return Masked('4', reinterpret_cast<const std::uint8_t*>(&v4.s_addr), 4, v4_bits);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text, &v6) == 1) return V6Key(v6, v4_bits, v6_bits);
  return std::nullopt;
}

AddressText NumericAddress(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  AddressText out;
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    out.port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    out.port = ntohs(a.sin6_port);
  }
  out.ip = text;
  return out;
}

std::string PeerText(const sockaddr_storage& addr) {
  const AddressText a = NumericAddress(addr);
  if (a.ip.empty()) return "?";
  return addr.ss_family == AF_INET6 ? fmt::format("[{}]:{}", a.ip, a.port) : fmt::format("{}:{}", a.ip, a.port);
}

bool ConnectionsPerAddress::Fits(const std::string& key) const {
  if (cap_ == 0) return true;
  const auto it = open_.find(key);
  return it == open_.end() || it->second < cap_;
}

void ConnectionsPerAddress::Remove(const std::string& key) {
  // The count is lowered only when the key is found, and an entry that reaches 0 is erased, so the
  // map does not grow with clients that have gone.
  if (auto it = open_.find(key); it != open_.end() && --it->second == 0) open_.erase(it);
}

}  // namespace kestor
