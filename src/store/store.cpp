/*
 * Keeps the latest uplink document per device and port, turns uplinks into register values and
 * carries this state over restarts in JSON files. An uplink is parsed, normalised and checked
 * against its device, stored by PutEntry, and then decoded into the register table of its
 * mapping's unit. Documents are immutable strings behind shared pointers, so readers copy a
 * pointer under device_data_mu_ and work on the text outside the lock. A background thread runs
 * SaveStore at an interval until Exit or the destructor stops it; LoadStore reads the files back.
 */
#include "store/store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "config/register_layout.hpp"
#include "store/json_text.hpp"
#include "store/uplink_decoder.hpp"
#include "util/ascii.hpp"
#include "util/duration.hpp"
#include "util/file.hpp"
#include "util/heartbeat.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/status_board.hpp"

namespace kestor {
namespace {

using namespace std::chrono_literals;

// A relative folder is taken from the working directory: with /srv, "data" gives /srv/data and an
// empty setting gives /srv itself. The root "/" has no relative part and stays as it is.
std::filesystem::path ResolveDataDir(const std::string& data_dir) {
  std::filesystem::path dir(data_dir);
  if (data_dir.empty() || data_dir.front() != '/') {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) log::With("error", ec.message()).Fatal("Failed to get working directory");
    dir = cwd / dir;
  }
  dir = dir.lexically_normal();
  // "data/" -> ".../data": drop the empty last element a trailing slash leaves.
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  return dir;
}

std::string BadCopyName(std::string_view name) {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  return fmt::format("{}.bad-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", name, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The device EUI of a device-data key "<devEUI>-<port>".
std::string_view EuiOfKey(std::string_view key) {
  const auto dash = key.rfind('-');
  return dash == std::string_view::npos ? key : key.substr(0, dash);
}

}  // namespace

Store::Store(const Config& config, StoreOptions options)
    : Store(config, std::make_shared<const Mappings>(config.mapping), options) {}

Store::Store(const Config& config, std::shared_ptr<const Mappings> mappings, StoreOptions options)
    : data_dir_(ResolveDataDir(config.data_dir)),
      mappings_(std::move(mappings)),
      persist_interval_(options.persist_interval),
      read_uplink_(options.read_uplink != nullptr ? options.read_uplink : &ReadUplinkFacts),
      max_unmapped_(options.max_unmapped_entries) {
  if (auto st = CreateDirectories(data_dir_, 0700); !st) {
    log::With("error", st.error()).Fatal(fmt::format("Failed to create data dir: '{}'", data_dir_.string()));
  }
  // Whoever may write the folder may put links or files of their own in place of the state files.
  if (struct stat st{}; ::stat(data_dir_.c_str(), &st) == 0 && (st.st_mode & 022) != 0) {
    log::With("dir", data_dir_.string())
        .With("mode", fmt::format("{:04o}", st.st_mode & 07777))
        .Warn("Data folder is writable by group or others");
  }
  // LoadStore and SaveDocument dereference what units_.Find returns for a mapping's unit, so these
  // tables must exist before either runs.
  for (const std::uint8_t unit : mappings_->OtherUnits()) units_.AddUnit(unit);
  persist_ = std::jthread([this] { PersistLoop(); });
}

Store::~Store() {
  MutexLock lock(exit_mu_);
  // Must be set before the cancel, because the loop reads it as soon as its sleep ends. After Exit
  // the thread is already joined, so the save made there stands and this has no effect.
  save_on_exit_ = false;
  persist_ctx_.Cancel();
  if (persist_.joinable()) persist_.join();
}

// Stops the loop, waits for its last save and returns the status of that save. The thread writes
// exit_save_, which is read only after the join; a second call finds nothing to join and returns
// the same status.
Status Store::Exit() {
  MutexLock lock(exit_mu_);
  persist_ctx_.Cancel();
  if (persist_.joinable()) persist_.join();
  return exit_save_;
}

void Store::PersistLoop() {
  // A save that fails, even by an exception (out of memory), is logged and tried again next time.
  const auto save = [this]() -> Status {
    Status st;
    const auto t0 = std::chrono::steady_clock::now();
    try {
      st = SaveStore();
    } catch (const std::exception& e) {
      st = Fail(e.what());
    }
    ProcessStatus().StateSaved(std::chrono::steady_clock::now() - t0,
                               st ? std::nullopt : std::optional<std::string>(st.error().Message()));
    if (!st) log::With("error", st.error()).Error("Failed to persist data");
    return st;
  };
  auto start = std::chrono::steady_clock::now();
  Heartbeat& heartbeat = PersistHeartbeat();
  // A destructor, so that the heartbeat rests on either way out of the function, and only after
  // the save on exit has ended.
  struct RestOnExit {
    Heartbeat& beat;
    ~RestOnExit() { beat.Rest(); }
  } rest_on_exit{heartbeat};
  while (true) {
    heartbeat.Beat(100ms);
    const auto due = start + persist_interval_;
    // Wake at least every 100 ms, and at the moment the next save is due.
    if (!persist_ctx_.SleepUntil(std::min(std::chrono::steady_clock::now() + 100ms, due))) break;
    const auto now = std::chrono::steady_clock::now();
    if (now < due) continue;
    log::Info("Persisting data");
    // Taken before the save, so the interval runs from start to start: with 60 s and a save of 5
    // s, the next one is due 55 s after this one ends. A failed save waits for the next due time
    // too.
    start = now;
    save();
  }
  if (!save_on_exit_) return;
  log::Info("Persisting data on exit");
  exit_save_ = save();
}

Status Store::SaveStore() {
  MutexLock save_lock(save_mu_);
  const auto t0 = std::chrono::steady_clock::now();

  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> docs;
  {
    MutexLock lock(device_data_mu_);
    // Copies pointers, not texts. The strings are const, so an uplink arriving meanwhile puts a
    // new string into the table and leaves this snapshot as it was.
    docs.assign(device_data_.begin(), device_data_.end());
  }
  std::size_t size = 2;
  // Two bytes are for the braces, and four per entry for quotes, colon and comma; the other four
  // leave room for escapes in the key. A longer result merely reallocates.
  for (const auto& [key, text] : docs) size += key.size() + text->size() + 8;
  std::string device_json;
  device_json.reserve(size);
  device_json += '{';
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (i != 0) device_json += ',';
    jsontext::AppendString(device_json, docs[i].first);
    device_json += ':';
    device_json += *docs[i].second;
  }
  device_json += '}';
  docs.clear();

  // The three files are written, flushed and renamed together (their flushes overlap), but each
  // on its own: one that fails is reported and keeps its old version, the others still land, and
  // the next save tries it again.
  AtomicFileBatch batch;
  std::vector<std::string> failures;
  const auto add = [&](std::string_view name, Result<std::string> content) {
    Status st = content ? batch.Add(data_dir_ / name, *content) : Fail(content.error());
    if (!st) failures.push_back(st.error().Message());
  };
  add(kDeviceDataFile, Result<std::string>(std::move(device_json)));
  add(kRegisterMapFile, register_map_.ToJson());
  if (!units_.Others().empty()) add(kUnitRegisterMapsFile, UnitRegisterMapsJson());
  add(kActivationsFile, activations_.ToJson());
  if (auto st = batch.Commit(); !st) failures.push_back(st.error().Message());
  if (!failures.empty()) return Fail(fmt::format("{}", fmt::join(failures, "; ")));

  log::Infof("Persisting store took: {}", DurationText(std::chrono::steady_clock::now() - t0));
  return {};
}

// Runs one state file through decode, which returns an error or nothing. A missing file is no
// failure. If reading or decoding fails, loading goes on with what was decoded, after a warning
// and an attempt to keep a copy.
template <typename Decode>
void Store::LoadFile(std::string_view name, std::string_view what, Decode decode) {
  const std::filesystem::path path = data_dir_ / name;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and goes on to
  // ReadOwnFile instead of passing for a missing file.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
  bool failed = false;
  // Not through a link, and only our own regular file: the data folder is ours alone.
  auto file = ReadOwnFile(path);
  auto content = file ? Result<std::string>(std::move(file->content)) : Result<std::string>(Fail(file.error()));
  if (!content) {
    log::Warn(Error::Wrap(fmt::format("failed to load {}: %w", what), content.error()).Message());
    failed = true;
  }
  if (auto err = decode(content ? std::string_view(*content) : std::string_view())) {
    log::Warn(Error::Wrap(fmt::format("failed to unmarshal {}: %w", what), *err).Message());
    failed = true;
  }
  if (!failed) return;
  // Keep the file that failed to load: the next save would otherwise replace it.
  std::filesystem::path copy = data_dir_ / BadCopyName(name);
  for (int n = 1; std::filesystem::exists(copy, ec) && n < 100; ++n) {
    copy = data_dir_ / fmt::format("{}-{}", BadCopyName(name), n);  // a second failure within the second
  }
  Status st = content ? WriteFileAtomic(copy, *content, 0600) : Fail(content.error());
  if (st) {
    log::With("file", path.string())
        .With("copy", copy.string())
        .Warn("Kept a copy of the state file that failed to load");
  } else {
    log::With("file", path.string())
        .With("error", st.error())
        .Warn("Failed to keep a copy of the state file that failed to load");
  }
}

void Store::LoadStore() {
  // Temporary files of saves that a crash or power cut interrupted: never complete, never read.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir_, ec)) {
    const std::string name = entry.path().filename().string();
    for (std::string_view file : {kDeviceDataFile, kRegisterMapFile, kUnitRegisterMapsFile, kActivationsFile}) {
      // Matches the names WriteFileAtomic gives, such as ".x.json.tmp-812-0" for x.json.
      if (name.starts_with(fmt::format(".{}.tmp-", file))) std::filesystem::remove(entry.path(), ec);
    }
  }

