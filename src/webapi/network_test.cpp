/*
 * Exercises the text side of the network settings: the embedded template, the renderer, the parser
 * and the check of values. The first two tests use the real template, whose rendered text must
 * parse back to the settings it came from. The others feed small templates, texts and values to
 * pin the edge cases. No handler is called and no command is run.
 */
#include "webapi/network.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kestor::webapi {
namespace {

// The file is read in binary mode so that line endings are compared too. The fixed size means that
// an edit of the template has to be made here as well.
TEST(WebApiInterfacesTemplate, IsTheTemplateFile) {
  std::ifstream in(KESTOR_SOURCE_DIR "/templates/interfaces", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(InterfacesTemplate(), ss.str());
  EXPECT_EQ(InterfacesTemplate().size(), 651u);
}

TEST(WebApiRenderInterfaces, RoundTripsThroughTheParser) {
  const NetworkSettings cases[] = {
      {true, "192.168.0.10/24", "192.168.0.1"},
      {false, "10.0.0.2/8", "10.0.0.1"},
      {false, "", ""},
      {true, "", ""},
  };
  for (const auto& s : cases) {
    auto text = RenderInterfaces(InterfacesTemplate(), s);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(ParseNetworkSettings(*text), s) << s.address;
    // With DHCP off the line is still there but starts with "#", and the parser accepts the phrase
    // only at the start of a line, so it reads false.
    EXPECT_NE(text->find(s.dhcp ? "\niface eth0 inet manual\n" : "\n#iface eth0 inet manual\n"), std::string::npos);
  }
}

TEST(WebApiRenderInterfaces, Actions) {
  const NetworkSettings s{true, "a", "g"};
  EXPECT_EQ(*RenderInterfaces("{{ .Address }}-{{.Gateway}}-{{.Dhcp}}", s), "a-g-true");
  EXPECT_EQ(*RenderInterfaces("{{if .Dhcp}}on{{else}}off{{end}}", s), "on");
  // DHCP is on, so the outer block is skipped with the block inside it. The first {{end}} has to
  // close the inner block; if it closed the outer one, the second would be a stray {{end}}, which
  // is an error.
  EXPECT_EQ(*RenderInterfaces("{{if not .Dhcp}}x{{if .Dhcp}}y{{end}}{{end}}z", s), "z");
  for (const char* bad : {"{{.Other}}", "{{if .Dhcp}}open", "{{end}}", "{{else}}", "{{.Address"}) {
    EXPECT_FALSE(RenderInterfaces(bad, s).has_value()) << bad;
  }
}

TEST(WebApiParseNetworkSettings, FirstMatchesAnywhere) {
  struct Case {
    std::string name;
    std::string text;
    NetworkSettings want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"dhcp line must start the line", "  iface eth0 inet manual\n", {}},
      {"dhcp in the middle", "auto lo\niface eth0 inet manual\n", {true, "", ""}},
      {"ipv6 address cut", "    address fe80::1/64\n", {false, "", ""}},
      {"address in a comment counts", "# address 1.2.3.4/8\naddress 5.6.7.8/16\n", {false, "1.2.3.4/8", ""}},
      {"gateway stops at slash", "gateway 10.0.0.1/8\n", {false, "", "10.0.0.1"}},
      {"value stops at other characters", "address 10.0.0.2x/8\n", {false, "10.0.0.2", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseNetworkSettings(c.text), c.want) << c.name;
}

TEST(WebApiCheckNetworkSettings, StaticNeedsIpv4AddressAndGatewayDhcpMayLeaveThemEmpty) {
  struct Case {
    NetworkSettings s;
    bool ok;
  };
  // A value made of permitted characters can still be refused: "..." fails even with DHCP on,
  // where only an empty value is excused, and the prefix "024" fails for its leading zero.
  const Case cases[] = {
      {{false, "192.168.0.10/24", "192.168.0.1"}, true},
      {{false, "10.0.0.1/32", "10.0.0.254"}, true},
      {{true, "", ""}, true},
      {{true, "192.168.0.10/24", "192.168.0.1"}, true},
      {{}, false},  // static with no address: unreachable after the next boot
      {{false, "192.168.0.10", "192.168.0.1"}, false},
      {{false, "192.168.0.10/33", "192.168.0.1"}, false},
      {{false, "192.168.0.10/024", "192.168.0.1"}, false},
      {{false, "192.168.0.10/", "192.168.0.1"}, false},
      {{false, "192.168.0.256/24", "192.168.0.1"}, false},
      {{false, ".../24", "192.168.0.1"}, false},
      {{false, "192.168.0.10/24", ""}, false},
      {{false, "192.168.0.10/24", "..."}, false},
      {{false, "192.168.0.10/24", "192.168.0"}, false},
      {{true, "...", ""}, false},
      {{true, "", "1.2.3.4.5"}, false},
      {{false, "10.0.0.1/8\nup reboot", "10.0.0.1"}, false},
      {{false, "fe80::1/64", "10.0.0.1"}, false},
      {{false, "10.0.0.1/8", "10.0.0.1 "}, false},
      {{false, std::string(10 * 1024 * 1024, '1'), "10.0.0.1"}, false},
  };
  for (const auto& c : cases) {
    // The address is cut to 40 characters because one case holds 10 MiB of digits, which would
    // flood a failure message.
    EXPECT_EQ(CheckNetworkSettings(c.s).has_value(), c.ok)
        << c.s.dhcp << " " << c.s.address.substr(0, 40) << " " << c.s.gateway;
  }
}

}  // namespace
}  // namespace kestor::webapi
