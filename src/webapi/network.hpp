#pragma once
// Wired network settings (DHCP on/off, static address, gateway) kept in the Debian interfaces file
// "<root>/etc/network/interfaces", written from the embedded "interfaces" template, and the
// reboot endpoint. Settings take effect at the next boot. Handlers are thread-safe; two saves race
// and the last rename wins.
#include <filesystem>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "webapi/router.hpp"

namespace kestor::webapi {

struct NetworkSettings {
  bool dhcp = false;
  std::string address;  // with prefix length, e.g. 192.168.0.10/24
  std::string gateway;

  bool operator==(const NetworkSettings&) const = default;
};

// The embedded template text ("templates/interfaces").
std::string_view InterfacesTemplate();

// Renders a template that uses {{.Dhcp}}, {{.Address}}, {{.Gateway}}, {{if [not] .Dhcp}},
// {{else}} and {{end}}. Values are inserted as they are. Any other action is an error.
[[nodiscard]] Result<std::string> RenderInterfaces(std::string_view tmpl, const NetworkSettings& s);

// Reads the three values back from an interfaces file: DHCP when a line begins with
// "iface eth0 inet manual"; the digits, dots and slashes after the first "address "; the digits and
// dots after the first "gateway ". Never fails.
NetworkSettings ParseNetworkSettings(std::string_view text);

// A dotted-quad IPv4 address ("192.168.0.1"); with a prefix length 0..32 ("192.168.0.10/24").
bool IsIpv4(const std::string& text);
bool IsIpv4WithPrefix(const std::string& text);

// Refuses values that could not be read back or could inject lines: the address may hold digits,
// dots and a slash, the gateway digits and dots. With DHCP off the address must be an IPv4
// address with a prefix length and the gateway an IPv4 address; with DHCP on each may be empty.
[[nodiscard]] Status CheckNetworkSettings(const NetworkSettings& s);

// GET /api/network/settings and POST /api/network/settings on `root` (the real system: "/").
Handler GetNetworkSettingsHandler(std::filesystem::path root);
Handler SaveNetworkSettingsHandler(std::filesystem::path root);

// Runs argv (argv[0] looked up in PATH when it has no slash), logging every chunk of its standard
// output and error at info level with the fields "pid" and "cmd". Errors:
// `exec: "<name>": executable file not found in $PATH`, "exit status <n>", "signal: <name>".
[[nodiscard]] Status RunLoggedCommand(const std::vector<std::string>& argv);

// POST /api/system/restart: runs the reboot command (real system: {"reboot", "--reboot"}).
Handler SystemRestartHandler(std::vector<std::string> reboot_command);

}  // namespace kestor::webapi
