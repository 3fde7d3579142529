/*
 * Brings the configured device mappings into ChirpStack over its REST API. SyncChirpstackData logs
 * in through LoginRestClient, fetches the profile list once, then resolves the profile of each
 * mapping, builds the device and key records and sends them. The login has to come first, because
 * the same client carries the later calls. An unresolved profile costs just that mapping, while a
 * failed REST call ends the run.
 */
#include "provisioning/device_sync.hpp"

#include "util/log.hpp"

namespace kestor::provisioning {

[[nodiscard]] Result<Uuid> FindProfileId(std::string_view dev_profile,
                                         const std::vector<chirpstack::DeviceProfile>& profiles) {
  auto id = ParseUuid(dev_profile);
  // Text that parses as a UUID wins over names: a profile whose name looks like a UUID cannot be
  // reached by that name.
  if (id) return id;
  for (const auto& profile : profiles) {
    if (profile.name == dev_profile) return ParseUuid(profile.id);
  }
  // Still the parse error of dev_profile itself, so a name that no profile has is reported as a
  // malformed UUID.
  return id;
}

chirpstack::Device BuildDevice(const Mapping& mapping, const Uuid& profile_id, std::int64_t app_id) {
  chirpstack::Device device;
  device.application_id = std::to_string(app_id);
  device.description = "Created by Modbus Server";
  device.dev_eui = mapping.dev_eui;
  // UuidText writes lower case with hyphens, so an id configured in capitals or braces is sent in
  // one uniform form.
  device.device_profile_id = UuidText(profile_id);
  device.name = mapping.dev_name.empty() ? mapping.dev_eui : mapping.dev_name;
  device.reference_altitude = 0;
  device.skip_f_cnt_check = true;
  // Set explicitly so that both members go out as {} in the JSON.
  device.tags = chirpstack::Json::object();
  device.variables = chirpstack::Json::object();
  return device;
}

chirpstack::DeviceKeys BuildDeviceKeys(const Mapping& mapping) {
  chirpstack::DeviceKeys keys;
  keys.app_key = mapping.app_key;
  keys.dev_eui = mapping.dev_eui;
  keys.gen_app_key = "";
  keys.nwk_key = mapping.app_key;
  return keys;
}

Error ServerUrlError(std::string_view server, const Error& cause) {
  const std::string prefix = "failed to parse chirpstack server url '" + std::string(server) + "': ";
  // Error::Wrap reads "%w" in its format; a server text holding "%w" would be taken for it.
  if (prefix.find("%w") != std::string::npos) return Error(prefix + cause.Message());
  return Error::Wrap(prefix + "%w", cause);
}

[[nodiscard]] Result<chirpstack::RestClient> LoginRestClient(const ChirpstackConfig& settings) {
  auto url = chirpstack::ParseServerUrl(settings.server);
  if (!url) return Fail(ServerUrlError(settings.server, url.error()));
  auto client = chirpstack::RestClient::New(url->Text());
  if (!client) return Fail(client.error());
  if (auto login = client->Login(settings.username, settings.username, settings.password); !login) {
    return Fail(Error::Wrap("failed to login to loraserver: %w", login.error()));
  }
  return client;
}

[[nodiscard]] Status SyncChirpstackData(const Config& config) {
  const ChirpstackConfig& settings = config.chrisptack;
  auto client = LoginRestClient(settings);
  if (!client) return Fail(client.error());

  // The arguments are limit 1000 and offset 0, with no further page read. A profile beyond that is
  // not found by name, but a mapping that gives its UUID still works.
  auto profiles = client->GetDeviceProfiles(1000, 0, "", "");
  if (!profiles) return Fail(Error::Wrap("failed to get device profiles: %w", profiles.error()));

  for (const Mapping& mapping : config.mapping) {
    auto profile_id = FindProfileId(mapping.dev_profile, profiles->result);
    if (!profile_id) {
      log::With("error", profile_id.error())
          .Warn(fmt::format("failed to find device type '{}' - can not create device", mapping.dev_profile));
      continue;
    }
    const auto device = BuildDevice(mapping, *profile_id, settings.app_id);
    log::Infof("Create or update device: {} (profile: {})", mapping.dev_eui, device.device_profile_id);
    if (auto st = client->CreateOrUpdateDevice(device); !st) {
      return Fail(Error::Wrap("failed to create or update device: %w", st.error()));
    }
    // Sent only once the device call has succeeded, since the keys belong to a device the server
    // must already know. An error return leaves the devices of earlier mappings in place.
    if (auto st = client->CreateOrUpdateDeviceKeys(mapping.dev_eui, BuildDeviceKeys(mapping)); !st) {
      return Fail(Error::Wrap("failed to set device keys: %w", st.error()));
    }
  }
  return {};
}

}  // namespace kestor::provisioning
