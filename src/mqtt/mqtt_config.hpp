#pragma once
// Connection settings of the MQTT service and the client options built from them.
#include <mqtt/connect_options.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/log_text.hpp"

namespace kestor {

// A client certificate for TLS: PEM certificate file and the PEM private key file that belongs to it.
struct X509KeyPairConfig {
  std::string cert;  // key "cert"
  std::string key;   // key "key"
};

// The options handed to the MQTT client, and the facts the service logs about them.
struct ClientOptions {
  std::string broker_url;         // normalised broker URL as logged, e.g. "tcp://localhost:1883"; password masked
  std::string server_uri;         // the same address in the form the client library takes
  std::string client_id;          // "<ClientId>-<uuid v4>", or empty when ClientId is empty
  bool tls = false;               // the URL scheme selects TLS
  int tls_certificates = 0;       // client certificates set (0 or 1)
  std::string username;           // as sent: the setting, else the user info of the broker URL
  std::string password;           // as sent; never logged
  mqtt::connect_options connect;  // clean session, keep-alive 30 s, MQTT 3.1.1 falling back to 3.1, …
};

// Connection settings of one MQTT connection. Plain data; copy freely.
struct MqttConfig {
  std::string name;       // label ("Chirpstack"); not used for connecting
  std::string client_id;  // prefix of the MQTT client id
  std::string broker;     // broker address, normalised by NormalizeBrokerUrl
  std::string username;   // empty = none
  std::string password;   // empty = none; never logged
  std::string ca_cert;    // PEM file of the CAs that may sign the broker's certificate; empty = system roots
  std::optional<X509KeyPairConfig> tls_config;

  // Builds the client options: broker URL (logged at info as "Broker URL: %s"), a client id with a
  // fresh UUID (one per call), the TLS CA and key pair when set. When username is empty, the user
  // info of the broker URL gives user name and password. Does not connect. Errors: the URL parse
  // error; "failed to generate UUID for MQTT client id: %w"; "failed to load TLS keys for MQTT
  // client: %w"; "failed to load TLS CA certificate for MQTT client: %w"; a scheme the client
  // cannot speak.
  [[nodiscard]] Result<ClientOptions> ClientConfig() const;

  // What ClientConfig() refuses, without building or logging anything: the broker URL and its
  // scheme, and the TLS files it would load. The same error texts.
  [[nodiscard]] Status Check() const;
};

// Normalises a broker setting: parsed as a URL; without a host the path becomes the host
// ("localhost"); a host without a port gets ":1883"; no scheme means "tcp". "host:port" without a
// scheme is read as host and port. Gives the parse error for text that is not a URL.
[[nodiscard]] Result<std::string> NormalizeBrokerUrl(std::string_view broker);

// The broker URL in the client library's terms: "tcp"/"mqtt" -> tcp://, "ssl"/"tls"/"mqtts"/"tcps"/
// "mqtt+ssl" -> ssl://, "ws", "wss" unchanged; an empty host means this machine. Errors for other
// schemes (the library speaks no others).
[[nodiscard]] Result<std::string> ClientServerUri(std::string_view normalized_url, bool* tls = nullptr);

// One "*" per character (UTF-8 code point) of the password, for log lines.
std::string MaskPassword(std::string_view password);

}  // namespace kestor
