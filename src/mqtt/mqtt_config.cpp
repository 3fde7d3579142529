#include "mqtt/mqtt_config.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "util/ascii.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"

namespace kestor {
namespace {

struct Url {
  std::string scheme;  // lower case; empty when none
  std::string userinfo;
  bool has_userinfo = false;
  std::string host;  // host[:port]
  std::string path;
  std::string query;
  bool has_query = false;
  std::string fragment;
  bool has_fragment = false;
};

Error ParseError(std::string_view text, std::string reason) {
  return Error(fmt::format("parse \"{}\": {}", MaskUrlUserInfo(text), reason));
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// "%41" -> "A"; the escapes were checked when the URL was parsed, a stray '%' stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Status CheckEscapes(std::string_view whole, std::string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    if (i + 2 >= part.size() || !IsHex(part[i + 1]) || !IsHex(part[i + 2])) {
      return Fail(ParseError(whole, fmt::format("invalid URL escape \"{}\"", part.substr(i, 3))));
    }
  }
  return {};
}

Status CheckHost(std::string_view whole, std::string_view host) {
  // host is "name[:port]" or "[v6][:port]".
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return Fail(ParseError(whole, "missing ']' in host"));
    name = host.substr(0, close + 1);
    const auto rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(ParseError(whole, fmt::format("invalid port \"{}\" after host", rest)));
      port = rest;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty() && port != ":" && !AllDigits(port.substr(1))) {
    return Fail(ParseError(whole, fmt::format("invalid port \"{}\" after host", port)));
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("-._~%!$&'()*+,;=:[]", c) != nullptr;
    if (!ok) return Fail(ParseError(whole, fmt::format("invalid character \"{}\" in host name", c)));
  }
  return CheckEscapes(whole, name);
}

Result<Url> ParseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Fail(ParseError(text, "net/url: invalid control character in URL"));
  }
  Url u;
  std::string_view rest = text;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }

  // Scheme: letters first, then letters, digits, '+', '-', '.', up to a ':'.
  std::size_t i = 0;
  while (i < rest.size() && IsSchemeChar(rest[i], i == 0)) ++i;
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return Fail(ParseError(text, "missing protocol scheme"));
    const auto after = rest.substr(i + 1);
    const auto end = after.find_first_of("/?");
    // "host:1883" is a host with a port, not a scheme with an opaque part.
    if (!after.starts_with("//") && AllDigits(after.substr(0, end))) {
      // no scheme; handled below as an authority
    } else {
      u.scheme = std::string(rest.substr(0, i));
      AsciiLowerInPlace(u.scheme);
      rest = after;
    }
  } else if (!rest.empty() && rest.front() == ':') {
    return Fail(ParseError(text, "missing protocol scheme"));
  }

  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
  }

  std::string_view authority;
  bool has_authority = false;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    has_authority = true;
  } else if (u.scheme.empty()) {
    const auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) {
      if (AllDigits(seg.substr(seg.rfind(':') + 1))) {
        authority = seg;  // host:port without a scheme
        rest = rest.substr(seg.size());
        has_authority = true;
      } else {
        return Fail(ParseError(text, "first path segment in URL cannot contain colon"));
      }
    }
  }
  if (has_authority) {
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      u.has_userinfo = true;
      authority = authority.substr(at + 1);
    }
    if (auto st = CheckHost(text, authority); !st) return Fail(st.error());
    u.host = std::string(authority);
  }
  if (auto st = CheckEscapes(text, rest); !st) return Fail(st.error());
  u.path = std::string(rest);
  return u;
}

bool HasPort(std::string_view host) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto close = host.rfind(']');
  if (close != std::string_view::npos && close > colon) return false;
  return colon + 1 < host.size();
}

Result<Url> NormalizedUrl(std::string_view broker) {
  auto u = ParseUrl(broker);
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

std::string UrlText(const Url& u) {
  std::string s = u.scheme + "://";
  if (u.has_userinfo) s += u.userinfo + "@";
  s += u.host + u.path;
  if (u.has_query) s += "?" + u.query;
  if (u.has_fragment) s += "#" + u.fragment;
  return s;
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
Status LoadCaFile(const std::string& path) {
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
Status LoadKeyPair(const X509KeyPairConfig& tls) {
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
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      PEM_read_PrivateKey(key_file->get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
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

}  // namespace

Result<std::string> NormalizeBrokerUrl(std::string_view broker) {
  auto u = NormalizedUrl(broker);
  if (!u) return Fail(u.error());
  return UrlText(*u);
}

Result<std::string> ClientServerUri(std::string_view normalized_url, bool* tls) {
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
    mqtt::ssl_options ssl;
    ssl.set_enable_server_cert_auth(true);  // against the system's trusted roots
    ssl.set_verify(true);                   // and the host name
    if (!ca_cert.empty()) {
      if (auto st = LoadCaFile(ca_cert); !st) {
        return Fail(Error::Wrap("failed to load TLS CA certificate for MQTT client: %w", st.error()));
      }
      ssl.set_trust_store(ca_cert);  // instead of the system's roots
    }
    if (tls_config) {
      if (auto st = LoadKeyPair(*tls_config); !st) {
        return Fail(Error::Wrap("failed to load TLS keys for MQTT client: %w", st.error()));
      }
      ssl.set_key_store(tls_config->cert);
      ssl.set_private_key(tls_config->key);
      o.tls_certificates = 1;
    }
    if (o.tls) c.set_ssl(std::move(ssl));
  }
  return o;
}

}  // namespace kestor
