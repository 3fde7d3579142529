/*
 * Serves the configuration routes of the web API: checking a text, previewing a device's registers
 * from its last uplink, handing out the mapping list as written, and triggering the restart. Check
 * and preview decode the request body into objects of their own, so the running configuration and
 * registers stay as they are. Both name an entry through EntryPath, so their paths agree. The
 * route functions pick the format, call the function that does the work and turn its failures into
 * error answers.
 */
#include "webapi/config_api.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "config/config.hpp"
#include "config/loader.hpp"
#include "config/text.hpp"
#include "config/weak.hpp"
#include "store/uplink_decoder.hpp"
#include "util/log.hpp"
#include "webapi/json.hpp"
#include "webapi/register_view.hpp"
#include "webapi/response.hpp"

namespace kestor::webapi {
namespace {

constexpr std::string_view kItemMark = "\n* ";

// Tells a key path such as mapping[0].len from ordinary words: a blank or a quote rules a text
// out. The cast is needed because std::isalnum is undefined for negative char values, which UTF-8
// bytes can be.
bool IsKeyPath(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '[' && c != ']' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

// "3 error(s) decoding:" (with or without its blank line).
bool IsListHead(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  // `digits` is the index of the first character that is no digit, 1 for "3 error(s) decoding:".
  // Zero means no count in front; npos means an empty text or nothing but digits.
  const auto digits = s.find_first_not_of("0123456789");
  return digits != 0 && digits != std::string_view::npos && s.substr(digits) == " error(s) decoding:";
}

// Tries the quoted forms first, then the text before the first ": ". A candidate that is no key
// path falls through, so "http.listenAddr: port out of range" gives http.listenAddr, while "error
// converting YAML to JSON: " gives an empty path because of its blanks.
std::string PathOf(std::string_view message) {
  for (const std::string_view lead : {std::string_view("'"), std::string_view("cannot parse '")}) {
    if (!message.starts_with(lead)) continue;
    const auto rest = message.substr(lead.size());
    const auto end = rest.find('\'');
    if (end != std::string_view::npos && IsKeyPath(rest.substr(0, end))) return std::string(rest.substr(0, end));
  }
  const auto colon = message.find(": ");
  if (colon != std::string_view::npos && IsKeyPath(message.substr(0, colon))) {
    return std::string(message.substr(0, colon));
  }
  return "";
}

// The path of entry `entry` of mapping `index`: the mapping's own entries follow those its
// template brings.
std::string EntryPath(const config::Json& list, const Mapping& mapping, std::size_t index, std::size_t entry) {
  std::size_t own_count = 0;
  if (list.is_array() && index < list.size()) {
    const config::Json& own = config::Member(list[index], "register");
    if (own.is_array()) own_count = own.size();
  }
  // With three decoded entries of which the list itself writes two, from_template is 1: entry 0 is
  // the template's and entry 2 becomes register[1]. std::min keeps the unsigned subtraction from
  // wrapping when the written list is longer than the decoded one.
  const std::size_t from_template = mapping.resgister.size() - std::min(own_count, mapping.resgister.size());
  if (entry < from_template) return fmt::format("mapping[{}].template", index);
  return fmt::format("mapping[{}].register[{}]", index, entry - from_template);
}

OrderedJson ProblemsJson(const std::vector<ConfigProblem>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& p : items) out.push_back(OrderedJson{{"path", p.path}, {"message", p.message}});
  return out;
}

}  // namespace

std::vector<ConfigProblem> SplitConfigProblems(const std::string& error_text) {
  std::vector<ConfigProblem> out;
  std::string_view rest = error_text;
  while (true) {
    const auto mark = rest.find(kItemMark);
    // On the last round `mark` is npos and substr takes all that is left. The head of a nested
    // list is an item of the outer one and is dropped like the first head, which flattens the
    // levels. An empty text still gives one problem.
    const std::string_view item = rest.substr(0, mark);
    if (!IsListHead(item)) out.push_back({PathOf(item), std::string(item)});
    if (mark == std::string_view::npos) break;
    rest.remove_prefix(mark + kItemMark.size());
  }
  return out;
}

ConfigReport CheckConfigText(const std::string& text, const std::string& format, const ConfigCheck& check) {
  ConfigReport report;
  DecodedConfigText decoded;
  // A text that fails gets no overlaps: they come from the decoded configuration, which is used
  // only after a success.
  if (auto st = ValidateConfigText(text, format, check, &decoded); !st) {
    report.problems = SplitConfigProblems(st.error().Message());
    return report;
  }
  const Mappings& mappings = decoded.config.mapping;
  const config::Json& list = decoded.mapping_list;
  // A clash names two entries, each by mapping and entry index. Both get an item with the same
  // message, so both places can be marked.
  for (const auto& clash : mappings.Clashes()) {
    const std::string message = mappings.ClashText(clash);
    for (const auto& [m, e] : {clash.first, clash.second}) {
      report.overlaps.push_back({EntryPath(list, mappings[m], m, e), message});
    }
  }
  return report;
}

void AddConfigCheckRoute(Router& api, ConfigCheck check) {
  api.Post("/config/check", [check = std::move(check)](Request& req, Response& res) {
    const bool json = req.get_header_value("Content-Type").find("json") != std::string::npos;
    const ConfigReport report = CheckConfigText(req.body, json ? "json" : "yaml", check);
    WriteJson(res, 200,
              OrderedJson{{"problems", ProblemsJson(report.problems)}, {"overlaps", ProblemsJson(report.overlaps)}});
  });
}

[[nodiscard]] Result<OrderedJson> PreviewJson(const std::string& text, const std::string& format,
                                              const std::string& dev_eui, const std::string& document) {
  config::Loader loader;
  SetupDefaultConfig(loader);
  if (auto st = loader.ReadText(text, format); !st) {
    return Fail(Error::Wrap("validation failed: %w", st.error(), ErrorKind::kBadRequest));
  }
  const Mappings& mappings = *loader.CachedMappings().first;
  const auto index = std::find_if(mappings.begin(), mappings.end(), [&dev_eui](const Mapping& m) {
    return config::AsciiLower(m.dev_eui) == config::AsciiLower(dev_eui);
  });
  if (index == mappings.end()) return Fail("device not mapped", ErrorKind::kNotFound);
  const Mapping& mapping = *index;
  nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
  if (!doc.is_object() || !NormaliseUplinkDocument(doc)) return Fail("the last uplink is no JSON object");
  // One instant serves both the decoding and the row view, so times worked out in either refer to
  // the same moment.
  const auto now = std::chrono::system_clock::now();
  RegisterMap scratch;
  // Keyed by the entry's address: the decoding and the row loop must see the same `mapping`
  // object, as the entries of a copy would match nothing. The values point into `decoded`, which
  // has to live until the rows are built.
  std::map<const RegisterInfo*, const EntryOutcome*> outcomes;
  const auto decoded = DecodeUplink(doc, mapping, UplinkPort(doc), now);
  for (const auto& o : decoded) {
    outcomes[o.entry] = &o;
    if (o.write) ApplyRegisterWrite(*o.write, scratch);
  }
  const auto cells = scratch.Snapshot();
  const config::Json list = loader.Section("mapping");
  const auto m = static_cast<std::size_t>(index - mappings.begin());
  OrderedJson rows = OrderedJson::array();
  for (std::size_t j = 0; j < mapping.resgister.size(); ++j) {
    const RegisterInfo& entry = mapping.resgister[j];
    OrderedJson row =
        RegisterViewJson(mapping, entry, cells, std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
    row["path"] = EntryPath(list, mapping, m, j);
    const auto o = outcomes.find(&entry);
    row["missing"] = o != outcomes.end() && o->second->value_missing;
    row["error"] = o != outcomes.end() && o->second->error ? OrderedJson(o->second->error->Message()) : OrderedJson();
    rows.push_back(std::move(row));
  }
  return OrderedJson{{"devEui", mapping.dev_eui}, {"port", UplinkPort(doc)}, {"registers", std::move(rows)}};
}

// The shared pointer keeps the document alive through the decoding, even if a newer uplink
// replaces it meanwhile. The "uplink" of the answer is parsed again from that text, so it shows
// the document as kept and in its own key order.
void AddConfigPreviewRoute(Router& api, const DeviceActivity* activity, UnmappedUplink unmapped) {
  api.Post("/config/preview", [activity, unmapped = std::move(unmapped)](Request& req, Response& res) {
    const std::string eui = req.get_param_value("devEui");
    const auto seen = activity->Get(eui);
    std::shared_ptr<const std::string> document = seen ? seen->document : nullptr;
    if (!document && unmapped) document = unmapped(eui);
    if (!document) {
      WriteError(res, ApiError::kNoUplinkYet);
      return;
    }
    const bool json = req.get_header_value("Content-Type").find("json") != std::string::npos;
    auto preview = PreviewJson(req.body, json ? "json" : "yaml", eui, *document);
    if (!preview) {
      if (preview.error().Kind() == ErrorKind::kNotFound) {
        WriteError(res, ApiError::kDeviceNotMapped);
      } else {
        WriteError(res, ApiError::kInvalidFile, preview.error());
      }
      return;
    }
    (*preview)["uplink"] = OrderedJson::parse(*document, nullptr, false);
    WriteJson(res, 200, *preview);
  });
}

namespace {

// Takes the scalar's text without converting it, so 0x10 or yes reaches the form as spelled, not
// as 16 or true. Maps and lists recurse, and a node that is none of the three becomes null.
OrderedJson WrittenJson(const YAML::Node& node) {
  if (node.IsMap()) {
    OrderedJson out = OrderedJson::object();
    for (const auto& kv : node) out[kv.first.Scalar()] = WrittenJson(kv.second);
    return out;
  }
  if (node.IsSequence()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : node) out.push_back(WrittenJson(item));
    return out;
  }
  if (node.IsScalar()) return node.Scalar();
  return nullptr;
}

}  // namespace

[[nodiscard]] Result<OrderedJson> WrittenMappingsJson(const std::string& text) {
  if (auto st = config::CheckYamlBudget(text); !st) return Fail(st.error());
  if (auto st = ValidateYaml(text); !st) return Fail(st.error());
  OrderedJson list = OrderedJson::array();
  try {
    const YAML::Node root = YAML::Load(text);
    if (root.IsMap()) {
      for (const auto& kv : root) {
        // The key matches in any case. If several match, the last list wins; a `mapping` that is
        // no list is passed over.
        if (kv.first.IsScalar() && config::AsciiLower(kv.first.Scalar()) == "mapping" && kv.second.IsSequence()) {
          list = WrittenJson(kv.second);
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("error converting YAML to JSON: {}", e.what()));
  }
  return OrderedJson{{"mappings", std::move(list)}};
}

void AddConfigMappingsRoute(Router& api, std::string config_file) {
  api.Get("/config/mappings", [config_file = std::move(config_file)](Request&, Response& res) {
    // Read afresh for each request, so the form sees the file as last saved, which can differ from
    // the running configuration.
    auto text = ReadWholeFile(config_file, config_file);
    if (!text) {
      WriteError(res, ApiError::kFailed, text.error());
      return;
    }
    auto mappings = WrittenMappingsJson(*text);
    if (!mappings) {
      WriteError(res, ApiError::kFailed, mappings.error());
      return;
    }
    // The form rewrites the file's list as YAML: a file read in another format it cannot save.
    (*mappings)["format"] = ConfigFormatOf(config_file);
    WriteJson(res, 200, *mappings);
  });
}

void AddConfigApplyRoute(Router& api, std::function<void()> apply) {
  api.Post("/config/apply", [apply = std::move(apply)](Request&, Response& res) {
    log::Info("Restarting to apply the saved configuration");
    res.status = 202;
    res.body.clear();
    // Runs last, once the answer is filled in. It is called without a test, so the route needs a
    // function that is not empty.
    apply();
  });
}

}  // namespace kestor::webapi
