/*
 * Checks the bearer-token pieces one at a time: which claims and keys the parser accepts, how a
 * token is cut out of the request header, how the secret file is made and kept, and the byte
 * comparison. Hand-made tokens are signed by SignHs512 and parsed at a fixed time, so limits can
 * be tested to the second. The secret-file test works on real files in a temporary directory that
 * it removes.
 */
#include "webapi/auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/jwt.hpp"
#include "util/codec.hpp"

namespace kestor::webapi {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

// A token of the two JSON values signed with HMAC-SHA512 under `secret`.
std::string SignHs512(const Json& header, const Json& claims, std::string_view secret) {
  // The signature is HMAC-SHA512 whatever `alg` the header names, so a header can disagree with
  // how its token was signed.
  return test::MakeToken(header.dump(), claims.dump(), secret);
}

TokenParser ParserWithSecret() {
  TokenParser parser;
  // The key is registered under an id and an algorithm: a token's header has to agree with the
  // algorithm, and with the id when it names one.
  parser.AddHmacSecret({kTokenSecretKid, "", "HS512", "secret"});
  return parser;
}

TEST(WebApiTokenParser, ClaimTimeRules) {
  struct Case {
    std::string name;
    Json claims;
    std::string error;  // empty: valid
  };
  // A token is expired from the second `exp` names: kNow + 0.5 counts as kNow and fails, kNow + 1
  // passes. `nbf` is already met in its own second. Zero counts as no limit, while text fails the
  // check it belongs to. When both limits fail, the `nbf` message is the one reported.
  const Case cases[] = {
      {"no times", Json::object(), ""},
      {"exp ahead", {{"exp", kNow + 1}}, ""},
      {"exp now", {{"exp", kNow}}, "token is expired"},
      {"exp a second ago", {{"exp", kNow - 1}}, "token is expired"},
      {"exp fraction within this second", {{"exp", kNow + 0.5}}, "token is expired"},
      {"exp 0 is absent", {{"exp", 0}}, ""},
      {"exp text", {{"exp", "soon"}}, "token is expired"},
      {"exp null", {{"exp", nullptr}}, "token is expired"},
      {"nbf now", {{"nbf", kNow}}, ""},
      {"nbf ahead", {{"nbf", kNow + 1}}, "token is not valid yet"},
      {"nbf 0 is absent", {{"nbf", 0}}, ""},
      {"nbf text", {{"nbf", "x"}}, "token is not valid yet"},
      {"both fail", {{"exp", kNow - 5}, {"nbf", kNow + 5}}, "token is not valid yet"},
      {"iat ahead ignored", {{"iat", kNow + 1000}}, ""},
  };
  const TokenParser parser = ParserWithSecret();
  const Json header = {{"alg", "HS512"}, {"kid", kTokenSecretKid}, {"typ", "JWT"}};
  for (const auto& c : cases) {
    const auto parsed = parser.Parse(SignHs512(header, c.claims, "secret"), kNow);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().Message();
      EXPECT_TRUE(parsed->valid) << c.name;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error().Message(), c.error) << c.name;
    }
  }
}

TEST(WebApiTokenParser, KeySelectionErrors) {
  const TokenParser parser = ParserWithSecret();
  struct Case {
    Json header;
    std::string error;
  };
  // The tokens are signed with the right secret, so each refusal comes from choosing the key, not
  // from the signature. HS256 with a known id fails because the algorithm must fit too. A numeric
  // id is printed as its number, and an `alg` that is no text as an empty name, which leaves two
  // blanks in a row in the last message.
  const Case cases[] = {
      {{{"alg", "HS256"}, {"kid", "OauthTokenSecret"}}, "no matching HS256 secret (kid: OauthTokenSecret)"},
      {{{"alg", "HS512"}, {"kid", "other"}}, "no matching HS512 secret (kid: other)"},
      {{{"alg", "HS512"}, {"kid", 7}}, "no matching HS512 secret (kid: 7)"},
      {{{"alg", "RS256"}}, "no matching RS256 certificate (kid: <nil>)"},
      {{{"alg", "none"}}, "no matching none certificate/secret (kid: <nil>)"},
      {{{"alg", 5}}, "no matching  certificate/secret (kid: <nil>)"},
  };
  const Json claims = {{"exp", kNow + 60}};
  for (const auto& c : cases) {
    auto parsed = parser.Parse(SignHs512(c.header, claims, "secret"), kNow);
    ASSERT_FALSE(parsed.has_value()) << c.error;
    EXPECT_EQ(parsed.error().Message(), c.error);
  }
  // The key found is the one that verifies the signature: a header without "kid" matches any.
  for (const Json& header : {Json{{"alg", "HS512"}}, Json{{"alg", "HS512"}, {"kid", "OauthTokenSecret"}}}) {
    auto parsed = parser.Parse(SignHs512(header, claims, "secret"), kNow);
    ASSERT_TRUE(parsed.has_value()) << header.dump() << ": " << parsed.error().Message();
    EXPECT_TRUE(parsed->valid);
    auto forged = parser.Parse(SignHs512(header, claims, "not the secret"), kNow);
    ASSERT_FALSE(forged.has_value()) << header.dump();
    EXPECT_EQ(forged.error().Message(), "signature is invalid");
  }
}

