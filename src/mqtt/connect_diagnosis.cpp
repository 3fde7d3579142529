/*
 * Puts a failed broker connection into words. ConnackReason translates a CONNACK code, while
 * DiagnoseTls connects by itself and repeats the TLS handshake. The probe splits the URI,
 * connects, loads trust and client certificate, sets the expected host and then shakes hands. If
 * our check of the broker's certificate failed, VerifyReason words it; other failures go to
 * AlertReason, which is given the last entry of OpenSSL's error queue. An empty result also covers
 * a probe that could not be set up.
 */
#include "mqtt/connect_diagnosis.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace kestor {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// "ssl://host:port/path" -> host, port; "[v6]" loses its brackets.
HostPort SplitServerUri(const std::string& uri) {
  std::string rest = uri;
  if (const auto s = rest.find("://"); s != std::string::npos) rest = rest.substr(s + 3);
  // Cutting the path first keeps a colon in it from being taken for the port's. "[v6]:8884/x"
  // becomes "[v6]:8884", then host "v6" and port "8884".
  rest = rest.substr(0, rest.find('/'));
  HostPort hp;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    hp.host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':')
      hp.port = rest.substr(close + 2);
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    hp.host = rest.substr(0, colon);
    hp.port = rest.substr(colon + 1);
  } else {
    hp.host = rest;
  }
  // 8883 is the registered port for MQTT over TLS.
  if (hp.port.empty()) hp.port = "8883";
  return hp;
}

void SetTimeouts(int fd, std::chrono::milliseconds t) {
  // 1500 ms becomes 1 s and 500000 µs. A zero duration would mean no timeout at all to the socket.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected TCP socket with send and receive timeouts, or -1.
int ConnectTcp(const HostPort& hp, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &list) != 0) return -1;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, &::freeaddrinfo);
  // Tries the addresses in the resolver's order and keeps the first that connects. The timeout
  // applies to each address, so several dead ones add up.
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that poll can limit the wait; a blocking connect would last as long as the
    // system's own timeout.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    bool ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      // The socket also becomes writable when the connect has failed, so only SO_ERROR tells the
      // two apart.
      ok = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (ok) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      // The socket is blocking again, since SSL_connect and SSL_read are called once and not
      // retried. These timeouts now bound each send and receive.
      SetTimeouts(fd, timeout);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

bool IsIpLiteral(const std::string& host) {
  // Sized for IPv6, which also leaves room for the shorter IPv4 form.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string VerifyReason(long result, const TlsProbe& probe, const std::string& host) {
  const std::string detail = X509_verify_cert_error_string(result);
  switch (result) {
    // These codes share one text because in each the chain could not be tied to a trusted CA; the
    // detail in brackets keeps them apart.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "unknown CA: the broker's certificate is not signed by " +
             (probe.ca_cert.empty() ? std::string("a CA this system trusts") : "the CA in " + probe.ca_cert) + " (" +
             detail + ")";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "name mismatch: the broker's certificate is not valid for " + host;
    case X509_V_ERR_CERT_HAS_EXPIRED: return "expired certificate: the broker's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "the broker's certificate is not yet valid (is the clock right?)";
    default: return "the broker's certificate was refused: " + detail;
  }
}

// The reason of a failed handshake or of the alert the broker answered it with.
std::string AlertReason(unsigned long err, const TlsProbe& probe) {
  // An empty queue means OpenSSL recorded no error, as when the read after the handshake just
  // times out.
  if (err == 0) return "";
  const char* text = ERR_reason_error_string(err);
  const std::string detail = text != nullptr ? text : "unknown error";
  if (ERR_GET_LIB(err) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(err)) {
      case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        return "client certificate required: the broker requires a client certificate (" + detail + ")";
      case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        // What a TLS 1.2 server answers a client without a certificate, among other things.
        if (probe.cert.empty()) {
          return "the broker refused the TLS handshake; it may require a client certificate (" + detail + ")";
        }
        // A certificate was configured, so its absence can't be the cause and the general text is
        // used.
        break;
      case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
      case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
      case SSL_R_TLSV1_ALERT_DECRYPT_ERROR: return "the broker refused the client certificate (" + detail + ")";
      case SSL_R_WRONG_VERSION_NUMBER:
        return "TLS handshake failed (" + detail + "): the broker's port may not speak TLS";
      default: break;
    }
  }
  return "TLS handshake failed (" + detail + ")";
}

}  // namespace

