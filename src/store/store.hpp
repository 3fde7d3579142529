#pragma once
// The daemon's run-time state: the latest uplink document per device and port, the register map
// and the activation table (what an uplink writes into the register map is decided by the pure
// decoder in uplink_decoder.hpp; the store applies it), kept across restarts as devicedata.json, register-map.json and
// activations.json in the data directory. A persist task saves every 60 s; Exit() makes it save
// once more and waits for it.
//
// Thread-safe. Three locks: the device-data lock, the register map's and the activation table's;
// never two held at once, none held across file I/O. Saves are serialised with one another, so a
// file always holds one complete snapshot.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "config/config.hpp"
#include "config/mappings.hpp"
#include "model/activations.hpp"
#include "model/device_activity.hpp"
#include "model/register_map.hpp"
#include "model/unit_registers.hpp"
#include "store/uplink_decoder.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/mutex.hpp"

namespace kestor {

inline constexpr std::string_view kDeviceDataFile = "devicedata.json";
inline constexpr std::string_view kRegisterMapFile = "register-map.json";
inline constexpr std::string_view kActivationsFile = "activations.json";
// The registers of the units other than the default one (mappings with a unitId): one member per
// unit, named by its number, holding that unit's register map in the form of register-map.json.
// Read and written only while the mappings name such units.
inline constexpr std::string_view kUnitRegisterMapsFile = "register-map-units.json";

// The largest uplink document taken. A ChirpStack v3 uplink carries at most 242 bytes of LoRaWAN
// payload (324 in base64), the codec's decoded object and one rxInfo record of a few hundred bytes
// per receiving gateway: a few KiB even with dozens of gateways. 64 KiB leaves ample room and
// bounds what one message can make the store keep, save and log.
inline constexpr std::size_t kMaxUplinkBytes = 64 * 1024;
// An uplink's text in the "Saving json data" line is cut after this many bytes.
inline constexpr std::size_t kMaxLoggedUplinkBytes = 16 * 1024;
struct StoreOptions {
  // Start of one periodic save to the start of the next.
  std::chrono::nanoseconds persist_interval = std::chrono::seconds(60);
  // How many (device, port) entries of devices without a mapping are kept; the least recently
  // updated go first. 0: no limit. The daemon passes the setting store.maxUnmappedEntries.
  std::size_t max_unmapped_entries = kDefaultMaxUnmappedEntries;
  // The reading of an uplink document's facts, as the network server writes them. A document
  // whose facts name a device (dev_eui set) is refused unless that is the device of the topic.
  UplinkReader read_uplink = &ReadUplinkFacts;
};

class Store {
 public:
  // Resolves the data directory (relative to the working directory), creates it with mode 0700
  // when missing (fatal on failure) and starts the persist task. `mappings` is the daemon's one
  // decoded mapping list, shared with the other services.
  Store(const Config& config, std::shared_ptr<const Mappings> mappings, StoreOptions options = {});
  // With a copy of config.mapping of its own.
  explicit Store(const Config& config, StoreOptions options = {});
  // Stops the persist task without a final save (a save on the way out is Exit()'s job).
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads the three files and creates the downlink cells of the mappings, and the age cells of
  // mapped "@age" entries the file did not hold (they read 65535 until the device's first
  // uplink). Never fails: problems
  // are logged as warnings, and a file that fails to load is first copied aside as
  // "<name>.bad-<UTC time>".
  void LoadStore();
  // Writes the three files (each atomically, mode 0600), each on its own: a file that fails keeps
  // its old version and the others are still written. The error names every file that failed.
  [[nodiscard]] Status SaveStore();
  // Stops the persist task, which saves once more; returns when that save is done and gives its
  // result. Idempotent (later calls give the same result).
  [[nodiscard]] Status Exit();

  // The default unit's register map.
  kestor::RegisterMap& RegisterMap() { return register_map_; }
  // The register maps of every unit the mappings use, the default unit's included.
  const UnitRegisterMaps& Units() const { return units_; }
  kestor::Activations& Activations() { return activations_; }
  // What each mapped device sent last (since the start; not persisted).
  const DeviceActivity& Activity() const { return activity_; }
  const std::filesystem::path& DataDir() const { return data_dir_; }

