// The simulator's periodic uplinks reach a real mosquitto broker in ChirpStack's json_v3 form.
#include <gtest/gtest.h>
#include <mqtt/client.h>
#include <nlohmann/json.hpp>

#include "support/chirpstack_sim.hpp"
#include "support/process.hpp"

namespace kestor {
namespace {

// Subscribes to a real broker, then starts a simulator that publishes an uplink every 0.2 seconds,
// and checks the topic and JSON of the first message and the counter of the second. The
// subscription has to come first, or early uplinks would be missed.
TEST(SimUplinkTest, PublishesJsonV3UplinksForConfiguredDevices) {
  test::Mosquitto broker;
  mqtt::client sub(broker.Url(), "sim-uplink-test");
  sub.connect(mqtt::connect_options_builder().clean_session(true).finalize());
  sub.subscribe("application/+/device/+/event/up", 0);
  sub.start_consuming();

  test::ChirpstackSim sim({"--mqtt", broker.Url(), "--uplink", "70B3D57ED0001A2B:5", "--uplink-interval", "0.2"});
  mqtt::const_message_ptr msg;
  ASSERT_TRUE(sub.try_consume_message_for(&msg, std::chrono::seconds(10)));
  // The EUI was given in upper case and appears in lower case in both topic and body.
  EXPECT_EQ(msg->get_topic(), "application/1/device/70b3d57ed0001a2b/event/up");
  const auto doc = nlohmann::json::parse(msg->to_string());
  EXPECT_EQ(doc["devEUI"], "70b3d57ed0001a2b");
  EXPECT_EQ(doc["fPort"], 5);
  EXPECT_EQ(doc["applicationID"], "1");
  EXPECT_TRUE(doc["object"]["temperature"].is_number());
  EXPECT_TRUE(doc["data"].is_string());
  ASSERT_TRUE(sub.try_consume_message_for(&msg, std::chrono::seconds(10)));
  // Counters start at 0, so the second uplink carries 1.
  EXPECT_EQ(nlohmann::json::parse(msg->to_string())["fCnt"], 1);
  sub.disconnect();
}

}  // namespace
}  // namespace kestor
