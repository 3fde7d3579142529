#pragma once
// The operator's view of the register table: per mapping entry what it claims, where its value
// comes from, the raw words and the engineering value they stand for (the entry's layout:
// config/register_layout.hpp), device staleness and the points-list CSV. Pure functions of their inputs (no clock, no
// locks); the handlers in registers_api.cpp feed them a snapshot of the register map.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/mappings.hpp"
#include "config/register_layout.hpp"
#include "model/register_map.hpp"
#include "webapi/json.hpp"

namespace kestor::webapi {

// "downlink", "downlink-var", "@age", "@now" or "path".
std::string_view EntrySource(const RegisterInfo& entry);

// One entry of the "/registers" answer: where it sits and what it claims (EntrySpan), where its
// value comes from, the words the master reads now from `cells` (a snapshot of the register map;
// an absent cell reads 0) and the value they stand for (DecodeValue; null for downlink entries and
// while no uplink has set the value).
OrderedJson RegisterViewJson(const Mapping& mapping, const RegisterInfo& entry,
                             const std::map<std::uint16_t, RegisterValue>& cells, Timestamp now);

// The entry's line of the points list (kPointsCsvHeader's columns), CRLF included.
std::string PointsCsvLine(const Mapping& mapping, const RegisterInfo& entry);

// Stale: a limit is set and the device was never heard or its last uplink is older than the limit.
bool IsStale(std::optional<std::chrono::nanoseconds> stale_after, std::optional<Timestamp> last_uplink, Timestamp now);

// RFC 3339 in UTC with milliseconds: "2026-12-16T03:50:00.123Z".
std::string FormatUtc(Timestamp t);

// One CSV field: quoted (quotes doubled) when it holds a comma, quote, CR or LF; a text starting
// with '=', '+', '-' or '@' that is not a number gets a leading "'" inside quotes so that a
// spreadsheet does not take it for a formula.
std::string CsvField(std::string_view text);
// The fields joined by commas, ended by CRLF.
std::string CsvLine(const std::vector<std::string>& fields);

inline constexpr std::string_view kPointsCsvHeader =
    "address,count,type,word_order,factor,access,device_name,dev_eui,source,port";

}  // namespace kestor::webapi
