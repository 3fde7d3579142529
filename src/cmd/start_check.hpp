#pragma once
// What the start refuses in a configuration beyond its decode, checked without starting anything:
// for a configuration saved through the web API, which the next start must accept.
#include "config/config.hpp"
#include "config/loader.hpp"
#include "mqtt/mqtt_config.hpp"
#include "util/error.hpp"

namespace kestor {

// The ChirpStack MQTT connection's settings as the start reads them.
MqttConfig ChirpstackMqttConfig(const config::Loader& loader);

// Refuses what would end the start short of binding a port or reaching a peer: a listen address
// that is not "host:port" with a port up to 65535, a broker URL or scheme the client cannot use, a
// TLS file that is missing or unreadable, a data folder that cannot be created, ChirpStack v4
// settings its client refuses. The error names the setting.
[[nodiscard]] Status CheckStartable(const config::Loader& loader, const Config& config);

}  // namespace kestor
