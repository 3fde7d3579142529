// Live uplinks through a real mosquitto broker, the MQTT service and the uplink intake into the
// store's register map, the way the daemon wires them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/loader.hpp"
#include "mqtt/mqtt_service.hpp"
#include "mqtt/uplink_intake.hpp"
#include "store/store.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "util/log.hpp"

namespace kestor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using test::LogCapture;

void Publish(int port, const std::string& topic, const std::string& payload_or_file, bool file = false) {
  auto p = test::Process::Start({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic,
                                 file ? "-f" : "-m", payload_or_file});
  ASSERT_EQ(p.Wait(10s), 0) << p.Output();
}

std::string Uplink(const std::string& eui, int temp) {
  return R"({"applicationID":"1","devEUI":")" + eui + R"(","fPort":2,"data":"AQI=","objectJSON":"{\"temp\":)" +
         std::to_string(temp) + R"(}"})";
}

class UplinkStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = loader_.ReadText(R"(mapping:
  - devEUI: "0102030405060708"
    register: [{addr: 10, type: uint16, value: objectJSON.temp}]
  - devEUI: "0004a30b001c2d3e"
    register: [{addr: 20, type: uint16, value: objectJSON.temp}]
)",
                               "yaml");
    ASSERT_TRUE(st) << st.error().Message();
    Config config;
    config.data_dir = dir_.Path().string();
    config.mapping = DecodedMappings(loader_);
    store_ = std::make_unique<Store>(config, StoreOptions{1h});

    MqttConfig cfg;
    cfg.name = "Chirpstack";
    cfg.client_id = "kestor-modbus-server";
    cfg.broker = broker_.Url();
    service_ = std::make_unique<MqttService>(cfg, 5s, 5s);
    service_->OnConnect(UplinkIntake([store = store_.get()](std::string_view eui, std::string_view payload) {
      return store->SaveDeviceData(eui, payload);
    }));
    ASSERT_TRUE(service_->Run(ctx_));
    ASSERT_TRUE(test::WaitFor([&] { return logs_.Count("Subscribed to topic: ") >= 2; }));
  }
  void TearDown() override {
    ctx_.Cancel();
    service_.reset();
    store_.reset();
  }
  bool WaitRegister(std::uint16_t address, std::uint16_t value) {
    return test::WaitFor([&] { return store_->RegisterMap().Get(address) == value; });
  }

  LogCapture logs_;
  test::TempDir dir_;
  test::Mosquitto broker_;
  config::Loader loader_;
  Context ctx_ = Context::Background().WithCancel();
  std::unique_ptr<Store> store_;
  std::unique_ptr<MqttService> service_;
};

TEST_F(UplinkStoreTest, UplinksOnBothTopicFormsLandInTheRegisterMap) {
  Publish(broker_.Port(), "application/1/device/0102030405060708/rx", Uplink("0102030405060708", 215));
  Publish(broker_.Port(), "application/1/device/0004A30B001C2D3E/event/up", Uplink("0004a30b001c2d3e", 42));
  EXPECT_TRUE(WaitRegister(10, 215)) << logs_.Text();
  EXPECT_TRUE(WaitRegister(20, 42));
  EXPECT_EQ(logs_.Count("Failed to save uplink data"), 0);
}

TEST_F(UplinkStoreTest, BadUplinksAreWarnedAndLaterOnesStillLand) {
  test::TempDir tmp;
  test::WriteFile(tmp / "big", std::string(1 << 20, '{'));  // 1 MiB of broken JSON
  Publish(broker_.Port(), "application/1/device/0102030405060708/rx", "not json");
  Publish(broker_.Port(), "application/1/device/0102030405060708/rx", R"({"fPort":2,"objectJSON":"{\"temp\": oops"})");
  Publish(broker_.Port(), "application/1/device/01-02/rx", Uplink("0102030405060708", 1));
  Publish(broker_.Port(), "application/1/device/0102030405060708/event/up", (tmp / "big").string(), true);
  Publish(broker_.Port(), "application/1/device/0102030405060708/event/up", Uplink("0102030405060708", 77));
  ASSERT_TRUE(WaitRegister(10, 77));
  // Three refused uplinks; within a second only the first has a line of its own (see below).
  const int saves = logs_.Count("Failed to save uplink data");
  EXPECT_GE(saves, 1);
  EXPECT_LE(saves, 3);
  EXPECT_EQ(logs_.Count("devEui=0102030405060708"), saves) << logs_.Text();
  EXPECT_EQ(logs_.Count("Failed to parse devEui from topic 'application/1/device/01-02/rx'"), 1);
  EXPECT_TRUE(service_->IsConnected());
}

TEST_F(UplinkStoreTest, AFloodOfMalformedUplinksIsWarnedOnceASecondPerKind) {
  // 300 malformed messages of three kinds (one publisher per kind, a message per line), then a good
  // one: the log holds a few lines, not 300.
  test::TempDir tmp;
  std::vector<test::Process> floods;
  for (const auto& [topic, payload] :
       {std::pair{"application/1/device/0102030405060708/rx", "not json"},
        std::pair{"application/1/device/01-02/rx", "{}"}, std::pair{"application/1/device/0102/rx", "{}"}}) {
    const auto lines_file = tmp / ("flood-" + std::to_string(floods.size()));
    std::string text;
    for (int i = 0; i < 100; ++i) text += std::string(payload) + "\n";
    test::WriteFile(lines_file, text);
    floods.push_back(
        test::Process::Start({"/bin/sh", "-c",
                              fmt::format("exec /usr/bin/mosquitto_pub -h 127.0.0.1 -p {} -t '{}' -l < '{}'",
                                          broker_.Port(), topic, lines_file.string())}));
  }
  for (auto& p : floods) ASSERT_EQ(p.Wait(30s), 0) << p.Output();
  Publish(broker_.Port(), "application/1/device/0102030405060708/rx", Uplink("0102030405060708", 9));
  ASSERT_TRUE(WaitRegister(10, 9));
  const int lines = logs_.Count("Failed to save uplink data") + logs_.Count("Failed to parse devEui from topic") +
                    logs_.Count("Dropped uplink: the device EUI is not 16 hex digits");
  EXPECT_GE(lines, 3);
  EXPECT_LE(lines, 60) << "the publishing took " << lines / 3 << " s or more";
  // A later one, once its second is over, tells how many were left out.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        Publish(broker_.Port(), "application/1/device/01-02/rx", "{}");
        return logs_.Text().find("suppressed=") != std::string::npos;
      },
      5s))
      << logs_.Text();
}

TEST_F(UplinkStoreTest, NumberTextsBeyondADoubleReadAsZero) {
  for (const char* text : {"1e999", "-1E400"}) {
    SCOPED_TRACE(text);
    Publish(broker_.Port(), "application/1/device/0102030405060708/rx", Uplink("0102030405060708", 5));
    ASSERT_TRUE(WaitRegister(10, 5));
    const std::string uplink =
        R"({"applicationID":"1","devEUI":"0102030405060708","fPort":2,"objectJSON":"{\"temp\":\")" + std::string(text) +
        R"(\"}"})";
    Publish(broker_.Port(), "application/1/device/0102030405060708/rx", uplink);
    // As the words "inf" and "nan" are: 0, not the saturated 65535 of an infinity.
    EXPECT_TRUE(WaitRegister(10, 0)) << store_->RegisterMap().Get(10);
  }
}

}  // namespace
}  // namespace kestor