  // 1. Device data: added to the table.
  LoadFile(kDeviceDataFile, "device data", [this](std::string_view text) -> std::optional<Error> {
    auto doc = jsontext::Parse(text);
    if (!doc) return doc.error();
    if (doc->is_null()) return std::nullopt;
    if (!doc->is_object()) return Error(fmt::format("cannot decode {} as device data", doc->type_name()));
    for (const auto& [key, value] : doc->items()) {
      const bool mapped = mappings_->FindByDevEui(EuiOfKey(key)) != nullptr;
      MutexLock lock(device_data_mu_);
      // PutEntry applies the limit on unmapped entries here too. The file holds no arrival times,
      // so until new uplinks come, the age of these entries follows the order of the members.
      PutEntry(key, std::make_shared<const std::string>(jsontext::Encode(value)), mapped);
    }
    return std::nullopt;
  });

  // 2. Register map: replaced by whatever decoded.
  LoadFile(kRegisterMapFile, "register map", [this](std::string_view text) -> std::optional<Error> {
    auto [cells, err] = DecodeRegisterMapJson(text);
    // Loaded even with err set, so what did decode is used, while the returned error makes
    // LoadFile keep a copy of the file.
    register_map_.Load(std::move(cells));
    return err;
  });

  // 2b. The other units' registers, each unit's table replaced by what decoded for it; units the
  // mappings no longer name are left out.
  if (!units_.Others().empty()) {
    LoadFile(kUnitRegisterMapsFile, "unit register maps",
             [this](std::string_view text) -> std::optional<Error> { return LoadUnitRegisterMaps(text); });
  }

