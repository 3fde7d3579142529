#pragma once
// Device provisioning: every mapped device, with its keys, is created or updated in the ChirpStack
// application server. The record builders are pure; SyncChirpstackData does the REST calls.
#include <string>
#include <string_view>
#include <vector>

#include "chirpstack/rest_client.hpp"
#include "config/config.hpp"
#include "util/codec.hpp"
#include "util/error.hpp"

namespace kestor::provisioning {

// The device-profile id of a mapping's `devProfile`: the text itself when it parses as a UUID (the
// list is not consulted); else the "id" of the first profile whose "name" equals the text byte for
// byte, which must parse as a UUID. The error is the last UUID parse error.
[[nodiscard]] Result<Uuid> FindProfileId(std::string_view dev_profile,
                                         const std::vector<chirpstack::DeviceProfile>& profiles);

// The device record sent for a mapping: named after its DevEUI when devName is empty.
chirpstack::Device BuildDevice(const Mapping& mapping, const Uuid& profile_id, std::int64_t app_id);
// The keys sent for a mapping: the app key goes in both "appKey" and "nwkKey".
chirpstack::DeviceKeys BuildDeviceKeys(const Mapping& mapping);

// "failed to parse chirpstack server url '<server>': <cause>" (the cause stays attached).
Error ServerUrlError(std::string_view server, const Error& cause);

// Logs in with the configured credentials and returns the client, or
// "failed to parse chirpstack server url '%s': %w", "RestClient url must not be empty",
// "failed to login to loraserver: %w".
[[nodiscard]] Result<chirpstack::RestClient> LoginRestClient(const ChirpstackConfig& settings);

// Logs in, reads the first 1000 device profiles and creates or updates every mapped device and its
// keys, in configuration order. A mapping whose profile is not found is skipped with a warning.
// Errors: those of LoginRestClient, "failed to get device profiles: %w",
// "failed to create or update device: %w", "failed to set device keys: %w" (the remaining mappings
// are then not processed).
[[nodiscard]] Status SyncChirpstackData(const Config& config);

}  // namespace kestor::provisioning
