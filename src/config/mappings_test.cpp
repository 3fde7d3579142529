/*
 * Feeds mapping configuration, written as YAML text, through config::Loader and checks the decoded
 * Mappings or the decode error. Most tests follow one path: ReadText takes the text,
 * CachedMappings decodes it into a list and an optional error, and the test then queries that
 * list. The queries cover overlap reports, lookups by device and register, type kinds, staleness
 * times, word orders, templates and Modbus units. Parse, DecodeWithTemplates and DecodeUnits wrap
 * the loading; the first copies the list out, the second reduces it to addresses, and the third
 * hands back the loader's own result with defaults applied.
 */
#include "config/mappings.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "config/config.hpp"
#include "config/loader.hpp"

namespace kestor {
namespace {

// Mappings from the YAML of the `mapping` key, decoded the way the daemon decodes them.
Mappings Parse(const std::string& yaml) {
  // The loader lives only for this call, so the decoded list is returned by value and stays usable
  // after the loader is gone.
  config::Loader loader;
  auto st = loader.ReadText("mapping: " + yaml, "yaml");
  // EXPECT rather than ASSERT, because a fatal gtest assertion returns void and cannot be used in
  // a function with a result. The text after << is evaluated only when the check fails, so error()
  // is not touched on success.
  EXPECT_TRUE(st) << st.error().Message();
  const auto& [m, err] = loader.CachedMappings();
  EXPECT_FALSE(err) << err->Message();
  return *m;
}

// One row of the overlap table. The name becomes part of the gtest test name through the lambda at
// the end of the table, so it must be unique and hold only letters, digits and underscores.
struct VerifyCase {
  const char* name;
  std::string yaml;
  const char* error;  // exact message, or nullptr
};

class VerifyTest : public testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyTest, ReportsTheFirstRegisterClaimedTwice) {
  // Verify returns one result for the whole list, so a row can expect either success or exactly
  // one message, even if several registers collide.
  const auto st = Parse(GetParam().yaml).Verify();
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(st) << st.error().Message();
  } else {
    // Fatal, because error() below may be read only when the result holds an error.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), GetParam().error);
  }
}

// Each row works at the edge of what an entry claims. An int32 at 10 takes 10 and 11, so B's 11
// collides, while a float32 at 10 leaves 12 free. A float32 at 65535 takes 65535 and wraps to 0.
// An int32 at 100 with len 4 takes 2 * 4 = 8 registers, 100 to 107, so 108 stays free. A
// downlink-var at 200 with len 3 takes 1 + 3 = 4, up to 203. The text INT32 is unknown and takes
// one register.
INSTANTIATE_TEST_SUITE_P(
    Mappings, VerifyTest,
    testing::Values(
        VerifyCase{"Empty", "[]", nullptr},
        VerifyCase{"SecondWordOfInt32",
                   "[{devEUI: A, register: [{addr: 10, type: int32, value: object.a}]},"
                   " {devEUI: B, register: [{addr: 11, type: uint16, value: object.b}]}]",
                   "register 11 (0B) used by more than one mapping: 'A -> object.a' and 'B -> object.b'"},
        VerifyCase{"Adjacent32BitValues",
                   "[{devEUI: A, register: [{addr: 10, type: float32, value: x}, {addr: 12, type: uint32, value: y}]}]",
                   nullptr},
        VerifyCase{"SameMappingEarlierEntryFirst",
                   "[{devEUI: A, register: [{addr: 300, type: int16, value: first}, {addr: 300, type: int16, value: "
                   "second}]}]",
                   "register 300 (12C) used by more than one mapping: 'A -> first' and 'A -> second'"},
        VerifyCase{
            "Float32AtTopWraps",
            "[{devEUI: A, register: [{addr: 65535, type: float32, value: f}, {addr: 0, type: int16, value: z}]}]",
            "register 0 (00) used by more than one mapping: 'A -> f' and 'A -> z'"},
        VerifyCase{"LenWidensValueEntries",
                   "[{devEUI: A, register: [{addr: 100, type: int16, len: 4, value: a}, {addr: 103, type: int16, "
                   "value: b}]}]",
                   "register 103 (67) used by more than one mapping: 'A -> a' and 'A -> b'"},
        VerifyCase{"LenFourOfInt32ClaimsEight",
                   "[{devEUI: A, register: [{addr: 100, type: int32, len: 4, value: a}, {addr: 107, type: int16, "
                   "value: b}, {addr: 108, type: int16, value: c}]}]",
                   "register 107 (6B) used by more than one mapping: 'A -> a' and 'A -> b'"},
        VerifyCase{"LenOneIsOneValue",
                   "[{devEUI: A, register: [{addr: 1, type: int16, len: 1, value: a}, {addr: 2, type: int16, value: "
                   "b}]}]",
                   nullptr},
        // A "downlink-var" entry claims its trigger and all Len data registers the store reserves.
        VerifyCase{"DownlinkVarClaimsItsLastDataRegister",
                   "[{devEUI: A, register: [{addr: 200, type: downlink-var, len: 3}]},"
                   " {devEUI: B, register: [{addr: 203, type: int16, value: v}]}]",
                   "register 203 (CB) used by more than one mapping: 'A -> ' and 'B -> v'"},
        VerifyCase{"DownlinkVarNextRegisterIsFree",
                   "[{devEUI: A, register: [{addr: 200, type: downlink-var, len: 3}, {addr: 204, type: downlink, "
                   "value: '01'}]}]",
                   nullptr},
        VerifyCase{"DownlinkVarWithoutLenIsTheTrigger",
                   "[{devEUI: A, register: [{addr: 200, type: downlink-var}, {addr: 201, type: int16, value: v}]}]",
                   nullptr},
        VerifyCase{"UnknownTypeTakesOne",
                   "[{devEUI: A, register: [{addr: 5, type: INT32, value: a}, {addr: 6, type: int16, value: b}]}]",
                   nullptr}),
    [](const auto& info) { return info.param.name; });