  // 3. Downlink cells of the mappings, replacing loaded cells at the same addresses of their unit.
  for (const auto& m : *mappings_) {
    kestor::RegisterMap& register_map = *units_.Find(mappings_->UnitOf(m));
    for (const auto& r : m.resgister) {
      if (r.kind == RegisterKind::kDownlink) {
        register_map.InitDownlinkRegister(r.address, "downlink");
      } else if (r.kind == RegisterKind::kDownlinkVar) {
        // The trigger, then the data registers: the rest of the entry's span.
        register_map.InitDownlinkTrigger(r.address);
        // With a span of 4 at address 100, the trigger is 100 and the data registers are 101 to
        // 103.
        for (std::uint32_t i = 1; i < EntrySpan(r); ++i) {
          register_map.InitDownlinkRegister(static_cast<std::uint16_t>(r.address + i), "downlink-var");
        }
      } else if (IsAgeEntry(r)) {
        // Without its cell an age register would read 0, "just heard", for a device never heard
        // (after a lost register-map.json every sensor would look fresh to the controller).
        register_map.InitAgeRegister(r.address);
      }
    }
  }

  // 4. Activations: replaced by whatever decoded.
  LoadFile(kActivationsFile, "activations", [this](std::string_view text) -> std::optional<Error> {
    auto [table, err] = DecodeActivationsJson(text);
    activations_.Load(std::move(table));
    return err;
  });
}

