#pragma once
// Client addresses grouped the way the daemon's limits count them: an IPv4 address or network,
// or an IPv6 network (one /64 is one subscriber's LAN, whose holder picks any address in it).
#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestor {

// The network a client address lies in: its first `v4_bits` for IPv4 (also an IPv4 address mapped
// into IPv6, "::ffff:a.b.c.d"), its first `v6_bits` for IPv6. Gives a short binary key, equal for
// two addresses exactly when they lie in the same network (the families never share one); empty
// for a family that is neither.
std::string NetworkKey(const sockaddr_storage& addr, int v4_bits, int v6_bits);
// The same for an address text ("192.0.2.7", "2001:db8::1"); nothing when the text is no address.
std::optional<std::string> NetworkKey(std::string_view ip, int v4_bits, int v6_bits);

// A socket address as numbers: "192.0.2.7" or "2001:db8::1" and the port; an empty text and port 0
// for a family that is neither.
struct AddressText {
  std::string ip;
  int port = 0;
};
AddressText NumericAddress(const sockaddr_storage& addr);
// "192.0.2.7:502", "[2001:db8::1]:502", the way logs name a peer; "?" for another family.
std::string PeerText(const sockaddr_storage& addr);

// The connections a listener holds open per client key (NetworkKey), under a cap per key (0: no cap,
// only counted). Not thread-safe: one listener's loop owns it.
class ConnectionsPerAddress {
 public:
  explicit ConnectionsPerAddress(std::size_t cap) : cap_(cap) {}
  void SetCap(std::size_t cap) { cap_ = cap; }
  // Whether one more connection of `key` stays within the cap.
  bool Fits(const std::string& key) const;
  void Add(const std::string& key) { ++open_[key]; }
  // A connection that Add counted has closed.
  void Remove(const std::string& key);

 private:
  std::unordered_map<std::string, std::size_t> open_;
  std::size_t cap_;
};

}  // namespace kestor
