// The MQTT service and the uplink intake against a real mosquitto broker on a loopback port. Test
// messages come from mosquitto_pub, an independent client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "fake_broker.hpp"
#include "mqtt/mqtt_service.hpp"
#include "mqtt/uplink_intake.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "util/log.hpp"

namespace kestor {
namespace {

using namespace std::chrono_literals;
using test::Mosquitto;
using test::WaitFor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using test::LogCapture;

struct Uplink {
  std::string dev_eui;
  std::string payload;
  bool operator==(const Uplink&) const = default;
};

// Stands in for the store: keeps what it is handed and, like the store, refuses payloads that are
// not JSON objects.
class RecordingSink {
 public:
  UplinkSink Sink() {
    return [this](std::string_view eui, std::string_view payload) -> Status {
      std::lock_guard lock(mu_);
      uplinks_.push_back({std::string(eui), std::string(payload)});
      const auto doc = nlohmann::json::parse(payload, nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) return Fail("invalid uplink JSON");
      return {};
    };
  }
  std::vector<Uplink> Uplinks() const {
    std::lock_guard lock(mu_);
    return uplinks_;
  }
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = 10s) const {
    return WaitFor([&] { return Uplinks().size() >= n; }, timeout);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Uplink> uplinks_;
};

MqttConfig BrokerConfig(const std::string& broker) {
  MqttConfig c;
  c.name = "Chirpstack";
  c.client_id = "kestor-modbus-server";
  c.broker = broker;
  return c;
}

std::unique_ptr<MqttService> NewService(const MqttConfig& cfg) { return std::make_unique<MqttService>(cfg, 5s, 5s); }

// Publishes one message with mosquitto_pub and waits until it has been handed to the broker.
void Publish(int port, const std::string& topic, const std::string& payload) {
  auto p = test::Process::Start(
      {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-m", payload});
  ASSERT_EQ(p.Wait(10s), 0) << p.Output();
}

void PublishFile(int port, const std::string& topic, const std::string& file) {
  auto p = test::Process::Start(
      {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-f", file});
  ASSERT_EQ(p.Wait(10s), 0) << p.Output();
}

const std::string kUplinkJson = R"({"applicationID":"1","devEUI":"0102030405060708","fPort":2,"data":"AQI="})";

struct Counts {
  double connected, connected_count, received, published;
};
Counts Metrics() {
  const auto& m = GetMqttMetrics();
  return {m.connected.Value(), m.connected_count.Value(), m.received.Value(), m.published.Value()};
}

class MqttServiceTest : public ::testing::Test {
 protected:
  // Runs the service with the uplink intake until it has made both subscriptions.
  void StartIntake(const std::string& broker) {
    service_ = NewService(BrokerConfig(broker));
    service_->OnConnect(UplinkIntake(sink_.Sink()));
    auto st = service_->Run(ctx_);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(logs_.WaitCount("Subscribed to topic: 'application/+/device/+/event/up'"));
  }
  void TearDown() override {
    ctx_.Cancel();
    service_.reset();
  }

  LogCapture logs_;
  RecordingSink sink_;
  Context ctx_ = Context::Background().WithCancel();
  std::unique_ptr<MqttService> service_;  // last: goes before the sink and the log it uses
};

TEST_F(MqttServiceTest, UplinksOnBothTopicFormsReachTheSink) {
  Mosquitto broker;
  const Counts before = Metrics();
  StartIntake(broker.Url());
  EXPECT_EQ(Metrics().connected, 1);
  EXPECT_EQ(Metrics().connected_count, before.connected_count + 1);
  // Both subscriptions, in order.
  const auto subscribed = logs_.With("Subscribed to topic:");
  ASSERT_EQ(subscribed.size(), 2u);
  EXPECT_THAT(subscribed[0], HasSubstr("'application/+/device/+/rx'"));
  EXPECT_THAT(subscribed[1], HasSubstr("'application/+/device/+/event/up'"));

  Publish(broker.Port(), "application/1/device/0102030405060708/rx", kUplinkJson);
  Publish(broker.Port(), "application/1/device/00AbCdEf00112233/event/up", kUplinkJson);
  Publish(broker.Port(), "application/1/device/0102030405060708/event/other", kUplinkJson);  // not subscribed
  Publish(broker.Port(), "application/1/device//rx", kUplinkJson);  // no EUI: received, warned, dropped
  ASSERT_TRUE(sink_.WaitCount(2));
  ASSERT_TRUE(WaitFor([&] { return Metrics().received == before.received + 3; }));
  std::this_thread::sleep_for(200ms);  // nothing else may arrive
  EXPECT_THAT(sink_.Uplinks(),
              ElementsAre(Uplink{"0102030405060708", kUplinkJson}, Uplink{"00AbCdEf00112233", kUplinkJson}));
  EXPECT_EQ(logs_.With("the device EUI is not 16 hex digits").size(), 1u);
  EXPECT_EQ(Metrics().received, before.received + 3);
}

TEST_F(MqttServiceTest, ConnectLogLineShowsOptionsAndMasksThePassword) {
  Mosquitto broker;
  auto cfg = BrokerConfig(broker.Url());
  cfg.username = "gateway";
  cfg.password = "s3cret";
  service_ = NewService(cfg);
  ASSERT_TRUE(service_->Run(ctx_));
  const auto lines = logs_.With("Connecting Chripstack MQTT broker");
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines[0];
  EXPECT_THAT(line, HasSubstr("servers=\"[tcp://127.0.0.1:" + std::to_string(broker.Port()) + "]\""));
  EXPECT_THAT(line, HasSubstr("clientId=" + service_->ClientId()));
  EXPECT_THAT(line, HasSubstr("username=gateway"));
  EXPECT_THAT(line, HasSubstr("password=\"******\""));
  EXPECT_THAT(line, HasSubstr("autoReconnect=false"));
  EXPECT_THAT(line, HasSubstr("cleanSession=true"));
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(service_->ClientId(), ::testing::MatchesRegex("kestor-modbus-server-[0-9a-f-]{36}"));
}

TEST_F(MqttServiceTest, BadInputIsWarnedAndLaterUplinksStillWork) {
  Mosquitto broker;
  StartIntake(broker.Url());
  test::TempDir dir;
  const std::string big(1 << 20, 'x');  // 1 MiB, not JSON
  test::WriteFile(dir / "big", big);

  Publish(broker.Port(), "application/1/device/0102030405060708/rx", "not json at all");
  Publish(broker.Port(), "application/1/device/0102030405060708/rx", R"({"objectJSON":"{not json"})");
  Publish(broker.Port(), "application/1/device/01-02/rx", kUplinkJson);
  PublishFile(broker.Port(), "application/1/device/0102030405060708/event/up", (dir / "big").string());
  Publish(broker.Port(), "application/1/device/0102030405060708/event/up", kUplinkJson);

  ASSERT_TRUE(sink_.WaitCount(4));
  const auto got = sink_.Uplinks();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].payload, "not json at all");
  EXPECT_EQ(got[1].payload, R"({"objectJSON":"{not json"})");  // handed on; decoding is the store's task
  EXPECT_EQ(got[2].payload.size(), big.size());
  EXPECT_EQ(got[2].payload, big);
  EXPECT_EQ(got[3], (Uplink{"0102030405060708", kUplinkJson}));
  // The non-JSON one and the 1 MiB one; the second within a second of the first has no line.
  EXPECT_GE(logs_.Count("Failed to save uplink data"), 1);
  EXPECT_LE(logs_.Count("Failed to save uplink data"), 2);
  EXPECT_EQ(logs_.Count("Failed to parse devEui from topic 'application/1/device/01-02/rx'"), 1);
  EXPECT_TRUE(service_->IsConnected());
}

TEST_F(MqttServiceTest, BrokerRestartReconnectsOnTheScheduleAndRenewsSubscriptions) {
  Mosquitto broker;
  const Counts before = Metrics();
  StartIntake(broker.Url());
  const std::string client_id = service_->ClientId();

  broker.Stop();
  ASSERT_TRUE(logs_.WaitCount("MQTT Disconnected"));
  EXPECT_EQ(Metrics().connected, 0);
  // Attempts while the broker is down: each failure logged, waits 1s then 1.5s.
  ASSERT_TRUE(logs_.WaitCount("MQTT failed to reconnect", 2)) << logs_.Text();
  broker.Start();
  ASSERT_TRUE(logs_.WaitCount("MQTT reconnected", 1, 30s));
  ASSERT_TRUE(logs_.WaitCount("Subscribed to topic: 'application/+/device/+/event/up'", 2));

  const auto waits = logs_.With("MQTT failed to reconnect");
  ASSERT_GE(waits.size(), 2u);
  EXPECT_THAT(waits[0], HasSubstr("retry=1s"));
  EXPECT_THAT(waits[1], HasSubstr("retry=1.5s"));
  EXPECT_EQ(logs_.Count("MQTT Failed to reconnect"), static_cast<int>(waits.size()));
  EXPECT_EQ(logs_.Count("Subscribed to topic: 'application/+/device/+/rx'"), 2);
  EXPECT_EQ(Metrics().connected, 1);
  EXPECT_EQ(Metrics().connected_count, before.connected_count + 2);
  EXPECT_EQ(service_->ClientId(), client_id);  // a reconnection keeps the id

  Publish(broker.Port(), "application/1/device/0102030405060708/rx", kUplinkJson);
  ASSERT_TRUE(sink_.WaitCount(1));
  EXPECT_EQ(sink_.Uplinks()[0], (Uplink{"0102030405060708", kUplinkJson}));
}

TEST_F(MqttServiceTest, BrokerSpeakingOnlyMqtt31GetsThatVersionFromThenOn) {
  test::RefusingBroker broker(/*only_mqtt31=*/true);
  service_ = NewService(BrokerConfig(broker.Url()));
  auto st = service_->Run(ctx_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(service_->IsConnected());
  EXPECT_THAT(broker.ProtocolLevels(), ElementsAre(4, 3));  // one attempt, not a failure and a retry
  EXPECT_EQ(logs_.Count("failed to connect to Chirpstack MQTT"), 0);

  broker.DropConnection();
  ASSERT_TRUE(logs_.WaitCount("MQTT reconnected")) << logs_.Text();
  EXPECT_THAT(broker.ProtocolLevels(), ElementsAre(4, 3, 3));
}

TEST_F(MqttServiceTest, BrokerDownAtStartIsRetriedOnTheStartSchedule) {
  const int port = test::FreePort();
  service_ = NewService(BrokerConfig("127.0.0.1:" + std::to_string(port)));  // host:port, no scheme
  Status result = Fail("not returned");
  std::atomic<bool> returned = false;
  std::jthread runner([&] {
    result = service_->Run(ctx_);
    returned = true;
  });
  ASSERT_TRUE(logs_.WaitCount("failed to connect to Chirpstack MQTT", 3));
  EXPECT_FALSE(returned);
  std::unique_ptr<Mosquitto> broker = std::make_unique<Mosquitto>(port);
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }, 30s));
  runner.join();
  ASSERT_TRUE(result) << result.error().Message();
  // Set by the connection callback, which may still be on its way when Run returns.
  EXPECT_TRUE(WaitFor([] { return Metrics().connected == 1; }));

  const auto failures = logs_.With("failed to connect to Chirpstack MQTT");
  ASSERT_GE(failures.size(), 3u);
  const char* want[] = {"retry=1s", "retry=1.5s", "retry=2.25s", "retry=3.375s"};
  for (std::size_t i = 0; i < failures.size() && i < std::size(want); ++i) {
    EXPECT_THAT(failures[i], HasSubstr(want[i]));
    EXPECT_THAT(failures[i], HasSubstr("error=\"failed to connect to MQTT server: "));
  }
  EXPECT_EQ(logs_.Count("Connecting Chripstack MQTT broker"), static_cast<int>(failures.size()) + 1);
  EXPECT_THAT(logs_.Text(), HasSubstr("Broker URL: tcp://127.0.0.1:" + std::to_string(port)));
}

TEST_F(MqttServiceTest, StopWhileBrokerDownEndsRunWithServiceStopped) {
  service_ = NewService(BrokerConfig("tcp://127.0.0.1:" + std::to_string(test::FreePort())));
  Status result;
  std::atomic<bool> returned = false;
  std::jthread runner([&] {
    result = service_->Run(ctx_);
    returned = true;
  });
  ASSERT_TRUE(logs_.WaitCount("failed to connect to Chirpstack MQTT"));
  ctx_.Cancel();
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }, 5s));
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "finally failed to connect to Chirpstack MQTT: service stopped");
  EXPECT_TRUE(result.error().Has(ErrorKind::kStopped));
  EXPECT_TRUE(service_->Wait().IsClosed());  // no connection, no watcher: the fired signal
}