Result<std::string> Store::UnitRegisterMapsJson() const {
  // Members sorted by name as text, as in the other state files.
  std::vector<std::pair<std::string, const kestor::RegisterMap*>> units;
  for (const auto& [unit, registers] : units_.Others()) units.emplace_back(std::to_string(unit), registers.get());
  // Compared as text, so unit 10 comes before unit 2.
  std::sort(units.begin(), units.end());
  std::string out = "{";
  for (const auto& [name, registers] : units) {
    auto json = registers->ToJson();
    // One table that fails gives up the whole file: SaveStore reports it, and the previous file
    // stays with all its units.
    if (!json) return Fail(json.error());
    if (out.size() > 1) out += ',';
    jsontext::AppendString(out, name);
    out += ':';
    out += *json;
  }
  out += '}';
  return out;
}

// A bad member does not end the loop: the remaining units still load, and the first error is
// returned so that LoadFile keeps a copy.
std::optional<Error> Store::LoadUnitRegisterMaps(std::string_view text) {
  auto doc = jsontext::Parse(text);
  if (!doc) return doc.error();
  if (doc->is_null()) return std::nullopt;
  if (!doc->is_object()) return Error(fmt::format("cannot decode {} as unit register maps", doc->type_name()));
  std::optional<Error> first;
  for (const auto& [name, cells_json] : doc->items()) {
    unsigned unit = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), unit);
    // The whole name must be a number in range: "12" passes, while "12a", "0" and "248" do not. A
    // number too large for unsigned shows up in ec.
    if (ec != std::errc() || end != name.data() + name.size() || unit < 1 || unit > 247) {
      if (!first) first = Error(fmt::format("'{}' is not a unit id (1 to 247)", name));
      continue;
    }
    kestor::RegisterMap* registers = units_.Find(static_cast<std::uint8_t>(unit));
    // The main table has its own file, read in step 2, and must not be overwritten from this one.
    if (registers == nullptr || registers == &register_map_) continue;  // not (or no longer) a unit of its own
    auto [cells, err] = DecodeRegisterMapJson(jsontext::Encode(cells_json));
    registers->Load(std::move(cells));
    if (err && !first) first = Error::Wrap(fmt::format("unit {}: %w", unit), *err);
  }
  return first;
}

std::optional<nlohmann::json> Store::GetDeviceData(const std::string& key) const {
  std::shared_ptr<const std::string> text;
  {
    MutexLock lock(device_data_mu_);
    const auto it = device_data_.find(key);
    if (it == device_data_.end()) return std::nullopt;
    text = it->second;
  }
  auto doc = jsontext::Parse(*text);
  if (!doc) return std::nullopt;  // cannot happen: the text is our own encoding
  return std::move(*doc);
}

std::size_t Store::DeviceDataLen() const {
  MutexLock lock(device_data_mu_);
  return device_data_.size();
}

Status Store::SaveDeviceData(std::string_view dev_eui, std::string_view payload) {
  if (payload.size() > kMaxUplinkBytes) {
    return Fail(fmt::format("uplink of {} bytes is above the limit of {} bytes", payload.size(), kMaxUplinkBytes));
  }
  auto doc = jsontext::Parse(payload);
  if (!doc) return Fail(doc.error());
  return SaveDocument(dev_eui, std::move(*doc), "[]uint8");
}

Status Store::SaveDeviceDocument(std::string_view dev_eui, const nlohmann::json& document) {
  return SaveDocument(dev_eui, document, "map[string]interface {}");
}

// Refusals come before the first change: a document that is no object, fails normalising or names
// another device leaves table, registers and activity untouched. Past that point the uplink counts
// as saved, and a register that fails is only logged.
Status Store::SaveDocument(std::string_view dev_eui, nlohmann::json doc, std::string_view kind) {
  if (!doc.is_object()) return Fail(fmt::format("cannot decode {} as an uplink document", doc.type_name()));

  if (auto st = NormaliseUplinkDocument(doc); !st) return st;
  UplinkFacts facts = read_uplink_(doc);
  // A document that names no device is taken as the topic's; the comparison ignores ASCII case.
  if (facts.dev_eui && !AsciiEqualFold(*facts.dev_eui, dev_eui)) {
    return Fail(fmt::format("uplink refused: the document names device '{}', the topic device '{}'",
                            ClipForLog(*facts.dev_eui, 64), dev_eui));
  }

  auto text = std::make_shared<const std::string>(jsontext::Encode(doc));
  if (log::Enabled(Level::kInfo)) log::Infof("Saving json data: {} {}", kind, ClipForLog(*text, kMaxLoggedUplinkBytes));

  const std::int64_t port = UplinkPort(doc);
  std::string key;
  key.reserve(dev_eui.size() + 8);
  key.append(dev_eui);
  key += '-';
  key += std::to_string(port);
  const Mapping* mapping = mappings_->FindByDevEui(dev_eui);
  {
    MutexLock lock(device_data_mu_);
    PutEntry(std::move(key), text, mapping != nullptr);
  }

  if (mapping == nullptr) return {};
  // One time for the whole uplink, so its register values and its activity record agree.
  const auto now = std::chrono::system_clock::now();
  kestor::RegisterMap& registers = *units_.Find(mappings_->UnitOf(*mapping));
  for (const auto& outcome : DecodeUplink(doc, *mapping, port, now)) {
    if (auto st = Apply(outcome, *text, registers); !st) {
      log::With("error", st.error()).Warn("failed to save register value");
    }
  }
  // After the registers, so a reader that sees the new count also finds the new values.
  activity_.Record(mapping->dev_eui, std::chrono::time_point_cast<std::chrono::nanoseconds>(now), std::move(facts),
                   text);
  return {};
}

