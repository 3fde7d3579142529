#include "mqtt/uplink_intake.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "util/log.hpp"

namespace kestor {

std::optional<std::string> DevEuiFromTopic(std::string_view topic) {
  // The repeated group captures the whole run: its first pass takes every word character, and a
  // further pass could only match the empty text.
  static const RE2 pattern(R"(/device/(\w*)+/)");
  std::string eui;
  if (!RE2::PartialMatch(topic, pattern, &eui)) return std::nullopt;
  return eui;
}

void HandleUplink(const UplinkSink& sink, std::string_view topic, std::string_view payload) {
  const auto eui = DevEuiFromTopic(topic);
  if (!eui) {
    log::Warn(fmt::format("Failed to parse devEui from topic '{}'", topic));
    return;
  }
  if (auto st = sink(*eui, payload); !st) {
    log::With("error", st.error()).Warn("Failed to save uplink data");
  }
}

OnConnectHandler UplinkIntake(UplinkSink sink) {
  return [sink = std::move(sink)](MqttService& service) {
    for (const auto topic : kUplinkTopics) {
      auto st = service.Subscribe(std::string(topic), 0, [&sink](MqttService&, const ReceivedMessage& m) {
        HandleUplink(sink, m.topic, m.payload);
      });
      if (st) continue;
      if (st.error().Has(ErrorKind::kStopped)) return;
      log::With("error", st.error()).Fatal(fmt::format("Failed to subscribe to topic '{}'", topic));
    }
  };
}

}  // namespace kestor