// Every colliding pair, once each, at the first register they share: what a form marks row by row.
TEST(Mappings, ClashesListEveryPairOnceAtItsFirstSharedRegister) {
  // Claims in the default unit: A takes 10 to 13 and 20, B takes 11 to 12 and 13. C and D both
  // take 10, but in unit 9, so they clash with each other and not with A.
  const Mappings m = Parse(
      "[{devEUI: A, register: [{addr: 10, type: int16, len: 4, value: a}, {addr: 20, type: int16, value: free}]},"
      " {devEUI: B, register: [{addr: 11, type: int32, value: b}, {addr: 13, type: int16, value: c}]},"
      " {devEUI: C, unitId: 9, register: [{addr: 10, type: int16, value: other-unit}]},"
      " {devEUI: D, unitId: 9, register: [{addr: 10, type: int16, value: same-unit}]}]");
  const auto clashes = m.Clashes();
  // Fatal, because the checks below index the first three clashes.
  ASSERT_EQ(clashes.size(), 3u);
  // Reduces a clash to its two ends, each a pair of mapping index and entry index within that
  // mapping, so both can be compared in one step. The earlier mapping comes first.
  const auto pairs = [&](std::size_t k) { return std::pair(clashes[k].first, clashes[k].second); };
  using Slot = std::pair<std::size_t, std::size_t>;
  // B's int32 shares 11 and 12 with A's run of four: told once, at 11.
  EXPECT_EQ(pairs(0), std::pair(Slot{0, 0}, Slot{1, 0}));
  EXPECT_EQ(clashes[0].address, 11);
  EXPECT_EQ(pairs(1), std::pair(Slot{0, 0}, Slot{1, 1}));
  // A's run of four ends at 13, which is the last of its registers and the only one it shares with
  // B's second entry.
  EXPECT_EQ(clashes[1].address, 13);
  EXPECT_EQ(pairs(2), std::pair(Slot{2, 0}, Slot{3, 0}));
  // The clash carries its unit, since the address alone, 10, would also fit A's entry in the
  // default unit.
  EXPECT_EQ(clashes[2].unit, 9);
  // Verify must agree with the head of the clash list: the same pair and the same register as
  // clashes[0].
  EXPECT_EQ(m.Verify().error().Message(), "register 11 (0B) used by more than one mapping: 'A -> a' and 'B -> b'");
}

