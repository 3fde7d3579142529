/*
 * Checks which 16-bit register values come out of a JSON uplink document under a YAML register
 * mapping. OneDevice loads the mapping through the config loader; the table test parses the
 * document, normalises it, and hands it with its port and a fixed arrival time to DecodeUplink. An
 * outcome can carry a write, an error or a missing-value mark; the table test applies the writes
 * to a preset RegisterMap and compares registers. Two further tests look at the outcomes
 * themselves, and a second table covers the normalising alone.
 */
#include "store/uplink_decoder.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <string>

#include "config/config.hpp"
#include "store/json_text.hpp"

namespace kestor {
namespace {

using namespace std::chrono_literals;

// 2025-10-09T16:11:27.750Z
const std::chrono::system_clock::time_point kArrival{std::chrono::milliseconds(1760026287750)};

// A device with the given register entries (YAML flow maps), decoded as the daemon decodes them.
Mapping OneDevice(const std::string& entries) {
  config::Loader loader;
  // The entries are spliced into a YAML list, so a caller may pass several, separated by commas;
  // the tests below count on their order.
  auto st = loader.ReadText("mapping: [{devEUI: 0004a30b001c2d3e, register: [" + entries + "]}]", "yaml");
  // EXPECT and not ASSERT: a googletest ASSERT returns without a value, which does not compile in
  // a function that returns a Mapping. A failure is recorded and the code runs on.
  EXPECT_TRUE(st) << st.error().Message();
  const auto mappings = GetMappings(loader);
  EXPECT_TRUE(mappings) << mappings.error().Message();
  // Anything but exactly one device gives an empty Mapping, so index 0 is read only when it
  // exists.
  return mappings && mappings->size() == 1 ? (*mappings)[0] : Mapping{};
}

// One row of the table: a single register entry, one uplink and the registers expected afterwards.
// The name becomes part of the test's name, so it must be unique in the table.
struct UplinkCase {
  const char* name;
  std::string entry;                            // one register entry, YAML flow map
  std::string payload;                          // the uplink document
  std::map<std::uint16_t, std::uint16_t> want;  // registers 10 and 11 start at 4242
  // Left null, the row demands that no error comes back; set, it demands one error with exactly
  // this text.
  const char* warning = nullptr;                // the entry's error
};

class UplinkTest : public testing::TestWithParam<UplinkCase> {};

// Both registers start at 4242, so an entry that writes nothing can be told from one that writes
// 0: a null value leaves 4242, while the text "abc" gives 0. An outcome may hold a write, an error
// or neither, so both are looked at separately.
TEST_P(UplinkTest, WritesRegisters) {
  const auto& c = GetParam();
  const Mapping mapping = OneDevice(c.entry);
  auto doc = jsontext::Parse(c.payload);
  ASSERT_TRUE(doc);
  // Must come before decoding: it turns objectJSON given as text into a JSON value that a path
  // such as object.temp can reach into.
  ASSERT_TRUE(NormaliseUplinkDocument(*doc));
  RegisterMap registers;
  registers.Set(10, 4242);
  registers.Set(11, 4242);
  std::vector<std::string> errors;
  for (const auto& outcome : DecodeUplink(*doc, mapping, UplinkPort(*doc), kArrival)) {
    // The outcome points at the entry inside mapping and holds no copy, so mapping has to outlive
    // the outcomes.
    EXPECT_EQ(outcome.entry, &mapping.resgister[0]);
    if (outcome.write) ApplyRegisterWrite(*outcome.write, registers);
    if (outcome.error) errors.push_back(outcome.error->Message());
  }
  // Only the addresses a row lists are compared; a row that should leave register 11 alone has to
  // say so with {11, 4242}.
  for (const auto& [address, value] : c.want) EXPECT_EQ(registers.Get(address), value) << "address " << address;
  if (c.warning) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], c.warning);
  } else {
    // The streamed errors[0] is evaluated only when the check fails, that is when the vector has
    // an element.
    EXPECT_TRUE(errors.empty()) << errors[0];
  }
}

// The objectJSON member is JSON text inside JSON, hence the escaped quotes. With factor 10 its
// 21.5 becomes 215, and the port 2 lets rows test a matching and a differing port.
const std::string kTempOnPort2 = R"({"fPort":2,"objectJSON":"{\"temp\":21.5}"})";

