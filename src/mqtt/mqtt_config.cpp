#include "mqtt/mqtt_config.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "util/codec.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace kestor {
namespace {

bool HasPort(std::string_view host) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto close = host.rfind(']');
  if (close != std::string_view::npos && close > colon) return false;
  return colon + 1 < host.size();
}

[[nodiscard]] Result<BrokerUrl> NormalizedUrl(std::string_view broker) {
  auto u = ParseBrokerUrl(broker);
  if (!u) return u;
  if (u->host.empty()) {
    u->host = u->path;
    u->path.clear();
  }
  if (!HasPort(u->host)) {
    if (!u->host.empty() && u->host.back() == ':') u->host.pop_back();
    u->host += ":1883";
  }
  if (u->scheme.empty()) u->scheme = "tcp";
  return u;
}

std::string OpenSslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Checks that the CA file holds at least one certificate, so a wrong path is reported at start and
// not as "unknown CA" on every connect.
[[nodiscard]] Status LoadCaFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::unique_ptr<FILE, int (*)(FILE*)> file(f, &std::fclose);
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(f, nullptr, nullptr, nullptr), &X509_free);
  ERR_clear_error();
  if (!cert) return Fail("tls: failed to find any PEM data in certificate input");
  return {};
}

// Loads the certificate and key and checks that they are one pair, so a bad pair is reported at
// start and not as an obscure handshake failure on every connect.
[[nodiscard]] Status LoadKeyPair(const X509KeyPairConfig& tls) {
  auto open = [](const std::string& path) -> Result<std::unique_ptr<FILE, int (*)(FILE*)>> {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    return std::unique_ptr<FILE, int (*)(FILE*)>(f, &std::fclose);
  };
  auto cert_file = open(tls.cert);
  if (!cert_file) return Fail(cert_file.error());
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(cert_file->get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) {
    ERR_clear_error();
    return Fail("tls: failed to find any PEM data in certificate input");
  }
  auto key_file = open(tls.key);
  if (!key_file) return Fail(key_file.error());
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(key_file->get(), nullptr, nullptr, nullptr),
                                                     &EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return Fail("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    const auto why = OpenSslErrorText();
    return Fail("tls: private key does not match public key (" + why + ")");
  }
  return {};
}

// The TLS files the client would load: the CA file and the key pair, when set.
[[nodiscard]] Status CheckTlsFiles(const std::string& ca_cert, const std::optional<X509KeyPairConfig>& key_pair) {
  if (!ca_cert.empty()) {
    if (auto st = LoadCaFile(ca_cert); !st) {
      return Fail(Error::Wrap("failed to load TLS CA certificate for MQTT client: %w", st.error()));
    }
  }
  if (key_pair) {
    if (auto st = LoadKeyPair(*key_pair); !st) {
      return Fail(Error::Wrap("failed to load TLS keys for MQTT client: %w", st.error()));
    }
  }
  return {};
}

}  // namespace

[[nodiscard]] Result<std::string> NormalizeBrokerUrl(std::string_view broker) {
  auto u = NormalizedUrl(broker);
  if (!u) return Fail(u.error());
  return u->Text();
}

[[nodiscard]] Result<std::string> ClientServerUri(std::string_view normalized_url, bool* tls) {
  auto u = NormalizedUrl(normalized_url);
  if (!u) return Fail(u.error());
  std::string scheme;
  bool secure = false;
  if (u->scheme == "tcp" || u->scheme == "mqtt") {
    scheme = "tcp";
  } else if (u->scheme == "ssl" || u->scheme == "tls" || u->scheme == "mqtts" || u->scheme == "tcps" ||
             u->scheme == "mqtt+ssl") {
    scheme = "ssl";
    secure = true;
  } else if (u->scheme == "ws") {
    scheme = "ws";
  } else if (u->scheme == "wss") {
    scheme = "wss";
    secure = true;
  } else {
    return Fail(fmt::format("unsupported broker URL scheme \"{}\"", u->scheme));
  }
  if (tls != nullptr) *tls = secure;
  std::string host = u->host;
  if (host.front() == ':') host = "localhost" + host;  // no host: this machine
  std::string uri = scheme + "://" + host;
  if (scheme == "ws" || scheme == "wss") uri += u->path;  // the WebSocket path matters; TCP has none
  return uri;
}

std::string MaskPassword(std::string_view password) {
  std::size_t n = 0;
  for (unsigned char c : password) {
    if ((c & 0xC0) != 0x80) ++n;  // count code points, not continuation bytes
  }
  return std::string(n, '*');
}

Result<ClientOptions> MqttConfig::ClientConfig() const {
  ClientOptions o;
  auto url = NormalizeBrokerUrl(broker);
  if (!url) return Fail(url.error());
  o.broker_url = MaskUrlUserInfo(*url);
  log::Infof("Broker URL: {}", o.broker_url);
  auto uri = ClientServerUri(*url, &o.tls);
  if (!uri) return Fail(uri.error());
  o.server_uri = *uri;

  o.username = username;
  o.password = password;
  if (username.empty()) {
    // The URL is valid here: NormalizeBrokerUrl parsed it.
    if (auto u = NormalizedUrl(*url); u && u->has_userinfo) {
      const auto colon = u->userinfo.find(':');
      o.username = PercentDecode(std::string_view(u->userinfo).substr(0, colon));
      o.password = colon == std::string::npos ? "" : PercentDecode(std::string_view(u->userinfo).substr(colon + 1));
    }
  }

  if (!client_id.empty()) {
    // NewUuidV4 draws from OpenSSL's generator, which aborts rather than fail; no error path here.
    o.client_id = client_id + "-" + UuidText(NewUuidV4());
  }

  auto& c = o.connect;
  c.set_clean_session(true);
  // 3.1.1. The service falls back to 3.1 itself when a broker refuses it: the library's own
  // fallback also fires when an established connection drops, and then races our reconnect.
  c.set_mqtt_version(MQTTVERSION_3_1_1);
  c.set_keep_alive_interval(30);
  c.set_connect_timeout(30);
  c.set_automatic_reconnect(false);
  if (!o.username.empty()) c.set_user_name(o.username);
  if (!o.password.empty()) c.set_password(o.password);

  if (o.tls || tls_config) {
    if (auto st = CheckTlsFiles(ca_cert, tls_config); !st) return Fail(st.error());
    mqtt::ssl_options ssl;
    ssl.set_enable_server_cert_auth(true);               // against the system's trusted roots
    ssl.set_verify(true);                                // and the host name
    if (!ca_cert.empty()) ssl.set_trust_store(ca_cert);  // instead of the system's roots
    if (tls_config) {
      ssl.set_key_store(tls_config->cert);
      ssl.set_private_key(tls_config->key);
      o.tls_certificates = 1;
    }
    if (o.tls) c.set_ssl(std::move(ssl));
  }
  return o;
}

Status MqttConfig::Check() const {
  auto url = NormalizeBrokerUrl(broker);
  if (!url) return Fail(url.error());
  bool tls = false;
  if (auto uri = ClientServerUri(*url, &tls); !uri) return Fail(uri.error());
  if (tls || tls_config) return CheckTlsFiles(ca_cert, tls_config);
  return {};
}

}  // namespace kestor