// The first two entries differ only in the case of their hex digits, so they count as the same
// device. The later one is kept in the list but is hidden from this lookup.
TEST(Mappings, FindByDevEuiIgnoresCaseFirstWins) {
  const Mappings m = Parse(
      "[{devEUI: 0004a30b001c2d3e, devName: first}, {devEUI: 0004A30B001C2D3E, devName: second},"
      " {devEUI: 1111111111111111, devName: other}]");
  const Mapping* found = m.FindByDevEui("0004A30B001C2D3E");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->dev_name, "first");
  // A plain YAML scalar made only of digits can be read as a number, so this also shows that such
  // an identifier is still found by its text.
  ASSERT_NE(m.FindByDevEui("1111111111111111"), nullptr);
  EXPECT_EQ(m.FindByDevEui("1111111111111111")->dev_name, "other");
  EXPECT_EQ(m.FindByDevEui("2222222222222222"), nullptr);
  EXPECT_EQ(m.FindByDevEui(""), nullptr);
}

// One lookup and its expected result. The index is the entry's position in its mapping's register
// list and is not looked at when dev_name is nullptr.
struct FindCase {
  const char* name;
  std::uint16_t address;
  const char* dev_name;  // nullptr: not found
  std::size_t index;
};

class FindByRegAddressTest : public testing::TestWithParam<FindCase> {};

// An entry is found by its own address and not by the other registers it claims. The uint32 at 10
// also covers 11, and the downlink-var at 20 also covers 21 and 22, yet looking up 11 or 21 finds
// nothing.
TEST_P(FindByRegAddressTest, MatchesStartAddressesOnly) {
  const Mappings m = Parse(
      "[{devEUI: A, devName: a, register: [{addr: 10, type: uint32, value: x}, {addr: 20, type: downlink-var, len: 2},"
      "                                    {addr: 30, type: downlink, value: '01'}]},"
      " {devEUI: B, devName: b, register: [{addr: 40, type: int16, value: y}, {addr: 30, type: downlink}]}]");
  const auto found = m.FindByRegAddress(GetParam().address);
  if (GetParam().dev_name == nullptr) {
    EXPECT_FALSE(found);
  } else {
    ASSERT_TRUE(found);
    EXPECT_EQ(found->mapping->dev_name, GetParam().dev_name);
    EXPECT_EQ(found->index, GetParam().index);
    // Compares addresses, not contents: entry must point at the element inside the mapping's own
    // list, so that mapping, index and entry all describe the same object.
    EXPECT_EQ(found->entry, &found->mapping->resgister[found->index]);
  }
}

// Register 30 is declared twice, as A's third entry and B's second, and the lookup must settle on
// A with index 2. Register 40 shows that the search goes on past the first mapping.
INSTANTIATE_TEST_SUITE_P(Mappings, FindByRegAddressTest,
                         testing::Values(FindCase{"FirstEntry", 10, "a", 0},
                                         FindCase{"SecondWordOfUint32", 11, nullptr, 0},
                                         FindCase{"Trigger", 20, "a", 1}, FindCase{"DownlinkVarData", 21, nullptr, 0},
                                         FindCase{"FirstMappingWins", 30, "a", 2},
                                         FindCase{"SecondMapping", 40, "b", 0}, FindCase{"Nowhere", 65535, nullptr, 0}),
                         [](const auto& info) { return info.param.name; });

// The kind is stored in each entry at decoding, so later code can switch on it without comparing
// type texts again.
TEST(Mappings, TypeTextsDecodeToKindsOnce) {
  const Mappings m = Parse(
      "[{devEUI: A, register: [{addr: 1, type: int16}, {addr: 2, type: uint16}, {addr: 3, type: int32},"
      " {addr: 5, type: uint32}, {addr: 7, type: float32}, {addr: 9, type: downlink}, {addr: 10, type: downlink-var},"
      " {addr: 20, type: INT16}, {addr: 21}, {addr: 22, type: uint64, value: '@age'}, {addr: 23, type: ' int16'}]},"
      " {devEUI: B, register: [{addr: 30, type: Float32, value: '@now'}]}]");
  // Listed in the order of A's eleven entries. The last four are unknown for different reasons:
  // capitals, no type at all, a type outside the set, and a leading space, since the text is
  // compared exactly.
  const RegisterKind want[] = {RegisterKind::kInt16,       RegisterKind::kUint16,  RegisterKind::kInt32,
                               RegisterKind::kUint32,      RegisterKind::kFloat32, RegisterKind::kDownlink,
                               RegisterKind::kDownlinkVar, RegisterKind::kUnknown, RegisterKind::kUnknown,
                               RegisterKind::kUnknown,     RegisterKind::kUnknown};
  // Fatal, so the loop below cannot run past the end of a shorter list.
  ASSERT_EQ(m[0].resgister.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(m[0].resgister[i].kind, want[i]) << i;

  // Unknown texts, except "@age" entries, which never look at their type; in list order.
  const auto unknown = m.UnknownTypeEntries();
  // Five entries have an unknown kind, but the one at 22 has the value "@age" and is left out.
  // That leaves 20, 21 and 23 of A and 30 of B.
  ASSERT_EQ(unknown.size(), 4u);
  // Pairs of mapping index and register address. B's "@now" is an ordinary value here, so its
  // Float32 is still reported.
  const std::pair<std::size_t, std::uint16_t> where[] = {{0, 20}, {0, 21}, {0, 23}, {1, 30}};
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    EXPECT_EQ(unknown[i].first, where[i].first) << i;
    EXPECT_EQ(unknown[i].second.entry->address, where[i].second) << i;
    EXPECT_EQ(unknown[i].second.entry, &unknown[i].second.mapping->resgister[unknown[i].second.index]) << i;
  }
}

