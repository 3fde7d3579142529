/*
 * Turns a CSV points list and the configuration's text into a new mapping list, with a status for
 * each row. The CSV is split into records, its header fixes which cell is which column, and the
 * configuration is read twice: as written, which is the list being edited, and decoded, which is
 * what the rows are compared with. Each row is checked before its cells are used, then matched by
 * device and address. Entries that the list lacks are removed last, and only if no row was
 * refused, because one refusal brings back the list as written. The route wraps this in JSON and
 * stores nothing itself.
 */
#include "webapi/points_import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "config/config.hpp"
#include "config/loader.hpp"
#include "config/text.hpp"
#include "config/weak.hpp"
#include "webapi/config_api.hpp"
#include "webapi/register_view.hpp"
#include "webapi/response.hpp"

namespace kestor::webapi {
namespace {

// The export's columns, by name; a list names the ones it has in any order.
enum Column { kUnit, kAddress, kCount, kType, kWordOrder, kFactor, kAccess, kDeviceName, kDevEui, kSource, kPort };
// Names must be in lower case here, since the header's names are lowered before the lookup. "unit"
// is accepted so that a full export can be read, but it is neither compared nor written to an
// entry.
constexpr std::pair<std::string_view, Column> kColumns[] = {
    {"unit", kUnit},
    {"address", kAddress},
    {"count", kCount},
    {"type", kType},
    {"word_order", kWordOrder},
    {"factor", kFactor},
    {"access", kAccess},
    {"device_name", kDeviceName},
    {"dev_eui", kDevEui},
    {"source", kSource},
    {"port", kPort},
};

// A field the export defused for spreadsheets ("'@age") as written in the configuration.
std::string Undefused(std::string field) {
  // The quote goes only when one of these six characters follows it: "'@age" becomes "@age", while
  // "'abc" and a lone quote stay as they are.
  if (field.size() > 1 && field[0] == '\'' && std::string_view("=+-@\t\r").find(field[1]) != std::string_view::npos) {
    field.erase(0, 1);
  }
  return field;
}

// A word order as the configuration writes it (lowFirst, highFirst) or as the export does.
std::optional<WordOrder> RowWordOrder(const std::string& text) {
  // No result for an unknown spelling is what lets RowProblem refuse the row; EntryFromRow later
  // relies on that and dereferences the result directly.
  if (auto order = ParseWordOrder(text)) return order;
  for (const WordOrder o : {WordOrder::kLowFirst, WordOrder::kHighFirst}) {
    if (text == WordOrderName(o)) return o;
  }
  return std::nullopt;
}

// The whole text must be the number. Parsing stops at the first character that does not fit, so
// "10x" leaves the pointer short of the end and is refused. A value too large for T sets the error
// code instead of wrapping: 70000 is no 16-bit address.
template <typename T>
std::optional<T> Number(const std::string& text) {
  T v{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// One row read: the columns it has, undefused.
struct Row {
  std::size_t line = 0;
  std::map<Column, std::string> fields;
  // Null means that the list has no such column, which is not the same as an empty cell:
  // EntryFromRow leaves the factor alone without the column, but drops it for an empty cell.
  const std::string* Get(Column c) const {
    const auto it = fields.find(c);
    return it == fields.end() ? nullptr : &it->second;
  }
};

// The row's value for the entry's "value" key: the source, except for downlink kinds (their
// payload is no column of the list).
std::optional<std::string> SourceValue(const Row& row) {
  // Read without a null test, which holds because RowProblem has already refused rows that lack
  // the source.
  const std::string& source = *row.Get(kSource);
  if (source == "downlink" || source == "downlink-var") return std::nullopt;
  return source;
}

// What the row says wrong, or empty.
std::string RowProblem(const Row& row) {
  // This has to come first: the checks below, and the code that handles the row afterwards,
  // dereference these four columns without testing them.
  for (const Column c : {kDevEui, kAddress, kType, kSource}) {
    if (row.Get(c) == nullptr) return "a column is missing";
  }
  if (row.Get(kDevEui)->empty()) return "no dev_eui";
  if (!Number<std::uint16_t>(*row.Get(kAddress)))
    return fmt::format("address '{}' is not 0 to 65535", *row.Get(kAddress));
  if (KindOfType(*row.Get(kType)) == RegisterKind::kUnknown) return fmt::format("unknown type '{}'", *row.Get(kType));
  // The remaining columns are optional. A missing or empty one passes, but text that is there must
  // be readable, since it is later parsed again without an error path.
  if (const auto* f = row.Get(kFactor); f && !f->empty() && !Number<double>(*f)) {
    return fmt::format("factor '{}' is not a number", *f);
  }
  if (const auto* w = row.Get(kWordOrder); w && !w->empty() && !RowWordOrder(*w)) {
    return fmt::format("word_order '{}' is not lowFirst or highFirst", *w);
  }
  if (const auto* p = row.Get(kPort); p && !p->empty() && !Number<std::int64_t>(*p)) {
    return fmt::format("port '{}' is not a number", *p);
  }
  return "";
}

// The row equals the entry as the export writes it, in the columns the row has.
bool SameAsExport(const Row& row, const Mapping& mapping, const RegisterInfo& entry) {
  // The export's own line is produced and parsed back, so quoting is undone and any formatting the
  // export applies is the same on both sides.
  const auto exported = ParseCsv(PointsCsvLine(mapping, entry));
  if (!exported || exported->empty()) return false;
  const auto& cells = exported->front().second;
  // kPointsCsvHeader's order: address, count, type, word_order, factor, access, device_name,
  // dev_eui, source, port.
  constexpr Column kOrder[] = {kAddress, kCount,      kType,   kWordOrder, kFactor,
                               kAccess,  kDeviceName, kDevEui, kSource,    kPort};
  for (std::size_t i = 0; i < std::size(kOrder) && i < cells.size(); ++i) {
    const auto* mine = row.Get(kOrder[i]);
    // Columns the list lacks cannot differ, which is how a minimal list still yields "unchanged".
    // The device was already matched by its dev_eui, and a different device name alone does not
    // count as a change.
    if (mine == nullptr || kOrder[i] == kDevEui || kOrder[i] == kDeviceName) continue;
    // An empty factor or port is the default, 0; numbers compare by value ("10" and "10.0").
    if (kOrder[i] == kFactor || kOrder[i] == kPort) {
      const auto a = mine->empty() ? std::optional(0.0) : Number<double>(*mine);
      const auto b = Number<double>(cells[i]);
      if (!a || !b || *a != *b) return false;
      continue;
    }
    // The row lost its protective quote when it was read, but the freshly exported cell still has
    // it, so it is removed here before comparing.
    if (Undefused(cells[i]) != *mine) return false;
  }
  return true;
}

// The written entry for the row: `base` (an entry of the file) with the row's fields set under
// the keys as the file spells them.
OrderedJson EntryFromRow(const Row& row, OrderedJson base, WordOrder default_order) {
  // Keys are matched without regard to case, so an entry written with "Addr" keeps that key and
  // its place instead of gaining a second "addr". Keys with no column in the list, such as
  // "confirm", survive because base is never rebuilt.
  const auto set = [&base](std::string_view key, std::string value) {
    for (auto it = base.begin(); it != base.end(); ++it) {
      if (config::AsciiLower(it.key()) == config::AsciiLower(key)) {
        it.value() = std::move(value);
        return;
      }
    }
    base[std::string(key)] = std::move(value);
  };
  // Returns right after erasing, because the iterator must not be advanced once its element is
  // gone.
  const auto drop = [&base](std::string_view key) {
    for (auto it = base.begin(); it != base.end(); ++it) {
      if (config::AsciiLower(it.key()) == config::AsciiLower(key)) {
        base.erase(it);
        return;
      }
    }
  };
  set("addr", *row.Get(kAddress));
  set("type", *row.Get(kType));
  // For downlink kinds nothing is set, so the payload written under "value" stays.
  if (const auto value = SourceValue(row)) set("value", *value);
  if (const auto* f = row.Get(kFactor)) {
    // Zero stands for the default factor, so the key is left out: "0", "0.0" and an empty cell
    // give the same entry.
    if (f->empty() || Number<double>(*f) == 0.0) {
      drop("factor");
    } else {
      set("factor", *f);
    }
  }
  // An order equal to the configuration's default is not spelled out. With the default lowFirst, a
  // row saying lowFirst drops the key and one saying highFirst writes it. An empty cell leaves the
  // entry's order as it was.
  if (const auto* w = row.Get(kWordOrder); w && !w->empty()) {
    const WordOrder order = *RowWordOrder(*w);
    if (order == default_order) {
      drop("wordOrder");
    } else {
      set("wordOrder", order == WordOrder::kHighFirst ? "highFirst" : "lowFirst");
    }
  }
  if (const auto* p = row.Get(kPort); p && !p->empty()) {
    if (*p == "0") {
      drop("port");
    } else {
      set("port", *p);
    }
  }
  return base;
}

// Gives the list's size when no element has this dev_eui, so callers must compare before indexing.
// Both the key and the value are matched without regard to case.
std::size_t WrittenIndex(const OrderedJson& list, const std::string& eui) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object()) continue;
    for (auto it = list[i].begin(); it != list[i].end(); ++it) {
      if (config::AsciiLower(it.key()) == "deveui" && it.value().is_string() &&
          config::AsciiLower(it.value().get<std::string>()) == config::AsciiLower(eui)) {
        return i;
      }
    }
  }
  return list.size();
}

// The pointer leads into obj itself, so it has to be fetched again after obj gains or loses a key.
OrderedJson* Member(OrderedJson& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (config::AsciiLower(it.key()) == config::AsciiLower(key)) return &it.value();
  }
  return nullptr;
}

}  // namespace

