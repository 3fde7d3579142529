/*
 * Checks the two uplink readers on small JSON documents, then the per-device table they feed. Both
 * parameterized suites use the same case type, each with its own reader and expected values. The
 * last test records two uplinks under differently cased EUIs and expects a single record.
 */
#include "model/device_activity.hpp"

#include <gtest/gtest.h>

namespace kestor {
namespace {

// Members left out of want are unset, so {} expects no reading at all.
struct FactsCase {
  const char* name;
  const char* document;
  UplinkFacts want;
};

class UplinkFactsTest : public testing::TestWithParam<FactsCase> {};

// dev_eui is not compared here; V3ReadingNamesNoDevice covers it for this reader.
TEST_P(UplinkFactsTest, ReadsPortCounterAndBestSignal) {
  const UplinkFacts got = ReadUplinkFacts(nlohmann::json::parse(GetParam().document));
  EXPECT_EQ(got.f_port, GetParam().want.f_port);
  EXPECT_EQ(got.f_cnt, GetParam().want.f_cnt);
  EXPECT_EQ(got.rssi, GetParam().want.rssi);
  EXPECT_EQ(got.snr, GetParam().want.snr);
}

// FractionsCut shows truncation toward zero: 2.9 gives 2 and -1.5 gives -1, not -2. 9.3e18 lies
// just above the signed 64-bit maximum of about 9.22e18, so it gives no reading. In
// BestOfEachOverGateways, -71 comes from the second gateway and 9.5 from the first; the text "-1"
// would be the highest RSSI if it counted, and the bare 7 is skipped as a non-object.
INSTANTIATE_TEST_SUITE_P(
    Activity, UplinkFactsTest,
    testing::Values(
        FactsCase{"Empty", "{}", {}}, FactsCase{"NotAnObject", "[1]", {}},
        FactsCase{"PortAndCounter", R"({"fPort":2,"fCnt":4294967295})", {2, 4294967295LL, std::nullopt, std::nullopt}},
        FactsCase{"TextCounterIgnored", R"({"fPort":"2","fCnt":null})", {}},
        FactsCase{"FractionsCut", R"({"fPort":2.9,"fCnt":-1.5})", {2, -1, std::nullopt, std::nullopt}},
        FactsCase{"BeyondSixtyFourBitsIgnored", R"({"fPort":-7.7e38,"fCnt":9.3e18})", {}},
        // The best of each over the gateways, taken on its own (the strongest RSSI need not have the best SNR).
        FactsCase{"BestOfEachOverGateways",
                  R"({"rxInfo":[{"rssi":-110,"loRaSNR":9.5},{"rssi":-71,"loRaSNR":-3},{"rssi":"-1"},7]})",
                  {std::nullopt, std::nullopt, -71, 9.5}},
        FactsCase{"RxInfoNotAnArray", R"({"rxInfo":{"rssi":-1}})", {}}),
    [](const auto& info) { return info.param.name; });

class UplinkFactsV4Test : public testing::TestWithParam<FactsCase> {};

// The v4 reading takes the SNR from "snr" and the device from deviceInfo.devEui (the empty text
// when the document names none); the rest reads as in v3.
TEST_P(UplinkFactsV4Test, ReadsTheV4Names) {
  const UplinkFacts got = ReadUplinkFactsV4(nlohmann::json::parse(GetParam().document));
  EXPECT_EQ(got.f_port, GetParam().want.f_port);
  EXPECT_EQ(got.f_cnt, GetParam().want.f_cnt);
  EXPECT_EQ(got.rssi, GetParam().want.rssi);
  EXPECT_EQ(got.snr, GetParam().want.snr);
  EXPECT_EQ(got.dev_eui, GetParam().want.dev_eui);
}

// Whole carries loRaSNR 20 as a decoy: it would beat the expected 9 if this reader looked at the
// v3 name. DevEuiNotAText also shows that port 0 is a reading, distinct from an absent port.
INSTANTIATE_TEST_SUITE_P(
    Activity, UplinkFactsV4Test,
    testing::Values(FactsCase{"Empty", "{}", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""}},
                    FactsCase{"NotAnObject", "[1]", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""}},
                    FactsCase{"Whole",
                              R"({"deviceInfo":{"devEui":"70b3d57ed0001a2b"},"fPort":2,"fCnt":1342,)"
                              R"("rxInfo":[{"rssi":-87,"snr":7.5,"loRaSNR":20},{"rssi":-95,"snr":9}]})",
                              {2, 1342, -87, 9, "70b3d57ed0001a2b"}},
                    FactsCase{"V3SnrNameIsNotRead",
                              R"({"rxInfo":[{"rssi":-87,"loRaSNR":7.5}]})",
                              {std::nullopt, std::nullopt, -87, std::nullopt, ""}},
                    FactsCase{"DevEuiNotAText",
                              R"({"deviceInfo":{"devEui":7},"fPort":0})",
                              {0, std::nullopt, std::nullopt, std::nullopt, ""}},
                    FactsCase{"DeviceInfoNotAnObject",
                              R"({"deviceInfo":"x"})",
                              {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""}}),
    [](const auto& info) { return info.param.name; });

// Both spellings of the EUI are present in the document, yet dev_eui must stay unset, which marks
// a format whose device name is not checked.
TEST(Activity, V3ReadingNamesNoDevice) {
  EXPECT_FALSE(
      ReadUplinkFacts(nlohmann::json::parse(R"({"devEUI":"70b3d57ed0001a2b","deviceInfo":{"devEui":"x"}})")).dev_eui);
}

TEST(Activity, RecordsCountAndLastUplinkWithoutRegardToCase) {
  DeviceActivity activity;
  EXPECT_FALSE(activity.Get("0011223344556677"));
  const Timestamp t1(std::chrono::seconds(100)), t2(std::chrono::seconds(200));
  activity.Record("00112233445566AA", t1, UplinkFacts{1, std::nullopt, std::nullopt, std::nullopt},
                  std::make_shared<const std::string>("{\"a\":1}"));
  activity.Record("00112233445566aa", t2, UplinkFacts{2, std::nullopt, std::nullopt, std::nullopt},
                  std::make_shared<const std::string>("{\"a\":2}"));
  // A third spelling, used by neither Record call, so the lookup has to fold case as well as the
  // writes.
  const auto seen = activity.Get("00112233445566Aa");
  ASSERT_TRUE(seen);
  // The count adds up over both uplinks, while time, facts and document come from the second
  // alone.
  EXPECT_EQ(seen->uplink_count, 2u);
  EXPECT_EQ(seen->last_uplink, t2);
  EXPECT_EQ(seen->facts.f_port, 2);
  EXPECT_EQ(*seen->document, "{\"a\":2}");
}

}  // namespace
}  // namespace kestor