// Guards against lookups that refer back to the list they were copied from.
TEST(Mappings, CopiesKeepTheirLookups) {
  Mappings copy;
  {
    // The inner scope destroys the source list before the copy is queried, so a lookup still tied
    // to the source would be left pointing at dead storage.
    const Mappings m = Parse("[{devEUI: 0A0B, register: [{addr: 4, type: downlink}]}]");
    copy = m;
  }
  ASSERT_NE(copy.FindByDevEui("0a0b"), nullptr);
  const auto found = copy.FindByRegAddress(4);
  ASSERT_TRUE(found);
  // The hit must lie inside the copy itself. Comparing the device name would not tell the two
  // lists apart.
  EXPECT_EQ(found->mapping, &copy[0]);
  EXPECT_EQ(found->entry->kind, RegisterKind::kDownlink);
}

// A row expects a duration, an unset value or an error. When error is set the test returns before
// looking at seconds, so seconds is nullopt in those rows.
struct StaleAfterCase {
  const char* name;
  const char* value;                    // YAML scalar, or nullptr: key absent
  std::optional<std::int64_t> seconds;  // decoded value; nullopt: unset
  const char* error;                    // a part of the decode error, or nullptr: none
};

class StaleAfterTest : public testing::TestWithParam<StaleAfterCase> {};

TEST_P(StaleAfterTest, DecodesDurationTextOrNamesTheDevice) {
  config::Loader loader;
  std::string yaml = "mapping: [{devEUI: '0011223344556677', devName: d";
  // The value goes into the text exactly as given, so the row decides on quoting: '90' stays a
  // string, while [1] becomes a sequence. With nullptr the key itself is missing.
  if (GetParam().value != nullptr) yaml += std::string(", staleAfter: ") + GetParam().value;
  yaml += "}]";
  // Reading succeeds even for the error rows: the text is valid YAML, and a bad duration shows up
  // only when the mappings are decoded.
  ASSERT_TRUE(loader.ReadText(yaml, "yaml"));
  const auto& [m, err] = loader.CachedMappings();
  if (GetParam().error != nullptr) {
    ASSERT_TRUE(err);
    // The path to the key must be in the message whatever went wrong, so the user can find the
    // line; the row's own text is checked separately.
    EXPECT_NE(err->Message().find("mapping[0].staleAfter"), std::string::npos) << err->Message();
    EXPECT_NE(err->Message().find(GetParam().error), std::string::npos) << err->Message();
    // After a decode error there is no list to inspect.
    return;
  }
  ASSERT_FALSE(err) << err->Message();
  ASSERT_EQ(m->size(), 1u);
  const auto& got = (*m)[0].stale_after;
  if (!GetParam().seconds) {
    EXPECT_FALSE(got);
  } else {
    ASSERT_TRUE(got);
    // Converting to seconds keeps the check independent of the unit in which the duration is
    // stored.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*got).count(), *GetParam().seconds);
  }
}