TEST_F(MqttServiceTest, StopDisconnectsAndFiresWait) {
  Mosquitto broker;
  service_ = NewService(BrokerConfig(broker.Url()));
  EXPECT_TRUE(service_->Wait().IsClosed());  // before Run
  ASSERT_TRUE(service_->Run(ctx_));
  const DoneSignal done = service_->Wait();
  EXPECT_FALSE(done.IsClosed());
  ctx_.Cancel();
  ASSERT_TRUE(WaitFor([&] { return done.IsClosed(); }, 5s));
  EXPECT_THAT(logs_.Text(), HasSubstr("Disconnecting MQTT client " + service_->ClientId()));
  EXPECT_FALSE(service_->IsConnected());
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("MQTT Disconnected")));  // an orderly stop is no lost connection
}

TEST_F(MqttServiceTest, TwoStartsUseTwoClientIds) {
  Mosquitto broker;
  auto a = NewService(BrokerConfig(broker.Url()));
  auto b = NewService(BrokerConfig(broker.Url()));
  ASSERT_TRUE(a->Run(ctx_));
  ASSERT_TRUE(b->Run(ctx_));
  EXPECT_NE(a->ClientId(), b->ClientId());
  // Both stay connected: the broker would drop one of two clients with the same id.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(a->IsConnected());
  EXPECT_TRUE(b->IsConnected());
}

