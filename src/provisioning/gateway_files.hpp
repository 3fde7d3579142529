#pragma once
// Reading the gateway EUI from the Semtech packet forwarder's configuration files
// (local_conf.json, falling back to global_conf.json beside it). Pure apart from reading the two
// files; no logging. Thread-safe (no shared state).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestor::provisioning {

// Removes every "/* ... */" that starts and ends on the same line. Greedy per line: the text from
// the first "/*" to the last "*/" of a line goes. Comments spanning lines and "//" comments stay.
std::string StripComments(std::string_view text);

// The global_conf.json path for a local_conf path: the last path element, when it ends in ".json",
// is replaced by "global_conf.json"; any other path is given back unchanged.
std::string GlobalConfPath(std::string_view local_conf);

// The "gateway_conf" member of one packet-forwarder file, merged into `gateway_conf`: members of
// the file replace earlier members of the same name. `text` is the file content after
// StripComments. Gives the JSON decoding error.
[[nodiscard]] Status MergeGatewayConf(std::string_view text, nlohmann::json& gateway_conf);

// "gateway_ID" of the merged section when it is a JSON string (even an empty one), else nothing.
std::optional<std::string> GatewayIdOf(const nlohmann::json& gateway_conf);

// The gateway EUI as written in the files: local_conf.json first; global_conf.json only when the
// local file has no "gateway_ID" string. Errors: "failed to open lora_pkt_fwd local_conf.json: %w",
// "error parsing local_conf.json: %w", the same two for global_conf.json, and
// "no valid gateway EUI found in gateway config files".
[[nodiscard]] Result<std::string> ReadGatewayEui(const std::filesystem::path& local_conf);

// The forwarder's "stat_interval" (seconds between its statistics), as the gateway's statistics
// interval in the network server: local_conf.json's when it has one, else global_conf.json's beside
// it (the forwarder's own precedence), else 30. A file that is missing or does not parse counts as
// none; a value that is not a whole number of seconds from 1 to 86400 gives 30.
inline constexpr std::uint32_t kDefaultStatInterval = 30;
std::uint32_t ReadStatInterval(const std::filesystem::path& local_conf);

}  // namespace kestor::provisioning