std::string ConnackReason(int return_code, bool user_name_sent) {
  switch (return_code) {
    case 1: return "unacceptable protocol version";
    case 2: return "identifier rejected";
    case 3: return "server unavailable";
    case 4: return "bad user name or password";
    case 5:
      return user_name_sent ? "not authorized: wrong user name or password, or the user may not connect"
                            : "not authorized: the broker wants a user name and password";
    default: return "";
  }
}

std::string DiagnoseTls(const TlsProbe& probe) {
  const HostPort hp = SplitServerUri(probe.server_uri);
  // Declared before ctx and ssl, so it is destroyed after them and the descriptor stays open until
  // SSL_free is done. SSL_set_fd does not hand over ownership, so this is the one place that
  // closes it.
  struct Socket {
    int fd;
    ~Socket() {
      if (fd >= 0) ::close(fd);
    }
  } const sock{ConnectTcp(hp, probe.timeout)};
  const int fd = sock.fd;
  if (fd < 0) return "";

  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return "";
  // Makes SSL_connect fail on a bad broker certificate, so that the verify result can be reported.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const bool trust = probe.ca_cert.empty()
                         ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                         : SSL_CTX_load_verify_locations(ctx.get(), probe.ca_cert.c_str(), nullptr) == 1;
  if (!trust) {
    // The error queue belongs to the thread, so entries left here could be mistaken for errors of
    // a later OpenSSL call.
    ERR_clear_error();
    return "";
  }
  if (!probe.cert.empty() && (SSL_CTX_use_certificate_chain_file(ctx.get(), probe.cert.c_str()) != 1 ||
                              SSL_CTX_use_PrivateKey_file(ctx.get(), probe.key.c_str(), SSL_FILETYPE_PEM) != 1)) {
    ERR_clear_error();
    return "";  // checked at start; nothing to add here
  }
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), &SSL_free);
  if (!ssl) return "";
  SSL_set_fd(ssl.get(), fd);
  // An IP address is matched against the certificate's IP entries. SNI carries host names only, so
  // it is sent just in the other branch.
  if (IsIpLiteral(hp.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), hp.host.c_str());
  } else {
    SSL_set1_host(ssl.get(), hp.host.c_str());
    SSL_set_tlsext_host_name(ssl.get(), hp.host.c_str());
  }

  // Empties the queue so that the peek after a failure finds this handshake's error and not an
  // older one.
  ERR_clear_error();
  if (SSL_connect(ssl.get()) != 1) {
    std::string reason;
    // The verify result stays X509_V_OK if the handshake broke off before a certificate was
    // checked, for instance on a port without TLS. The error queue then has the reason.
    if (const long v = SSL_get_verify_result(ssl.get()); v != X509_V_OK) {
      reason = VerifyReason(v, probe, hp.host);
    } else {
      reason = AlertReason(ERR_peek_last_error(), probe);
    }
    ERR_clear_error();
    return reason;
  }
  // With TLS 1.3 the broker checks the client's certificate after the handshake and answers with an
  // alert; a broker content with us waits for CONNECT and the read times out.
  SetTimeouts(fd, std::min(probe.timeout, std::chrono::milliseconds(1000)));
  char byte = 0;
  std::string reason;
  // A timeout leaves the queue empty and so the reason too; an alert from the broker is in the
  // queue and gets its text.
  if (SSL_read(ssl.get(), &byte, 1) <= 0) reason = AlertReason(ERR_peek_last_error(), probe);
  ERR_clear_error();
  return reason;
}

}  // namespace kestor
