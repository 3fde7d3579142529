/*
 * Checks the URL readers and writers by comparing their results with literal tables. The same
 * input goes through ParseServerUrl and ParseBrokerUrl, so a row shows where the two grammars
 * agree and where they part. Further tests look at single fields of a parsed URL, at password
 * masking, at query and path escaping, and at GrpcTargetOf, which turns a server URL into an
 * address and a TLS flag. The tests share no state, so their order does not matter.
 */
#include "util/url.hpp"

#include <gtest/gtest.h>

namespace kestor {
namespace {

// Both settings' forms side by side: what each takes, how it reads it back, and the exact error
// text (password masked) of what it refuses.
struct FormCase {
  const char* text;
  const char* server;  // ServerUrl::Text(), or "error: <message>"
  const char* broker;  // BrokerUrl::Text(), or "error: <message>"
};

// Folds success and failure into one string, so a table row needs a single expected value per
// setting; the "error: " prefix tells a refusal from a URL.
std::string ServerOutcome(std::string_view text) {
  auto u = ParseServerUrl(text);
  return u ? u->Text() : "error: " + u.error().Message();
}

std::string BrokerOutcome(std::string_view text) {
  auto u = ParseBrokerUrl(text);
  return u ? u->Text() : "error: " + u.error().Message();
}

TEST(UrlForms, EachSettingKeepsItsGrammar) {
  const FormCase cases[] = {
      {"http://cs:8080/api", "http://cs:8080/api", "http://cs:8080/api"},
      {"HTTP://cs", "http://cs", "http://cs"},
      {"tcp://u:p@host:1883", "tcp://u:p@host:1883", "tcp://u:p@host:1883"},
      {"cs:8080", "//cs:8080", "://cs:8080"},
      {"localhost", "//localhost", "://localhost"},  // a host to the server, a path to the broker
      {"", "", "://"},
      {"http://[::1]:8080/x?q#f", "http://[::1]:8080/x?q#f", "http://[::1]:8080/x?q#f"},
      {"tcp://host:", "tcp://host", "tcp://host:"},
      {"tcp://a:b:1883", "error: parse \"tcp://a:b:1883\": invalid port \":b:1883\" after host", "tcp://a:b:1883"},
      {"http://cs:80a", "error: parse \"http://cs:80a\": invalid port \":80a\" after host",
       "error: parse \"http://cs:80a\": invalid port \":80a\" after host"},
      {"http://[::1]x", "error: parse \"http://[::1]x\": invalid port \"x\" after host",
       "error: parse \"http://[::1]x\": invalid port \"x\" after host"},
      {"http://[::1", "error: parse \"http://[::1\": missing ']' in host",
       "error: parse \"http://[::1\": missing ']' in host"},
      {"http://u:secret@cs/%zz", "error: parse \"http://u:***@cs/%zz\": invalid URL escape \"%zz\"",
       "error: parse \"http://u:***@cs/%zz\": invalid URL escape \"%zz\""},
      {"http://c s", "error: parse \"http://c s\": invalid character \" \" in URL",
       "error: parse \"http://c s\": invalid character \" \" in host name"},
      {"http://cs\n", "error: parse \"http://cs\n\": net/url: invalid control character in URL",
       "error: parse \"http://cs\n\": net/url: invalid control character in URL"},
      {"://host", "error: parse \"://host\": missing protocol scheme",
       "error: parse \"://host\": missing protocol scheme"},
      {"a b:c", "error: parse \"a b:c\": invalid character \" \" in URL",
       "error: parse \"a b:c\": first path segment in URL cannot contain colon"},
      {"http://", "error: parse \"http://\": missing host", "http://"},
      {"http://c%41s", "error: parse \"http://c%41s\": invalid character \"%\" in host name", "http://c%41s"},
      {"tcp://h<st", "error: parse \"tcp://h<st\": invalid character \"<\" in host name",
       "error: parse \"tcp://h<st\": invalid character \"<\" in host name"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every bad row; the streamed
  // input tells which row it was.
  for (const auto& c : cases) {
    EXPECT_EQ(ServerOutcome(c.text), c.server) << c.text;
    EXPECT_EQ(BrokerOutcome(c.text), c.broker) << c.text;
  }
}

TEST(UrlParts, ServerAndBrokerSplitTheAuthority) {
  auto s = ParseServerUrl("https://admin:pw@[fe80::1]:8443/p?q=1");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->scheme, "https");
  EXPECT_EQ(s->userinfo, "admin:pw");
  EXPECT_EQ(s->host, "[fe80::1]");
  // The brackets of an IPv6 literal belong to host, where they keep its colons apart from the
  // port; Hostname() drops them.
  EXPECT_EQ(s->Hostname(), "fe80::1");
  EXPECT_EQ(s->port, "8443");
  EXPECT_EQ(s->rest, "/p?q=1");

  auto b = ParseBrokerUrl("ws://us%40r:p%3Aw@host:9001/mqtt?x#y");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->scheme, "ws");
  EXPECT_TRUE(b->has_userinfo);
  // The parsed userinfo is still escaped. Decoding it whole turns "us%40r:p%3Aw" into "us@r:p:w"
  // with two colons, so code that needs name and password has to split at the colon before it
  // decodes.
  EXPECT_EQ(PercentDecode(b->userinfo), "us@r:p:w");
  // Unlike the server form, the broker form keeps the port inside host.
  EXPECT_EQ(b->host, "host:9001");
  EXPECT_EQ(b->path, "/mqtt");
  EXPECT_EQ(b->query, "x");
  EXPECT_EQ(b->fragment, "y");
}

TEST(UrlMasking, PasswordsNeverReachTheText) {
  // MaskUrlUserInfo works on the text as given, so "HTTP" keeps its case and "u:p@cs:1" gains no
  // slashes. In the last row the colon and the @ stand in the query, after the authority, so they
  // are not taken for user info.
  const struct {
    const char* in;
    const char* masked;    // MaskUrlUserInfo
    const char* redacted;  // RedactedServerUrl
  } cases[] = {
      {"http://admin:s3cret@cs:8080/x", "http://admin:***@cs:8080/x", "http://admin:***@cs:8080/x"},
      {"HTTP://a:b@cs", "HTTP://a:***@cs", "http://a:***@cs"},  // redacted text is the parsed one
      {"http://user@cs/x", "http://user@cs/x", "http://user@cs/x"},
      {"u:p@cs:1", "u:***@cs:1", "//u:***@cs:1"},
      {"http://a:b@c s", "http://a:***@c s", "http://a:b@c s"},  // does not parse: left as it is
      {"http://cs/x?m=a:b@c", "http://cs/x?m=a:b@c", "http://cs/x?m=a:b@c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskUrlUserInfo(c.in), c.masked) << c.in;
    EXPECT_EQ(RedactedServerUrl(c.in), c.redacted) << c.in;
  }
}

TEST(UrlBuilding, EscapesQueryAndPathSegments) {
  // Keys come out as a, b, c~ although b is given first. A blank becomes %20, not a plus sign, and
  // "ä" is escaped as its two UTF-8 bytes C3 and A4.
  EXPECT_EQ(EncodeQuery({{"b", "x y/z"}, {"a", "1"}, {"c~", "ä"}}), "a=1&b=x%20y%2Fz&c~=%C3%A4");
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EscapePathSegment("a/b:c@d e"), "a%2Fb:c@d%20e");
  // Only a complete escape is decoded: %41 gives "A", while %zz (no hex digits) and %4 (one digit
  // short) stay as they are.
  EXPECT_EQ(PercentDecode("%41%zz%4"), "A%zz%4");
}

TEST(GrpcTargets, SchemeGivesTransportAndDefaultPort) {
  struct Case {
    const char* url;
    const char* address;  // nullptr: refused
    bool tls;
    // For a refused row this is a part of the message, looked up with find; accepted rows leave it
    // null, and it must not be read there.
    const char* error;
  } cases[] = {
      {"http://cs.local:8080", "cs.local:8080", false, nullptr},
      {"http://cs.local:8080/", "cs.local:8080", false, nullptr},
      {"HTTP://cs.local", "cs.local:80", false, nullptr},
      {"https://cs.example.com", "cs.example.com:443", true, nullptr},
      {"https://[::1]:8443", "[::1]:8443", true, nullptr},
      {"127.0.0.2:8080", "127.0.0.2:8080", false, nullptr},
      {"ftp://cs.local", nullptr, false, "chirpstack server url 'ftp://cs.local': scheme 'ftp' is not http or https"},
      {"http://cs.local:8080/api", nullptr, false,
       "chirpstack server url 'http://cs.local:8080/api': has a path; the gRPC API takes none"},
      {"http://", nullptr, false, "failed to parse chirpstack server url 'http://': parse \"http://\": missing host"},
      {"http://bob:pw77@cs local", nullptr, false, "failed to parse chirpstack server url 'http://bob:***@cs local'"},
      {"//:8080", nullptr, false, "has no host"},
  };
  for (const auto& c : cases) {
    auto got = GrpcTargetOf(c.url);
    if (c.address == nullptr) {
      // ASSERT rather than EXPECT, because the lines below read error(), which needs a failed
      // result.
      ASSERT_FALSE(got) << c.url;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << c.url << ": " << got.error().Message();
      // "pw77" is the password in the row with the blank in its host; it must not show even though
      // that URL cannot be parsed.
      EXPECT_EQ(got.error().Message().find("pw77"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got) << c.url << ": " << got.error().Message();
    EXPECT_EQ(got->address, c.address) << c.url;
    EXPECT_EQ(got->tls, c.tls) << c.url;
  }
}

}  // namespace
}  // namespace kestor
