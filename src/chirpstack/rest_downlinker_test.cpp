/*
 * Covers what a downlink goes through before it is queued: converting the configured value,
 * deciding how long a token is reused, and refusing unsuitable registers. The refusal tests build
 * a real RestDownlinker from YAML text and look at both the returned error and the captured log.
 * No server is needed, because a request that passes the checks ends in a failed login.
 */
#include "chirpstack/rest_downlinker.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "support/log_capture.hpp"
#include "util/codec.hpp"

namespace kestor::chirpstack {
namespace {

using ::testing::TestWithParam;
using ::testing::ValuesIn;

struct PayloadCase {
  const char* name;
  const char* value;
  bool ok;
  // Compared in full for a success, but only as a prefix for an error.
  const char* want;  // Base64 text, or the start of the error
};

// Hex needs the exact prefix "0x"; anything else is taken as Base64, so "0X0102" fails there.
// 0xA1b2 is the bytes A1 B2, whose bits split into 40, 27 and 8, giving "obI=". An empty payload
// is valid in both notations.
const PayloadCase kPayloadCases[] = {
    {"HexBecomesBase64", "0x0102", true, "AQI="},
    {"HexUpperDigits", "0xA1b2", true, "obI="},
    {"EmptyHexIsEmptyPayload", "0x", true, ""},
    {"CapitalXIsNotHex", "0X0102", false, "illegal base64 data"},
    {"Base64SentUnchanged", "AQI=", true, "AQI="},
    {"Base64MissingPadding", "AQI", false, "illegal base64 data"},
    {"OddHexDigits", "0x123", false, "encoding/hex: odd length hex string"},
    {"NotHex", "0x01zz", false, "encoding/hex: invalid byte"},
    {"EmptyValueIsEmptyPayload", "", true, ""},
    {"OneCharacterFailsBase64", "A", false, "illegal base64 data"},
};

class PayloadTest : public TestWithParam<PayloadCase> {};

struct TokenCase {
  const char* name;
  std::string claims;                 // the middle segment's JSON; empty: no such segment
  std::optional<std::int64_t> until;  // seconds since the epoch; none: kept until refused
};

// Only the middle segment varies, since TokenReuseUntil reads neither the first nor the last.
// Empty claims give a text without dots, which tests the missing segment.
std::string TokenWith(const std::string& claims) {
  if (claims.empty()) return "no-dots-here";
  return "eyJhbGciOiJIUzI1NiJ9." + Base64UrlEncode(AsBytes(claims)) + ".c2ln";
}

TEST(TokenReuseUntilTest, AMinuteBeforeExpOrUntilRefused) {
  // The half second in the double case is cut off before the minute is taken away, so both numeric
  // rows expect 1899999940. A negative or textual exp counts as none.
  const TokenCase cases[] = {
      {"ExpInSeconds", R"({"exp": 1900000000, "sub": "user"})", 1900000000 - 60},
      {"ExpAsDouble", R"({"exp": 1900000000.5})", 1900000000 - 60},
      {"NoExp", R"({"sub": "user"})", std::nullopt},
      {"ExpNotANumber", R"({"exp": "soon"})", std::nullopt},
      {"NegativeExp", R"({"exp": -5})", std::nullopt},
      {"ClaimsNotJson", "not json", std::nullopt},
      {"NotAToken", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = TokenReuseUntil(TokenWith(c.claims));
    if (c.until) {
      EXPECT_EQ(got, std::chrono::system_clock::time_point(std::chrono::seconds(*c.until))) << c.name;
    } else {
      EXPECT_EQ(got, std::chrono::system_clock::time_point::max()) << c.name;
    }
  }
}

TEST_P(PayloadTest, ConfiguredValue) {
  const auto& c = GetParam();
  auto got = ConfiguredPayloadBase64(c.value);
  // The streamed text shows the unexpected value or the unexpected error, whichever the result
  // holds.
  ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().Message());
  if (c.ok) {
    EXPECT_EQ(*got, c.want);
  } else {
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
}

INSTANTIATE_TEST_SUITE_P(Downlink, PayloadTest, ValuesIn(kPayloadCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Refusals decided before any REST call. The server points at a port nothing listens on, so a
// call that should not happen would fail with a different error.
class RefusalTest : public ::testing::Test {
 protected:
  // The defaults go in first and the YAML is read over them. Each register is there for one
  // outcome: address 2 has a bad port with a good value, 3 and 4 have a good port with a bad
  // value, and 10 reserves two registers for a variable payload. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    SetupDefaultConfig(loader_);
    ASSERT_TRUE(loader_.ReadText(R"(
chirpstack:
  server: http://127.0.0.1:1
  username: admin
  password: admin
mapping:
  - devEUI: "0102030405060708"
    register:
      - {addr: 1, type: uint16, value: temperature}
      - {addr: 2, type: downlink, port: 0, value: "0x01"}
      - {addr: 3, type: downlink, port: 5, value: "0x123"}
      - {addr: 4, type: downlink, port: 5, value: "AQI"}
      - {addr: 10, type: downlink-var, len: 2}
)",
                                 "yaml"));
    downlinker_ = std::make_unique<RestDownlinker>(loader_.CachedMappings().first, GetChirpstack(loader_));
  }
  bool Logged(std::string_view text) const { return logs_.Has(text); }

  config::Loader loader_;
  // Made in SetUp and not as a plain member, because it needs the configuration that is loaded
  // there.
  std::unique_ptr<RestDownlinker> downlinker_;
  // Capturing starts before SetUp runs and includes debug lines, so the test that expects an empty
  // log also requires that loading the configuration logs nothing.
  test::LogCapture logs_{Level::kDebug};
};

struct RefusalCase {
  std::uint16_t address;
  const char* error;
  const char* log;
};

TEST_F(RefusalTest, AddDownlinkRefusals) {
  // Address 10 is a downlink register too, but its payload comes from the caller, so the call for
  // configured values refuses it just like the plain uint16 register.
  const RefusalCase cases[] = {
      {99, "no register found", "No register match in config!"},
      {1, "invalid register address", "Can't add downlink from non-downlink register!"},
      {10, "invalid register address", "Can't add downlink from non-downlink register!"},
      {2, "invalid downlink port", "Invalid port for downlink (0)"},
      {3, "encoding/hex: odd length hex string", "Failed to decode hex downlink"},
      {4, "illegal base64 data at input byte 0", "Failed to decode base64 downlink"},
  };
  for (const auto& c : cases) {
    auto got = downlinker_->AddDownlink(c.address);
    ASSERT_FALSE(got) << c.address;
    EXPECT_EQ(got.error().Message(), c.error) << c.address;
    EXPECT_TRUE(Logged(c.log)) << c.log;
  }
}

// Address 10 and the one-byte payload are both valid, which leaves the port as the sole reason for
// the refusal.
TEST_F(RefusalTest, VarDownlinkPortZeroLogsNothing) {
  const std::uint8_t payload[] = {1};
  auto got = downlinker_->AddVarDownlink(10, 0, payload);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "downlink-var: invalid port specified");
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(RefusalTest, VarDownlinkUnknownAddressGivesNothing) {
  const std::uint8_t payload[] = {1};
  auto got = downlinker_->AddVarDownlink(77, 3, payload);
  // Two levels are checked: the call itself succeeds, and the optional inside is empty. An unknown
  // address is therefore no error here, whereas AddDownlink answers it with "no register found".
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(Logged("Not a main var downlink register, not triggering downlink."));
}

TEST_F(RefusalTest, VarDownlinkWrongType) {
  const std::uint8_t payload[] = {1};
  // Address 2 is a downlink with a configured value, which cannot take a payload from the caller.
  auto got = downlinker_->AddVarDownlink(2, 3, payload);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "downlink-var: invalid register type");
  EXPECT_TRUE(Logged("Invalid register type for variable downlink sending"));
}

TEST_F(RefusalTest, VarDownlinkTooLong) {
  const std::uint8_t payload[] = {1, 2, 3, 4, 5};
  auto got = downlinker_->AddVarDownlink(10, 3, payload);
  ASSERT_FALSE(got);
  // The length is configured in 16-bit registers but compared in bytes: len 2 reserves 4, so 5
  // bytes are one too many.
  EXPECT_EQ(got.error().Message(), "dl-var too long: 5 bytes requested, but only 4 bytes reserved");
  EXPECT_TRUE(Logged("DL-Var: Requested length is too long"));
  EXPECT_TRUE(Logged("cfgLen=4"));
  EXPECT_TRUE(Logged("reqLen=5"));
}

TEST_F(RefusalTest, VarDownlinkWithinLengthGoesToTheServer) {
  // 4 bytes fit len 2: the call goes on to the login, which fails against the closed port.
  const std::uint8_t payload[] = {1, 2, 3, 4};
  auto got = downlinker_->AddVarDownlink(10, 3, payload);
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().Message().starts_with("failed to login to loraserver: POST http://127.0.0.1:1/api/internal/login"))
      << got.error().Message();
  EXPECT_TRUE(Logged("Error on chirpstack login"));
}

}  // namespace
}  // namespace kestor::chirpstack
