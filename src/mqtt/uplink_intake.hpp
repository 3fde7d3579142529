#pragma once
// The uplink intake: the on-connect handler of the MQTT service that subscribes to the uplink topics
// of the ChirpStack v3 MQTT integration and hands each uplink to a sink (in the daemon the store's
// SaveDeviceData, which decodes it into registers). Holds no state besides the sink.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/mqtt_service.hpp"
#include "util/error.hpp"

namespace kestor {

// Takes one uplink: the device EUI as written in the topic and the payload bytes as received.
// Must be safe for concurrent use with the rest of the program; called one message at a time.
using UplinkSink = std::function<Status(std::string_view dev_eui, std::string_view payload)>;

// Subscribed in this order, QoS 0, after every connection.
inline constexpr std::array<std::string_view, 2> kUplinkTopics = {"application/+/device/+/rx",
                                                                  "application/+/device/+/event/up"};

// The device EUI of a topic: the run of word characters ([0-9A-Za-z_], possibly empty) between
// "/device/" and the next "/", first match, case kept. nullopt when the topic has none.
std::optional<std::string> DevEuiFromTopic(std::string_view topic);

// Handles one uplink message: no device EUI -> warning "Failed to parse devEui from topic '%s'" and
// the message is dropped; a sink error -> warning "Failed to save uplink data" (not retried).
void HandleUplink(const UplinkSink& sink, std::string_view topic, std::string_view payload);

// The on-connect handler: subscribes kUplinkTopics in order. A failed subscription is fatal (the
// process ends: "Failed to subscribe to topic '%s'"); the next topic is not tried. A subscription
// cut short because the service is stopping is not a failure.
OnConnectHandler UplinkIntake(UplinkSink sink);

}  // namespace kestor