// Fractions are cut after the factor: 2.36 * 10 = 23.6 gives 23. A 16-bit type keeps the low 16
// bits: 70000 - 65536 = 4464, and -12 is 65524. The int16 results for 3e9 and -3e9 are the low
// halves of the 32-bit limits 0x7FFFFFFF and 0x80000000, so 65535 and 0. 32-bit types put the low
// word at the lower address: 305419896 is 0x12345678, so register 10 gets 0x5678 and 11 gets
// 0x1234. Null, a missing path and an index past the end keep the register.
INSTANTIATE_TEST_SUITE_P(
    UplinkDecoder, UplinkTest,
    testing::Values(
        UplinkCase{"ObjectPathFallsBackToObjectJson",
                   "{addr: 10, type: int16, value: object.temp, factor: 10}",
                   kTempOnPort2,
                   {{10, 215}, {11, 4242}}},
        UplinkCase{"ObjectJsonPathFallsBackToObject",
                   "{addr: 10, type: int16, value: objectJSON.temp}",
                   R"({"object":{"temp":3}})",
                   {{10, 3}}},
        UplinkCase{"ObjectJsonGivenAsObject",
                   "{addr: 10, type: int16, value: objectJSON.temp}",
                   R"({"objectJSON":{"temp":4}})",
                   {{10, 4}}},
        UplinkCase{"OtherPortSkips",
                   "{addr: 10, port: 3, type: int16, value: object.temp, factor: 10}",
                   kTempOnPort2,
                   {{10, 4242}}},
        UplinkCase{"SamePortWrites",
                   "{addr: 10, port: 2, type: int16, value: object.temp, factor: 10}",
                   kTempOnPort2,
                   {{10, 215}}},
        UplinkCase{
            "PortAsTextInUplink", "{addr: 10, port: 2, type: uint16, value: a}", R"({"fPort":"2","a":6})", {{10, 6}}},
        UplinkCase{"MissingPortIsZero", "{addr: 10, port: 1, type: uint16, value: a}", R"({"a":6})", {{10, 4242}}},
        UplinkCase{"NegativeUint16", "{addr: 10, type: uint16, value: v}", R"({"v":-1})", {{10, 65535}}},
        UplinkCase{"Int16Overflow", "{addr: 10, type: int16, value: v}", R"({"v":70000})", {{10, 4464}}},
        UplinkCase{"CutTowardZero", "{addr: 10, type: uint16, value: v}", R"({"v":12.99})", {{10, 12}}},
        UplinkCase{"NegativeCutTowardZero", "{addr: 10, type: int16, value: v}", R"({"v":-12.99})", {{10, 65524}}},
        UplinkCase{"FactorThenCut", "{addr: 10, type: uint16, value: v, factor: 10}", R"({"v":2.36})", {{10, 23}}},
        UplinkCase{"Int16SaturatesHigh", "{addr: 10, type: int16, value: v}", R"({"v":3e9})", {{10, 65535}}},
        UplinkCase{"Int16SaturatesLow", "{addr: 10, type: int16, value: v}", R"({"v":-3e9})", {{10, 0}}},
        UplinkCase{"Float32", "{addr: 10, type: float32, value: v}", R"({"v":1.5})", {{10, 0x0000}, {11, 0x3FC0}}},
        UplinkCase{
            "Float32Rounds", "{addr: 10, type: float32, value: v}", R"({"v":0.1})", {{10, 0xCCCD}, {11, 0x3DCC}}},
        UplinkCase{
            "Float32Overflow", "{addr: 10, type: float32, value: v}", R"({"v":1e300})", {{10, 0x0000}, {11, 0x7F80}}},
        UplinkCase{"Uint32", "{addr: 10, type: uint32, value: v}", R"({"v":305419896})", {{10, 0x5678}, {11, 0x1234}}},
        UplinkCase{
            "Uint32Saturates", "{addr: 10, type: uint32, value: v}", R"({"v":5e9})", {{10, 0xFFFF}, {11, 0xFFFF}}},
        UplinkCase{"Uint32NegativeIsZero", "{addr: 10, type: uint32, value: v}", R"({"v":-2})", {{10, 0}, {11, 0}}},
        UplinkCase{"Int32NegativeTwosComplement",
                   "{addr: 10, type: int32, value: v}",
                   R"({"v":-2.7})",
                   {{10, 0xFFFE}, {11, 0xFFFF}}},
        UplinkCase{"Int32SaturatesLow", "{addr: 10, type: int32, value: v}", R"({"v":-3e9})", {{10, 0}, {11, 0x8000}}},
        UplinkCase{"Int32Positive", "{addr: 10, type: int32, value: v}", R"({"v":70000})", {{10, 0x1170}, {11, 1}}},
        UplinkCase{"TrueTimesFactor", "{addr: 10, type: uint16, value: v, factor: 5}", R"({"v":true})", {{10, 5}}},
        UplinkCase{"False", "{addr: 10, type: uint16, value: v}", R"({"v":false})", {{10, 0}}},
        UplinkCase{"ObjectIsZero", "{addr: 10, type: uint16, value: v}", R"({"v":{"x":1}})", {{10, 0}}},
        UplinkCase{"NumericText", "{addr: 10, type: uint16, value: v, factor: 2}", R"({"v":"12.5"})", {{10, 25}}},
        UplinkCase{"OtherTextIsZero", "{addr: 10, type: uint16, value: v}", R"({"v":"abc"})", {{10, 0}}},
        UplinkCase{"NanTextIsZero", "{addr: 10, type: uint32, value: v}", R"({"v":"NaN"})", {{10, 0}, {11, 0}}},
        UplinkCase{"NullKeepsRegister", "{addr: 10, type: uint16, value: v}", R"({"v":null})", {{10, 4242}}},
        UplinkCase{
            "MissingKeepsRegister", "{addr: 10, type: uint16, value: object.v}", R"({"object":{}})", {{10, 4242}}},
        UplinkCase{"ArrayIndex",
                   "{addr: 10, type: int16, value: rxInfo.1.rssi}",
                   R"({"rxInfo":[{"rssi":-10},{"rssi":-57}]})",
                   {{10, 65479}}},
        UplinkCase{"IndexOutOfRange",
                   "{addr: 10, type: int16, value: rxInfo.2.rssi}",
                   R"({"rxInfo":[{"rssi":-10},{"rssi":-57}]})",
                   {{10, 4242}}},
        UplinkCase{
            "EscapedDot", R"({addr: 10, type: uint16, value: 'object.a\.b'})", R"({"object":{"a.b":7}})", {{10, 7}}},
        UplinkCase{"DownlinkEntryIsNeverWritten", "{addr: 10, type: downlink, value: v}", R"({"v":1})", {{10, 4242}}},
        UplinkCase{
            "DownlinkVarEntryIsNeverWritten", "{addr: 10, type: downlink-var, value: v}", R"({"v":1})", {{10, 4242}}},
        UplinkCase{"TypeIsCaseSensitive",
                   "{addr: 10, type: INT16, value: v}",
                   R"({"v":1})",
                   {{10, 4242}},
                   "unknown register type: 'INT16'"},
        UplinkCase{"EmptyType", "{addr: 10, value: v}", R"({"v":1})", {{10, 4242}}, "unknown register type: ''"}),
    [](const auto& info) { return info.param.name; });

