/*
 * Keeps a table of 16-bit register cells under one mutex and carries it to and from JSON. Writers
 * store a kind and a time stamp with each value; readers get a number through
 * RegisterValue::Value, which works out the age of an age cell at the moment of reading. SetModbus
 * changes only cells that already have a downlink kind, so an Init call or Load must have created
 * them first. ToJson saves value and age cells, while DecodeRegisterMapJson builds a separate map
 * that reaches the table only through Load.
 */
#include "model/register_map.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>

#include "model/state_json.hpp"
#include "util/ascii.hpp"
#include "util/time_text.hpp"

namespace kestor {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

Timestamp Now() { return std::chrono::time_point_cast<nanoseconds>(system_clock::now()); }

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day is the last day of a year and January and February
  // belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Integer division cuts toward zero, so a negative year is lowered by 399 first to round down.
  // That keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Takes exactly n ASCII digits, with no sign or space; out is left untouched on failure.
bool ReadDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

RegisterValue RegisterValue::Make(std::uint16_t val, RegisterType type) { return {val, type, Now()}; }

std::uint16_t RegisterValue::Value() const { return type == RegisterType::kAge ? Value(Now()) : val; }

std::uint16_t RegisterValue::Value(Timestamp now) const {
  if (type != RegisterType::kAge) return val;
  if (updated_at == kZeroTime) return 65535;
  // Whole minutes, cut toward zero. The difference of two times can exceed 64-bit nanoseconds (a
  // year before 1700 in a hand-edited state file), and 32-bit ARM has no 128-bit integers, so each
  // time is split into whole minutes and a rest first; the nanosecond range keeps the minutes well
  // inside 32 bits. Then the low 16 bits, no clamping.
  constexpr std::int64_t kMinute = 60'000'000'000LL;
  const std::int64_t a = now.time_since_epoch().count();
  const std::int64_t b = updated_at.time_since_epoch().count();
  // The rests can disagree in sign with the minute count, which the two corrections below settle.
  // With now at 1 min 10 s and updated_at at 0 min 50 s, rest is -40 s and minutes is 1; the first
  // correction makes it 0, the whole minutes in 20 s.
  const std::int64_t rest = a % kMinute - b % kMinute;  // within two minutes either way
  std::int64_t minutes = a / kMinute - b / kMinute + rest / kMinute;
  const std::int64_t part = rest % kMinute;  // the difference is minutes + part / kMinute
  if (minutes > 0 && part < 0) --minutes;
  if (minutes < 0 && part > 0) ++minutes;
  // A stamp one minute ahead of the clock gives -1 and reads 65535; an age of 65536 minutes reads
  // 0.
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(minutes)));
}

void RegisterValue::SetValue(std::uint16_t v) {
  val = v;
  updated_at = Now();
}

std::string FormatTimestamp(Timestamp t) {
  // ParseTimestamp reads year 1 back as kZeroTime, so the "never set" mark survives a save and a
  // load.
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  return Rfc3339Text(t, TimeTextLayout::kLocalTrimmed);
}

[[nodiscard]] Result<Timestamp> ParseTimestamp(std::string_view s) {
  const auto bad = [&] { return Fail(fmt::format("parsing time \"{}\" as RFC 3339: cannot parse", s)); };
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
  // The length test has to come before the indexed reads. 20 is the shortest form: 19 characters
  // up to the seconds, then Z.
  if (!ReadDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !ReadDigits(s, 5, 2, mon) || s[7] != '-' ||
      !ReadDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !ReadDigits(s, 11, 2, hour) || s[13] != ':' ||
      !ReadDigits(s, 14, 2, min) || s[16] != ':' || !ReadDigits(s, 17, 2, sec)) {
    return bad();
  }
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad();
  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine digits
      // scale is 0, and further digits are accepted but add nothing.
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!ReadDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !ReadDigits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // Seconds the written time is ahead of UTC, subtracted further down: 02:00:00+02:00 has an
    // offset of 7200 and becomes 00:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  if (year < 1678) return kZeroTime;  // outside the nanosecond range; only the zero time in practice
  if (year > 2261) return bad();
  const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  const std::int64_t secs = days * 86400 + hour * 3600 + min * 60 + sec - offset;
  return Timestamp(nanoseconds(secs * 1'000'000'000LL + frac_ns));
}

std::uint16_t RegisterMap::Get(std::uint16_t address) const {
  MutexLock lock(mu_);
  const auto it = register_.find(address);
  return it == register_.end() ? 0 : it->second.Value();
}

std::vector<std::uint16_t> RegisterMap::GetMany(std::uint16_t start, std::uint16_t count) const {
  std::vector<std::uint16_t> out(count, 0);
  // One time for the whole range, so age cells in the same answer are measured against the same
  // instant.
  const Timestamp now = Now();
  MutexLock lock(mu_);
  if (register_.empty()) return out;
  // The counter is wider than 16 bits and only the address is cut back, so start 65535 with count
  // 2 reads 65535 and then 0.
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto it = register_.find(static_cast<std::uint16_t>(start + i));
    if (it != register_.end()) out[i] = it->second.Value(now);
  }
  return out;
}

void RegisterMap::Set(std::uint16_t address, std::uint16_t value) {
  const Timestamp now = Now();
  MutexLock lock(mu_);
  register_[address] = RegisterValue{value, RegisterType::kValue, now};
}

// The caller holds mu_ and passes one time for all cells. Bytes 34 12 56 (hex) at address 10 store
// 0x1234 in cell 10 and 0x0056 in cell 11.
void RegisterMap::SetBytesLocked(std::uint16_t address, std::span<const std::uint8_t> bytes, Timestamp now) {
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint16_t lo = bytes[i];
    const std::uint16_t hi = i + 1 < bytes.size() ? bytes[i + 1] : 0;  // odd length: padded with 0
    register_[static_cast<std::uint16_t>(address + i / 2)] =
        RegisterValue{static_cast<std::uint16_t>(lo | (hi << 8)), RegisterType::kValue, now};
  }
}