// Units add up, so 1h30m is 3600 + 1800 = 5400 seconds. A number without a unit, zero, a negative
// time and the unit d are all refused with the device named. A sequence fails earlier, on its
// type, so that row expects the type message instead.
INSTANTIATE_TEST_SUITE_P(
    Mappings, StaleAfterTest,
    testing::Values(StaleAfterCase{"Absent", nullptr, std::nullopt, nullptr},
                    StaleAfterCase{"Empty", "''", std::nullopt, nullptr}, StaleAfterCase{"Seconds", "90s", 90, nullptr},
                    StaleAfterCase{"Minutes", "15m", 900, nullptr}, StaleAfterCase{"Hours", "2h", 7200, nullptr},
                    StaleAfterCase{"Compound", "1h30m", 5400, nullptr},
                    StaleAfterCase{"NoUnit", "'90'", std::nullopt, "of device '0011223344556677'"},
                    StaleAfterCase{"Zero", "0s", std::nullopt, "of device '0011223344556677'"},
                    StaleAfterCase{"Negative", "-5m", std::nullopt, "of device '0011223344556677'"},
                    StaleAfterCase{"UnknownUnit", "2d", std::nullopt, "of device '0011223344556677'"},
                    StaleAfterCase{"NotAScalar", "[1]", std::nullopt, "expected type 'string'"}),
    [](const auto& info) { return info.param.name; });

// One combination of the global setting, the entry's own setting and its type. A row with order
// nullopt must have an error text, because the test then searches the message for it.
struct WordOrderCase {
  const char* name;
  const char* modbus;  // the modbus section's wordOrder, or nullptr: absent
  const char* entry;   // the entry's wordOrder, or nullptr: absent
  const char* type;
  std::optional<WordOrder> order;  // decoded; nullopt: a decode error holding `error`
  const char* error;
};

class WordOrderTest : public testing::TestWithParam<WordOrderCase> {};

TEST_P(WordOrderTest, EntryOrderFallsBackToTheModbusSetting) {
  const auto& c = GetParam();
  std::string yaml;
  // Doubled braces are fmt's escape for literal ones; the single pair takes the value.
  if (c.modbus != nullptr) yaml += fmt::format("modbus: {{wordOrder: {}}}\n", c.modbus);
  yaml +=
      fmt::format("mapping: [{{devEUI: '0011223344556677', register: [{{addr: 4, type: {}, value: object.v", c.type);
  // Added while the entry's brace is still open; the next line closes the entry, its list, the
  // mapping and the outer list.
  if (c.entry != nullptr) yaml += fmt::format(", wordOrder: {}", c.entry);
  yaml += "}]}]";
  config::Loader loader;
  ASSERT_TRUE(loader.ReadText(yaml, "yaml"));
  const auto& [m, err] = loader.CachedMappings();
  if (!c.order) {
    ASSERT_TRUE(err) << yaml;
    EXPECT_NE(err->Message().find(c.error), std::string::npos) << err->Message();
    return;
  }
  ASSERT_FALSE(err) << err->Message();
  ASSERT_EQ(m->size(), 1u);
  // EntryWordOrder only reads the entry, with no access to the modbus section. The fallback must
  // therefore have been written into the entry during decoding.
  EXPECT_EQ(EntryWordOrder((*m)[0].resgister.at(0)), *c.order);
}

// The same highFirst is accepted for an int16 when it comes from the modbus section and refused
// when it is written on the entry. A general default may reach entries it does not concern, but an
// explicit order on a 16-bit or downlink entry is an error. Texts are matched without regard to
// case, as HighFirst shows.
INSTANTIATE_TEST_SUITE_P(
    Mappings, WordOrderTest,
    testing::Values(
        WordOrderCase{"DefaultLowFirst", nullptr, nullptr, "int32", WordOrder::kLowFirst, nullptr},
        WordOrderCase{"ModbusHighFirst", "highFirst", nullptr, "float32", WordOrder::kHighFirst, nullptr},
        WordOrderCase{"EntryOverridesModbus", "highFirst", "lowFirst", "uint32", WordOrder::kLowFirst, nullptr},
        WordOrderCase{"EntryHighFirst", nullptr, "HighFirst", "int32", WordOrder::kHighFirst, nullptr},
        // The default applies to 16-bit entries without complaint: it only matters to 32-bit ones.
        WordOrderCase{"ModbusSettingOn16Bit", "highFirst", nullptr, "int16", WordOrder::kHighFirst, nullptr},
        WordOrderCase{"UnknownModbusText", "bigEndian", nullptr, "int32", std::nullopt,
                      "'modbus.wordOrder' must be lowFirst or highFirst, got 'bigEndian'"},
        WordOrderCase{"UnknownEntryText", nullptr, "swapped", "int32", std::nullopt,
                      "'mapping[0].register[0].wordOrder' must be lowFirst or highFirst, got 'swapped'"},
        WordOrderCase{"On16BitEntry", nullptr, "highFirst", "int16", std::nullopt,
                      "'mapping[0].register[0].wordOrder' of device '0011223344556677': a word order applies only "
                      "to int32, uint32 and float32 values, not to type 'int16'"},
        WordOrderCase{"OnDownlinkEntry", nullptr, "lowFirst", "downlink", std::nullopt, "not to type 'downlink'"},
        WordOrderCase{"OnDownlinkVarEntry", nullptr, "highFirst", "downlink-var", std::nullopt,
                      "not to type 'downlink-var'"}),
    [](const auto& info) { return info.param.name; });

