#include "util/status_board.hpp"

namespace kestor {
namespace {

StatusBoard::Time Now() { return std::chrono::system_clock::now(); }

void SetOutcome(StatusBoard::Outcome& o, std::optional<std::string> error) {
  o.last = Now();
  o.ok = !error.has_value();
  o.error = std::move(error);
}

}  // namespace

void StatusBoard::SetService(const std::string& name, State state, std::optional<std::string> error) {
  MutexLock lock(mu_);
  auto [it, inserted] = s_.services.try_emplace(name);
  Service& svc = it->second;
  if (inserted || svc.state != state) svc.since = Now();
  svc.state = state;
  if (state == State::kRunning) {
    svc.last_error.reset();
  } else if (error) {
    svc.last_error = std::move(error);
  }
}

void StatusBoard::SetMqttConnected(bool connected) {
  MutexLock lock(mu_);
  if (s_.mqtt_connected == connected && s_.mqtt_since) return;
  s_.mqtt_connected = connected;
  s_.mqtt_since = Now();
}

void StatusBoard::SetModbusOpen(bool open) {
  MutexLock lock(mu_);
  s_.modbus_open = open;
}

void StatusBoard::DownlinkSent(const std::string& dev_eui, std::uint16_t address, std::string data, std::int64_t port) {
  MutexLock lock(mu_);
  sent_[{dev_eui, address}] = SentDownlink{std::move(data), port, Now()};
}

std::optional<StatusBoard::SentDownlink> StatusBoard::LastDownlink(const std::string& dev_eui,
                                                                   std::uint16_t address) const {
  MutexLock lock(mu_);
  const auto it = sent_.find({dev_eui, address});
  if (it == sent_.end()) return std::nullopt;
  return it->second;
}

void StatusBoard::ModbusAnswered() {
  last_answer_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count(),
                        std::memory_order_relaxed);
}

void StatusBoard::StateSaved(std::chrono::nanoseconds took, std::optional<std::string> error) {
  MutexLock lock(mu_);
  s_.save_last = Now();
  s_.save_duration_ms = std::chrono::duration<double, std::milli>(took).count();
  s_.save_error = std::move(error);
}

void StatusBoard::Provisioned(std::optional<std::string> error) {
  MutexLock lock(mu_);
  SetOutcome(s_.provisioning, std::move(error));
}

void StatusBoard::ConfigRolledBack(std::string error) {
  MutexLock lock(mu_);
  s_.config_rolled_back = true;
  s_.config_error = std::move(error);
}

void StatusBoard::ActivationsSynced(std::optional<std::string> error) {
  MutexLock lock(mu_);
  SetOutcome(s_.activation_sync, std::move(error));
}

StatusBoard::Snapshot StatusBoard::Read() const {
  Snapshot out;
  {
    MutexLock lock(mu_);
    out = s_;
  }
  if (const auto ns = last_answer_ns_.load(std::memory_order_relaxed); ns != 0) {
    out.modbus_last_request = Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns)));
  }
  return out;
}

StatusBoard& ProcessStatus() {
  static StatusBoard* board = new StatusBoard();  // never destroyed: services may post during exit
  return *board;
}

}  // namespace kestor
