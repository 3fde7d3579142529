/*
 * Reads the ChirpStack MQTT settings and tries a configuration out step by step, returning the
 * first refusal with the setting's name in front. Addresses and the data folder are taken from the
 * decoded Config, the broker and the chirpstack section from the loader, so both arguments must
 * come from the same configuration.
 */
#include "cmd/start_check.hpp"

#include "provisioning/network_server.hpp"
#include "util/file.hpp"
#include "util/listen_addr.hpp"

namespace kestor {

MqttConfig ChirpstackMqttConfig(const config::Loader& loader) {
  MqttConfig mqtt;
  mqtt.name = "Chirpstack";
  mqtt.client_id = "kestor-modbus-server";
  mqtt.broker = loader.GetString("chirpstack.broker");
  mqtt.username = loader.GetString("chirpstack.mqttUsername");
  mqtt.password = loader.GetString("chirpstack.mqttPassword");
  mqtt.ca_cert = loader.GetString("chirpstack.mqttCaCert");
  // A lone certificate or key also makes a key pair, so an incomplete pair goes on to Check
  // instead of being dropped.
  if (auto cert = loader.GetString("chirpstack.mqttCert"), key = loader.GetString("chirpstack.mqttKey");
      !cert.empty() || !key.empty()) {
    mqtt.tls_config = X509KeyPairConfig{std::move(cert), std::move(key)};
  }
  return mqtt;
}

[[nodiscard]] Status CheckStartable(const config::Loader& loader, const Config& config) {
  if (auto split = SplitListenAddr(config.http.listen_addr); !split) {
    return Fail(Error::Wrap("http.listenAddr: %w", split.error()));
  }
  if (!config.modbus.tcp.listen_addr.empty()) {
    if (auto split = SplitListenAddr(config.modbus.tcp.listen_addr); !split) {
      return Fail(Error::Wrap("modbus.tcp.listenAddr: %w", split.error()));
    }
  }
  if (auto st = ChirpstackMqttConfig(loader).Check(); !st) return Fail(Error::Wrap("chirpstack: %w", st.error()));
  if (auto st = CheckCanCreateDirectories(config.data_dir); !st) return Fail(Error::Wrap("dataDir: %w", st.error()));
  if (auto network = provisioning::NewNetworkServer(config, nullptr, GetChirpstack(loader), {}); !network) {
    return Fail(Error::Wrap("chirpstack: %w", network.error()));
  }
  return {};
}

}  // namespace kestor
