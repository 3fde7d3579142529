#pragma once
// Registration of the local gateway (the box this daemon runs on) in ChirpStack.
#include <filesystem>

#include "chirpstack/rest_client.hpp"
#include "config/config.hpp"
#include "util/error.hpp"

namespace kestor::provisioning {

// The gateway record sent for an EUI, with the configured organization and network server.
chirpstack::Gateway BuildGateway(const std::string& eui, const ChirpstackConfig& settings);

// Logs in, reads the gateway EUI from the packet-forwarder files at `local_conf` (see
// ReadGatewayEui) and creates the gateway. A gateway that already exists counts as success. Errors:
// those of LoginRestClient and ReadGatewayEui, and "gateway creation failed: %s, http err %w" with
// the error body's "error" text. Nothing is retried.
[[nodiscard]] Status AddGateway(const Config& config, const std::filesystem::path& local_conf);
// The same with the configured files.localConf.
[[nodiscard]] Status AddGateway(const Config& config);

}  // namespace kestor::provisioning