// One pass over the text, in which i is the position and line the physical line. A record ends at
// a line break outside quotes or at the end of the text, so the last one needs no line break.
[[nodiscard]] Result<std::vector<std::pair<std::size_t, std::vector<std::string>>>> ParseCsv(const std::string& text) {
  std::vector<std::pair<std::size_t, std::vector<std::string>>> out;
  std::size_t line = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    std::vector<std::string> fields;
    const std::size_t first_line = line;
    for (;;) {
      std::string field;
      // A quote is special only as the first character of a field; further on in an unquoted field
      // it is plain text.
      if (i < text.size() && text[i] == '"') {
        ++i;
        for (;;) {
          if (i >= text.size()) return Fail(fmt::format("line {}: a quoted field does not end", first_line));
          if (text[i] == '"') {
            // Two quotes inside a quoted field stand for one, so the pair is consumed together;
            // taken singly, the first would end the field.
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          // Line breaks inside quotes count too, otherwise the records that follow would be
          // reported on too low a line.
          if (text[i] == '\n') ++line;
          field += text[i++];
        }
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r') field += text[i++];
      }
      fields.push_back(std::move(field));
      // A comma promises another field, even an empty one: "a," gives two fields. Rows with an
      // empty last column therefore still match the header's count.
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') {
      ++i;
      ++line;
    }
    // A blank line parses as one empty field and is dropped here, after it has been counted as a
    // line.
    if (!(fields.size() == 1 && fields[0].empty())) out.emplace_back(first_line, std::move(fields));
  }
  return out;
}

