#pragma once
// MqttService keeps the daemon's one MQTT connection (Eclipse Paho C++ async client). Run connects
// with an unbounded back-off and returns once connected; the service then lives on in threads of its
// own: it runs the on-connect handler after every connection, reconnects by itself after a lost
// connection, delivers messages to the handlers given to Subscribe, and disconnects when the run
// context ends, which fires the signal that Wait gives.
//
// Threads: paho calls back on its own single thread. Message handlers run there, one message at a
// time in arrival order (so a handler must not wait on an MQTT token). The on-connect and
// connection-lost reactions wait on tokens, which never complete while a paho callback runs, so
// they run on a reactions thread of ours. Subscribe, Publish, Wait and the metrics are safe from
// any thread; Run is called once.
#include <mqtt/async_client.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/metrics.hpp"
#include "mqtt/connect_diagnosis.hpp"
#include "mqtt/mqtt_config.hpp"
#include "service/container.hpp"
#include "service/done_notifier.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace kestor {

class MqttService;

// A message as a handler sees it; the views are valid for the duration of the call.
struct ReceivedMessage {
  std::string_view topic;
  std::string_view payload;
  int qos = 0;
  bool retained = false;
};

using MessageHandler = std::function<void(MqttService& service, const ReceivedMessage& message)>;
using OnConnectHandler = std::function<void(MqttService& service)>;

// A publication.
struct MqttMessage {
  std::string topic;
  std::uint8_t qos = 0;  // 0 to 2
  bool retained = false;
  std::string payload;  // bytes, passed on unchanged
};

// The service's metrics in the process-wide registry: mqtt_connected, mqtt_connected_count,
// mqtt_received, mqtt_published. Registered on first use (MqttService's constructor uses them).
struct MqttMetrics {
  metrics::Gauge& connected;
  metrics::Counter& connected_count;
  metrics::Counter& received;
  metrics::Counter& published;
};
const MqttMetrics& GetMqttMetrics();

// True when an MQTT topic matches a topic filter with '+' and '#' wildcards.
bool TopicMatches(std::string_view filter, std::string_view topic);

class MqttService : public Runner {
 public:
  // connection_timeout: how long one connect attempt is waited for; publish_timeout: how long a
  // publication is waited for (5 s each in the daemon). The config is copied.
  MqttService(MqttConfig cfg, std::chrono::nanoseconds connection_timeout, std::chrono::nanoseconds publish_timeout);
  ~MqttService() override;
  MqttService(const MqttService&) = delete;
  MqttService& operator=(const MqttService&) = delete;

  // Sets the handler run (on the reactions thread) after every successful connection. Before Run.
  void OnConnect(OnConnectHandler handler);

  // Builds the options, creates the client and connects, retrying with waits of 1 s, 1.5 s, …, 10 s
  // until it succeeds. Gives nil once connected (the service goes on; see Wait), or
  // "failed to start MQTT client: %w" when the options cannot be built, or
  // "finally failed to connect to Chirpstack MQTT: %w" around "service stopped" when ctx ended
  // before a connection succeeded.
  [[nodiscard]] Status Run(const Context& ctx) override;
  std::string Name() const override { return "*chirpstack.MqttService"; }

  // Subscribes to a topic filter and waits for the broker's answer (no time limit; ends early with
  // "service stopped" when the service stops). Each message on the filter adds 1 to mqtt_received
  // and then goes to the handler. Error: "failed to subscribe to MQTT Broker: %s".
  [[nodiscard]] Status Subscribe(const std::string& filter, int qos, MessageHandler handler);

  // Publishes and waits up to the publish timeout; reconnects once first when not connected.
  // A publication not completed in time gives "publish timeout". Success adds 1 to mqtt_published.
  [[nodiscard]] Status Publish(const MqttMessage& message);

  // The end signal: fires after the disconnect at shutdown. Before the first connection (or when
  // Run failed) it is a signal that has fired already.
  DoneSignal Wait() const;

  // The client id in use ("" before Run).
  std::string ClientId() const;
  bool IsConnected() const;

 private:
  struct Event {
    enum class Kind { kConnected, kLost } kind;
    std::string cause;
  };
  struct Route {
    std::string filter;
    MessageHandler handler;
  };

  // One connection attempt within the time limit: 3.1.1, then 3.1 if the broker refuses 3.1.1.
  [[nodiscard]] Status ConnectOnce() EXCLUDES(connect_mu_);
  // Sends CONNECT with the current options and waits for the time limit; throws if refused.
  bool AttemptConnect() REQUIRES(connect_mu_);
  // The client's error of a failed connect with the reason added: the meaning of a CONNACK refusal,
  // or what a TLS handshake of our own finds wrong.
  Error ConnectError(const mqtt::exception& e) const;
  // Waits for a connect attempt that outlived its time limit to complete; false if it has not.
  bool AwaitPendingConnect() REQUIRES(connect_mu_);
  void Post(Event e);
  void ReactionLoop(const std::stop_token& stop);
  void OnConnected();
  void OnConnectionLost(const std::string& cause);
  void Deliver(const mqtt::const_message_ptr& msg);
  void ShutdownWatcher();

  const MqttConfig cfg_;
  const std::chrono::nanoseconds connection_timeout_;
  const std::chrono::nanoseconds publish_timeout_;
  const MqttMetrics& metrics_;

  // Set by Run before any thread of the service exists; read-only afterwards.
  Context life_;  // the run context's child; also cancelled by the destructor
  ClientOptions opts_;
  TlsProbe tls_probe_;
  std::unique_ptr<mqtt::async_client> client_;
  // Paho C++ 1.2 deadlocks (or touches a freed token) when connect(), disconnect() or the client's
  // destruction overlaps the completion of an earlier connect that is still pending, so connect
  // attempts are serialised and a pending one is awaited first.
  Mutex connect_mu_;
  mqtt::token_ptr pending_connect_ GUARDED_BY(connect_mu_);
  OnConnectHandler on_connect_;

  mutable Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  DoneNotifier done_ GUARDED_BY(mu_);
  NotifyDoneFunc notify_done_ GUARDED_BY(mu_);
  std::vector<Route> routes_ GUARDED_BY(mu_);

  Mutex events_mu_;
  std::condition_variable_any events_cv_;
  std::deque<Event> events_ GUARDED_BY(events_mu_);

  // Last: joined before the members above go away.
  std::jthread reactions_;
  std::jthread watcher_;
};

}  // namespace kestor
