#include "util/url.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstring>

#include "util/ascii.hpp"

namespace kestor {
namespace {

Error ParseError(std::string_view text, std::string_view reason) {
  return Error(fmt::format("parse \"{}\": {}", MaskUrlUserInfo(text), reason));
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Control characters never belong in a URL; the server setting refuses spaces as well.
[[nodiscard]] Status CheckCharacters(std::string_view text, bool refuse_space) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail(ParseError(text, "net/url: invalid control character in URL"));
    if (refuse_space && c == ' ') return Fail(ParseError(text, "invalid character \" \" in URL"));
  }
  return {};
}

// Every '%' in part starts an escape of two hex digits.
[[nodiscard]] Status CheckEscapes(std::string_view whole, std::string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    if (i + 2 >= part.size() || !IsHex(part[i + 1]) || !IsHex(part[i + 2])) {
      return Fail(ParseError(whole, fmt::format("invalid URL escape \"{}\"", part.substr(i, 3))));
    }
  }
  return {};
}

// Splits "[v6]<after>" into the bracketed name and what follows it, which must be empty or start
// with ':'.
[[nodiscard]] Status SplitBracketedHost(std::string_view whole, std::string_view host, std::string_view& name,
                                        std::string_view& after) {
  const auto close = host.find(']');
  if (close == std::string_view::npos) return Fail(ParseError(whole, "missing ']' in host"));
  name = host.substr(0, close + 1);
  after = host.substr(close + 1);
  if (!after.empty() && after.front() != ':') {
    return Fail(ParseError(whole, fmt::format("invalid port \"{}\" after host", after)));
  }
  return {};
}

// port is ":digits", ":" or empty.
[[nodiscard]] Status CheckPort(std::string_view whole, std::string_view port) {
  if (port.empty() || port == ":" || AllDigits(port.substr(1))) return {};
  return Fail(ParseError(whole, fmt::format("invalid port \"{}\" after host", port)));
}

// Moves "userinfo@" off the front of an authority (the last '@': a password may hold one).
bool TakeUserInfo(std::string_view& authority, std::string& userinfo) {
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  userinfo = std::string(authority.substr(0, at));
  authority.remove_prefix(at + 1);
  return true;
}

// ---- broker form ----

[[nodiscard]] Status CheckBrokerHost(std::string_view whole, std::string_view host) {
  // host is "name[:port]" or "[v6][:port]".
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    if (auto st = SplitBracketedHost(whole, host, name, port); !st) return st;
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (auto st = CheckPort(whole, port); !st) return st;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
                    std::strchr("-._~%!$&'()*+,;=:[]", c) != nullptr;
    if (!ok) return Fail(ParseError(whole, fmt::format("invalid character \"{}\" in host name", c)));
  }
  return CheckEscapes(whole, name);
}

}  // namespace

std::string MaskUrlUserInfo(std::string_view text) {
  const auto scheme_end = text.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto authority_end = text.find_first_of("/?#", start);
  const auto at = text.rfind('@', authority_end == std::string_view::npos ? text.size() : authority_end);
  if (at == std::string_view::npos || at < start) return std::string(text);
  const auto colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);  // a user name only
  return fmt::format("{}:***{}", text.substr(0, colon), text.substr(at));
}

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

// ---- server form ----

std::string ServerUrl::Text() const {
  std::string out;
  if (!scheme.empty()) {
    out = scheme + "://";
  } else if (!host.empty() || !userinfo.empty() || !port.empty()) {
    out = "//";
  }
  if (!userinfo.empty()) out += userinfo + "@";
  out += host;
  if (!port.empty()) out += ":" + port;
  out += rest;
  return out;
}

std::string ServerUrl::Redacted() const {
  ServerUrl copy = *this;
  const auto colon = copy.userinfo.find(':');
  if (colon != std::string::npos) copy.userinfo = copy.userinfo.substr(0, colon) + ":***";
  return copy.Text();
}

std::string ServerUrl::Hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

