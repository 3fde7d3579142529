#include "chirpstack/api_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/codec.hpp"

namespace kestor::chirpstack {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

std::string Jwt(const std::string& claims) {
  return Base64UrlEncode(AsBytes(R"({"alg":"HS256","typ":"JWT"})")) + "." + Base64UrlEncode(AsBytes(claims)) + ".c2ln";
}

TEST(JwtExpiryTest, ReadsExpFromTheClaims) {
  struct Case {
    std::string token;
    std::optional<std::int64_t> want;
  } cases[] = {
      {Jwt(R"({"aud":"chirpstack","exp":1710751267,"typ":"user"})"), 1710751267},
      {Jwt(R"({"exp":1710751267.9})"), 1710751267},
      {Jwt(R"({"aud":"chirpstack","typ":"key"})"), std::nullopt},  // an API key does not run out
      {Jwt(R"({"exp":"1710751267"})"), std::nullopt},
      {Jwt(R"({"exp":-1e300})"), std::nullopt},
      {Jwt("not json"), std::nullopt},
      {"only.two", std::nullopt},
      {"no-dots-at-all", std::nullopt},
      {"a.!!!.c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(JwtExpiry(c.token), c.want) << c.token;
}

TEST(TokenRenewalTimeTest, AQuarterOfTheLifetimeBeforeExpiryAtMostAnHour) {
  const Clock::time_point issued(std::chrono::seconds(1'700'000'000));
  const auto at = [&](std::chrono::seconds lifetime) {
    return TokenRenewalTime(issued, (issued + lifetime).time_since_epoch() / 1s) - issued;
  };
  EXPECT_EQ(at(24h), 23h);  // the login token of v4: renewed after 23 hours
  EXPECT_EQ(at(2h), 1h + 30min);
  EXPECT_EQ(at(8s), 6s);
  EXPECT_EQ(at(0s), 0s);
  EXPECT_EQ(TokenRenewalTime(issued, std::nullopt) - issued, 23h);  // no expiry: taken as 24 hours
  // A token that ran out before it was issued (clocks apart) is renewed at once.
  EXPECT_LE(TokenRenewalTime(issued, (issued - 1h).time_since_epoch() / 1s), issued);
}

TEST(NotFoundOrHiddenTest, NotFoundAndUnauthenticatedWithoutAMessage) {
  EXPECT_TRUE(NotFoundOrHidden(ApiError(grpc::Status(grpc::StatusCode::NOT_FOUND, "Object does not exist (id: x)"))));
  EXPECT_TRUE(NotFoundOrHidden(ApiError(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, ""))));
  EXPECT_TRUE(NotFoundOrHidden(Error::Wrap("lookup: %w", ApiError(grpc::Status(grpc::StatusCode::NOT_FOUND, "x")))));
  EXPECT_FALSE(NotFoundOrHidden(ApiError(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "InvalidSignature"))));
  EXPECT_FALSE(NotFoundOrHidden(ApiError(grpc::Status(grpc::StatusCode::INTERNAL, ""))));
  EXPECT_FALSE(NotFoundOrHidden(Error("no kind")));
  const Error e = ApiError(grpc::Status(grpc::StatusCode::NOT_FOUND, "Object does not exist (id: 01)"));
  EXPECT_EQ(e.Message(), "rpc error: code = NotFound desc = Object does not exist (id: 01)");
  EXPECT_EQ(e.Detail(), "Object does not exist (id: 01)");
  EXPECT_TRUE(e.Has(ErrorKind::kGrpcStatus, static_cast<int>(grpc::StatusCode::NOT_FOUND)));
}

TEST(ApiClientTest, AServerUrlThatIsNoGrpcTargetIsRefused) {
  auto client = ApiClient::New("ftp://user:pw123@cs.local", ApiCredentials{});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(),
            "chirpstack server url 'ftp://user:***@cs.local': scheme 'ftp' is not http or https");
  auto made = ApiClient::New("http://127.0.0.1:1", ApiCredentials{"key", "", ""});
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->Address(), "127.0.0.1:1");
}

}  // namespace
}  // namespace kestor::chirpstack