void RegisterMap::SetBytes(std::uint16_t address, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const Timestamp now = Now();
  MutexLock lock(mu_);
  SetBytesLocked(address, bytes, now);
}

void RegisterMap::SetUInt32(std::uint16_t address, std::uint32_t value) {
  // Lowest byte first, the order SetBytes pairs up: 0x12345678 stores 0x5678 at address and 0x1234
  // at the next one.
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                          static_cast<std::uint8_t>(value >> 16),
                                          static_cast<std::uint8_t>(value >> 24)};
  SetBytes(address, bytes);
}

void RegisterMap::SetFloat32(std::uint16_t address, float value) {
  // For example, 1.0f has the bits 0x3F800000, so address holds 0 and the next cell 0x3F80.
  SetUInt32(address, std::bit_cast<std::uint32_t>(value));
}

void RegisterMap::SetWords(std::uint16_t address, std::span<const std::uint16_t> words) {
  if (words.empty()) return;
  const Timestamp now = Now();
  MutexLock lock(mu_);
  for (std::size_t i = 0; i < words.size(); ++i) {
    register_[static_cast<std::uint16_t>(address + i)] = RegisterValue{words[i], RegisterType::kValue, now};
  }
}

void RegisterMap::SetAge(std::uint16_t address) {
  const Timestamp now = Now();
  MutexLock lock(mu_);
  register_[address] = RegisterValue{0, RegisterType::kAge, now};
}

void RegisterMap::InitAgeRegister(std::uint16_t address) {
  MutexLock lock(mu_);
  register_.try_emplace(address, RegisterValue{0, RegisterType::kAge, kZeroTime});
}

Status RegisterMap::SetModbus(std::uint16_t address, std::uint16_t value) {
  const Timestamp now = Now();
  MutexLock lock(mu_);
  const auto it = register_.find(address);
  // An absent cell counts as a value cell and is refused below, so the iterator is dereferenced
  // afterwards only when it points to a cell. A Modbus write therefore never creates one.
  const RegisterType kind = it == register_.end() ? RegisterType::kValue : it->second.type;
  if (kind != RegisterType::kDownlink && kind != RegisterType::kDownlinkVar &&
      kind != RegisterType::kDownlinkVarTrigger) {
    return Fail(std::string(kErrorModbusWrite));
  }
  it->second.val = value;
  it->second.updated_at = now;
  return {};
}

void RegisterMap::InitDownlinkRegister(std::uint16_t address, std::string_view type) {
  RegisterType kind = RegisterType::kValue;
  if (type == "downlink") {
    kind = RegisterType::kDownlink;
  } else if (type == "downlink-var") {
    kind = RegisterType::kDownlinkVar;
  }
  const Timestamp now = Now();
  MutexLock lock(mu_);
  register_[address] = RegisterValue{0, kind, now};
}

void RegisterMap::InitDownlinkTrigger(std::uint16_t address) {
  const Timestamp now = Now();
  MutexLock lock(mu_);
  register_[address] = RegisterValue{0, RegisterType::kDownlinkVarTrigger, now};
}

bool RegisterMap::IsDownlinkReg(std::uint16_t address) const {
  MutexLock lock(mu_);
  const auto it = register_.find(address);
  return it != register_.end() && it->second.type == RegisterType::kDownlink;
}

bool RegisterMap::HasWritable(std::uint16_t start, std::uint16_t count) const {
  // Computed in 32 bits so that a range ending at 65535 has the end 65536; in 16 bits it would
  // become 0 and the loop would find nothing.
  const std::uint32_t end = std::uint32_t{start} + count;
  MutexLock lock(mu_);
  for (auto it = register_.lower_bound(start); it != register_.end() && it->first < end; ++it) {
    if (it->second.type == RegisterType::kDownlink || it->second.type == RegisterType::kDownlinkVar ||
        it->second.type == RegisterType::kDownlinkVarTrigger) {
      return true;
    }
  }
  return false;
}