TEST_F(MqttServiceTest, PublishReachesSubscribersAndIsCounted) {
  Mosquitto broker;
  // Line-buffered, so that its output shows as it comes.
  auto sub =
      test::Process::Start({"/usr/bin/stdbuf", "-oL", "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                            std::to_string(broker.Port()), "-t", "application/1/device/+/command/down", "-v", "-d"});
  ASSERT_TRUE(sub.WaitForOutput("received SUBACK"));
  service_ = NewService(BrokerConfig(broker.Url()));
  ASSERT_TRUE(service_->Run(ctx_));
  const Counts before = Metrics();
  MqttMessage msg{"application/1/device/0102030405060708/command/down", 0, false, R"({"data":"AQ=="})"};
  auto st = service_->Publish(msg);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(sub.WaitForOutput(R"(application/1/device/0102030405060708/command/down {"data":"AQ=="})"));
  EXPECT_EQ(Metrics().published, before.published + 1);
  EXPECT_EQ(logs_.With("Published MQTT message").size(), 1u);
  EXPECT_THAT(logs_.With("Published MQTT message")[0], HasSubstr("clientId=" + service_->ClientId()));

  // Broker gone: one reconnect attempt, its error given, nothing counted.
  broker.Stop();
  ASSERT_TRUE(WaitFor([&] { return !service_->IsConnected(); }, 10s));
  st = service_->Publish(msg);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("failed to connect to MQTT server: "));
  EXPECT_THAT(logs_.Text(), HasSubstr("MQTT connection broke, reconnecting before publishing"));
  EXPECT_EQ(Metrics().published, before.published + 1);
}

TEST_F(MqttServiceTest, ReceivedIsCountedBeforeTheHandlerRuns) {
  Mosquitto broker;
  service_ = NewService(BrokerConfig(broker.Url()));
  ASSERT_TRUE(service_->Run(ctx_));
  std::atomic<double> seen_in_handler = -1;
  const double before = Metrics().received;
  ASSERT_TRUE(service_->Subscribe("test/+", 0, [&](MqttService&, const ReceivedMessage& m) {
    EXPECT_EQ(m.topic, "test/a");
    seen_in_handler = GetMqttMetrics().received.Value();
  }));
  Publish(broker.Port(), "test/a", "x");
  ASSERT_TRUE(WaitFor([&] { return seen_in_handler.load() >= 0; }));
  EXPECT_EQ(seen_in_handler.load(), before + 1);
}

TEST_F(MqttServiceTest, RefusedSubscriptionIsFatalAndStopsTheSequence) {
  test::RefusingBroker broker;
  std::atomic<bool> fatal = false;
  log::SetFatalHook([&] {
    fatal = true;
    throw std::runtime_error("fatal");  // instead of ending the test process
  });
  service_ = NewService(BrokerConfig(broker.Url()));
  service_->OnConnect(UplinkIntake(sink_.Sink()));
  ASSERT_TRUE(service_->Run(ctx_));
  ASSERT_TRUE(WaitFor([&] { return fatal.load(); }));
  log::SetFatalHook(nullptr);
  const auto lines = logs_.With("Failed to subscribe to topic 'application/+/device/+/rx'");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("FATA"));
  EXPECT_THAT(lines[0], HasSubstr("error=\"failed to subscribe to MQTT Broker: "));
  EXPECT_EQ(logs_.With("Failed to subscribe to MQTT topic 'application/+/device/+/rx'").size(), 1u);
  EXPECT_THAT(broker.Subscriptions(), ElementsAre("application/+/device/+/rx"));  // the second is not tried
}

}  // namespace
}  // namespace kestor
