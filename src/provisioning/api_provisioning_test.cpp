#include "provisioning/api_provisioning.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace kestor::provisioning {
namespace {

TEST(BuildApiRecordsTest, DeviceKeysAndGatewayForAMapping) {
  Mapping m;
  m.dev_eui = "70B3D57ED0001A2B";
  m.dev_name = "cellar";
  m.app_key = "2B7E151628AED2A6ABF7158809CF4F3C";
  const Uuid profile = ParseUuid("F293E453-6D9C-4A22-8C4D-99B2DBE4E94F").value();

  const api::Device device = BuildApiDevice(m, profile, "17c82e96-be03-4f38-aef3-f83d48582d97");
  EXPECT_EQ(device.dev_eui(), "70B3D57ED0001A2B");
  EXPECT_EQ(device.name(), "cellar");
  EXPECT_EQ(device.description(), "Created by Modbus Server");
  EXPECT_EQ(device.application_id(), "17c82e96-be03-4f38-aef3-f83d48582d97");
  EXPECT_EQ(device.device_profile_id(), "f293e453-6d9c-4a22-8c4d-99b2dbe4e94f");
  EXPECT_TRUE(device.skip_fcnt_check());
  EXPECT_FALSE(device.is_disabled());
  EXPECT_TRUE(device.tags().empty());
  m.dev_name.clear();
  EXPECT_EQ(BuildApiDevice(m, profile, "").name(), "70B3D57ED0001A2B");

  // LoRaWAN 1.0.x devices join with nwk_key: the AppKey goes there (and in app_key, as under v3).
  const api::DeviceKeys keys = BuildApiDeviceKeys(m);
  EXPECT_EQ(keys.dev_eui(), "70B3D57ED0001A2B");
  EXPECT_EQ(keys.nwk_key(), "2B7E151628AED2A6ABF7158809CF4F3C");
  EXPECT_EQ(keys.app_key(), "2B7E151628AED2A6ABF7158809CF4F3C");
  EXPECT_EQ(keys.gen_app_key(), "");

  const api::Gateway gw = BuildApiGateway("B827EBFFFE6C3A11", "52f14cd4-c6f1-4fbd-8f87-4025e1d49242", 45);
  EXPECT_EQ(gw.gateway_id(), "B827EBFFFE6C3A11");
  EXPECT_EQ(gw.name(), "modbus-gateway");
  EXPECT_EQ(gw.description(), "Created by Modbus Server");
  EXPECT_EQ(gw.tenant_id(), "52f14cd4-c6f1-4fbd-8f87-4025e1d49242");
  EXPECT_EQ(gw.stats_interval(), 45u);
  EXPECT_EQ(gw.downlink_priority(), 10u);  // some v4 releases refuse 0
  EXPECT_FALSE(gw.has_location());
}

DeviceActivation Session() {
  DeviceActivation a;
  a.dev_eui = {0x70, 0xb3, 0xd5, 0x7e, 0xd0, 0x00, 0x1a, 0x2b};
  a.dev_addr = {0x26, 0x01, 0x1b, 0xda};
  a.s_nwk_s_int_key = std::vector<std::uint8_t>(16, 0xA1);
  a.f_nwk_s_int_key = std::vector<std::uint8_t>(16, 0xB2);
  a.nwk_s_enc_key = std::vector<std::uint8_t>(16, 0xC3);
  a.app_s_key = std::vector<std::uint8_t>(16, 0xD4);
  a.f_cnt_up = 42;
  a.n_f_cnt_down = 7;
  a.a_f_cnt_down = 0xFFFFFFFF;
  return a;
}

TEST(ApiActivationTest, RoundTripKeepsEveryMemberTheApiHas) {
  const DeviceActivation a = Session();
  const api::DeviceActivation msg = ToApi(a);
  EXPECT_EQ(msg.dev_eui(), "70b3d57ed0001a2b");
  EXPECT_EQ(msg.dev_addr(), "26011bda");
  EXPECT_EQ(msg.app_s_key(), "d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4");
  EXPECT_EQ(msg.s_nwk_s_int_key(), "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1");
  EXPECT_EQ(msg.a_f_cnt_down(), 0xFFFFFFFFu);
  auto back = FromApi(msg);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, a);

  // The v3 network server's flag has no place in v4: it is not sent and reads back false.
  DeviceActivation skip = a;
  skip.skip_f_cnt_check = true;
  EXPECT_FALSE(FromApi(ToApi(skip))->skip_f_cnt_check);
  // A copy kept under v3 has no AppSKey: sent empty (v4 reads it as zeros).
  DeviceActivation v3 = a;
  v3.app_s_key.clear();
  EXPECT_EQ(ToApi(v3).app_s_key(), "");
  // Upper-case hex from a server reads the same.
  api::DeviceActivation upper = msg;
  upper.set_dev_addr("26011BDA");
  EXPECT_EQ(FromApi(upper)->dev_addr, a.dev_addr);
}

// activations.json written under v4 restores under v3: the v3 network server's message carries
// every member it has, and the AppSKey (which the v3 application server keeps itself) stays out.
TEST(ApiActivationTest, AV4RecordRestoresThroughTheV3NetworkServer) {
  Activations table;
  table.Set("70b3d57ed0001a2b", Session());
  auto [decoded, err] = DecodeActivationsJson(*table.ToJson());
  ASSERT_FALSE(err);
  const DeviceActivation kept = decoded.at("70b3d57ed0001a2b");
  EXPECT_EQ(kept, Session());
  const ns::DeviceActivation v3 = ToProto(kept);
  DeviceActivation back = FromProto(v3);
  EXPECT_TRUE(back.app_s_key.empty());
  back.app_s_key = kept.app_s_key;
  EXPECT_EQ(back, kept);
}

TEST(ApiActivationTest, MalformedHexNamesTheMember) {
  api::DeviceActivation msg = ToApi(Session());
  msg.set_nwk_s_enc_key("c3c3c");
  auto got = FromApi(msg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("activation member nwk_s_enc_key: ", 0), 0u) << got.error().Message();
  // Session keys never reach an error text.
  EXPECT_EQ(got.error().Message().find("c3c3c"), std::string::npos) << got.error().Message();
}

}  // namespace
}  // namespace kestor::provisioning