// The type uint32 would normally allow a word order. The "@age" value reduces the entry to one
// register, so there are no two words to arrange, and the message names the value as well as the
// type.
TEST(Mappings, WordOrderOnAnAgeEntryIsAnError) {
  config::Loader loader;
  ASSERT_TRUE(loader.ReadText(
      "mapping: [{devEUI: a, register: [{addr: 1, type: uint32, value: '@age', wordOrder: highFirst}]}]", "yaml"));
  const auto& err = loader.CachedMappings().second;
  ASSERT_TRUE(err);
  EXPECT_NE(err->Message().find("not to type 'uint32' with value \"@age\""), std::string::npos) << err->Message();
}

// ---- templates ----

constexpr const char* kTemplates =
    "templates:\n"
    "  TH-Sensor:\n"
    "    - {addr: 0, type: int16, value: object.t, factor: 10}\n"
    "    - {addr: 1, type: float32, value: object.h, wordOrder: highFirst}\n"
    "    - {addr: 10, type: downlink, port: 5, value: '0x01'}\n"
    "  meter: [{addr: 65534, type: uint32, value: object.e}]\n";

// The addresses, in order, of each mapping's entries, or the decode error.
std::pair<std::vector<std::vector<int>>, std::string> DecodeWithTemplates(const std::string& mapping) {
  // The template text ends in a newline, so the caller's mapping starts a new top-level key beside
  // it.
  config::Loader loader;
  // Unreadable text is reported through the same string as a decode error, so a mistake in a
  // test's YAML fails the caller's check on the error.
  if (!loader.ReadText(std::string(kTemplates) + mapping, "yaml")) return {{}, "unreadable"};
  const auto& [m, err] = loader.CachedMappings();
  if (err) return {{}, err->Message()};
  std::vector<std::vector<int>> out;
  for (const auto& one : *m) {
    out.emplace_back();
    for (const auto& r : one.resgister) out.back().push_back(r.address);
  }
  return {out, ""};
}

// With offset 100 the template's 0, 1 and 10 become 100, 101 and 110, while the device's own 5 is
// not moved and comes last. Template names match without regard to case: both spellings find
// TH-Sensor.
TEST(Templates, EntriesAsWrittenPlusTheOffsetThenTheDevicesOwn) {
  const auto [addresses, err] = DecodeWithTemplates(
      "mapping:\n"
      "  - {devEUI: a, template: th-sensor}\n"
      "  - {devEUI: b, template: TH-SENSOR, offset: 100, register: [{addr: 5, type: uint16, value: object.x}]}\n");
  ASSERT_EQ(err, "");
  EXPECT_EQ(addresses, (std::vector<std::vector<int>>{{0, 1, 10}, {100, 101, 110, 5}}));

  // Loaded again directly, because DecodeWithTemplates returns only addresses and the other fields
  // need checking too.
  config::Loader loader;
  ASSERT_TRUE(
      loader.ReadText(std::string(kTemplates) + "mapping: [{devEUI: b, template: th-sensor, offset: 100}]", "yaml"));
  // Refers into the list held by the loader, so the loader must stay in scope as long as b is
  // used.
  const Mapping& b = (*loader.CachedMappings().first)[0];
  // Everything but the address is the template's.
  EXPECT_EQ(b.resgister[0].factor, 10);
  EXPECT_EQ(b.resgister[1].word_order, WordOrder::kHighFirst);
  EXPECT_EQ(b.resgister[2].kind, RegisterKind::kDownlink);
  EXPECT_EQ(b.resgister[2].port, 5);
}

// The template's float32 at 1 also covers 2, where the device's own int16 sits. The template's
// entry is named first because template entries precede the device's own.
TEST(Templates, TheOverlapCheckSeesTemplateAndOwnEntries) {
  config::Loader loader;
  ASSERT_TRUE(loader.ReadText(std::string(kTemplates) +
                                  "mapping: [{devEUI: a, template: th-sensor, register: [{addr: 2, type: int16, "
                                  "value: own}]}]",
                              "yaml"));
  const auto st = loader.CachedMappings().first->Verify();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "register 2 (02) used by more than one mapping: 'a -> object.h' and 'a -> own'");
}

// The error is a part of the message, so a row can pin as much or as little of the wording as
// matters.
struct TemplateErrorCase {
  const char* name;
  const char* mapping;
  const char* error;
};

class TemplateErrorTest : public testing::TestWithParam<TemplateErrorCase> {};

TEST_P(TemplateErrorTest, StopsTheStartNamingTheMapping) {
  const auto [addresses, err] = DecodeWithTemplates(GetParam().mapping);
  // If decoding succeeds, err is empty and the search finds nothing, so an unexpected success also
  // fails here.
  EXPECT_NE(err.find(GetParam().error), std::string::npos) << err;
}

// With offset 65530 the template's registers 0 and 1 still fit, but 65530 + 10 = 65540 does not,
// so the message names register 10. For meter, 65534 + 2 = 65536 is one past the last address. The
// messages give the register as written in the template, not the moved one.
INSTANTIATE_TEST_SUITE_P(
    Templates, TemplateErrorTest,
    testing::Values(
        TemplateErrorCase{"Unknown", "mapping: [{devEUI: a}, {devEUI: b, template: thsensor}]",
                          "'mapping[1].template' of device 'b': no template 'thsensor' under 'templates'"},
        TemplateErrorCase{"OffsetPastTheEnd", "mapping: [{devEUI: a, template: th-sensor, offset: 65530}]",
                          "'mapping[0].offset' of device 'a': 65530 moves register 10 of template 'th-sensor' past "
                          "65535"},
        TemplateErrorCase{"StartPastTheEnd", "mapping: [{devEUI: a, template: meter, offset: 2}]",
                          "'mapping[0].offset' of device 'a': 2 moves register 65534 of template 'meter' past 65535"},
        TemplateErrorCase{"OffsetWithoutTemplate", "mapping: [{devEUI: a, offset: 4}]",
                          "'mapping[0].offset' of device 'a': an offset applies to a template's registers"},
        TemplateErrorCase{"OffsetNotANumber", "mapping: [{devEUI: a, template: meter, offset: x}]",
                          "mapping[0].offset"}),
    [](const auto& info) { return info.param.name; });

// No mapping uses these templates, yet their errors are reported. The three checks below look in
// one message, so decoding must collect the problems of all templates instead of stopping at the
// first. 70000 is refused because a register address ends at 65535.
TEST(Templates, ATemplateIsARegisterListAndItsEntriesAreCheckedWhereTheyAreWritten) {
  config::Loader loader;
  ASSERT_TRUE(loader.ReadText(
      "templates:\n  nested: {template: other}\n  bad: [{addr: 70000, type: int16}, {addr: 1, type: int16, "
      "wordOrder: highFirst}]\nmapping: []\n",
      "yaml"));
  const auto& err = loader.CachedMappings().second;
  ASSERT_TRUE(err);
  EXPECT_NE(err->Message().find("'templates.nested': source data must be an array or slice, got object"),
            std::string::npos)
      << err->Message();
  EXPECT_NE(err->Message().find("templates.bad[0].addr"), std::string::npos) << err->Message();
  EXPECT_NE(err->Message().find("'templates.bad[1].wordOrder' of template 'bad': a word order applies only"),
            std::string::npos)
      << err->Message();
}

// ---- units ----

// Decodes a configuration's mapping list as the start does.
std::pair<std::shared_ptr<const Mappings>, std::optional<Error>> DecodeUnits(const std::string& yaml) {
  config::Loader loader;
  EXPECT_TRUE(loader.ReadText(yaml, "yaml"));
  // Applied before the list is decoded, so the decode sees the defaults together with the settings
  // from the text.
  SetupDefaultConfig(loader);
  // The shared pointer in the result keeps the list alive after the loader is destroyed.
  return loader.CachedMappings();
}