  // The stored document for a device-data key ("<devEUI>-<port>"), or nothing.
  std::optional<nlohmann::json> GetDeviceData(const std::string& key) const;
  // The newest uplink document (its stored JSON text) of a device the configuration does not map,
  // among those kept (store.maxUnmappedEntries); nullptr when none is kept.
  std::shared_ptr<const std::string> LastUnmappedDocument(std::string_view dev_eui) const;
  // Number of device-data documents.
  std::size_t DeviceDataLen() const;

  // Records one uplink (the bytes of the MQTT message) and applies the device's mapping entries.
  // An error means nothing was recorded. A payload above kMaxUplinkBytes is refused with an error
  // naming its size.
  [[nodiscard]] Status SaveDeviceData(std::string_view dev_eui, std::string_view payload);
  // The same for an already decoded document.
  [[nodiscard]] Status SaveDeviceDocument(std::string_view dev_eui, const nlohmann::json& document);
  // Applies one mapping entry to an uplink given as JSON text. Nil also when skipped.
  [[nodiscard]] Status SaveRegisterValue(std::string_view json_text, const RegisterInfo& entry, std::int64_t port);

 private:
  [[nodiscard]] Status SaveDocument(std::string_view dev_eui, nlohmann::json document, std::string_view kind);
  // Applies one decoded entry to `registers` (its mapping's unit's); logs a value that was missing
  // (with the uplink's text) at debug level.
  [[nodiscard]] Status Apply(const EntryOutcome& outcome, std::string_view json_text, kestor::RegisterMap& registers);
  void PersistLoop();
  // The other units' register maps in the form of kUnitRegisterMapsFile.
  [[nodiscard]] Result<std::string> UnitRegisterMapsJson() const;
  // Loads each unit's member into its table (units not served are skipped); gives the first
  // decoding error.
  std::optional<Error> LoadUnitRegisterMaps(std::string_view text);
  // Records a device-data entry; entries of unmapped devices beyond the limit go, oldest first.
  void PutEntry(std::string key, std::shared_ptr<const std::string> text, bool mapped) REQUIRES(device_data_mu_);
  // Reads one state file; on a read or decode failure logs the warning and keeps a copy aside.
  template <typename Decode>
  void LoadFile(std::string_view name, std::string_view what, Decode decode);

  std::filesystem::path data_dir_;
  const std::shared_ptr<const Mappings> mappings_;  // immutable: read by any thread without a lock
  const std::chrono::nanoseconds persist_interval_;
  const UplinkReader read_uplink_;

  mutable Mutex device_data_mu_;
  // key -> the normalised document as JSON text (the form it is saved in). Shared so a save
  // copies pointers under the lock and the text outside it.
  std::map<std::string, std::shared_ptr<const std::string>> device_data_ GUARDED_BY(device_data_mu_);
  // Keys of unmapped devices' entries, least recently updated first, and where each one sits.
  std::size_t max_unmapped_;
  std::list<std::string> unmapped_order_ GUARDED_BY(device_data_mu_);
  std::unordered_map<std::string, std::list<std::string>::iterator> unmapped_ GUARDED_BY(device_data_mu_);

  kestor::RegisterMap register_map_;
  UnitRegisterMaps units_{register_map_, mappings_->DefaultUnit()};  // after register_map_ and mappings_
  kestor::Activations activations_;
  DeviceActivity activity_;

  Mutex save_mu_;  // serialises whole saves; never taken under a table lock
  Context persist_ctx_ = Context::Background().WithCancel();
  Mutex exit_mu_;  // serialises Exit() and the destructor
  std::atomic<bool> save_on_exit_{true};
  Status exit_save_;                           // written by the persist task before it ends, read after the join
  std::jthread persist_ GUARDED_BY(exit_mu_);  // last: joins before the members it uses go away
};

}  // namespace kestor