// Builds the expected two cells of a 32-bit value. For 1760026287 they are 57007 and then 26855,
// as 26855 * 65536 + 57007 = 1760026287.
ValueCells LowWordFirst(std::uint32_t bits) {
  return ValueCells{{static_cast<std::uint16_t>(bits), static_cast<std::uint16_t>(bits >> 16)}, 2};
}

// The document is empty, so the value can come from the arrival time alone. kArrival ends in 750
// ms, which must be dropped and not rounded up to the next second.
TEST(UplinkDecoder, NowIsTheArrivalInWholeSecondsLowWordFirst) {
  const Mapping mapping =
      OneDevice("{addr: 12, type: uint32, value: '@now'}, {addr: 14, type: float32, value: '@now'}");
  const auto outcomes = DecodeUplink(nlohmann::json::object(), mapping, 0, kArrival);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].write, (RegisterWrite{RegisterWrite::Kind::kCells, 12, LowWordFirst(1760026287)}));
  // A float has 24 significant bits, so near this value it moves in steps of 128 and 1760026287
  // becomes 1760026240. The expected cells are the bits of that rounded float, not of the integer.
  EXPECT_EQ(outcomes[1].write, (RegisterWrite{RegisterWrite::Kind::kCells, 14,
                                              LowWordFirst(std::bit_cast<std::uint32_t>(1760026287.0f))}));
}

