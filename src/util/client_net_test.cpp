/*
 * Checks the network keys and the per-key connection counter. Keys are compared with each other
 * and not with fixed bytes, so the tests fix which addresses belong together and leave the key's
 * layout open.
 */
#include "util/client_net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace kestor {
namespace {

TEST(NetworkKey, AddressesInOneNetworkShareAKeyAndOthersDoNot) {
  // A row says whether a and b share a key under the given prefix lengths; v4_bits applies to IPv4
  // and mapped addresses, v6_bits to other IPv6 ones.
  struct Case {
    const char* a;
    const char* b;
    int v4_bits, v6_bits;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", 32, 64, true},
      {"192.0.2.7", "192.0.2.8", 32, 64, false},
      {"192.0.2.7", "192.0.2.250", 24, 64, true},
      {"192.0.2.7", "192.0.3.7", 24, 64, false},
      {"10.1.2.3", "10.1.2.3", 0, 0, true},
      {"10.1.2.3", "172.16.0.1", 0, 0, true},     // everything in one
      {"10.1.2.3", "10.1.2.130", 25, 64, false},  // a cut inside a byte
      {"10.1.2.3", "10.1.2.127", 25, 64, true},
      {"192.0.2.7", "::ffff:192.0.2.7", 32, 64, true},  // mapped into IPv6: the IPv4 rule
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", 32, 64, true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", 32, 64, false},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", 32, 48, true},
      {"::1", "::1", 32, 128, true},
      {"::1", "::2", 32, 128, false},
      {"0.0.0.1", "::1", 0, 0, false},  // the families never share a key
  };
  for (const Case& c : cases) {
    const auto a = NetworkKey(c.a, c.v4_bits, c.v6_bits);
    const auto b = NetworkKey(c.b, c.v4_bits, c.v6_bits);
    // Both must parse before they are dereferenced, and a failure here is kept apart from a wrong
    // grouping.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(*a == *b, c.same) << c.a << " " << c.b << " /" << c.v4_bits << " /" << c.v6_bits;
  }
  // An address followed by a port, a zone or a blank is refused and not cut down to its valid
  // part.
  for (const char* bad : {"", "192.0.2", "192.0.2.7:80", "host", "2001:db8::1%eth0", "1.2.3.4 "}) {
    EXPECT_FALSE(NetworkKey(bad, 32, 64)) << bad;
  }
}

TEST(NetworkKey, SocketAddressesGiveTheKeysOfTheirTexts) {
  sockaddr_storage v4{};
  auto& in = reinterpret_cast<sockaddr_in&>(v4);
  in.sin_family = AF_INET;
  ::inet_pton(AF_INET, "192.0.2.7", &in.sin_addr);
  // The text differs in the last byte, which a 24-bit key leaves out. The comparison with the
  // optional also fails if the text did not parse.
  EXPECT_EQ(NetworkKey(v4, 24, 64), NetworkKey("192.0.2.99", 24, 64));

  sockaddr_storage v6{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(v6);
  in6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "::ffff:192.0.2.7", &in6.sin6_addr);
  EXPECT_EQ(NetworkKey(v6, 32, 64), NetworkKey("192.0.2.7", 32, 64));
  ::inet_pton(AF_INET6, "2001:db8:0:1::5", &in6.sin6_addr);
  EXPECT_EQ(NetworkKey(v6, 32, 64), NetworkKey("2001:db8:0:1:aaaa::", 32, 64));

  sockaddr_storage unix_family{};
  unix_family.ss_family = AF_UNIX;
  EXPECT_EQ(NetworkKey(unix_family, 32, 64), "");
}

TEST(ConnectionsPerAddress, EachKeyHoldsUpToTheCapAndAClosedOneMakesRoom) {
  ConnectionsPerAddress open(2);
  open.Add("a");
  open.Add("a");
  EXPECT_FALSE(open.Fits("a"));
  EXPECT_TRUE(open.Fits("b"));
  open.Remove("a");
  EXPECT_TRUE(open.Fits("a"));
  // The key "b" was only asked about with Fits, which must not create an entry.
  open.Remove("b");  // never counted: no effect on others
  open.Add("a");
  EXPECT_FALSE(open.Fits("a"));

  // Two connections of "a" stay counted while the cap is 0, so under a cap of 3 there is room for
  // one more and then none.
  open.SetCap(0);  // counted, not limited
  EXPECT_TRUE(open.Fits("a"));
  open.SetCap(3);
  EXPECT_TRUE(open.Fits("a"));
  open.Add("a");
  EXPECT_FALSE(open.Fits("a"));
}

}  // namespace
}  // namespace kestor
