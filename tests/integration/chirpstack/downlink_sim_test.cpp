// Downlinks from configured registers, queued in the simulator through the REST API.
#include <gtest/gtest.h>

#include "chirpstack/rest_client.hpp"
#include "chirpstack/rest_downlinker.hpp"
#include "config/config.hpp"
#include "support/chirpstack_sim.hpp"
#include "support/log_capture.hpp"

namespace kestor::chirpstack {
namespace {

using test::ChirpstackSim;
using test::LogCapture;

constexpr const char* kDownlinkPassword = "dl-Secret-93x";
constexpr const char* kDownlinkAppKey = "2b3f4c92420bce57e3989dce43c2c7c5";

// Gives each test a simulator with one registered device and a configuration pointing at it. The
// configuration's second device stays unregistered, for the refusal test. Tests queue through
// downlinker_ and read the outcome back from the simulator, so they do not rest on the
// downlinker's answer alone.
class DownlinkSimTest : public ::testing::Test {
 protected:
  DownlinkSimTest() : sim_({"--user", std::string("modbus:") + kDownlinkPassword}) {}

  void SetUp() override {
    Configure(kDownlinkPassword);
    // A separate client registers the device, which has to exist before a downlink for it can be
    // queued.
    RestClient c = *RestClient::New(sim_.Url());
    ASSERT_TRUE(c.Login("modbus", "modbus", kDownlinkPassword));
    Device d;
    d.application_id = "1";
    d.dev_eui = "70b3d57ed0001a2b";
    d.device_profile_id = "f293e453-6d9c-4a22-8c4d-99b2dbe4e94f";
    ASSERT_TRUE(c.CreateDevice(d));
  }
  // After each test the captured log, debug lines included, must contain neither the password nor
  // the application key.
  void TearDown() override { logs_.ExpectNone({kDownlinkPassword, kDownlinkAppKey}); }

  // Replaces both loader and downlinker, so a test can call it again after SetUp, as the
  // wrong-password test does.
  void Configure(const std::string& password) {
    loader_ = std::make_unique<config::Loader>();
    SetupDefaultConfig(*loader_);
    // Doubled braces are fmt's escape for literal ones; the three single pairs take the URL, the
    // password and the key in that order.
    ASSERT_TRUE(loader_->ReadText(fmt::format(R"(
chirpstack:
  server: {}
  username: modbus
  password: "{}"
mapping:
  - devEUI: "70b3d57ed0001a2b"
    appKey: "{}"
    register:
      - {{addr: 20, type: downlink, port: 10, value: "0x0102", confirm: true}}
      - {{addr: 21, type: downlink, port: 4, value: "AQI="}}
      - {{addr: 22, type: downlink, port: 5, value: "AQI=", replaceQueued: true}}
      - {{addr: 30, type: downlink-var, len: 2, port: 99, confirm: true}}
  - devEUI: "0102030405060708"
    register:
      - {{addr: 40, type: downlink, port: 1, value: "AA=="}}
)",
                                              sim_.Url(), password, kDownlinkAppKey),
                                  "yaml"));
    downlinker_ = std::make_unique<RestDownlinker>(loader_->CachedMappings().first, GetChirpstack(*loader_));
  }
  // A device the simulator has no queue for gives null, not an error.
  nlohmann::json Queue() { return sim_.Get("queue")["70b3d57ed0001a2b"]; }
  // A running total; SetUp has logged in as well, so tests compare differences.
  int Logins() { return sim_.Get("logins")["logins"].get<int>(); }

