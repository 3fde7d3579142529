#pragma once
// In-memory state of the ChirpStack simulator: what a v3 application server and its network server
// would hold for one organisation, or a v4 server for its tenants. One mutex guards everything;
// handlers copy what they need and never hold the lock across I/O.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "proto/ns.pb.h"

namespace kestor::sim {

using Json = nlohmann::json;

struct Profile {
  std::string id;  // UUID text
  std::string name;
  std::string created_at;
};

struct QueueItem {
  std::uint32_t f_cnt = 0;
  std::uint32_t f_port = 0;
  bool confirmed = false;
  std::string data;  // Base64, as received
  std::string json_object;
  std::string id{};  // v4: the item's UUID
};

struct RequestRecord {
  std::string method;
  std::string path;  // with query
  std::string authorization;
  std::string cookie;
  std::string content_type;
  std::string body;
  int status = 0;
};

struct SimSettings {
  std::map<std::string, std::string> users;  // name -> password
  std::vector<Profile> profiles;
  std::set<std::int64_t> applications{1};
  std::int64_t organization_id = 1;
  std::int64_t network_server_id = 1;
  bool activate_on_keys = false;
  // v4: the release served, its tenant, applications (UUID -> tenant), API keys (token -> tenant;
  // "" for an admin key) and how long a login token lasts.
  int version = 3;
  std::string tenant_id{};
  std::map<std::string, std::string> applications_v4{};
  std::map<std::string, std::string> api_keys{};
  std::chrono::seconds token_lifetime{24 * 3600};
};

class SimState {
 public:
  explicit SimState(SimSettings settings);

  mutable std::mutex mu;
  SimSettings settings;  // users, applications and ids are fixed after start; profiles may grow
  std::set<std::string> tokens;
  std::map<std::string, Json> devices;                      // devEUI (lower case) -> Device JSON
  std::map<std::string, Json> keys;                         // devEUI -> DeviceKeys JSON
  std::map<std::string, Json> gateways;                     // id (lower case) -> Gateway JSON
  std::map<std::string, std::vector<QueueItem>> queues;     // devEUI -> items
  std::map<std::string, std::uint32_t> next_f_cnt;          // devEUI -> next downlink fCnt
  std::map<std::string, ns::DeviceActivation> activations;  // devEUI -> session
  std::vector<RequestRecord> requests;
  int logins = 0;
  // How long each REST downlink enqueue waits before it is handled: a slow server.
  std::chrono::milliseconds queue_delay{0};
  // When not 0: the status every REST queue flush (DELETE …/queue) is refused with.
  int queue_flush_status = 0;
  // v4: login tokens and when each runs out; the AppSKey of each session.
  std::map<std::string, std::chrono::system_clock::time_point> login_tokens;
  std::map<std::string, std::string> app_s_keys;  // devEUI -> 16 bytes

  // JSON views for the /sim inspection endpoints (callers hold mu).
  Json ProfilesJson() const;
  Json QueuesJson() const;
  Json ActivationsJson() const;
  Json RequestsJson() const;
};

// A random network session for a device (as after an OTAA join).
ns::DeviceActivation RandomActivation(const std::vector<std::uint8_t>& dev_eui);
Json ActivationToJson(const ns::DeviceActivation& a);

}  // namespace kestor::sim
