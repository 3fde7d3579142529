#include "webapi/register_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "util/time_text.hpp"
#include "util/utf8.hpp"

namespace kestor::webapi {

std::string_view EntrySource(const RegisterInfo& entry) {
  // The order the store applies entries in: the type decides first.
  if (entry.kind == RegisterKind::kDownlink) return "downlink";
  if (entry.kind == RegisterKind::kDownlinkVar) return "downlink-var";
  if (IsAgeEntry(entry)) return "@age";
  if (entry.value == "@now") return "@now";
  return "path";
}

namespace {

std::string_view AccessText(const RegisterInfo& entry) { return IsWritableEntry(entry) ? "read/write" : "read"; }

// The order of the two words of a 32-bit type, empty for the one-word types.
std::string_view WordOrderText(const RegisterInfo& entry) {
  return RegisterCount(entry.kind) > 1 ? WordOrderName(EntryWordOrder(entry)) : "";
}

}  // namespace

OrderedJson RegisterViewJson(const Mapping& mapping, const RegisterInfo& entry,
                             const std::map<std::uint16_t, RegisterValue>& cells, Timestamp now) {
  const std::uint32_t count = EntrySpan(entry);
  std::vector<std::uint16_t> raw;
  raw.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto it = cells.find(static_cast<std::uint16_t>(entry.address + i));
    raw.push_back(it == cells.end() ? 0 : it->second.Value(now));
  }
  const auto first = cells.find(entry.address);
  const bool has_time = first != cells.end() && first->second.updated_at != kZeroTime;
  const bool never_set = !IsWritableEntry(entry) && !has_time;
  const auto decoded = never_set ? std::nullopt : DecodeValue(entry, raw);

  OrderedJson j;
  j["address"] = entry.address;
  j["count"] = count;
  j["devEui"] = mapping.dev_eui;
  j["name"] = mapping.dev_name;
  j["source"] = EntrySource(entry);
  j["value"] = entry.value;
  j["type"] = entry.type;
  const std::string_view word_order = WordOrderText(entry);
  j["wordOrder"] = word_order.empty() ? OrderedJson(nullptr) : OrderedJson(word_order);
  j["factor"] = entry.factor;
  j["port"] = entry.port;
  j["len"] = entry.len;
  j["raw"] = raw;
  j["decoded"] = OrNull(decoded);
  j["updatedAt"] = has_time ? OrderedJson(FormatUtc(first->second.updated_at)) : OrderedJson(nullptr);
  j["neverSet"] = never_set;
  j["access"] = AccessText(entry);
  return j;
}

std::string PointsCsvLine(const Mapping& mapping, const RegisterInfo& entry) {
  const std::string_view source = EntrySource(entry);
  return CsvLine({std::to_string(entry.address), std::to_string(EntrySpan(entry)), entry.type,
                  std::string(WordOrderText(entry)), fmt::format("{}", entry.factor), std::string(AccessText(entry)),
                  mapping.dev_name, mapping.dev_eui, source == "path" ? entry.value : std::string(source),
                  std::to_string(entry.port)});
}

bool IsStale(std::optional<std::chrono::nanoseconds> stale_after, std::optional<Timestamp> last_uplink, Timestamp now) {
  if (!stale_after) return false;
  if (!last_uplink) return true;
  return now - *last_uplink > *stale_after;
}

std::string FormatUtc(Timestamp t) { return Rfc3339Text(t, TimeTextLayout::kUtcMillis); }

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
