#include "mqtt/mqtt_service.hpp"

#include <fmt/format.h>

#include <exception>

#include "mqtt/connect_diagnosis.hpp"
#include "util/backoff.hpp"
#include "util/duration.hpp"
#include "util/log.hpp"
#include "util/status_board.hpp"

namespace kestor {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartMaxWait = 10s;
constexpr auto kReconnectMaxWait = 60s;
constexpr int kDisconnectQuiesceMs = 2000;
// How often a wait without a time limit looks whether the service is stopping.
constexpr auto kStopPoll = 100ms;
// CONNACK return code: the broker does not accept the protocol version asked for.
constexpr int kRefusedProtocolVersion = 1;

Error ClientError(const std::exception& e) { return Error(e.what()); }

}  // namespace

const MqttMetrics& GetMqttMetrics() {
  static const MqttMetrics m{
      metrics::NewGauge("mqtt_connected", "Is mqtt connected"),
      metrics::NewCounter("mqtt_connected_count", "MQTT Number of connected"),
      metrics::NewCounter("mqtt_received", "MQTT Messages received"),
      metrics::NewCounter("mqtt_published", "MQTT Messages published"),
  };
  return m;
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  // Wildcards never match topics that start with '$' at their first level.
  if (!topic.empty() && topic.front() == '$' && !filter.empty() && (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  for (;;) {
    const auto fslash = filter.find('/');
    const auto flevel = filter.substr(0, fslash);
    if (flevel == "#") return true;  // the rest, including the parent level
    const auto tslash = topic.find('/');
    const auto tlevel = topic.substr(0, tslash);
    if (flevel != "+" && flevel != tlevel) return false;
    if (fslash == std::string_view::npos || tslash == std::string_view::npos) {
      if (fslash == std::string_view::npos && tslash == std::string_view::npos) return true;
      // "a/#" matches "a": the filter goes on with exactly "/#".
      return tslash == std::string_view::npos && filter.substr(fslash) == "/#";
    }
    filter.remove_prefix(fslash + 1);
    topic.remove_prefix(tslash + 1);
  }
}

MqttService::MqttService(MqttConfig cfg, std::chrono::nanoseconds connection_timeout,
                         std::chrono::nanoseconds publish_timeout)
    : cfg_(std::move(cfg)),
      connection_timeout_(connection_timeout),
      publish_timeout_(publish_timeout),
      metrics_(GetMqttMetrics()),
      life_(Context::Background().WithCancel()) {}

MqttService::~MqttService() {
  life_.Cancel();
  if (watcher_.joinable()) watcher_.join();  // disconnects
  if (reactions_.joinable()) {
    reactions_.request_stop();
    reactions_.join();
  }
  if (client_) {
    MutexLock lock(connect_mu_);
    AwaitPendingConnect();
  }
  client_.reset();  // stops the client's callbacks before the members they use go away
}

void MqttService::OnConnect(OnConnectHandler handler) { on_connect_ = std::move(handler); }

std::string MqttService::ClientId() const { return opts_.client_id; }

bool MqttService::IsConnected() const { return client_ != nullptr && client_->is_connected(); }

DoneSignal MqttService::Wait() const {
  MutexLock lock(mu_);
  return done_.Done();
}

bool MqttService::AwaitPendingConnect() {
  if (!pending_connect_) return true;
  try {
    // The client's own connect timeout (set to ours) bounds this wait.
    pending_connect_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(connection_timeout_) +
                               std::chrono::seconds(5));
  } catch (const std::exception&) {
    // The attempt failed: it is complete.
  }
  if (!pending_connect_->is_complete()) return false;
  pending_connect_.reset();
  return true;
}

bool MqttService::AttemptConnect() {
  pending_connect_ = client_->connect(opts_.connect);
  if (!pending_connect_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(connection_timeout_))) {
    return false;
  }
  pending_connect_.reset();
  return true;
}

Status MqttService::ConnectOnce() {
  const Error timeout("timeout", ErrorKind::kTimeout);
  MutexLock lock(connect_mu_);
  try {
    if (!AwaitPendingConnect()) return Fail(Error::Wrap("failed to connect to MQTT server: %w", timeout));
    // This takes the client library's lock. The library reports a lost connection before it has
    // finished with it; a connect issued meanwhile could be ignored, and the library would later
    // complete it through a token that no longer exists.
    if (client_->is_connected()) return {};
    try {
      if (AttemptConnect()) return {};
      return Fail(Error::Wrap("failed to connect to MQTT server: %w", timeout));
    } catch (const mqtt::exception& e) {
      if (e.get_return_code() != kRefusedProtocolVersion || opts_.connect.get_mqtt_version() != MQTTVERSION_3_1_1) {
        throw;
      }
      if (pending_connect_ && pending_connect_->is_complete()) pending_connect_.reset();
    }
    // The broker does not speak 3.1.1: the same connection with 3.1, kept for later connections
    // once it works.
    opts_.connect.set_mqtt_version(MQTTVERSION_3_1);
    bool connected = false;
    try {
      connected = AttemptConnect();
    } catch (const std::exception&) {
      opts_.connect.set_mqtt_version(MQTTVERSION_3_1_1);
      throw;
    }
    if (connected) return {};
    opts_.connect.set_mqtt_version(MQTTVERSION_3_1_1);
    return Fail(Error::Wrap("failed to connect to MQTT server: %w", timeout));
  } catch (const mqtt::exception& e) {
    if (pending_connect_ && pending_connect_->is_complete()) pending_connect_.reset();
    return Fail(Error::Wrap("failed to connect to MQTT server: %w", ConnectError(e)));
  } catch (const std::exception& e) {
    if (pending_connect_ && pending_connect_->is_complete()) pending_connect_.reset();
    return Fail(Error::Wrap("failed to connect to MQTT server: %w", ClientError(e)));
  }
}