// Fails only for what concerns the whole input: the CSV, its header or the configuration. Trouble
// with a single row becomes a "refused" status in the result instead.
[[nodiscard]] Result<PointsImport> ImportPointsList(const std::string& config_text, const std::string& csv) {
  auto records = ParseCsv(csv);
  if (!records) return Fail(records.error());
  if (records->empty()) return Fail("the points list is empty");
  std::vector<Column> columns;
  for (const auto& name : records->front().second) {
    const auto it = std::find_if(std::begin(kColumns), std::end(kColumns),
                                 [&name](const auto& c) { return c.first == config::AsciiLower(name); });
    if (it == std::end(kColumns)) return Fail(fmt::format("unknown column '{}' in the points list's header", name));
    columns.push_back(it->second);
  }

  auto written = WrittenMappingsJson(config_text);
  if (!written) return Fail(written.error());
  config::Loader loader;
  SetupDefaultConfig(loader);
  if (auto st = loader.ReadText(config_text, "yaml"); !st) return Fail(st.error());
  const Mappings& decoded = *loader.CachedMappings().first;
  const WordOrder default_order = ParseWordOrder(loader.GetString("modbus.wordOrder")).value_or(WordOrder::kLowFirst);

  PointsImport result;
  // A copy, because accepted rows edit it straight away while a later row may still be refused;
  // the untouched original is what is returned then.
  OrderedJson list = (*written)["mappings"];
  // Device and address of each accepted row. It catches an address listed twice, and at the end
  // tells which written entries the list no longer has.
  std::set<std::pair<std::string, std::uint16_t>> listed;
  std::vector<std::string> devices;  // in the list's order, lower case
  for (std::size_t r = 1; r < records->size(); ++r) {
    Row row;
    row.line = (*records)[r].first;
    const auto& cells = (*records)[r].second;
    // Bounded by both sizes so that a row that is too short or too long can still be read. Its
    // dev_eui then appears beside the refusal for the wrong field count.
    for (std::size_t c = 0; c < columns.size() && c < cells.size(); ++c) row.fields[columns[c]] = Undefused(cells[c]);
    PointsImportRow out{row.line, row.Get(kDevEui) ? *row.Get(kDevEui) : "", 0, "", ""};
    if (cells.size() != columns.size()) {
      out.status = "refused";
      out.reason = fmt::format("{} fields, the header has {}", cells.size(), columns.size());
    } else if (auto problem = RowProblem(row); !problem.empty()) {
      out.status = "refused";
      out.reason = std::move(problem);
    }
    if (!out.status.empty()) {
      // The loop goes on after a refusal so that one import reports the state of each row, not
      // just the first bad one.
      result.ok = false;
      result.rows.push_back(std::move(out));
      continue;
    }
    out.address = *Number<std::uint16_t>(*row.Get(kAddress));
    const std::string eui = config::AsciiLower(out.dev_eui);
    if (!listed.emplace(eui, out.address).second) {
      out.status = "refused";
      out.reason = fmt::format("address {} of this device is listed twice", out.address);
      result.ok = false;
      result.rows.push_back(std::move(out));
      continue;
    }
    if (std::find(devices.begin(), devices.end(), eui) == devices.end()) devices.push_back(eui);

    const Mapping* mapping = decoded.FindByDevEui(out.dev_eui);
    std::size_t w = WrittenIndex(list, out.dev_eui);
    // A device the configuration lacks is appended with an empty register list. Its later rows
    // find it here by dev_eui, so the device is created once and named from its first row.
    if (w == list.size()) {
      OrderedJson device = OrderedJson::object();
      device["devEUI"] = out.dev_eui;
      if (const auto* name = row.Get(kDeviceName); name && !name->empty()) device["devName"] = *name;
      device["register"] = OrderedJson::array();
      list.push_back(std::move(device));
    }
    // Looked up only after a possible push_back, which may move the list's elements and leave an
    // earlier pointer dangling.
    OrderedJson* entries = Member(list[w], "register");
    if (entries == nullptr || !entries->is_array()) {
      list[w]["register"] = OrderedJson::array();
      entries = Member(list[w], "register");
    }
    // The configuration's entry at the address, and where it is written (own entries follow the
    // template's in the decoded list).
    const RegisterInfo* existing = nullptr;
    std::optional<std::size_t> own;
    if (mapping != nullptr) {
      const std::size_t from_template =
          mapping->resgister.size() - std::min(entries->size(), mapping->resgister.size());
      for (std::size_t j = 0; j < mapping->resgister.size(); ++j) {
        if (mapping->resgister[j].address != out.address) continue;
        existing = &mapping->resgister[j];
        if (j >= from_template) own = j - from_template;
        break;
      }
    }
    // Tested before the template case, so that template registers in a full export pass as
    // "unchanged" and are refused only when the row differs.
    if (existing != nullptr && SameAsExport(row, *mapping, *existing)) {
      out.status = "unchanged";
    } else if (existing != nullptr && !own) {
      out.status = "refused";
      out.reason = "the device's template sets this register; change the template";
      result.ok = false;
    } else if (existing != nullptr) {
      out.status = "changed";
      (*entries)[*own] = EntryFromRow(row, (*entries)[*own], default_order);
    } else {
      out.status = "added";
      entries->push_back(EntryFromRow(row, OrderedJson::object(), default_order));
    }
    result.rows.push_back(std::move(out));
  }
  // Own entries of a listed device that the list lacks.
  for (const auto& eui : result.ok ? devices : std::vector<std::string>{}) {
    // Reached only when no row was refused. Devices the list does not name are not visited, so a
    // partial list leaves their entries alone.
    const std::size_t w = WrittenIndex(list, eui);
    OrderedJson* entries = w < list.size() ? Member(list[w], "register") : nullptr;
    if (entries == nullptr || !entries->is_array()) continue;
    OrderedJson kept = OrderedJson::array();
    for (auto& entry : *entries) {
      const OrderedJson* addr = entry.is_object() ? Member(entry, "addr") : nullptr;
      std::optional<std::uint64_t> a;
      // The written list holds addresses as text. One that cannot be read becomes 70000, which is
      // beyond 65535, so the test below keeps the entry rather than removing something the import
      // cannot identify.
      if (addr != nullptr && addr->is_string()) {
        a = config::WeakUint(config::Json(addr->get<std::string>()), "addr", 65535).value_or(std::uint64_t{70000});
      }
      if (a && *a <= 65535 && !listed.contains({eui, static_cast<std::uint16_t>(*a)})) {
        result.rows.push_back({0, eui, static_cast<std::uint16_t>(*a), "removed", ""});
        continue;
      }
      // Moving leaves an empty shell in the old array, which is replaced as a whole after the
      // loop.
      kept.push_back(std::move(entry));
    }
    *entries = std::move(kept);
  }
  // With a refusal the edits made so far are discarded, so "changed" and "added" in the rows then
  // only tell what would have happened.
  result.mappings = result.ok ? std::move(list) : (*written)["mappings"];
  return result;
}

