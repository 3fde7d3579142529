/*
 * Publishes made-up sensor uplinks over MQTT from a background thread. Each round of Loop takes
 * every configured device in turn, builds its topic and document, and sends them; a per-device
 * counter serves as the frame counter and also drives the readings, so values move on with each
 * published uplink. Stop cancels the shared context and joins the thread. The context is not
 * renewed afterwards, so a publisher is good for one run.
 */
#include "uplinks.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mqtt/async_client.h>
#include <cmath>

#include "util/ascii.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"

namespace kestor::sim {

// Lower-cases the EUI before storing it, since topics and documents use the stored text as it
// stands. Without a colon, substr takes the whole text and the port keeps its default of 2;
// "70B3D57ED0001A2B:5" gives the lower-case EUI and port 5.
[[nodiscard]] Result<UplinkDevice> ParseUplinkDevice(const std::string& text) {
  UplinkDevice d;
  const auto colon = text.find(':');
  std::string eui = text.substr(0, colon);
  AsciiLowerInPlace(eui);
  auto bytes = HexDecode(eui);
  if (!bytes || bytes->size() != 8) return Fail(fmt::format("bad uplink device '{}': want 16 hex digits", text));
  d.dev_eui = eui;
  if (colon != std::string::npos) {
    try {
      d.f_port = std::stoi(text.substr(colon + 1));
    } catch (const std::exception&) {
      return Fail(fmt::format("bad uplink device '{}': port is not a number", text));
    }
    // Ports 1 to 223 are the LoRaWAN application range; 0 is reserved for MAC commands.
    if (d.f_port < 1 || d.f_port > 223) return Fail(fmt::format("bad uplink device '{}': port must be 1..223", text));
  }
  return d;
}

// Version 4 ignores topic_style and uses the application's UUID. Otherwise any style but "rx"
// gives the event form, such as application/1/device/70b3d57ed0001a2b/event/up.
std::string UplinkTopic(const UplinkSettings& s, const UplinkDevice& d) {
  if (s.version == 4) return fmt::format("application/{}/device/{}/event/up", s.application_uuid, d.dev_eui);
  return fmt::format("application/{}/device/{}/{}", s.application_id, d.dev_eui,
                     s.topic_style == "rx" ? "rx" : "event/up");
}

// The readings depend only on the EUI and n, while the timestamp and the generated UUID differ on
// each call. The EUI must have at least 12 characters, or the substr for the device name throws;
// ParseUplinkDevice ensures 16.
std::string UplinkPayload(const UplinkSettings& s, const UplinkDevice& d, std::uint32_t n) {
  // A slowly drifting room climate, different per device.
  const double phase = static_cast<double>(std::hash<std::string>{}(d.dev_eui) % 628) / 100.0;
  // Swings between 18.0 and 24.0 in steps of a tenth, with one full wave about every 63 uplinks.
  const double temperature = std::round((21.0 + 3.0 * std::sin(phase + n / 10.0)) * 10.0) / 10.0;
  const int humidity = static_cast<int>(45 + 10 * std::cos(phase + n / 7.0));
  // Integer division drops one percent per 50 uplinks: n = 120 gives 98. The max holds it at 0
  // from n = 5000 on.
  const int battery = std::max(0, 100 - static_cast<int>(n / 50));
  // Rounded rather than truncated, because a product such as 21.3 * 10 may fall just below 213.
  const auto t10 = static_cast<std::int16_t>(std::lround(temperature * 10));
  // Tenths of a degree, high byte first, then humidity and battery: 21.3 degrees, 50 and 98 become
  // 00 D5 32 62.
  const std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>((t10 >> 8) & 0xFF),
                                           static_cast<std::uint8_t>(t10 & 0xFF), static_cast<std::uint8_t>(humidity),
                                           static_cast<std::uint8_t>(battery)};
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  if (s.version == 4) {
    // Numbers of the codec's object are doubles in v4 (a whole one prints as 25.0).
    const std::string time = fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", now);
    // The extra brace level around rxInfo makes it an array with one gateway entry; without it the
    // value would be a plain object. Signal and frequency cycle with n: n = 7 gives an rssi of
    // -77, an snr of 4.0 and 868300000 Hz.
    const nlohmann::json doc{
        {"deduplicationId", UuidText(NewUuidV4())},
        {"time", time},
        {"deviceInfo",
         {{"tenantId", s.tenant_id},
          {"tenantName", "ChirpStack"},
          {"applicationId", s.application_uuid},
          {"applicationName", "modbus-demo"},
          {"deviceProfileId", "f293e453-6d9c-4a22-8c4d-99b2dbe4e94f"},
          {"deviceProfileName", "temp-sensor-otaa"},
          {"deviceName", "sensor-" + d.dev_eui.substr(12)},
          {"devEui", d.dev_eui},
          {"deviceClassEnabled", "CLASS_A"},
          {"tags", nlohmann::json::object()}}},
        {"devAddr", "01a2b3c4"},
        {"adr", true},
        {"dr", 5},
        {"fCnt", n},
        {"fPort", d.f_port},
        {"confirmed", false},
        {"data", Base64Encode(bytes)},
        {"object",
         {{"temperature", temperature},
          {"humidity", static_cast<double>(humidity)},
          {"battery", static_cast<double>(battery)}}},
        {"rxInfo",
         {{{"gatewayId", s.gateway_id},
           {"uplinkId", static_cast<std::uint32_t>(n * 7919u + 52134u)},
           {"gwTime", time},
           {"nsTime", time},
           {"rssi", -70 - static_cast<int>(n % 25)},
           {"snr", 7.5 - static_cast<double>(n % 10) / 2.0},
           {"channel", 1},
           {"location", {{"latitude", 48.1375}, {"longitude", 11.5755}, {"altitude", 520.0}}},
           {"context", "Wh88LQ=="},
           {"crcStatus", "CRC_OK"}}}},
        {"txInfo",
         {{"frequency", 868100000 + 200000 * static_cast<int>(n % 3)},
          {"modulation", {{"lora", {{"bandwidth", 125000}, {"spreadingFactor", 7}, {"codeRate", "CR_4_5"}}}}}}},
        {"regionConfigId", "eu868"},
    };
    return doc.dump();
  }
  // Here the application id is sent as a string, and humidity and battery stay integers in the
  // decoded object.
  nlohmann::json doc{
      {"applicationID", std::to_string(s.application_id)},
      {"applicationName", "modbus-demo"},
      {"deviceName", "sensor-" + d.dev_eui.substr(12)},
      {"deviceProfileName", "temp-sensor-otaa"},
      {"devEUI", d.dev_eui},
      {"rxInfo",
       {{{"gatewayID", s.gateway_id},
         {"uplinkID", UuidText(NewUuidV4())},
         {"name", "modbus-gateway"},
         {"time", fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now)},
         {"rssi", -70 - static_cast<int>(n % 25)},
         {"loRaSNR", 7.5 - static_cast<double>(n % 10) / 2.0},
         {"location", {{"latitude", 48.1375}, {"longitude", 11.5755}, {"altitude", 520}}}}}},
      {"txInfo", {{"frequency", 868100000 + 200000 * static_cast<int>(n % 3)}, {"dr", 5}}},
      {"adr", true},
      {"fCnt", n},
      {"fPort", d.f_port},
      {"data", Base64Encode(bytes)},
      {"object", {{"temperature", temperature}, {"humidity", humidity}, {"battery", battery}}},
  };
  return doc.dump();
}