TEST(WebApiTokenParser, IssuedTokensParseUntilTheyExpire) {
  TokenParser parser;
  parser.AddHmacSecret({kTokenSecretKid, "", "HS512", "secret"});
  auto token = CreateUserToken(parser, "");
  ASSERT_TRUE(token.has_value());
  auto parsed = parser.Parse(token->access_token);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_TRUE(parsed->valid);
  EXPECT_FALSE(parsed->claims.contains("sub"));  // empty user name: no subject
  const auto exp = parsed->claims["exp"].get<std::int64_t>();
  // `exp` itself is already too late and one second earlier is still in time, the same limit as in
  // ClaimTimeRules.
  EXPECT_FALSE(parser.Parse(token->access_token, exp).has_value());
  EXPECT_TRUE(parser.Parse(token->access_token, exp - 1).has_value());

  TokenParser other;
  other.AddHmacSecret({kTokenSecretKid, "", "HS512", "another"});
  EXPECT_FALSE(other.Parse(token->access_token).has_value());
  EXPECT_FALSE(CreateUserToken(TokenParser(), "admin").has_value());  // no secret
}

TEST(WebApiGetTokenFromHeader, SchemeAndPieces) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> token;
  };
  // The blank after the scheme decides: without one there is no token at all, while a lone
  // trailing blank or two blanks in a row give a token that is present but empty.
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"Bearer", std::nullopt}, {"Bearerabc", std::nullopt},
      {"Basic abc", std::nullopt},  {"Bearer abc", "abc"},    {"BEARER abc", "abc"},
      {"bearer abc def", "abc"},    {"Bearer  abc", ""},      {"Bearer ", ""},
  };
  for (const auto& c : cases) {
    Request req;
    if (c.header) req.headers.emplace("Authorization", *c.header);
    const auto t = GetTokenFromHeader(req);
    ASSERT_EQ(t.has_value(), c.token.has_value()) << c.header.value_or("<none>");
    if (t) {
      EXPECT_EQ(t->access_token, *c.token);
    }
  }
}

TEST(WebApiTokenSecret, ConfiguredWinsElseGeneratedOnceAndKept) {
  // The process id keeps simultaneous runs apart. Leftovers under a reused id are removed first,
  // or an old secret would be read back where a new one is expected.
  const auto dir = std::filesystem::temp_directory_path() / ("kestor-secret-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(*LoadOrCreateTokenSecret("from-config", dir.string()), "from-config");
  EXPECT_FALSE(std::filesystem::exists(dir / "token-secret"));

  auto first = LoadOrCreateTokenSecret("", (dir / "data").string());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data/token-secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*LoadOrCreateTokenSecret("", (dir / "data").string()), *first);

  // A secret readable by others is kept but restricted.
  ::chmod((dir / "data/token-secret").c_str(), 0644);
  // The secret must survive the change of mode, or tokens already signed with it would stop
  // verifying.
  EXPECT_EQ(*LoadOrCreateTokenSecret("", (dir / "data").string()), *first);
  ASSERT_EQ(::stat((dir / "data/token-secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty file is replaced by a new secret.
  std::ofstream(dir / "data/token-secret", std::ios::trunc).close();
  auto renewed = LoadOrCreateTokenSecret("", (dir / "data").string());
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->size(), 64u);
  EXPECT_NE(*renewed, *first);
  std::filesystem::remove_all(dir);
}

TEST(WebApiConstantTimeEquals, ComparesBytes) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  // A shared beginning is not enough: the lengths must be equal too.
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEquals("", "a"));
}

}  // namespace
}  // namespace kestor::webapi