  // Declared first, so it captures while the simulator and downlinker are set up and is destroyed
  // after them.
  LogCapture logs_{Level::kDebug};
  ChirpstackSim sim_;
  std::unique_ptr<config::Loader> loader_;
  std::unique_ptr<RestDownlinker> downlinker_;
};

TEST_F(DownlinkSimTest, ConfiguredPayloadsAreQueuedWithPortAndConfirmFlag) {
  const int logins_before = Logins();
  auto first = downlinker_->AddDownlink(20);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = downlinker_->AddDownlink(21);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(first->dev_eui, "70b3d57ed0001a2b");
  EXPECT_EQ(first->f_cnt, 0u);
  EXPECT_EQ(second->f_cnt, 1u);

  const auto q = Queue();
  ASSERT_EQ(q.size(), 2u);
  // Register 20 gives its payload in hex and 21 in base64: 0x0102 is the bytes 01 02, which base64
  // writes as AQI=, so both items carry the same data.
  EXPECT_EQ(q[0]["data"], "AQI=");
  EXPECT_EQ(q[0]["fPort"], 10);
  EXPECT_EQ(q[0]["confirmed"], true);
  EXPECT_EQ(q[1]["data"], "AQI=");
  EXPECT_EQ(q[1]["fPort"], 4);
  EXPECT_EQ(q[1]["confirmed"], false);
  EXPECT_EQ(Logins() - logins_before, 1);  // the login's token serves the second downlink too
  EXPECT_TRUE(logs_.Has("Downlink added."));
}

TEST_F(DownlinkSimTest, AReplacingEntryEmptiesTheDeviceQueueFirst) {
  ASSERT_TRUE(downlinker_->AddDownlink(20));
  ASSERT_TRUE(downlinker_->AddDownlink(21));
  // Two items are waiting; register 22 has replaceQueued, so they go and one remains.
  ASSERT_TRUE(downlinker_->AddDownlink(22));
  // The whole queue of the device goes, the other entries' items too.
  ASSERT_EQ(Queue().size(), 1u) << Queue().dump();
  EXPECT_EQ(Queue()[0]["fPort"], 5);
  // A flush the server refuses is logged; the new item is queued all the same.
  ASSERT_EQ(sim_.Put("faults", R"({"queueFlushStatus": 503})"), 200);
  ASSERT_TRUE(downlinker_->AddDownlink(22));
  EXPECT_EQ(Queue().size(), 2u);
  EXPECT_TRUE(logs_.Has("Downlink queue flush failed"));
}

TEST_F(DownlinkSimTest, VariablePayloadUsesTheWrittenPort) {
  const std::uint8_t payload[] = {0xde, 0xad, 0xbe, 0xef};
  auto got = downlinker_->AddVarDownlink(30, 7, payload);
  ASSERT_TRUE(got) << got.error().Message();
  // The result holds an optional inside, so both layers are checked before (*got)-> is used.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->dev_eui, "70b3d57ed0001a2b");
  const auto q = Queue();
  ASSERT_EQ(q.size(), 1u);
  // The bytes de ad be ef in base64; the log line below shows the same bytes in decimal.
  EXPECT_EQ(q[0]["data"], "3q2+7w==");
  EXPECT_EQ(q[0]["fPort"], 7);  // not the register's own port 99
  EXPECT_EQ(q[0]["confirmed"], true);
  EXPECT_TRUE(logs_.Has("data=\"[222 173 190 239]\""));
}

TEST_F(DownlinkSimTest, ServerRefusalIsReported) {
  // The second mapping's device is not registered in the simulator.
  auto got = downlinker_->AddDownlink(40);
  ASSERT_FALSE(got);
  // The whole message is compared, which fixes the order of the causes and the echoed request.
  // "confirmed" is false because register 40 leaves it out, and AA== is one zero byte.
  EXPECT_EQ(got.error().Message(),
            "downlink creation failed: request failed with 404 Not Found: POST " + sim_.Url() +
                R"(/api/devices/0102030405060708/queue - {"deviceQueueItem":{"confirmed":false,"data":"AA==",)"
                R"("devEUI":"0102030405060708","fCnt":0,"fPort":1,"jsonObject":""}})");
  EXPECT_EQ(HttpStatusOf(got.error()), 404);
  EXPECT_TRUE(logs_.Has("Downlink creation failed"));
}

TEST_F(DownlinkSimTest, WrongPasswordFailsTheLogin) {
  Configure("not-the-password");
  auto got = downlinker_->AddDownlink(20);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("failed to login to loraserver: request failed with 401 Unauthorized"))
      << got.error().Message();
  // TearDown looks for the right password, so the wrong one is checked here.
  EXPECT_EQ(got.error().Message().find("not-the-password"), std::string::npos);
  EXPECT_TRUE(Queue().is_null());
}

TEST_F(DownlinkSimTest, UnparseableServerUrl) {
  loader_ = std::make_unique<config::Loader>();
  SetupDefaultConfig(*loader_);
  ASSERT_TRUE(loader_->ReadText(R"(
chirpstack: {server: "http://cs:x", username: modbus, password: p}
mapping: [{devEUI: "70b3d57ed0001a2b", register: [{addr: 20, type: downlink, port: 10, value: "0x01"}]}]
)",
                                "yaml"));
  // The constructor accepts the URL although "x" is no port number; the error comes with the first
  // downlink.
  RestDownlinker d(loader_->CachedMappings().first, GetChirpstack(*loader_));
  auto got = d.AddDownlink(20);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("failed to parse chirpstack server url 'http://cs:x': parse"))
      << got.error().Message();
}

}  // namespace
}  // namespace kestor::chirpstack
