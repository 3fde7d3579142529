#pragma once
// Periodic uplink events, as ChirpStack's MQTT integration publishes them (v3: the json_v3 format;
// v4: its JSON form), for a list of devices. Owns its thread; Stop() (or destruction) ends it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace kestor::sim {

struct UplinkDevice {
  std::string dev_eui;  // lower-case hex
  int f_port = 2;
};

struct UplinkSettings {
  std::string broker;  // tcp://host:port
  std::vector<UplinkDevice> devices;
  std::chrono::milliseconds interval{10000};
  std::int64_t application_id = 1;
  std::string topic_style = "event";  // "event": .../event/up, "rx": .../rx
  std::string gateway_id = "b827ebfffe6c3a11";
  int version = 3;
  std::string application_uuid{};  // v4
  std::string tenant_id{};         // v4
};

// "70b3d57ed0001a2b" or "70b3d57ed0001a2b:5".
[[nodiscard]] Result<UplinkDevice> ParseUplinkDevice(const std::string& text);

// The topic and the document of one uplink (pure; n counts the device's uplinks).
std::string UplinkTopic(const UplinkSettings& s, const UplinkDevice& d);
std::string UplinkPayload(const UplinkSettings& s, const UplinkDevice& d, std::uint32_t n);

class UplinkPublisher {
 public:
  explicit UplinkPublisher(UplinkSettings settings);
  ~UplinkPublisher();
  void Start();
  void Stop();

 private:
  void Loop(const Context& ctx);
  UplinkSettings settings_;
  Context ctx_ = Context::Background().WithCancel();
  std::jthread thread_;
};

}  // namespace kestor::sim
