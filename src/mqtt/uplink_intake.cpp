#include "mqtt/uplink_intake.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "util/log.hpp"
#include "util/log_text.hpp"

namespace kestor {

std::optional<std::string> DevEuiFromTopic(std::string_view topic) {
  // The repeated group captures the whole run: its first pass takes every word character, and a
  // further pass could only match the empty text.
  static const RE2 pattern(R"(/device/(\w*)+/)");
  std::string eui;
  if (!RE2::PartialMatch(topic, pattern, &eui)) return std::nullopt;
  return eui;
}

bool IsDevEui(std::string_view eui) {
  return eui.size() == 16 && std::all_of(eui.begin(), eui.end(), [](unsigned char c) { return std::isxdigit(c); });
}

bool WarningRate::Pass(int kind, std::uint64_t& suppressed, std::chrono::steady_clock::time_point now) {
  MutexLock lock(mu_);
  auto [it, first] = kinds_.try_emplace(kind);
  Kind& k = it->second;
  if (!first && now - k.warned_at < every_) {
    ++k.suppressed;
    return false;
  }
  k.warned_at = now;
  suppressed = std::exchange(k.suppressed, 0);
  return true;
}

void HandleUplink(const UplinkSink& sink, std::string_view topic, std::string_view payload, WarningRate* rate) {
  enum { kNoEui, kBadEui, kNotSaved };
  // The entry of a warning of `kind`, or nullopt when its line is left out this time.
  auto warning = [rate](int kind) -> std::optional<log::Entry> {
    std::uint64_t suppressed = 0;
    if (rate == nullptr) return log::Entry();
    if (!rate->Pass(kind, suppressed)) return std::nullopt;
    return suppressed > 0 ? log::With("suppressed", suppressed) : log::Entry();
  };
  const auto eui = DevEuiFromTopic(topic);
  if (!eui) {
    if (auto w = warning(kNoEui)) {
      w->Warn(fmt::format("Failed to parse devEui from topic '{}'", ClipForLog(topic, kMaxLoggedTopic)));
    }
    return;
  }
  // Anything else would be a device no mapping can name, stored and saved for ever.
  if (!IsDevEui(*eui)) {
    if (auto w = warning(kBadEui)) {
      w->With("devEui", ClipForLog(*eui, 64)).Warn("Dropped uplink: the device EUI is not 16 hex digits");
    }
    return;
  }
  if (auto st = sink(*eui, payload); !st) {
    if (auto w = warning(kNotSaved)) {
      w->With("devEui", *eui).With("error", st.error()).Warn("Failed to save uplink data");
    }
  }
}

bool JsonScreen::Pass(std::string_view payload, std::chrono::steady_clock::time_point now) {
  const auto first = payload.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && payload[first] == '{') return true;
  std::uint64_t others = 0;
  if (!rate_.Pass(0, others, now)) return false;
  log::With("others", others)
      .Warn("Dropped uplink: the payload is not JSON; set json = true under [integration.mqtt] in chirpstack.toml");
  return false;
}

OnConnectHandler UplinkIntake(UplinkSink sink, std::function<void()> on_failure, UplinkSource source) {
  auto screen = source.json_only ? std::make_shared<JsonScreen>() : nullptr;
  // Malformed messages can come by the thousand: their warnings are limited (one per kind a second).
  auto rate = std::make_shared<WarningRate>();
  return [sink = std::move(sink), on_failure = std::move(on_failure), topics = std::move(source.topics), screen,
          rate](MqttService& service) {
    for (const auto& topic : topics) {
      auto st = service.Subscribe(topic, 0, [&sink, screen, rate](MqttService&, const ReceivedMessage& m) {
        if (screen && !screen->Pass(m.payload)) return;
        HandleUplink(sink, m.topic, m.payload, rate.get());
      });
      if (st) continue;
      if (st.error().Has(ErrorKind::kStopped)) return;
      const auto entry = log::With("error", st.error());
      const std::string msg = fmt::format("Failed to subscribe to topic '{}'", topic);
      if (!on_failure) entry.Fatal(msg);
      entry.Log(Level::kFatal, msg);
      on_failure();
      return;
    }
  };
}

}  // namespace kestor

namespace kestor {

Status UplinkGate::Pass(std::string_view dev_eui, std::string_view payload) {
  MutexLock lock(mu_);
  if (closed_) return {};  // the final save is under way or done: not accepted
  return sink_(dev_eui, payload);
}

void UplinkGate::Close() {
  MutexLock lock(mu_);
  closed_ = true;
}

}  // namespace kestor