UplinkPublisher::UplinkPublisher(UplinkSettings settings) : settings_(std::move(settings)) {}

UplinkPublisher::~UplinkPublisher() { Stop(); }

// Call once: assigning over a running jthread joins the old loop, which does not end until ctx_ is
// cancelled.
void UplinkPublisher::Start() {
  thread_ = std::jthread([this] { Loop(ctx_); });
}

// Loop watches ctx_ and not the jthread's stop token, so the cancel must come before the join or
// the join would wait forever. A second call, or one without Start, finds nothing to join.
void UplinkPublisher::Stop() {
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

void UplinkPublisher::Loop(const Context& ctx) {
  // An exception that left the thread function would terminate the process, so the outer catch
  // logs it and lets only this thread end.
  try {
    // The random suffix keeps simulators on one broker apart; a broker drops the older connection
    // when a client id is used twice.
    mqtt::async_client client(settings_.broker, "chirpstack-sim-" + HexEncode(RandomBytes(4)), mqtt::create_options());
    auto opts = mqtt::connect_options_builder().clean_session(true).automatic_reconnect(true).finalize();
    std::vector<std::uint32_t> counters(settings_.devices.size(), 0);
    while (!ctx.Done()) {
      if (!client.is_connected()) {
        try {
          client.connect(opts)->wait_for(std::chrono::seconds(5));
        } catch (const mqtt::exception& e) {
          log::With("broker", settings_.broker).With("error", std::string(e.what())).Warn("MQTT connect failed");
        }
        // A connect that merely times out makes wait_for return false without throwing, so the
        // connection itself is checked again before publishing.
        if (!client.is_connected()) {
          ctx.SleepFor(std::chrono::seconds(2));
          continue;
        }
        log::With("broker", settings_.broker).Info("MQTT connected, publishing uplinks");
      }
      for (std::size_t i = 0; i < settings_.devices.size() && !ctx.Done(); ++i) {
        const auto& d = settings_.devices[i];
        const std::string topic = UplinkTopic(settings_, d);
        try {
          client.publish(topic, UplinkPayload(settings_, d, counters[i]), 0, false)->wait_for(std::chrono::seconds(5));
          log::With("topic", topic).With("fCnt", counters[i]).Info("uplink published");
          // Reached only when publishing did not throw, so a failed uplink's number is used again:
          // if 7 fails, the next round sends 7.
          ++counters[i];
        } catch (const mqtt::exception& e) {
          log::With("topic", topic).With("error", std::string(e.what())).Warn("uplink publish failed");
        }
      }
      // The pause follows a whole round, so the real period is the interval plus the time spent
      // publishing.
      ctx.SleepFor(settings_.interval);
    }
    // The wait is bounded because Stop is blocked in its join meanwhile.
    if (client.is_connected()) client.disconnect()->wait_for(std::chrono::seconds(2));
  } catch (const std::exception& e) {
    log::With("error", std::string(e.what())).Error("uplink publisher stopped");
  }
}

}  // namespace kestor::sim
