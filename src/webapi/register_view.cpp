#include "webapi/register_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <ctime>

#include "util/utf8.hpp"

namespace kestor::webapi {

bool IsDownlinkEntry(const RegisterInfo& entry) {
  return entry.kind == RegisterKind::kDownlink || entry.kind == RegisterKind::kDownlinkVar;
}

int EntryRegisterCount(const RegisterInfo& entry) {
  if (entry.kind == RegisterKind::kDownlinkVar) return 1 + entry.len;
  return RegisterCount(entry.kind);
}

std::string_view EntrySource(const RegisterInfo& entry) {
  // The order the store applies entries in: the type decides first.
  if (entry.kind == RegisterKind::kDownlink) return "downlink";
  if (entry.kind == RegisterKind::kDownlinkVar) return "downlink-var";
  if (entry.value == "@age") return "@age";
  if (entry.value == "@now") return "@now";
  return "path";
}

std::optional<double> DecodeEntryValue(const RegisterInfo& entry, std::span<const std::uint16_t> raw, bool never_set) {
  if (never_set || IsDownlinkEntry(entry) || raw.empty()) return std::nullopt;
  if (entry.value == "@age") return raw[0];
  double v = 0;
  switch (entry.kind) {
    case RegisterKind::kInt16: v = static_cast<std::int16_t>(raw[0]); break;
    case RegisterKind::kUint16: v = raw[0]; break;
    case RegisterKind::kInt32:
    case RegisterKind::kUint32:
    case RegisterKind::kFloat32: {
      if (raw.size() < 2) return std::nullopt;
      const std::uint32_t bits = static_cast<std::uint32_t>(raw[0]) | (static_cast<std::uint32_t>(raw[1]) << 16);
      if (entry.kind == RegisterKind::kInt32) {
        v = static_cast<std::int32_t>(bits);
      } else if (entry.kind == RegisterKind::kUint32) {
        v = bits;
      } else {
        v = std::bit_cast<float>(bits);
      }
      break;
    }
    case RegisterKind::kDownlink:
    case RegisterKind::kDownlinkVar:
    case RegisterKind::kUnknown: return std::nullopt;
  }
  return entry.factor == 0 ? v : v / entry.factor;
}

bool IsStale(std::optional<std::chrono::nanoseconds> stale_after, std::optional<Timestamp> last_uplink, Timestamp now) {
  if (!stale_after) return false;
  if (!last_uplink) return true;
  return now - *last_uplink > *stale_after;
}

std::string FormatUtc(Timestamp t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, (ms - secs).count());
}

namespace {

bool IsNumber(std::string_view text) {
  // Plain decimal only: strtod alone would also take "-inf", "nan" and hex texts.
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return false;
  const std::string s(text);
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

}  // namespace

std::string CsvField(std::string_view text) {
  // What spreadsheets read as the start of a formula, TAB and CR included (a cell may start with
  // them and the formula after them still runs).
  const bool formula =
      !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos && !IsNumber(text);
  const bool control = std::any_of(text.begin(), text.end(), [](char c) { return IsAsciiControl(c); });
  const bool special = control || text.find_first_of(",\"") != std::string_view::npos;
  if (!formula && !special) return std::string(text);
  std::string out = "\"";
  if (formula) out += '\'';
  for (char c : text) {
    if (c == '"') out += '"';
    // Inside quotes a line break or TAB is part of the cell; other control characters are shown
    // as U+FFFD, never passed on raw.
    if (IsAsciiControl(c) && c != '\t' && c != '\r' && c != '\n') {
      out += kReplacementCharacter;
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

std::string CsvLine(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) line += ',';
    line += CsvField(fields[i]);
  }
  line += "\r\n";
  return line;
}

}  // namespace kestor::webapi
