#pragma once
// Why a connection to the broker failed, in words an operator can act on. The client library only
// says "CONNACK return code" or "TCP/TLS connect failure"; the CONNACK code and a TLS handshake of
// our own with the same settings give the reason.
#include <chrono>
#include <string>

namespace kestor {

// The meaning of a refusing CONNACK return code (MQTT 3.1.1): 4 "bad user name or password",
// 5 "not authorized", ...; with a hint at the settings when credentials are concerned.
// user_name_sent: whether the CONNECT carried a user name. Empty for codes that are no refusal.
std::string ConnackReason(int return_code, bool user_name_sent);

// The TLS settings of the connection, for DiagnoseTls.
struct TlsProbe {
  std::string server_uri;  // "ssl://host:port" or "wss://host:port/path", as the client library got it
  std::string ca_cert;     // empty: the system's trusted roots
  std::string cert;        // client certificate; empty: none
  std::string key;
  std::chrono::milliseconds timeout{5000};  // for each step: connect, handshake, the broker's answer
};

// Makes a TLS handshake with the broker the way the client does (same trust, host name check and
// client certificate) and names what fails: "the broker's certificate is signed by an unknown CA",
// "... does not match the host name", "... has expired", "the broker requires a client
// certificate", "the broker refused the client certificate", ... Empty when the handshake works or
// the broker cannot be reached at all (then the client's own error says enough). Never includes
// key material. Blocks up to about three timeouts.
std::string DiagnoseTls(const TlsProbe& probe);

}  // namespace kestor
