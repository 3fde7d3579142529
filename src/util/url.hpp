#pragma once
// URLs from the settings: the ChirpStack server (REST and gRPC) and the MQTT broker, and the
// masking of their passwords in logs and error texts.
//
// The two settings have grown two grammars that users rely on ("cs:8080" is a host for the
// server, "localhost" a host for the broker; the broker also takes "a:b:1883" and refuses a few
// characters the server takes), so each keeps its own parser; the pieces they share (character,
// escape and port checks, the error text) live once in url.cpp. libcurl's URL parser is not used:
// it takes bad escapes ("/%zz") and spaces in paths, reads "://host" as a port error and has its
// own error texts, all of which users see today.
//
// Parse errors read "parse \"<text, password masked>\": <reason>".
#include <map>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestor {

// The text with the password of a URL's user info masked ("tcp://user:pw@host" gives
// "tcp://user:***@host"). Works on any text, also one that does not parse as a URL; text without
// user info is unchanged.
std::string MaskUrlUserInfo(std::string_view text);

// A parsed server URL ("http://host:8080/prefix"). A text without "://" is read as
// host[:port][/path] without a scheme. Text() writes it back out ("//host:port/path" when it has
// no scheme, "" for an empty text).
struct ServerUrl {
  std::string scheme;    // lower case; empty when none was given
  std::string userinfo;  // "user:password" or ""
  std::string host;      // host name or IP ("[::1]" keeps its brackets)
  std::string port;      // digits or ""
  std::string rest;      // path, query and fragment as written ("" or starting with '/', '?' or '#')

  std::string Text() const;
  // The text with the userinfo password replaced by "***" (for logs and error texts).
  std::string Redacted() const;
  // The host without brackets or port.
  std::string Hostname() const;
};

// Parses a server URL. Errors: control characters, spaces, bad percent-escapes, a non-numeric port,
// a missing host after an http(s) scheme.
[[nodiscard]] Result<ServerUrl> ParseServerUrl(std::string_view text);

// The server URL with its password masked (ServerUrl::Redacted), or the text as it is when it does
// not parse.
std::string RedactedServerUrl(std::string_view text);

// Where a gRPC API is and how to reach it, from a server URL: "http://host[:port]" (or
// "host[:port]") is HTTP/2 without TLS, port 80 by default; "https://host[:port]" is TLS, port 443
// by default (a TLS proxy in front of the server).
struct GrpcTarget {
  std::string address;  // "host:port" (an IPv6 literal keeps its brackets)
  bool tls = false;
};

// Errors name the text, its password masked: "failed to parse chirpstack server url '<url>': …",
// "chirpstack server url '<url>': scheme '<s>' is not http or https", "… has no host", "… has a
// path; the gRPC API takes none".
[[nodiscard]] Result<GrpcTarget> GrpcTargetOf(std::string_view server_url);

// A parsed broker URL. "host:1883" without a scheme is a host and port; a text without "//" and
// without a scheme is a path ("localhost" gives path "localhost", empty host).
struct BrokerUrl {
  std::string scheme;  // lower case; empty when none
  std::string userinfo;
  bool has_userinfo = false;
  std::string host;  // host[:port]
  std::string path;
  std::string query;
  bool has_query = false;
  std::string fragment;
  bool has_fragment = false;

  // "<scheme>://[userinfo@]host<path>[?query][#fragment]".
  std::string Text() const;
};

// Parses a broker URL. Errors: control characters, a missing scheme before ':', a colon in the
// first path segment, bad percent-escapes in host or path, a non-numeric port, characters a host
// name cannot hold.
[[nodiscard]] Result<BrokerUrl> ParseBrokerUrl(std::string_view text);

// "%41" -> "A"; a stray '%' stays as it is.
std::string PercentDecode(std::string_view s);

// "a=1&b=x%20y": names and values percent-escaped (all but letters, digits and "-_.~"), in map
// (name) order.
std::string EncodeQuery(const std::map<std::string, std::string>& params);
// Escapes a text as one URL path segment ("/" and other reserved characters become %XX).
std::string EscapePathSegment(std::string_view segment);

}  // namespace kestor