// Seven entries give five outcomes, so an index here is not the entry's position: outcomes 0 to 4
// belong to addresses 10, 11, 12, 15 and 16. The bad type of the first entry must not stop the
// ones after it.
TEST(UplinkDecoder, EachEntryGivesItsOwnOutcomeInOrder) {
  const Mapping mapping = OneDevice(
      "{addr: 10, type: bogus, value: v}, {addr: 11, type: uint16, value: v}, {addr: 12, type: uint16, value: missing},"
      " {addr: 13, type: downlink}, {addr: 14, port: 9, type: uint16, value: v}, {addr: 15, type: INT16, value: "
      "'@age'},"
      " {addr: 16, type: int16, value: v, factor: -2}");
  const auto outcomes = DecodeUplink(nlohmann::json{{"v", 3}, {"fPort", 2}}, mapping, 2, kArrival);
  ASSERT_EQ(outcomes.size(), 5u);  // the downlink entry and the entry of port 9 take no part
  EXPECT_EQ(outcomes[0].entry->address, 10);
  ASSERT_TRUE(outcomes[0].error);
  EXPECT_EQ(outcomes[0].error->Message(), "unknown register type: 'bogus'");
  EXPECT_FALSE(outcomes[0].write);
  // One cell is in use, as the count says; the second stays 0 and still takes part in the
  // comparison.
  EXPECT_EQ(outcomes[1].write, (RegisterWrite{RegisterWrite::Kind::kCells, 11, {{3, 0}, 1}}));
  // A path that finds nothing is reported by this mark alone, neither as a write nor as an error.
  EXPECT_TRUE(outcomes[2].value_missing);
  EXPECT_FALSE(outcomes[2].write);
  EXPECT_FALSE(outcomes[2].error);
  // "@age" restarts the age whatever the type text says.
  EXPECT_EQ(outcomes[3].write, (RegisterWrite{RegisterWrite::Kind::kAge, 15, {}}));
  // The same type text INT16 is an error for an ordinary value, as the table above shows.
  EXPECT_FALSE(outcomes[3].error);
  // 3 * -2 = -6, which as 16 bits is 65536 - 6 = 65530.
  EXPECT_EQ(outcomes[4].write, (RegisterWrite{RegisterWrite::Kind::kCells, 16, {{65530, 0}, 1}}));
}

struct NormaliseCase {
  const char* name;
  const char* document;
  const char* want;   // the normalised document, or nullptr: an error
  const char* error;  // the start of the error
};

class NormaliseTest : public testing::TestWithParam<NormaliseCase> {};

// The document is changed in place, so the same variable is compared afterwards. A null want
// selects the error branch, and only there is the error field read.
TEST_P(NormaliseTest, ObjectJsonBecomesAnObject) {
  auto doc = nlohmann::json::parse(GetParam().document);
  const auto st = NormaliseUplinkDocument(doc);
  if (GetParam().want == nullptr) {
    ASSERT_FALSE(st);
    // Only the start is compared, which leaves the rest of the message free to differ.
    EXPECT_TRUE(st.error().Message().starts_with(GetParam().error)) << st.error().Message();
  } else {
    ASSERT_TRUE(st) << st.error().Message();
    // Both sides are parsed JSON, so spacing and the order of keys do not matter.
    EXPECT_EQ(doc, nlohmann::json::parse(GetParam().want));
  }
}

// The kind of value decides the result: text is parsed and replaced by what it holds, a bare
// number is replaced by an empty object, and an absent member is not added. Text that holds an
// array is an error, though text that holds null is accepted.
INSTANTIATE_TEST_SUITE_P(
    UplinkDecoder, NormaliseTest,
    testing::Values(NormaliseCase{"Text", R"({"objectJSON":"{\"a\":1}"})", R"({"objectJSON":{"a":1}})", nullptr},
                    NormaliseCase{"NullText", R"({"objectJSON":"null"})", R"({"objectJSON":null})", nullptr},
                    NormaliseCase{"Absent", R"({"fPort":1})", R"({"fPort":1})", nullptr},
                    NormaliseCase{"NumberBecomesEmpty", R"({"objectJSON":5})", R"({"objectJSON":{}})", nullptr},
                    NormaliseCase{"TextOfAnArray", R"({"objectJSON":"[1]"})", nullptr,
                                  "cannot decode array as objectJSON"},
                    NormaliseCase{"TextNotJson", R"({"objectJSON":"{"})", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestor
