#pragma once
// The operator's view of the register table: what each mapping entry occupies, where its value
// comes from, the engineering value the raw words stand for, device staleness and the points-list
// CSV. Pure functions of their inputs (no clock, no locks); the handlers in registers_api.cpp feed
// them a snapshot of the register map.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/mappings.hpp"
#include "model/register_map.hpp"

namespace kestor::webapi {

// Registers the entry takes: 2 for the 32-bit types, 1+len for "downlink-var", else 1.
int EntryRegisterCount(const RegisterInfo& entry);
// "downlink", "downlink-var", "@age", "@now" or "path".
std::string_view EntrySource(const RegisterInfo& entry);
bool IsDownlinkEntry(const RegisterInfo& entry);

// The engineering value the raw words stand for: int16/uint16 from the first word, int32/uint32/
// float32 from two words low word first, divided by the factor when it is not 0; an "@age" entry
// reads its minutes as they are. Nothing for downlink entries, unknown types, too few words, or
// when `never_set`.
std::optional<double> DecodeEntryValue(const RegisterInfo& entry, std::span<const std::uint16_t> raw, bool never_set);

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