[[nodiscard]] Result<ServerUrl> ParseServerUrl(std::string_view text) {
  auto bad = [&](std::string_view reason) { return Fail(ParseError(text, reason)); };
  if (auto st = CheckCharacters(text, true); !st) return Fail(st.error());
  ServerUrl url;
  std::string_view rest = text;
  const auto sep = rest.find("://");
  if (sep != std::string_view::npos && rest.substr(0, sep).find_first_of("/?#") == std::string_view::npos) {
    const auto scheme = rest.substr(0, sep);
    if (scheme.empty()) return bad("missing protocol scheme");
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (!IsSchemeChar(scheme[i], i == 0)) return bad("first path segment in URL cannot contain colon");
    }
    url.scheme = AsciiLower(scheme);
    rest.remove_prefix(sep + 3);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  }
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  url.rest = auth_end == std::string_view::npos ? "" : std::string(rest.substr(auth_end));
  TakeUserInfo(authority, url.userinfo);
  std::string_view port;  // ":digits" or empty
  if (authority.starts_with("[")) {
    std::string_view name;
    if (auto st = SplitBracketedHost(text, authority, name, port); !st) return Fail(st.error());
    url.host = std::string(name);
  } else {
    const auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon);
  }
  if (auto st = CheckPort(text, port); !st) return Fail(st.error());
  url.port = port.empty() ? "" : std::string(port.substr(1));
  for (char c : url.host) {
    if (c == '%' || c == '<' || c == '>' || c == '"' || c == '\\' || c == '{' || c == '}' || c == '|' || c == '^' ||
        c == '`') {
      return bad(fmt::format("invalid character \"{}\" in host name", c));
    }
  }
  if (!url.scheme.empty() && url.host.empty() && (url.scheme == "http" || url.scheme == "https")) {
    return bad("missing host");
  }
  if (auto st = CheckEscapes(text, url.rest); !st) return Fail(st.error());
  return url;
}

std::string RedactedServerUrl(std::string_view text) {
  auto parsed = ParseServerUrl(text);
  return parsed ? parsed->Redacted() : std::string(text);
}

// ---- broker form ----

std::string BrokerUrl::Text() const {
  std::string s = scheme + "://";
  if (has_userinfo) s += userinfo + "@";
  s += host + path;
  if (has_query) s += "?" + query;
  if (has_fragment) s += "#" + fragment;
  return s;
}

[[nodiscard]] Result<BrokerUrl> ParseBrokerUrl(std::string_view text) {
  if (auto st = CheckCharacters(text, false); !st) return Fail(st.error());
  BrokerUrl u;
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
      u.scheme = AsciiLower(rest.substr(0, i));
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
    u.has_userinfo = TakeUserInfo(authority, u.userinfo);
    if (auto st = CheckBrokerHost(text, authority); !st) return Fail(st.error());
    u.host = std::string(authority);
  }
  if (auto st = CheckEscapes(text, rest); !st) return Fail(st.error());
  u.path = std::string(rest);
  return u;
}

// ---- building URLs ----

namespace {
std::string PercentEscape(std::string_view s, bool keep_slash_free) {
  std::string out;
  for (unsigned char c : s) {
    const bool unreserved = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    const bool path_segment =
        keep_slash_free && (c == ':' || c == '@' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
                            c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=');
    if (unreserved || path_segment) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}
}  // namespace

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += PercentEscape(k, false) + "=" + PercentEscape(v, false);
  }
  return out;
}

std::string EscapePathSegment(std::string_view segment) { return PercentEscape(segment, true); }

[[nodiscard]] Result<GrpcTarget> GrpcTargetOf(std::string_view server_url) {
  const auto refuse = [&](std::string_view reason) {
    return Fail(fmt::format("chirpstack server url '{}': {}", MaskUrlUserInfo(server_url), reason));
  };
  auto url = ParseServerUrl(server_url);
  if (!url) {
    const std::string prefix = fmt::format("failed to parse chirpstack server url '{}': ", MaskUrlUserInfo(server_url));
    // Error::Wrap reads "%w" in its format; a URL holding "%w" would be taken for it.
    if (prefix.find("%w") != std::string::npos) return Fail(prefix + url.error().Message());
    return Fail(Error::Wrap(prefix + "%w", url.error()));
  }
  GrpcTarget target;
  if (url->scheme == "https") {
    target.tls = true;
  } else if (!url->scheme.empty() && url->scheme != "http") {
    return refuse(fmt::format("scheme '{}' is not http or https", url->scheme));
  }
  if (url->host.empty()) return refuse("has no host");
  if (!url->rest.empty() && url->rest != "/") return refuse("has a path; the gRPC API takes none");
  target.address = url->host + ":" + (!url->port.empty() ? url->port : (target.tls ? "443" : "80"));
  return target;
}

}  // namespace kestor
