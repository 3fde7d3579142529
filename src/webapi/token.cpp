/*
 * Issues and checks compact tokens of the form header.claims.signature, with the parts in
 * base64url. CreateUserToken takes the secret named kTokenSecretKid from the parser, builds header
 * and claims and has SignToken encode and sign them. Parse goes the other way: split, decode,
 * choose a key with SelectKey, recompute the HMAC, compare, and only then judge the dates. Both
 * directions share the parser's list of secrets, so an issued token can be checked only while its
 * secret is in that list under the same kid and alg.
 */
#include "webapi/token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cmath>

#include <fmt/format.h>

#include "util/codec.hpp"

namespace kestor::webapi {
namespace {

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A JSON value as a general formatter prints it: text bare, absent as "<nil>".
std::string FormatValue(const Json* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  auto s = EncodeJson(*v);
  // The value is part of an error text, so one that cannot be encoded prints as "?" and the error
  // itself is kept.
  return s ? *s : "?";
}

const EVP_MD* DigestFor(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  // Parse turns the null into an error before it reaches Hmac.
  return nullptr;
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  // The digest is raw bytes and may contain zeros, so the length is passed: 32 for HS256, 64 for
  // HS512.
  return std::string(reinterpret_cast<char*>(out), len);
}

[[nodiscard]] Result<Json> DecodeSegment(std::string_view seg) {
  auto bytes = Base64UrlDecode(seg);
  if (!bytes) return Fail(Error::Wrap("token is malformed: %w", bytes.error()));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto st = CheckJsonDepth(text); !st) return Fail(fmt::format("token is malformed: {}", st.error().Message()));
  try {
    Json v = Json::parse(bytes->begin(), bytes->end());
    // Later code looks members up by name, and value() throws on anything but an object; "[1]" or
    // "3" stops here.
    if (!v.is_object()) return Fail("token is malformed: not a JSON object");
    return v;
  } catch (const Json::exception& e) {
    return Fail(fmt::format("token is malformed: {}", ParseErrorText(e)));
  }
}

// Whole seconds of a numeric date, rounded down as the time check does; nullopt when not a number.
std::optional<double> NumericDate(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  // 1700000000.9 becomes 1700000000, so at now = 1700000000 such an "exp" has already passed.
  return std::floor(v.get<double>());
}

// HMAC-SHA512 signature (raw bytes) of data.
std::string SignHs512(std::string_view secret, std::string_view data) { return Hmac(EVP_sha512(), secret, data); }

[[nodiscard]] Status ValidateClaims(const Json& claims, std::int64_t now) {
  bool expired = false;
  bool not_yet = false;
  if (auto it = claims.find("exp"); it != claims.end()) {
    const auto exp = NumericDate(*it);
    // A claim that is present but not a number counts as failed, not as absent. At now = 100, exp
    // 100 is expired and exp 101 is not; nbf 100 is valid and nbf 101 is not yet.
    expired = !exp || (*exp != 0 && !(static_cast<double>(now) < *exp));
  }
  if (auto it = claims.find("nbf"); it != claims.end()) {
    const auto nbf = NumericDate(*it);
    not_yet = !nbf || (*nbf != 0 && static_cast<double>(now) < *nbf);
  }
  if (not_yet) return Fail("token is not valid yet");
  if (expired) return Fail("token is expired");
  return {};
}

// Signs header and claims (already in their final member order) as a compact token.
[[nodiscard]] Result<std::string> SignToken(const OrderedJson& header, const OrderedJson& claims,
                                            std::string_view secret) {
  auto h = EncodeJson(header);
  if (!h) return Fail(Error::Wrap("failed to create JWT: %w", h.error()));
  auto c = EncodeJson(claims);
  if (!c) return Fail(Error::Wrap("failed to create JWT: %w", c.error()));
  // The signature covers this exact text, so it is built once and reused in the result.
  const std::string signing_input = Base64UrlEncode(AsBytes(*h)) + "." + Base64UrlEncode(AsBytes(*c));
  return signing_input + "." + Base64UrlEncode(AsBytes(SignHs512(secret, signing_input)));
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Fixed-size digests of both sides: the time taken does not depend on where they differ, nor
  // on whether their lengths do.
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  // CRYPTO_memcmp takes one length for both sides, which the equal digest sizes make possible.
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

Result<std::string> TokenParser::SelectKey(const Json& header) const {
  std::string alg;
  // A missing or non-text "alg" leaves alg empty, which ends in the last error below.
  if (auto it = header.find("alg"); it != header.end() && it->is_string()) alg = it->get<std::string>();
  const Json* kid = nullptr;
  if (auto it = header.find("kid"); it != header.end()) kid = &*it;
  if (alg.starts_with("RS")) {
    return Fail(fmt::format("no matching {} certificate (kid: {})", alg, FormatValue(kid)));
  }
  if (alg.starts_with("HS")) {
    for (const auto& s : hmac_secrets_) {
      if (s.alg != alg) continue;
      // The first hit is final: without a "kid", a second secret for the same alg is not tried. A
      // "kid" that is present but null or a number matches nothing.
      if (kid == nullptr || (kid->is_string() && kid->get<std::string>() == s.kid)) return s.secret;
    }
    return Fail(fmt::format("no matching {} secret (kid: {})", alg, FormatValue(kid)));
  }
  return Fail(fmt::format("no matching {} certificate/secret (kid: {})", alg, FormatValue(kid)));
}

Result<ParsedToken> TokenParser::Parse(std::string_view token) const { return Parse(token, NowSeconds()); }

Result<ParsedToken> TokenParser::Parse(std::string_view token, std::int64_t now) const {
  const auto dot1 = token.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // Exactly two dots are needed: "a.b" has no dot2 and "a.b.c.d" has a third dot, so both fail;
  // "a.b.c" gives dot1 = 1 and dot2 = 3.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail("token contains an invalid number of segments");
  }
  ParsedToken parsed;
  auto header = DecodeSegment(token.substr(0, dot1));
  if (!header) return Fail(header.error());
  auto claims = DecodeSegment(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claims) return Fail(claims.error());
  parsed.header = std::move(*header);
  parsed.claims = std::move(*claims);

  auto key = SelectKey(parsed.header);
  if (!key) return Fail(key.error());
  // Must follow SelectKey: value() throws when "alg" is present but not text, and a key is found
  // only when it is text starting with "HS".
  const std::string alg = parsed.header.value("alg", "");
  const EVP_MD* md = DigestFor(alg);
  if (md == nullptr) return Fail("signing method (alg) is unavailable");
  auto signature = Base64UrlDecode(token.substr(dot2 + 1));
  if (!signature) return Fail(Error::Wrap("token is malformed: %w", signature.error()));
  // Computed over the received characters up to the second dot, not over re-encoded JSON, whose
  // spacing or member order could differ.
  const std::string expected = Hmac(md, *key, token.substr(0, dot2));
  const std::string_view got(reinterpret_cast<const char*>(signature->data()), signature->size());
  if (!ConstantTimeEquals(expected, got)) return Fail("signature is invalid");
  if (auto st = ValidateClaims(parsed.claims, now); !st) return Fail(st.error());
  parsed.valid = true;
  return parsed;
}

[[nodiscard]] Result<TokenRecord> CreateUserToken(const TokenParser& parser, const std::string& user) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto expiry = now + seconds(kTokenLifetimeSeconds);
  // Fractions of a second are cut off here but kept in the record's expiry, so the claim can end
  // up to a second earlier.
  const auto exp = duration_cast<seconds>(expiry.time_since_epoch()).count();
  const auto iat = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();

  const HmacSecret* secret = nullptr;
  for (const auto& s : parser.HmacSecrets()) {
    // Only the kid is compared. The header below says HS512 in any case, so Parse finds this
    // secret again only if it was added with that alg.
    if (s.kid == kTokenSecretKid) {
      secret = &s;
      break;
    }
  }
  if (secret == nullptr) return Fail("failed to create JWT: no token secret");

  OrderedJson claims = OrderedJson::object();
  claims["iss"] = kTokenIssuer;
  if (!user.empty()) claims["sub"] = user;
  claims["aud"] = OrderedJson::array({""});
  claims["exp"] = exp;
  claims["iat"] = iat;
  const OrderedJson header = {{"alg", "HS512"}, {"kid", secret->kid}, {"typ", "JWT"}};
  auto token = SignToken(header, claims, secret->secret);
  if (!token) return Fail(token.error());
  return TokenRecord{*token, "bearer", "", expiry};
}

}  // namespace kestor::webapi