// One template is used at the same addresses in units 7, 2 and 3 without an overlap. Mappings a
// and d share unit 7, but their registers 0, 1 and 5 are distinct. The quoted '3' decodes like a
// number.
TEST(Units, EachUnitHasItsOwnAddressSpace) {
  const auto [m, err] = DecodeUnits(
      "modbus: {slaveId: 7}\n"
      "templates: {th: [{addr: 0, type: int16, value: t}, {addr: 1, type: downlink, port: 2, value: '0x01'}]}\n"
      "mapping:\n"
      "  - {devEUI: a, template: th}\n"
      "  - {devEUI: b, template: th, unitId: 2}\n"
      "  - {devEUI: c, template: th, unitId: '3'}\n"
      "  - {devEUI: d, unitId: 7, register: [{addr: 5, type: int16, value: v}]}\n");
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(m->DefaultUnit(), 7);
  EXPECT_EQ(m->UnitOf((*m)[0]), 7);
  EXPECT_EQ(m->UnitOf((*m)[1]), 2);
  EXPECT_EQ(m->UnitOf((*m)[3]), 7);  // the slave id itself is the default unit
  // Unit 7 is left out although d names it explicitly, because it equals the default.
  EXPECT_EQ(m->OtherUnits(), (std::vector<std::uint8_t>{2, 3}));
  EXPECT_TRUE(m->Verify()) << m->Verify().error().Message();
  // Register 1 exists in three units, so only the unit tells these mappings apart; leaving it out
  // finds the one in the default unit.
  EXPECT_EQ(m->FindByRegAddress(1)->mapping->dev_eui, "a");
  EXPECT_EQ(m->FindByRegAddress(2, 1)->mapping->dev_eui, "b");
  EXPECT_EQ(m->FindByRegAddress(3, 1)->mapping->dev_eui, "c");
  EXPECT_EQ(m->FindByRegAddress(7, 5)->mapping->dev_eui, "d");
  // No mapping uses unit 4, and register 5 exists only in unit 7, so neither lookup may fall back
  // to another unit.
  EXPECT_FALSE(m->FindByRegAddress(4, 1));
  EXPECT_FALSE(m->FindByRegAddress(2, 5));
}

TEST(Units, OverlapsAreCheckedPerUnitAndNameTheUnit) {
  // The int32 of a covers 10 and 11 in unit 2, which collides with c. Mapping b also claims 11 and
  // stands between them in the list, but it is in the default unit and must not be reported.
  const auto in_unit = DecodeUnits(
      "mapping:\n"
      "  - {devEUI: a, unitId: 2, register: [{addr: 10, type: int32, value: x}]}\n"
      "  - {devEUI: b, register: [{addr: 11, type: int16, value: y}]}\n"
      "  - {devEUI: c, unitId: 2, register: [{addr: 11, type: int16, value: z}]}\n");
  ASSERT_FALSE(in_unit.second);
  const auto st = in_unit.first->Verify();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "register 11 (0B) of unit 2 used by more than one mapping: 'a -> x' and 'c -> z'");
  // In the default unit the message stays as it always was, unitId 1 (the slave id) included.
  const auto in_default = DecodeUnits(
      "mapping:\n"
      "  - {devEUI: a, register: [{addr: 10, type: int32, value: x}]}\n"
      "  - {devEUI: c, unitId: 1, register: [{addr: 11, type: int16, value: z}]}\n");
  EXPECT_EQ(in_default.first->Verify().error().Message(),
            "register 11 (0B) used by more than one mapping: 'a -> x' and 'c -> z'");
}

// Numbers out of range, text and a sequence must all give the same wording, so the user sees the
// allowed range whatever was written. The faulty mapping stands second, which shows that the index
// in the message is counted and not fixed.
TEST(Units, AUnitIdOutside1To247StopsTheStartNamingTheMapping) {
  for (const char* bad : {"0", "248", "255", "-1", "x", "[2]"}) {
    const auto [m, err] = DecodeUnits(fmt::format("mapping: [{{devEUI: a}}, {{devEUI: b, unitId: {}}}]", bad));
    ASSERT_TRUE(err) << bad;
    EXPECT_NE(err->Message().find("'mapping[1].unitId' of device 'b': a unit id is 1 to 247, got "), std::string::npos)
        << err->Message();
  }
  // Both ends of the range are accepted, and so is a quoted number.
  for (const char* good : {"1", "247", "'12'"})
    EXPECT_FALSE(DecodeUnits(fmt::format("mapping: [{{devEUI: b, unitId: {}}}]", good)).second) << good;
}

}  // namespace
}  // namespace kestor
