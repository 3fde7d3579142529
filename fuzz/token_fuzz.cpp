// The web API's bearer tokens: the Authorization header as a request carries it, the compact token
// split, decoded, its key selected and its signature and claims checked. An input that starts with
// '{' is taken as a claims object instead: signed with the server's key, it must verify exactly when
// its claims are valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <httplib.h>

#include "fuzz/quiet.hpp"
#include "webapi/auth.hpp"

namespace {

using namespace kestor;
using namespace kestor::webapi;

constexpr std::int64_t kNow = 1760000000;  // fixed, so a finding replays alike
constexpr std::string_view kSecret = "fuzz-token-secret";

const TokenParser& Parser() {
  static const TokenParser parser = [] {
    fuzz::QuietLogs();
    TokenParser p;
    p.AddHmacSecret({kTokenSecretKid, "oct", "HS512", std::string(kSecret)});
    p.AddHmacSecret({"other", "oct", "HS256", "second-secret"});
    return p;
  }();
  return parser;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TokenParser& parser = Parser();
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (!text.empty() && text.front() == '{') {
    const auto claims = OrderedJson::parse(text, nullptr, false);
    if (claims.is_discarded() || !claims.is_object()) return 0;
    const OrderedJson header = {{"alg", "HS512"}, {"kid", kTokenSecretKid}, {"typ", "JWT"}};
    auto token = SignToken(header, claims, kSecret);
    if (!token) return 0;
    const bool valid_claims = static_cast<bool>(ValidateClaims(Json::parse(claims.dump()), kNow));
    auto parsed = parser.Parse(*token, kNow);
    if (static_cast<bool>(parsed) != valid_claims) std::abort();
    return 0;
  }

  httplib::Request req;
  req.headers.emplace("Authorization", text);
  if (auto record = GetTokenFromHeader(req)) (void)parser.Parse(record->access_token, kNow);
  (void)parser.Parse(text, kNow);
  return 0;
}
