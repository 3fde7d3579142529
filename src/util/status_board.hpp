#pragma once
// What the operator's status page shows: the state of each service (running, retrying with its
// last error, stopped), the MQTT connection, the Modbus line, the last state save and the last
// provisioning and activation-sync results. Services post here as things happen; the status
// handler reads a copy.
//
// Thread-safe: one mutex held only to copy in or out; ModbusAnswered() is lock-free (it runs once
// per reply on the line).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "util/mutex.hpp"

namespace kestor {

class StatusBoard {
 public:
  using Time = std::chrono::system_clock::time_point;
  enum class State { kRunning, kRetrying, kStopped };

  struct Service {
    State state = State::kRunning;
    std::optional<std::string> last_error;
    Time since{};  // when the state last changed
  };
  // The outcome of a run that succeeds or fails (provisioning, activation sync).
  struct Outcome {
    std::optional<Time> last;
    std::optional<bool> ok;
    std::optional<std::string> error;
  };
  struct Snapshot {
    std::map<std::string, Service> services;
    bool mqtt_connected = false;
    std::optional<Time> mqtt_since;
    bool modbus_open = false;
    std::optional<Time> modbus_last_request;
    std::optional<Time> save_last;
    std::optional<double> save_duration_ms;
    std::optional<std::string> save_error;
    Outcome provisioning;
    Outcome activation_sync;
    // This process runs on the last known-good configuration because the configuration file
    // failed to start with this error.
    bool config_rolled_back = false;
    std::optional<std::string> config_error;
  };

  // A service's state; `since` moves only when the state changes. The error is kept with
  // kRetrying (and kStopped, when given) and dropped with kRunning.
  void SetService(const std::string& name, State state, std::optional<std::string> error = std::nullopt);
  void SetMqttConnected(bool connected);
  void SetModbusOpen(bool open);
  // A reply went out on the line.
  void ModbusAnswered();
  void StateSaved(std::chrono::nanoseconds took, std::optional<std::string> error);
  void Provisioned(std::optional<std::string> error);
  void ActivationsSynced(std::optional<std::string> error);
  void ConfigRolledBack(std::string error);

  Snapshot Read() const;

  // The last downlink queued for a register entry of a device: its payload (Base64), its port and
  // when. Kept per device and entry address, so the table is bounded by the configuration.
  struct SentDownlink {
    std::string data;
    std::int64_t port = 0;
    Time at{};
  };
  void DownlinkSent(const std::string& dev_eui, std::uint16_t address, std::string data, std::int64_t port);
  std::optional<SentDownlink> LastDownlink(const std::string& dev_eui, std::uint16_t address) const;

 private:
  mutable Mutex mu_;
  Snapshot s_ GUARDED_BY(mu_);  // except modbus_last_request (last_answer_ns_)
  std::map<std::pair<std::string, std::uint16_t>, SentDownlink> sent_ GUARDED_BY(mu_);
  std::atomic<std::int64_t> last_answer_ns_{0};  // system_clock nanoseconds; 0: none yet
};

// The daemon's one board. Services post to it; the web API gets it handed in at start-up.
StatusBoard& ProcessStatus();

}  // namespace kestor
