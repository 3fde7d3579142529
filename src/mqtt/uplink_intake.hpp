#pragma once
// The uplink intake: the on-connect handler of the MQTT service that subscribes to the uplink topics
// of ChirpStack's MQTT integration and hands each uplink to a sink (in the daemon the store's
// SaveDeviceData, which decodes it into registers). Holds no state besides the sink and, for a
// server whose payloads must be JSON, the count of those that were not.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/mqtt_service.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace kestor {

// Takes one uplink: the device EUI as written in the topic and the payload bytes as received.
// Must be safe for concurrent use with the rest of the program; called one message at a time.
using UplinkSink = std::function<Status(std::string_view dev_eui, std::string_view payload)>;

// Subscribed in this order, QoS 0, after every connection (ChirpStack v3's two topic forms).
inline constexpr std::array<std::string_view, 2> kUplinkTopics = {"application/+/device/+/rx",
                                                                  "application/+/device/+/event/up"};

// Where a network server publishes its uplinks and what their payloads must look like.
struct UplinkSource {
  std::vector<std::string> topics{kUplinkTopics.begin(), kUplinkTopics.end()};
  // Payloads that are not a JSON document are dropped with the warning of JsonScreen.
  bool json_only = false;
};

// The device EUI of a topic: the run of word characters ([0-9A-Za-z_], possibly empty) between
// "/device/" and the next "/", first match, case kept. nullopt when the topic has none.
std::optional<std::string> DevEuiFromTopic(std::string_view topic);

// True for the 16 hex digits of a LoRaWAN device EUI (either case).
bool IsDevEui(std::string_view eui);

// Topics in log lines are cut here; real uplink topics are well below it.
inline constexpr std::size_t kMaxLoggedTopic = 256;

// Warnings of one kind at most once per period (one second unless told): the next line of the
// kind tells how many were left out since. Thread-safe.
class WarningRate {
 public:
  static constexpr std::chrono::seconds kEvery{1};
  explicit WarningRate(std::chrono::steady_clock::duration every = kEvery) : every_(every) {}
  // Whether a line of `kind` goes out now; if so, `suppressed` is the count left out before it.
  bool Pass(int kind, std::uint64_t& suppressed,
            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  struct Kind {
    std::chrono::steady_clock::time_point warned_at;
    std::uint64_t suppressed = 0;
  };
  const std::chrono::steady_clock::duration every_;
  Mutex mu_;
  std::map<int, Kind> kinds_ GUARDED_BY(mu_);
};

// Drops uplink payloads that are not a JSON document (ChirpStack v4 with its MQTT integration set
// to binary protobuf) with one warning a minute, "Dropped uplink: the payload is not JSON; set
// json = true under [integration.mqtt] in chirpstack.toml", whose field "others" counts the ones
// dropped since the previous warning without a line of their own. Thread-safe.
class JsonScreen {
 public:
  static constexpr std::chrono::seconds kWarnEvery{60};
  // True when the payload may go on (its first byte after white space opens a JSON object).
  bool Pass(std::string_view payload, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  WarningRate rate_{kWarnEvery};
};

// Handles one uplink message: no device EUI -> warning "Failed to parse devEui from topic '%s'" and
// the message is dropped; an EUI that is not 16 hex digits -> warning "Dropped uplink: the device
// EUI is not 16 hex digits" (field devEui) and dropped; a sink error -> warning "Failed to save
// uplink data" (fields devEui and error; not retried). With `rate`, each of the three warnings
// goes out at most once a second (field "suppressed" on the lines that follow a pause).
void HandleUplink(const UplinkSink& sink, std::string_view topic, std::string_view payload,
                  WarningRate* rate = nullptr);

// The on-connect handler: subscribes the source's topics in order. A failed subscription is logged at
// fatal level ("Failed to subscribe to topic '%s'") and the next topic is not tried; then
// on_failure is called (the daemon stops in order and saves), or without one the process ends.
// A subscription cut short because the service is stopping is not a failure.
// `source`: the topics to subscribe (v3's by default) and whether payloads must be JSON.
OnConnectHandler UplinkIntake(UplinkSink sink, std::function<void()> on_failure = {}, UplinkSource source = {});

// Lets uplinks through to a sink until closed. Close() waits for an uplink being handed over to
// finish, so a save made after it holds everything that was accepted; later uplinks are dropped.
class UplinkGate {
 public:
  explicit UplinkGate(UplinkSink sink) : sink_(std::move(sink)) {}
  [[nodiscard]] Status Pass(std::string_view dev_eui, std::string_view payload);
  void Close();

 private:
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  UplinkSink sink_;
};

}  // namespace kestor