Error MqttService::ConnectError(const mqtt::exception& e) const {
  std::string reason = ConnackReason(e.get_return_code(), !opts_.username.empty());
  if (reason.empty() && opts_.tls && e.get_return_code() == MQTTASYNC_FAILURE) reason = DiagnoseTls(tls_probe_);
  if (reason.empty()) return ClientError(e);
  return Error(std::string(e.what()) + ": " + reason);
}

Status MqttService::Run(const Context& ctx) {
  {
    MutexLock lock(mu_);
    if (started_) return Fail("MQTT service already started");
    started_ = true;
  }
  life_ = ctx.WithCancel();

  auto opts = cfg_.ClientConfig();
  if (!opts) return Fail(Error::Wrap("failed to start MQTT client: %w", opts.error()));
  opts_ = std::move(*opts);
  tls_probe_ = TlsProbe{opts_.server_uri, cfg_.ca_cert, cfg_.tls_config ? cfg_.tls_config->cert : "",
                        cfg_.tls_config ? cfg_.tls_config->key : "",
                        std::chrono::duration_cast<std::chrono::milliseconds>(connection_timeout_)};
  opts_.connect.set_automatic_reconnect(false);  // the service reconnects itself
  // The client gives up an attempt by itself within our limit, so a pending attempt always ends.
  opts_.connect.set_connect_timeout(
      std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(connection_timeout_)));
  try {
    client_ = std::make_unique<mqtt::async_client>(opts_.server_uri, opts_.client_id);
  } catch (const std::exception& e) {
    return Fail(Error::Wrap("failed to start MQTT client: %w", ClientError(e)));
  }
  client_->set_connected_handler([this](const std::string&) { Post({Event::Kind::kConnected, ""}); });
  client_->set_connection_lost_handler([this](const std::string& cause) { Post({Event::Kind::kLost, cause}); });
  client_->set_message_callback([this](const mqtt::const_message_ptr& msg) { Deliver(msg); });
  reactions_ = std::jthread([this](const std::stop_token& stop) { ReactionLoop(stop); });

  auto entry = log::With("servers", fmt::format("[{}]", opts_.broker_url))
                   .With("clientId", opts_.client_id)
                   .With("username", opts_.username)
                   .With("password", MaskPassword(opts_.password))
                   .With("autoReconnect", false)
                   .With("cleanSession", true);
  if (opts_.tls_certificates > 0) entry.With("tlsCertificates", std::to_string(opts_.tls_certificates));

  auto st = Retry(
      ctx, Backoff(kStartMaxWait),
      [&]() -> Status {
        if (ctx.Done()) return Fail(StoppedError());
        entry.Info("Connecting Chripstack MQTT broker");
        // An attempt that timed out may still have completed since.
        if (client_->is_connected()) return {};
        auto r = ConnectOnce();
        if (!r) ProcessStatus().SetService("mqtt", StatusBoard::State::kRetrying, r.error().Message());
        return r;
      },
      WarnOnRetry("failed to connect to Chirpstack MQTT"));
  if (!st) {
    ProcessStatus().SetService("mqtt", StatusBoard::State::kStopped, st.error().Message());
    return Fail(Error::Wrap("finally failed to connect to Chirpstack MQTT: %w", st.error()));
  }
  ProcessStatus().SetService("mqtt", StatusBoard::State::kRunning);

  {
    MutexLock lock(mu_);
    std::tie(done_, notify_done_) = NewDoneNotifier();
  }
  watcher_ = std::jthread([this] { ShutdownWatcher(); });
  return {};
}

void MqttService::Post(Event e) {
  {
    MutexLock lock(events_mu_);
    events_.push_back(std::move(e));
  }
  events_cv_.notify_one();
}

void MqttService::ReactionLoop(const std::stop_token& stop) {
  for (;;) {
    Event e;
    {
      MutexLock lock(events_mu_);
      if (!events_cv_.wait(lock, stop, [&]() REQUIRES(events_mu_) { return !events_.empty(); })) return;
      e = std::move(events_.front());
      events_.pop_front();
    }
    try {
      if (e.kind == Event::Kind::kConnected) {
        OnConnected();
      } else {
        OnConnectionLost(e.cause);
      }
    } catch (const std::exception& ex) {
      log::With("error", ex.what()).Error("MQTT connection reaction failed");
    } catch (...) {
      log::Error("MQTT connection reaction failed");
    }
  }
}