// Searches only what PutEntry listed as unmapped, so with max_unmapped_ at 0, where no order is
// kept, it finds nothing. The returned pointer keeps the text alive after a later eviction.
std::shared_ptr<const std::string> Store::LastUnmappedDocument(std::string_view dev_eui) const {
  MutexLock lock(device_data_mu_);
  // Newest last; a key is "<devEUI>-<port>".
  for (auto it = unmapped_order_.rbegin(); it != unmapped_order_.rend(); ++it) {
    const std::string_view key = *it;
    // The dash must follow the EUI directly: for "aa", the key "AA-1" matches and "AAB-1" does
    // not. The size test comes first, so that the index stays inside the key.
    if (key.size() > dev_eui.size() && key[dev_eui.size()] == '-' &&
        AsciiEqualFold(key.substr(0, dev_eui.size()), dev_eui)) {
      const auto found = device_data_.find(*it);
      if (found != device_data_.end()) return found->second;
    }
  }
  return nullptr;
}

// The caller holds device_data_mu_. unmapped_order_ runs from oldest to newest, and unmapped_
// holds the place of each key in it. With a limit of 2 and the keys A, B, a new uplink for A gives
// B, A; then C pushes out B.
void Store::PutEntry(std::string key, std::shared_ptr<const std::string> text, bool mapped) {
  if (mapped || max_unmapped_ == 0) {
    device_data_.insert_or_assign(std::move(key), std::move(text));
    return;
  }
  if (const auto it = unmapped_.find(key); it != unmapped_.end()) {
    // splice moves the node itself, so the iterator kept in unmapped_ stays valid.
    unmapped_order_.splice(unmapped_order_.end(), unmapped_order_, it->second);  // now the newest
  } else {
    unmapped_order_.push_back(key);
    unmapped_.emplace(key, std::prev(unmapped_order_.end()));
  }
  device_data_.insert_or_assign(std::move(key), std::move(text));
  while (unmapped_order_.size() > max_unmapped_) {
    const std::string& oldest = unmapped_order_.front();
    device_data_.erase(oldest);
    unmapped_.erase(oldest);
    // Comes last, because oldest refers to the string inside this node.
    unmapped_order_.pop_front();
  }
}

// Decodes a single entry and writes to the main register table. No outcome from DecodeEntry means
// there is nothing to write and counts as success.
Status Store::SaveRegisterValue(std::string_view json_text, const RegisterInfo& entry, std::int64_t port) {
  auto doc = jsontext::Parse(json_text);
  if (!doc) return Fail(doc.error());
  const auto outcome = DecodeEntry(*doc, entry, port, std::chrono::system_clock::now());
  return outcome ? Apply(*outcome, json_text, register_map_) : Status();
}

// Writes before it looks at the error, so an outcome with both changes the register and still
// returns the failure. A missing value is logged at debug level and is no error by itself.
Status Store::Apply(const EntryOutcome& outcome, std::string_view json_text, kestor::RegisterMap& registers) {
  if (outcome.write) ApplyRegisterWrite(*outcome.write, registers);
  if (outcome.value_missing && log::Enabled(Level::kDebug)) {
    log::Debugf("register not updated: value '{}' is null: {}", outcome.entry->value,
                ClipForLog(json_text, kMaxLoggedUplinkBytes));
  }
  if (outcome.error) return Fail(*outcome.error);
  return {};
}

}  // namespace kestor
