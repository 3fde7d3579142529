#include "store/store.hpp"

namespace kestor {

Store::Store(const Config& config, StoreOptions options)
    : data_dir_(config.data_dir),
      loader_(options.loader ? *options.loader : config::Global()),
      persist_interval_(options.persist_interval) {}

Store::~Store() = default;

void Store::LoadStore() {}
Status Store::SaveStore() { return {}; }
void Store::Exit() {}

std::optional<nlohmann::json> Store::GetDeviceData(const std::string& key) const {
  std::lock_guard lock(device_data_mu_);
  const auto it = device_data_.find(key);
  if (it == device_data_.end()) return std::nullopt;
  return nlohmann::json::parse(it->second);
}

std::size_t Store::DeviceDataLen() const {
  std::lock_guard lock(device_data_mu_);
  return device_data_.size();
}

Status Store::SaveDeviceData(std::string_view, std::string_view) { return Fail("not implemented yet"); }
Status Store::SaveDeviceData(std::string_view, const nlohmann::json&) { return Fail("not implemented yet"); }
Status Store::SaveRegisterValue(std::string_view, const RegisterInfo&, std::int64_t) {
  return Fail("not implemented yet");
}

}  // namespace kestor
