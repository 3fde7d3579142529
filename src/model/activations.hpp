#pragma once
// The copy of every device's network-server activation that the daemon keeps so it can restore
// an activation the network server has lost. Thread-safe: each operation holds the one mutex.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/mutex.hpp"

namespace kestor {

// A device's network session as the network server gives it: ChirpStack v3 network server's
// DeviceActivation record, and the application session key that ChirpStack v4 keeps beside it.
struct DeviceActivation {
  std::vector<std::uint8_t> dev_eui, dev_addr, s_nwk_s_int_key, f_nwk_s_int_key, nwk_s_enc_key;
  std::uint32_t f_cnt_up = 0, n_f_cnt_down = 0, a_f_cnt_down = 0;
  bool skip_f_cnt_check = false;
  std::vector<std::uint8_t> app_s_key{};  // v4 only; empty when the session came from v3

  bool operator==(const DeviceActivation&) const = default;
};

class Activations {
 public:
  Activations() = default;
  Activations(const Activations&) = delete;
  Activations& operator=(const Activations&) = delete;

  std::optional<DeviceActivation> Get(const std::string& dev_eui) const;
  void Set(const std::string& dev_eui, DeviceActivation activation);
  // Replaces the whole table.
  void Load(std::map<std::string, DeviceActivation> activations);
  std::size_t Len() const;
  // {"<devEUI>":{"dev_eui":"<base64>",…,"skip_f_cnt_check":true,"app_s_key":"<base64>"},…}:
  // members in record order, empty, 0 and false members left out; outer members sorted by name.
  [[nodiscard]] Result<std::string> ToJson() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, DeviceActivation> activations_ GUARDED_BY(mu_);
};

// Decodes the JSON form (member names matched without regard to case, unknown members ignored;
// JSON null is an empty table). On error gives what decoded before the failure and the error.
std::pair<std::map<std::string, DeviceActivation>, std::optional<Error>> DecodeActivationsJson(std::string_view text);

}  // namespace kestor
