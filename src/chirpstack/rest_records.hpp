#pragma once
// The records of the ChirpStack v3 application-server REST API: request bodies as JSON, and lenient
// readers of the replies.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chirpstack/downlinks.hpp"
#include "util/error.hpp"

namespace kestor::chirpstack {

using Json = nlohmann::json;

// ---- Records (JSON keys as ChirpStack v3 names them) -------------------------------------------

struct User {
  std::string email;
  std::string username;
  std::string password;
};

struct LoginResponse {
  std::string jwt;
};

struct Device {
  std::string application_id;           // "applicationID"
  std::string description;              // "description"
  std::string dev_eui;                  // "devEUI"
  std::string device_profile_id;        // "deviceProfileID"
  std::string name;                     // "name"
  std::int64_t reference_altitude = 0;  // "referenceAltitude"
  bool skip_f_cnt_check = false;        // "skipFCntCheck"
  Json tags = Json::object();           // "tags"
  Json variables = Json::object();      // "variables"
};

struct CreateDevice {
  Device device;
};

struct DeviceResponse {
  Device device;
};

struct DeviceKeys {
  std::string app_key;      // "appKey"
  std::string dev_eui;      // "devEUI"
  std::string gen_app_key;  // "genAppKey"
  std::string nwk_key;      // "nwkKey"
};

struct DeviceKeysRequest {
  DeviceKeys device_keys;  // "deviceKeys"
};

struct GetDeviceProfileQuery {
  std::int64_t limit = 0;       // "limit"
  std::int64_t offset = 0;      // "offset", omitted when 0
  std::string organization_id;  // "organizationID", omitted when empty
  std::string application_id;   // "applicationID", omitted when empty
};

struct DeviceProfile {
  std::string created_at;  // "createdAt", RFC 3339
  std::string id;
  std::string name;
  std::string network_server_id;  // "networkServerID"
  std::string organization_id;    // "organizationID"
  std::string updated_at;         // "updatedAt", RFC 3339
};

struct DeviceProfileResponse {
  std::vector<DeviceProfile> result;
  std::string total_count;  // "totalCount"
};

struct DeviceDownlink {
  bool confirmed = false;
  std::string data;  // Base64 of the payload
  std::string dev_eui;
  std::uint32_t f_cnt = 0;
  std::int64_t f_port = 0;
  std::string json_object;  // "jsonObject"
};

struct DeviceDownlinkRequest {
  DeviceDownlink device_queue_item;  // "deviceQueueItem"
};

// DeviceDownlinkResponse ("fCnt" from the reply, DevEUI filled by the client) is declared in
// chirpstack/downlinks.hpp.

struct Gateway {
  std::string id;  // gateway EUI
  std::string name;
  std::string description;
  std::string network_server_id;   // "networkServerID"
  std::string organization_id;     // "organizationID"
  std::string service_profile_id;  // "serviceProfileID"
  Json location = Json::object();
};

struct CreateGatewayRequest {
  Gateway gateway;
};

// The JSON error body of a failed call ("error", "message", "code", "details", any letter case).
struct GatewayErrorResponse {
  std::string error;
  std::string message;
  std::int64_t code = 0;
  std::vector<Json> details;
};

void to_json(Json& j, const User& v);
void to_json(Json& j, const LoginResponse& v);
void to_json(Json& j, const Device& v);
void to_json(Json& j, const CreateDevice& v);
void to_json(Json& j, const DeviceResponse& v);
void to_json(Json& j, const DeviceKeys& v);
void to_json(Json& j, const DeviceKeysRequest& v);
void to_json(Json& j, const GetDeviceProfileQuery& v);
void to_json(Json& j, const DeviceProfile& v);
void to_json(Json& j, const DeviceProfileResponse& v);
void to_json(Json& j, const DeviceDownlink& v);
void to_json(Json& j, const DeviceDownlinkRequest& v);
void to_json(Json& j, const Gateway& v);
void to_json(Json& j, const CreateGatewayRequest& v);

// Lenient readers of replies: 64-bit numbers may come as JSON strings; absent members keep their
// defaults; a member of an unusable type is an error.
[[nodiscard]] Result<LoginResponse> DecodeLoginResponse(const Json& j);
[[nodiscard]] Result<Device> DecodeDevice(const Json& j);
[[nodiscard]] Result<DeviceResponse> DecodeDeviceResponse(const Json& j);
[[nodiscard]] Result<DeviceProfileResponse> DecodeDeviceProfileResponse(const Json& j);
[[nodiscard]] Result<DeviceDownlinkResponse> DecodeDeviceDownlinkResponse(const Json& j);
[[nodiscard]] Result<GatewayErrorResponse> DecodeGatewayErrorResponse(const Json& j);

// The JSON text of a request body with the secret members ("password", "appKey", "nwkKey",
// "genAppKey", at any depth) masked; non-empty secrets become "******".
std::string MaskedJsonText(const Json& body);

// One query parameter per member of the query's JSON form that is not null, valued by its plain
// text (strings unquoted). Sorted by name.
[[nodiscard]] Result<std::map<std::string, std::string>> ToQueryParams(const GetDeviceProfileQuery& query);

}  // namespace kestor::chirpstack