void MqttService::OnConnected() {
  metrics_.connected.Set(1);
  metrics_.connected_count.Inc();
  ProcessStatus().SetMqttConnected(true);
  ProcessStatus().SetService("mqtt", StatusBoard::State::kRunning);
  if (on_connect_) on_connect_(*this);
}

void MqttService::OnConnectionLost(const std::string& cause) {
  metrics_.connected.Set(0);
  log::With("error", cause.empty() ? std::string("connection lost") : cause).Warn("MQTT Disconnected");
  ProcessStatus().SetMqttConnected(false);
  ProcessStatus().SetService("mqtt", StatusBoard::State::kRetrying,
                             cause.empty() ? std::string("connection lost") : cause);
  // Retries until it succeeds. It also ends when the service stops: nobody needs the connection
  // then, and the process could not finish its shutdown while this thread retried on.
  auto st = Retry(
      life_, Backoff(kReconnectMaxWait),
      [&]() -> Status {
        auto r = ConnectOnce();
        if (!r) {
          log::With("error", r.error()).Warn("MQTT Failed to reconnect");
          ProcessStatus().SetService("mqtt", StatusBoard::State::kRetrying, r.error().Message());
        }
        return r;
      },
      WarnOnRetry("MQTT failed to reconnect"));
  if (st) log::Info("MQTT reconnected");
}

void MqttService::Deliver(const mqtt::const_message_ptr& msg) {
  try {
    const std::string& topic = msg->get_topic();
    std::vector<MessageHandler> handlers;
    {
      MutexLock lock(mu_);
      for (const auto& r : routes_) {
        if (TopicMatches(r.filter, topic)) handlers.push_back(r.handler);
      }
    }
    const ReceivedMessage m{topic, msg->get_payload(), msg->get_qos(), msg->is_retained()};
    for (const auto& h : handlers) {
      metrics_.received.Inc();
      h(*this, m);
    }
  } catch (const std::exception& e) {
    log::With("error", e.what()).Error("MQTT message handler failed");
  } catch (...) {
    log::Error("MQTT message handler failed");
  }
}

Status MqttService::Subscribe(const std::string& filter, int qos, MessageHandler handler) {
  auto fail = [&](const Error& err) -> Status {
    // The client is being disconnected by a stop: no failure, the stop cut the subscription short.
    if (life_.Done()) {
      log::With("error", err).Info(fmt::format("Subscription to MQTT topic '{}' cut short by the stop", filter));
      return Fail(StoppedError());
    }
    log::With("error", err).Error(fmt::format("Failed to subscribe to MQTT topic '{}'", filter));
    return Fail(Error("failed to subscribe to MQTT Broker: " + err.Message()));
  };
  if (client_ == nullptr) return fail(Error("not connected"));
  {
    // Before the SUBSCRIBE goes out, so that no message of the filter finds no handler. A filter
    // subscribed again gets the new handler.
    MutexLock lock(mu_);
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
    routes_.push_back({filter, std::move(handler)});
  }
  try {
    auto tok = client_->subscribe(filter, qos);
    while (!tok->wait_for(kStopPoll)) {
      if (life_.Done()) return Fail(StoppedError());
    }
  } catch (const std::exception& e) {
    return fail(ClientError(e));
  }
  log::Info(fmt::format("Subscribed to topic: '{}'", filter));
  return {};
}

Status MqttService::Publish(const MqttMessage& message) {
  auto entry = log::With("topic", message.topic).With("clientId", opts_.client_id);
  if (client_ == nullptr) return Fail("not connected");
  if (!client_->is_connected()) {
    entry.Warn("MQTT connection broke, reconnecting before publishing");
    if (auto st = ConnectOnce(); !st) return st;
  }
  try {
    auto tok =
        client_->publish(message.topic, message.payload.data(), message.payload.size(), message.qos, message.retained);
    if (!tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(publish_timeout_))) {
      return Fail(Error("publish timeout", ErrorKind::kTimeout));
    }
  } catch (const std::exception& e) {
    return Fail(ClientError(e));
  }
  entry.Info("Published MQTT message");
  metrics_.published.Inc();
  return {};
}

void MqttService::ShutdownWatcher() {
  life_.Wait();
  log::Infof("Disconnecting MQTT client {}", opts_.client_id);
  try {
    MutexLock lock(connect_mu_);
    AwaitPendingConnect();
    auto tok = client_->disconnect(kDisconnectQuiesceMs);
    tok->wait_for(std::chrono::milliseconds(kDisconnectQuiesceMs) + 1s);
  } catch (const std::exception& e) {
    log::With("error", e.what()).Debug("MQTT disconnect");
  }
  NotifyDoneFunc notify;
  {
    MutexLock lock(mu_);
    notify = notify_done_;
  }
  if (notify) notify();
}

}  // namespace kestor
