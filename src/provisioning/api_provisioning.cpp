/*
 * Registers mapped devices, their keys and the local gateway over the v4 API, and converts
 * activations between the model's bytes and the API's hex texts. The device sync resolves profile
 * names to ids first, then writes a device before its keys, since keys belong to an existing
 * device. Writes are preceded by a lookup that picks between creating and updating, or, for the
 * gateway, between creating and leaving it alone. The activation server at the end plugs the same
 * client into the activation sync and translates v4's answers into the ones that sync acts on.
 */
#include "provisioning/api_provisioning.hpp"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include "chirpstack/rest_records.hpp"
#include "provisioning/device_sync.hpp"
#include "provisioning/gateway.hpp"
#include "provisioning/gateway_files.hpp"
#include "util/log.hpp"

namespace kestor::provisioning {
namespace {

// A message for a log line, as JSON (these records hold no secrets).
std::string JsonText(const google::protobuf::Message& msg) {
  std::string out;
  // A message that can't be converted must not stop the sync over a log line, so it is shown as an
  // empty object.
  if (!google::protobuf::util::MessageToJsonString(msg, &out).ok()) return "{}";
  return out;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) { return HexEncode(bytes); }

// Get, then Create when the server knows no such device, else Update. As under v3, a failed
// creation is only logged: the keys that follow fail and the sync is retried.
[[nodiscard]] Status CreateOrUpdateDevice(chirpstack::ApiClient& client, const api::Device& device) {
  // The limit is made anew for every call, so the lookup and the write after it have 30 s each,
  // and a device with its keys (four calls) can take about 120 s.
  auto found = client.GetDevice(device.dev_eui(), chirpstack::CallLimit::In(kApiCallLimit));
  // Logged for all outcomes: when the lookup fails, the error field holds the reason and the
  // device shows as {}.
  log::With("error", found ? std::string() : found.error().Message())
      .Info(fmt::format("Found device: {}", found ? JsonText(*found) : std::string("{}")));
  if (!found && chirpstack::NotFoundOrHidden(found.error())) {
    auto created = client.CreateDevice(device, chirpstack::CallLimit::In(kApiCallLimit));
    log::With("error", created ? std::string() : created.error().Message())
        .Info(fmt::format("Device created: {}", JsonText(device)));
    return {};
  }
  // Any other error, such as an unreachable server, doesn't tell whether the device exists, so
  // neither creating nor updating would be right.
  if (!found) return Fail(found.error());
  return client.UpdateDevice(device, chirpstack::CallLimit::In(kApiCallLimit));
}

// GetKeys, then CreateKeys when the device has none, else UpdateKeys.
[[nodiscard]] Status CreateOrUpdateKeys(chirpstack::ApiClient& client, const api::DeviceKeys& keys) {
  // Unlike the device above, neither the keys found nor the keys sent go through JsonText, which
  // would write the app key to the log.
  auto found = client.GetKeys(keys.dev_eui(), chirpstack::CallLimit::In(kApiCallLimit));
  if (!found && chirpstack::NotFoundOrHidden(found.error())) {
    return client.CreateKeys(keys, chirpstack::CallLimit::In(kApiCallLimit));
  }
  if (!found) return Fail(found.error());
  return client.UpdateKeys(keys, chirpstack::CallLimit::In(kApiCallLimit));
}

// A gRPC call context's deadline from the activation sync's.
chirpstack::CallLimit Limit(const Context& ctx, ActivationServer::Deadline deadline) {
  // The limit holds a pointer to `ctx`, so it must not outlive it; both callers use it within a
  // single call. The caller's deadline is passed on as it is rather than replaced by
  // kApiCallLimit, which keeps the lookup and a restore within the sync's shared limit.
  return chirpstack::CallLimit{deadline, &ctx};
}

}  // namespace

api::Device BuildApiDevice(const Mapping& mapping, const Uuid& profile_id, const std::string& application_id) {
  api::Device device;
  device.set_dev_eui(mapping.dev_eui);
  device.set_name(mapping.dev_name.empty() ? mapping.dev_eui : mapping.dev_name);
  device.set_description("Created by Modbus Server");
  device.set_application_id(application_id);
  device.set_device_profile_id(UuidText(profile_id));
  // v4's activation message can't carry this flag, so it has to be set on the device. With the
  // check off, a device whose counter starts again from 0 is still accepted.
  device.set_skip_fcnt_check(true);
  return device;
}

api::DeviceKeys BuildApiDeviceKeys(const Mapping& mapping) {
  // Reuses the v3 builder so that which key goes into which field is decided in one place for both
  // versions.
  const chirpstack::DeviceKeys v3 = BuildDeviceKeys(mapping);
  api::DeviceKeys keys;
  keys.set_dev_eui(v3.dev_eui);
  keys.set_nwk_key(v3.nwk_key);
  keys.set_app_key(v3.app_key);
  return keys;
}

api::Gateway BuildApiGateway(const std::string& eui, const std::string& tenant_id, std::uint32_t stats_interval) {
  api::Gateway gw;
  gw.set_gateway_id(eui);
  // The name is the same for whatever gateway is registered; the EUI is what tells gateways apart.
  gw.set_name("modbus-gateway");
  gw.set_description("Created by Modbus Server");
  gw.set_tenant_id(tenant_id);
  gw.set_stats_interval(stats_interval);
  gw.set_downlink_priority(kGatewayDownlinkPriority);
  return gw;
}

[[nodiscard]] Status SyncDevicesV4(const Config& config, chirpstack::ApiClient& client) {
  const ChirpstackConfig& settings = config.chrisptack;
  // Asked for once, before any device is touched, so a failure here leaves the server unchanged.
  // Profile names are matched against this one page of up to 1000.
  auto listed = client.ListDeviceProfiles(settings.tenant_id, 1000, chirpstack::CallLimit::In(kApiCallLimit));
  if (!listed) return Fail(Error::Wrap("failed to get device profiles: %w", listed.error()));
  std::vector<chirpstack::DeviceProfile> profiles;
  profiles.reserve(static_cast<std::size_t>(listed->result_size()));
  for (const auto& item : listed->result()) {
    // FindProfileId takes this record type, and the id and name are the two members filled in for
    // it.
    chirpstack::DeviceProfile p;
    p.id = item.id();
    p.name = item.name();
    profiles.push_back(std::move(p));
  }

  for (const Mapping& mapping : config.mapping) {
    auto profile_id = FindProfileId(mapping.dev_profile, profiles);
    if (!profile_id) {
      log::With("error", profile_id.error())
          .Warn(fmt::format("failed to find device type '{}' - can not create device", mapping.dev_profile));
      // An unknown profile name concerns this mapping alone, so the loop goes on; a failed API
      // call below ends the whole sync instead.
      continue;
    }
    const api::Device device = BuildApiDevice(mapping, *profile_id, settings.application_id);
    log::Infof("Create or update device: {} (profile: {})", mapping.dev_eui, device.device_profile_id());
    // Returning midway leaves the earlier devices registered. As every write asks first, running
    // the sync again from the start updates those devices and doesn't try to create them twice.
    if (auto st = CreateOrUpdateDevice(client, device); !st) {
      return Fail(Error::Wrap("failed to create or update device: %w", st.error()));
    }
    if (auto st = CreateOrUpdateKeys(client, BuildApiDeviceKeys(mapping)); !st) {
      return Fail(Error::Wrap("failed to set device keys: %w", st.error()));
    }
  }
  return {};
}

[[nodiscard]] Status AddGatewayV4(const Config& config, chirpstack::ApiClient& client,
                                  const std::filesystem::path& local_conf) {
  // The EUI is needed for the lookup, so an unreadable configuration ends here before any call is
  // made.
  auto eui = ReadGatewayEui(local_conf);
  if (!eui) return Fail(eui.error());
  log::Debug("Found Gateway EUI:  " + *eui);

  auto found = client.GetGateway(*eui, chirpstack::CallLimit::In(kApiCallLimit));
  // An existing gateway is left as it is: a changed stat_interval is not sent to it, whereas
  // existing devices are updated.
  if (found) {
    log::Info("Gateway already exists");
    return {};
  }
  if (!chirpstack::NotFoundOrHidden(found.error())) {
    return Fail(Error::Wrap("gateway creation failed: %w", found.error()));
  }
  const api::Gateway gateway = BuildApiGateway(*eui, config.chrisptack.tenant_id, ReadStatInterval(local_conf));
  if (auto st = client.CreateGateway(gateway, chirpstack::CallLimit::In(kApiCallLimit)); !st) {
    return Fail(Error::Wrap("gateway creation failed: %w", st.error()));
  }
  log::With("EUI", *eui).Info("Created local gateway successfully.");
  return {};
}

[[nodiscard]] Result<DeviceActivation> FromApi(const api::DeviceActivation& msg) {
  DeviceActivation a;
  // Pairs each source text with its target so that one loop decodes all six. The pointers refer
  // into `msg` and `a`, which both outlive the loop.
  const std::pair<const std::string*, std::vector<std::uint8_t>*> members[] = {{&msg.dev_eui(), &a.dev_eui},
                                                                               {&msg.dev_addr(), &a.dev_addr},
                                                                               {&msg.s_nwk_s_int_key(),
                                                                                &a.s_nwk_s_int_key},
                                                                               {&msg.f_nwk_s_int_key(),
                                                                                &a.f_nwk_s_int_key},
                                                                               {&msg.nwk_s_enc_key(), &a.nwk_s_enc_key},
                                                                               {&msg.app_s_key(), &a.app_s_key}};
  // Must stay in the order of `members`, as the same index picks the text and its name. With
  // "c3c3c" as nwk_s_enc_key, decoding fails at index 4 and the error starts with "activation
  // member nwk_s_enc_key: ".
  static constexpr const char* kNames[] = {"dev_eui",         "dev_addr",      "s_nwk_s_int_key",
                                           "f_nwk_s_int_key", "nwk_s_enc_key", "app_s_key"};
  for (std::size_t i = 0; i < std::size(members); ++i) {
    auto bytes = HexDecode(*members[i].first);
    // The first bad member ends the conversion, so a partly filled activation is never returned.
    // The message gives the member's name and not its text, which may be a session key.
    if (!bytes) return Fail(Error::Wrap(fmt::format("activation member {}: %w", kNames[i]), bytes.error()));
    *members[i].second = std::move(*bytes);
  }
  a.f_cnt_up = msg.f_cnt_up();
  a.n_f_cnt_down = msg.n_f_cnt_down();
  a.a_f_cnt_down = msg.a_f_cnt_down();
  return a;
}

// The reverse of FromApi, apart from skip_f_cnt_check, which is dropped. Bytes become lower-case
// hex, so 26 01 1B DA is sent as "26011bda", and an empty key becomes an empty text.
api::DeviceActivation ToApi(const DeviceActivation& a) {
  api::DeviceActivation msg;
  msg.set_dev_eui(Hex(a.dev_eui));
  msg.set_dev_addr(Hex(a.dev_addr));
  msg.set_app_s_key(Hex(a.app_s_key));
  msg.set_nwk_s_enc_key(Hex(a.nwk_s_enc_key));
  msg.set_s_nwk_s_int_key(Hex(a.s_nwk_s_int_key));
  msg.set_f_nwk_s_int_key(Hex(a.f_nwk_s_int_key));
  msg.set_f_cnt_up(a.f_cnt_up);
  msg.set_n_f_cnt_down(a.n_f_cnt_down);
  msg.set_a_f_cnt_down(a.a_f_cnt_down);
  return msg;
}

Result<std::optional<DeviceActivation>> ApiActivationServer::GetDeviceActivation(
    const Context& ctx, const std::vector<std::uint8_t>& dev_eui, Deadline deadline) {
  auto resp = client_->GetActivation(HexEncode(dev_eui), Limit(ctx, deadline));
  if (!resp) return Fail(resp.error());
  // This has to be an error and not an empty optional: the sync restores a kept copy on NotFound
  // alone, and treats a successful reply without an activation as nothing to do. A device that
  // lost its session would otherwise never get it back.
  if (!resp->has_device_activation()) {
    return Fail(Error("rpc error: code = NotFound desc = the device has no activation", ErrorKind::kGrpcStatus,
                      static_cast<int>(grpc::StatusCode::NOT_FOUND)));
  }
  auto activation = FromApi(resp->device_activation());
  // A malformed reply is reported as a failure, so it can't replace a good copy in the table.
  if (!activation) return Fail(activation.error());
  return std::optional<DeviceActivation>(std::move(*activation));
}

Status ApiActivationServer::ActivateDevice(const Context& ctx, const DeviceActivation& activation, Deadline deadline) {
  // Only warns and then restores all the same: the network session keys and counters are still of
  // use, and stopping here would leave the server with no session for the device.
  if (activation.app_s_key.empty()) {
    log::With("devEUI", HexEncode(activation.dev_eui))
        .Warn(
            "The kept activation has no AppSKey (it was kept under ChirpStack v3): payloads will not decrypt "
            "until the device joins again");
  }
  return client_->Activate(ToApi(activation), Limit(ctx, deadline));
}

}  // namespace kestor::provisioning
