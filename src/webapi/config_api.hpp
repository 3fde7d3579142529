#pragma once
// "/api/config/check": a configuration text checked as the start would check it, answered as a
// list of problems, each at the key path it is about, plus the registers that entries claim twice
// (which the start only warns about). Pure functions for the answer; the handler is thread-safe.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/device_activity.hpp"
#include "webapi/files.hpp"
#include "webapi/json.hpp"
#include "webapi/router.hpp"

namespace kestor::webapi {

struct ConfigProblem {
  std::string path;  // "mapping[0].register[1].addr"; empty when the text as a whole is at fault
  std::string message;
};

struct ConfigReport {
  // What would stop the start; empty when the text would start.
  std::vector<ConfigProblem> problems;
  // Registers claimed twice within one unit: one item per entry of each colliding pair, at the
  // entry's path ("mapping[i].template" for an entry a template brings).
  std::vector<ConfigProblem> overlaps;
};

// The items of a check's error text: a decode's "N error(s) decoding:" list is split into its
// items (nested lists flattened), and each item's path is the key path it starts by naming ('path'
// …, cannot parse 'path' …, path: …); anything else is one item without a path.
std::vector<ConfigProblem> SplitConfigProblems(const std::string& error_text);

// The check of the configuration save (ValidateConfigText, the same messages), as a report.
ConfigReport CheckConfigText(const std::string& text, const std::string& format, const ConfigCheck& check = nullptr);

// POST "/api/config/check" with the configuration as YAML (or JSON with a JSON content type) in the
// body -> 200 {"problems": [{"path", "message"}…], "overlaps": […]}.
void AddConfigCheckRoute(Router& api, ConfigCheck check);

// The "/api/config/preview" answer: each entry of the device's mapping in the configuration
// `text` (entries that decode; the others are the check's to report), decoded from `document` (a
// last uplink as the store keeps it) with the daemon's decoder into a scratch register map, as
// the "/api/registers" rows show them, each with its "path". Fails when the text cannot be read
// (400) or does not map the device (404).
[[nodiscard]] Result<OrderedJson> PreviewJson(const std::string& text, const std::string& format,
                                              const std::string& dev_eui, const std::string& document);

// The last uplink document of a device the running configuration does not map; nullptr when none.
using UnmappedUplink = std::function<std::shared_ptr<const std::string>(const std::string& dev_eui)>;

// POST "/api/config/preview?devEui=…" with a configuration text as in the check: PreviewJson from
// the device's last uplink (from `activity` for a device the running configuration maps, else from
// `unmapped`), with that document as "uplink"; 404 "no uplink from this device yet" when there is
// none. `activity` must outlive the router.
void AddConfigPreviewRoute(Router& api, const DeviceActivity* activity, UnmappedUplink unmapped);

// The `mapping` list of a configuration text as written (keys as spelled, every scalar as its
// text, null for an empty value), for a form that edits it: {"mappings": […]}. Reads YAML (and so
// JSON); fails with the parser's message.
[[nodiscard]] Result<OrderedJson> WrittenMappingsJson(const std::string& text);

// GET "/api/config/mappings": WrittenMappingsJson of the configuration file, with the format the
// daemon reads the file in as "format" ("yaml", "json", "toml", …).
void AddConfigMappingsRoute(Router& api, std::string config_file);

// POST "/api/config/apply" -> 202 with an empty body, then `apply` (which restarts the daemon on
// the saved configuration; the answer leaves during the orderly stop).
void AddConfigApplyRoute(Router& api, std::function<void()> apply);

}  // namespace kestor::webapi