bool RegisterMap::IsDownlinkVarTrigger(std::uint16_t address) const {
  MutexLock lock(mu_);
  const auto it = register_.find(address);
  return it != register_.end() && it->second.type == RegisterType::kDownlinkVarTrigger;
}

void RegisterMap::Clear() {
  MutexLock lock(mu_);
  register_.clear();
}

std::size_t RegisterMap::Len() const {
  MutexLock lock(mu_);
  return register_.size();
}

std::map<std::uint16_t, RegisterValue> RegisterMap::Snapshot() const {
  MutexLock lock(mu_);
  return register_;
}

Result<std::string> RegisterMap::ToJson() const {
  // Copy the persisted cells under the lock; format outside it.
  std::vector<std::pair<std::string, RegisterValue>> cells;
  {
    MutexLock lock(mu_);
    cells.reserve(register_.size());
    for (const auto& [address, cell] : register_) {
      // Downlink cells are left out, so after a Load of this text they have to be set up again
      // through the Init calls.
      if (cell.type == RegisterType::kValue || cell.type == RegisterType::kAge) {
        cells.emplace_back(std::to_string(address), cell);
      }
    }
  }
  // Member names sort as text: "10" before "9".
  std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(cells.size() * 64 + 2);
  out += '{';
  bool first = true;
  for (const auto& [name, cell] : cells) {
    if (!first) out += ',';
    first = false;
    fmt::format_to(std::back_inserter(out), "\"{}\":{{\"Val\":{},\"Type\":{},\"UpdatedAt\":\"{}\"}}", name, cell.val,
                   static_cast<int>(cell.type), FormatTimestamp(cell.updated_at));
  }
  out += '}';
  return out;
}

void RegisterMap::Load(std::map<std::uint16_t, RegisterValue> cells) {
  MutexLock lock(mu_);
  register_ = std::move(cells);
}

std::pair<std::map<std::uint16_t, RegisterValue>, std::optional<Error>> DecodeRegisterMapJson(std::string_view text) {
  std::map<std::uint16_t, RegisterValue> out;
  auto parsed = ParseStateJson(text, "a register table");
  if (!parsed) return {std::move(out), parsed.error()};
  const nlohmann::json& doc = *parsed;
  if (doc.is_null()) return {std::move(out), std::nullopt};
  // Entries come in text order of their names, so "10" is decoded before "9", and that order
  // decides which cells are kept when a later one fails.
  for (const auto& [name, value] : doc.items()) {
    std::uint16_t address = 0;
    const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), address);
    // The end-pointer test refuses trailing text such as "12x", and 65536 fails as out of range.
    // Leading zeros pass, so "01" and "1" name the same cell and the one decoded later wins.
    if (ec != std::errc() || ptr != name.data() + name.size() || name.empty()) {
      return {std::move(out), Error(fmt::format("register address '{}' is not a number from 0 to 65535", name))};
    }
    RegisterValue cell;
    if (value.is_null()) {
      out[address] = cell;
      continue;
    }
    if (!value.is_object()) {
      return {std::move(out),
              Error(fmt::format("register {}: cannot decode {} as a register value", name, value.type_name()))};
    }
    for (const auto& [member, v] : value.items()) {
      if (AsciiEqualFold(member, "Val")) {
        // A null member leaves the cell's default in place, as if the member were missing.
        if (v.is_null()) continue;
        // The JSON parser types whole numbers from 0 up as unsigned, so this test refuses -1 and
        // 5.0 as well as text.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 65535) {
          return {std::move(out),
                  Error(fmt::format("register {}: Val {} is not a number from 0 to 65535", name, v.dump()))};
        }
        cell.val = static_cast<std::uint16_t>(v.get<std::uint64_t>());
      } else if (AsciiEqualFold(member, "Type")) {
        if (v.is_null()) continue;
        if (!v.is_number_integer() || v.get<std::int64_t>() < std::numeric_limits<int>::min() ||
            v.get<std::int64_t>() > std::numeric_limits<int>::max()) {
          return {std::move(out), Error(fmt::format("register {}: Type {} is not an integer", name, v.dump()))};
        }
        // Numbers outside 0 to 4 are kept as they are. Such a cell reads its plain value, refuses
        // Modbus writes and is skipped by ToJson.
        cell.type = static_cast<RegisterType>(v.get<std::int64_t>());
      } else if (AsciiEqualFold(member, "UpdatedAt")) {
        if (v.is_null()) continue;
        if (!v.is_string()) {
          return {std::move(out), Error(fmt::format("register {}: UpdatedAt {} is not a time", name, v.dump()))};
        }
        auto t = ParseTimestamp(v.get_ref<const std::string&>());
        if (!t) return {std::move(out), Error::Wrap(fmt::format("register {}: %w", name), t.error())};
        cell.updated_at = *t;
      }
    }
    // Stored only once every member has passed, so a cell that fails halfway is not among those
    // returned with the error.
    out[address] = cell;
  }
  return {std::move(out), std::nullopt};
}

}  // namespace kestor
