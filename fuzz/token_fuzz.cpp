// The web API's bearer tokens: the Authorization header as a request carries it, the compact token
// split, decoded, its key selected and its signature and claims checked. An input that starts with
// '{' is taken as a claims object instead: signed with the server's key, it must verify exactly when
// its claims are valid by the rule written out again below.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <httplib.h>

#include "fuzz/quiet.hpp"
#include "tests/support/support/jwt.hpp"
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

// The claim rule as the oracle: "exp" and "nbf" may be absent or 0; else "exp" must be a number
// whose whole seconds lie after now, "nbf" one whose whole seconds do not.
bool ClaimsValid(const Json& claims) {
  auto holds = [&](const char* name, auto rule) {
    const auto it = claims.find(name);
    if (it == claims.end()) return true;
    if (!it->is_number()) return false;
    const double t = std::floor(it->get<double>());
    return t == 0 || rule(t);
  };
  return holds("exp", [](double t) { return static_cast<double>(kNow) < t; }) &&
         holds("nbf", [](double t) { return t <= static_cast<double>(kNow); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TokenParser& parser = Parser();
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (!text.empty() && text.front() == '{') {
    const auto claims = OrderedJson::parse(text, nullptr, false);
    if (claims.is_discarded() || !claims.is_object()) return 0;
    const OrderedJson header = {{"alg", "HS512"}, {"kid", kTokenSecretKid}, {"typ", "JWT"}};
    const std::string token = test::MakeToken(header.dump(), claims.dump(), kSecret);
    const bool valid_claims = ClaimsValid(Json::parse(claims.dump()));
    auto parsed = parser.Parse(token, kNow);
    if (static_cast<bool>(parsed) != valid_claims) std::abort();
    return 0;
  }

  httplib::Request req;
  req.headers.emplace("Authorization", text);
  if (auto record = GetTokenFromHeader(req)) (void)parser.Parse(record->access_token, kNow);
  (void)parser.Parse(text, kNow);
  return 0;
}
