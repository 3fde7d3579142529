#pragma once
// A points list (the "/api/registers.csv" export, or the minimal columns dev_eui, address, type,
// source, factor) turned into the configuration's mapping list: each row compared with the entry
// the configuration has at that device and address, as the export writes it. Pure; all or
// nothing: with one refused row the list is not changed.
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "webapi/json.hpp"
#include "webapi/router.hpp"

namespace kestor::webapi {

struct PointsImportRow {
  std::size_t line = 0;  // in the CSV text, the header being line 1
  std::string dev_eui;
  std::uint16_t address = 0;
  // "unchanged", "changed", "added" (a row), "removed" (an entry of a listed device that the list
  // lacks; line 0), "refused" (with the reason)
  std::string status;
  std::string reason;
};

struct PointsImport {
  std::vector<PointsImportRow> rows;
  // The mapping list as WrittenMappingsJson gives it, with the rows applied; the configuration's
  // own list when a row was refused.
  OrderedJson mappings;
  bool ok = true;
};

// Fails when the text is no CSV with a points-list header or the configuration cannot be read.
[[nodiscard]] Result<PointsImport> ImportPointsList(const std::string& config_text, const std::string& csv);

// The fields of each CSV record (RFC 4180: quoted fields, doubled quotes, CRLF or LF), with the
// line each starts on.
[[nodiscard]] Result<std::vector<std::pair<std::size_t, std::vector<std::string>>>> ParseCsv(const std::string& text);

// POST "/api/config/import" with {"config": text, "csv": text} -> 200 {"ok", "rows": [{"line",
// "devEui", "address", "status", "reason"}…], "mappings": […]}; 400 when the body or the list's
// header cannot be read.
void AddPointsImportRoute(Router& api);

}  // namespace kestor::webapi