void AddPointsImportRoute(Router& api) {
  api.Post("/config/import", [](Request& req, Response& res) {
    const auto body = DecodeFirstValue(req.body);
    // A missing key yields a null value, which is no string, so absent and wrongly typed members
    // are caught by the same test. The body must be known to be an object before its keys are
    // looked up.
    if (!body || !body->is_object() || !body->value("config", OrderedJson()).is_string() ||
        !body->value("csv", OrderedJson()).is_string()) {
      WriteError(res, ApiError::kInvalidFile, Error("expected {\"config\": text, \"csv\": text}"));
      return;
    }
    auto imported = ImportPointsList((*body)["config"].get<std::string>(), (*body)["csv"].get<std::string>());
    // Only an unreadable list or configuration is answered with an error. Refused rows go out with
    // status 200 and "ok" false, so that the caller can show the reason for each.
    if (!imported) {
      WriteError(res, ApiError::kInvalidFile, imported.error());
      return;
    }
    OrderedJson rows = OrderedJson::array();
    for (const auto& r : imported->rows) {
      rows.push_back(OrderedJson{
          {"line", r.line}, {"devEui", r.dev_eui}, {"address", r.address}, {"status", r.status}, {"reason", r.reason}});
    }
    WriteJson(res, 200,
              OrderedJson{{"ok", imported->ok},
                          {"rows", std::move(rows)},
                          {"mappings", std::move(imported->mappings)}});
  });
}

}  // namespace kestor::webapi
