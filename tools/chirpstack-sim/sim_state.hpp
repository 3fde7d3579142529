#pragma once
// In-memory state of the ChirpStack v3 simulator: what an application server and its network
// server would hold for one organisation. One mutex guards everything; handlers copy what they need
// and never hold the lock across I/O.
#include <nlohmann/json.hpp>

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
