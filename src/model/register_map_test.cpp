/*
 * Exercises the register table, its single cells and its JSON form: reads and writes of one or
 * more cells, ages, the rules for Modbus writes, a concurrent writer, and encoding and decoding.
 * The map tests build their own RegisterMap, fill it through the setters, the Init calls or Load,
 * and read it back through Get, GetMany or Snapshot, so no table is shared. Load is used where a
 * cell needs a chosen time stamp. Parameterised suites feed rows of input and expected result to
 * one test body. ScopedTz pins the process's time zone where the expected text depends on it.
 */
#include "model/register_map.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <bit>
#include <thread>

namespace kestor {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// The cast fixes the unit at nanoseconds, whatever tick system_clock has on the platform.
Timestamp Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(system_clock::now()); }

// Runs the test body with TZ set, restoring the previous value.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied into a string before setenv, which may invalidate the pointer from getenv. An unset
    // TZ leaves old_ empty, so the destructor can tell it from one set to "" and unset it again.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library caches the zone, so it has to read TZ again after each change, here and in the
    // destructor. TZ belongs to the whole process: another thread using local time meanwhile would
    // see the change.
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(RegisterMap, FreshMapReadsZeroAndRefusesModbusWrites) {
  RegisterMap map;
  EXPECT_EQ(map.Get(0), 0);
  EXPECT_EQ(map.Get(65535), 0);
  EXPECT_EQ(map.GetMany(0, 3), (std::vector<std::uint16_t>{0, 0, 0}));
  EXPECT_FALSE(map.IsDownlinkReg(5));
  EXPECT_FALSE(map.IsDownlinkVarTrigger(5));
  // Address 5 has no cell. Len() below shows that neither the reads nor the refused write created
  // one.
  auto st = map.SetModbus(5, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "register is not a writable register");
  EXPECT_EQ(map.Len(), 0u);
}

TEST(RegisterMap, GetManyWrapsAroundAndReadsAbsentCellsAsZero) {
  RegisterMap map;
  map.Set(65534, 1);
  map.Set(65535, 2);
  map.Set(0, 3);
  map.Set(2, 5);
  // Reads cells 65534, 65535 and 0. The next read starts at 65535 and goes on to 0, 1 and 2, where
  // the absent cell 1 gives the 0.
  EXPECT_EQ(map.GetMany(65534, 3), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(map.GetMany(65535, 4), (std::vector<std::uint16_t>{2, 3, 0, 5}));
  EXPECT_EQ(map.GetMany(7, 0), std::vector<std::uint16_t>{});
  // The whole address space in one read ends where it began.
  const auto all = map.GetMany(65534, 65535);
  ASSERT_EQ(all.size(), 65535u);
  EXPECT_EQ(all[0], 1);
  // Index 4 is address 65534 + 4 - 65536 = 2, the cell that holds 5.
  EXPECT_EQ(all[4], 5);
  EXPECT_EQ(all[65534], 0);  // 65534 + 65534 wraps to 65532
}

struct BytesCase {
  // The lambda at the end of the suite makes this the test's name suffix, which GoogleTest wants
  // unique within the suite and free of spaces and punctuation.
  const char* name;
  std::uint16_t address;
  std::vector<std::uint8_t> bytes;
  // Every cell the table must hold afterwards: the body also compares the size of this map with
  // Len(), so an extra cell fails the test.
  std::map<std::uint16_t, std::uint16_t> want;
};

class SetBytesTest : public testing::TestWithParam<BytesCase> {};

// The first byte of a pair is the low half: 0x01, 0x02 make 0x0201. A last byte without a partner
// gets a zero high half, so 0x03 makes 0x0003.
TEST_P(SetBytesTest, CellsHoldLittleEndianPairs) {
  const auto& c = GetParam();
  RegisterMap map;
  map.SetBytes(c.address, c.bytes);
  EXPECT_EQ(map.Len(), c.want.size());
  for (const auto& [address, value] : c.want) EXPECT_EQ(map.Get(address), value) << "address " << address;
  for (const auto& [address, cell] : map.Snapshot()) EXPECT_EQ(cell.type, RegisterType::kValue) << address;
}

INSTANTIATE_TEST_SUITE_P(
    RegisterMap, SetBytesTest,
    testing::Values(BytesCase{"OddLengthPadsWithZero", 10, {0x01, 0x02, 0x03}, {{10, 0x0201}, {11, 0x0003}}},
                    BytesCase{"EvenLength", 10, {0xFF, 0x00, 0x00, 0xFF}, {{10, 0x00FF}, {11, 0xFF00}}},
                    BytesCase{"OneByte", 3, {0x7F}, {{3, 0x007F}}}, BytesCase{"NoBytesChangesNothing", 3, {}, {}},
                    BytesCase{"WrapsAtTheTop", 65535, {1, 0, 2, 0}, {{65535, 1}, {0, 2}}}),
    [](const auto& info) { return info.param.name; });

// The vector parameter gives a braced list its type, so tests can write {0x3344, 0x1122} or an
// empty {} in the call.
void SetWordsOf(RegisterMap& map, std::uint16_t address, const std::vector<std::uint16_t>& words) {
  map.SetWords(address, words);
}

struct WordCase {
  const char* name;
  std::uint16_t address;
  std::uint32_t bits;  // SetUInt32 value, or the float's bits for SetFloat32
  bool as_float;
  std::uint16_t low, high;
  // One past address, modulo 65536: 101 after 100, but 0 after 65535.
  std::uint16_t high_address;
};

class WordOrderTest : public testing::TestWithParam<WordCase> {};

TEST_P(WordOrderTest, LowWordFirst) {
  const auto& c = GetParam();
  RegisterMap map;
  if (c.as_float) {
    // bit_cast keeps the pattern exactly. 0xC1A40000, for instance, is the float -20.5, and its
    // halves 0x0000 and 0xC1A4 must turn up unchanged in the two cells.
    map.SetFloat32(c.address, std::bit_cast<float>(c.bits));
  } else {
    map.SetUInt32(c.address, c.bits);
  }
  EXPECT_EQ(map.Get(c.address), c.low);
  EXPECT_EQ(map.Get(c.high_address), c.high);
  EXPECT_EQ(map.Len(), 2u);
}

INSTANTIATE_TEST_SUITE_P(RegisterMap, WordOrderTest,
                         testing::Values(WordCase{"UInt32", 100, 0x11223344, false, 0x3344, 0x1122, 101},
                                         WordCase{"UInt32Max", 7, 0xFFFFFFFF, false, 0xFFFF, 0xFFFF, 8},
                                         WordCase{"UInt32AtTopWrapsToZero", 65535, 0x12345678, false, 0x5678, 0x1234,
                                                  0},
                                         WordCase{"FloatOne", 40, 0x3F800000, true, 0x0000, 0x3F80, 41},
                                         WordCase{"FloatOneAndAHalf", 40, 0x3FC00000, true, 0x0000, 0x3FC0, 41},
                                         WordCase{"FloatNegative", 40, 0xC1A40000, true, 0x0000, 0xC1A4, 41}),
                         [](const auto& info) { return info.param.name; });

// The second argument is a count, not an end address: (18, 3) covers 18 to 20 and finds the
// trigger at 20. One writable cell is enough for true; value and age cells do not count.
TEST(RegisterMap, HasWritableLooksForDownlinkCellsInTheRange) {
  RegisterMap map;
  map.Set(9, 1);
  map.InitDownlinkRegister(10, "downlink");
  map.InitDownlinkTrigger(20);
  map.InitDownlinkRegister(21, "downlink-var");
  map.InitAgeRegister(30);
  EXPECT_TRUE(map.HasWritable(10, 1));
  EXPECT_TRUE(map.HasWritable(5, 6));   // 5..10
  EXPECT_FALSE(map.HasWritable(5, 5));  // 5..9: a value cell only
  EXPECT_TRUE(map.HasWritable(21, 1));
  EXPECT_TRUE(map.HasWritable(18, 3));
  EXPECT_FALSE(map.HasWritable(22, 100));  // the age cell at 30 is not writable
  // A count of zero covers no cell, whatever the table holds.
  EXPECT_FALSE(map.HasWritable(0, 0));
  EXPECT_FALSE(RegisterMap().HasWritable(0, 65535));
}

TEST(RegisterMap, SetWordsFillsConsecutiveValueCells) {
  RegisterMap map;
  SetWordsOf(map, 100, {0x3344, 0x1122});
  EXPECT_EQ(map.GetMany(100, 2), (std::vector<std::uint16_t>{0x3344, 0x1122}));
  // At the top the next word goes to cell 0.
  SetWordsOf(map, 65535, {0x5678, 0x1234});
  EXPECT_EQ(map.Get(65535), 0x5678);
  EXPECT_EQ(map.Get(0), 0x1234);
  // Cells 100, 101, 65535 and 0. The empty write further down must leave this count as it is.
  EXPECT_EQ(map.Len(), 4u);
  for (const auto& [address, cell] : map.Snapshot()) EXPECT_EQ(cell.type, RegisterType::kValue) << address;
  SetWordsOf(map, 7, {});
  EXPECT_EQ(map.Len(), 4u);
}

struct AgeCase {
  const char* name;
  std::chrono::nanoseconds elapsed;  // now - UpdatedAt
  std::uint16_t want;
};

class AgeTest : public testing::TestWithParam<AgeCase> {};

TEST_P(AgeTest, ReadsWholeMinutesLow16Bits) {
  const auto& c = GetParam();
  // One clock reading serves both the stamp and the Value call. With a second reading the time
  // between the two would be added, and 2min - 1ns could read 2 instead of 1.
  const Timestamp now = Now();
  // The stored 123 must not show up in the result: an age cell derives its reading from the time
  // stamp.
  const RegisterValue cell{123, RegisterType::kAge, now - c.elapsed};
  EXPECT_EQ(cell.Value(now), c.want);
}

// Minutes are cut toward zero, then the low 16 bits are kept: 65537 gives 1, -3 gives 65533, and
// -30 s gives 0 rather than 65535.
INSTANTIATE_TEST_SUITE_P(RegisterValue, AgeTest,
                         testing::Values(AgeCase{"JustSet", 0ns, 0}, AgeCase{"FiftyNineSeconds", 59s, 0},
                                         AgeCase{"NinetySeconds", 90s, 1}, AgeCase{"AlmostTwoMinutes", 2min - 1ns, 1},
                                         AgeCase{"TwoMinutes", 2min, 2},
                                         AgeCase{"LastBeforeWrap", std::chrono::minutes(65535), 65535},
                                         AgeCase{"WrapsToZero", std::chrono::minutes(65536), 0},
                                         AgeCase{"WrapsToOne", std::chrono::minutes(65537), 1},
                                         AgeCase{"FutureThreeMinutes", -std::chrono::minutes(3), 65533},
                                         AgeCase{"FutureLessThanAMinute", -30s, 0}),
                         [](const auto& info) { return info.param.name; });

// A hand-edited register-map.json may hold any year the time parser takes: the difference to now
// then exceeds the nanosecond range and must still read right.
TEST(RegisterValue, AgeOfAVeryOldTimeReadsWholeMinutes) {
  // Each time lies within reach of a 64-bit nanosecond count from 1970, which spans about 292
  // years either way, but the 326 years between them do not.
  const Timestamp now = *ParseTimestamp("2026-01-01T00:00:00Z");
  const RegisterValue cell{0, RegisterType::kAge, *ParseTimestamp("1700-01-01T00:00:00Z")};
  // The remainder is 17184, as 2616 full turns of 65536 make 171442176.
  EXPECT_EQ(cell.Value(now), 171459360 % 65536);  // 119,069 days of 1,440 minutes
}

// Times on both sides of 1970 (counts of opposite signs), and the far past both ways round.
TEST(RegisterValue, AgeAcrossTheEpochAndFarApartReadsWholeMinutes) {
  struct Case {
    const char* now;
    const char* updated;
    std::uint16_t want;
  };
  // In the third row the seconds since 1970 are 20 and -30, and their difference of 50 stays below
  // a minute. The last row swaps two times 171459360 minutes apart, so it expects 65536 - 17184 =
  // 48352.
  for (const Case& c :
       {Case{"1970-01-01T00:00:45Z", "1969-12-31T23:59:30Z", 1},      // 75 s
        Case{"1969-12-31T23:59:30Z", "1970-01-01T00:00:45Z", 65535},  // -75 s: -1 minute
        Case{"1970-01-01T00:00:20Z", "1969-12-31T23:59:30Z", 0},      // 50 s
        Case{"1969-12-31T23:59:59Z", "1969-12-31T23:58:00Z", 1},      // 119 s
        Case{"1700-01-01T00:00:00Z", "2026-01-01T00:00:00Z", static_cast<std::uint16_t>(-171459360 & 0xFFFF)}}) {
    const RegisterValue cell{0, RegisterType::kAge, *ParseTimestamp(c.updated)};
    EXPECT_EQ(cell.Value(*ParseTimestamp(c.now)), c.want) << c.now << " - " << c.updated;
  }
}

TEST(RegisterValue, AgeNeverSetReadsMaxAndOtherKindsReadVal) {
  // kZeroTime marks an age that was never set. It reads as the largest 16-bit value instead of a
  // minute count, and the stored 9 is ignored.
  EXPECT_EQ((RegisterValue{9, RegisterType::kAge, kZeroTime}).Value(), 65535);
  for (auto kind :
       {RegisterType::kValue, RegisterType::kDownlink, RegisterType::kDownlinkVar, RegisterType::kDownlinkVarTrigger}) {
    // The stamp is ten minutes old, so a kind wrongly treated as an age would read 10, not 9.
    EXPECT_EQ((RegisterValue{9, kind, Now() - 10min}).Value(), 9);
  }
}

TEST(RegisterValue, SetValueKeepsTheKindAndStampsNow) {
  RegisterValue cell{1, RegisterType::kDownlinkVar, kZeroTime};
  // Taken before the call, so the new stamp can be equal to it but not earlier, as long as the
  // system clock isn't set back.
  const Timestamp before = Now();
  cell.SetValue(77);
  EXPECT_EQ(cell.val, 77);
  EXPECT_EQ(cell.type, RegisterType::kDownlinkVar);
  EXPECT_GE(cell.updated_at, before);
}

TEST(RegisterMap, SetAgeRestartsAtZeroMinutes) {
  RegisterMap map;
  // Load can place stamps in the past, which SetAge cannot: 90 s reads as 1 minute, and the
  // never-set cell as 65535. GetMany has to apply the same conversion as Get.
  map.Load(
      {{7, RegisterValue{0, RegisterType::kAge, Now() - 90s}}, {8, RegisterValue{0, RegisterType::kAge, kZeroTime}}});
  EXPECT_EQ(map.Get(7), 1);
  EXPECT_EQ(map.Get(8), 65535);
  EXPECT_EQ(map.GetMany(7, 2), (std::vector<std::uint16_t>{1, 65535}));
  map.SetAge(7);
  EXPECT_EQ(map.Get(7), 0);
}

struct WriteCase {
  const char* name;
  std::function<void(RegisterMap&)> init;  // prepares address 20
  // Whether SetModbus may change cell 20. A refused write must also leave the table as init made
  // it.
  bool writable;
};

class ModbusWriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(ModbusWriteTest, OnlyDownlinkKindsAreWritable) {
  const auto& c = GetParam();
  RegisterMap map;
  c.init(map);
  // The reference for both outcomes: an accepted write keeps the kind found here, a refused one
  // must leave an equal table. For "Absent" it is empty, so a refusal that created a cell would
  // show.
  const auto before = map.Snapshot();
  const auto st = map.SetModbus(20, 9);
  if (c.writable) {
    ASSERT_TRUE(st);
    const auto cell = map.Snapshot().at(20);
    EXPECT_EQ(cell.val, 9);
    EXPECT_EQ(cell.type, before.at(20).type);
    EXPECT_EQ(map.Get(20), 9);
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "register is not a writable register");
    EXPECT_EQ(map.Snapshot(), before);
  }
}

// The type text is matched with its case: "Downlink" is not "downlink" and yields a plain value
// cell, which refuses the write.
INSTANTIATE_TEST_SUITE_P(
    RegisterMap, ModbusWriteTest,
    testing::Values(WriteCase{"Absent", [](RegisterMap&) {}, false},
                    WriteCase{"Value", [](RegisterMap& m) { m.Set(20, 4); }, false},
                    WriteCase{"Age", [](RegisterMap& m) { m.SetAge(20); }, false},
                    WriteCase{"Downlink", [](RegisterMap& m) { m.InitDownlinkRegister(20, "downlink"); }, true},
                    WriteCase{"DownlinkVar", [](RegisterMap& m) { m.InitDownlinkRegister(20, "downlink-var"); }, true},
                    WriteCase{"Trigger", [](RegisterMap& m) { m.InitDownlinkTrigger(20); }, true},
                    WriteCase{"InitWithOtherTypeIsAValueCell",
                              [](RegisterMap& m) { m.InitDownlinkRegister(20, "Downlink"); }, false}),
    [](const auto& info) { return info.param.name; });

TEST(RegisterMap, TriggerStaysATriggerUntilAnUplinkValueReplacesIt) {
  RegisterMap map;
  map.InitDownlinkTrigger(20);
  // A Modbus write changes the value but not the kind, so the cell is still a trigger afterwards
  // and still not a downlink register.
  ASSERT_TRUE(map.SetModbus(20, 9));
  EXPECT_EQ(map.Get(20), 9);
  EXPECT_TRUE(map.IsDownlinkVarTrigger(20));
  EXPECT_FALSE(map.IsDownlinkReg(20));
  // Set turns the cell into a value cell. From then on Modbus writes are refused, and the 1 stored
  // here survives the attempt to write 2.
  map.Set(20, 1);
  EXPECT_FALSE(map.IsDownlinkVarTrigger(20));
  EXPECT_FALSE(map.SetModbus(20, 2));
  EXPECT_EQ(map.Get(20), 1);
}

TEST(RegisterMap, ReadersSeeA32BitWriteWholeOrNotAtAll) {
  RegisterMap map;
  // Both cells exist and match before the writer starts, so even the first read has an equal pair.
  SetWordsOf(map, 65535, {0, 0});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint32_t i = 0; !stop; ++i) {
      // Both words of a write are equal, 0 for even i and 0xFFFF for odd, so a read with two
      // different words has caught a write halfway.
      const std::uint16_t w = (i & 1) ? 0xFFFF : 0;
      const std::array<std::uint16_t, 2> words{w, w};
      map.SetWords(65535, words);
    }
  });
  int torn = 0;
  for (int i = 0; i < 20000; ++i) {
    const auto words = map.GetMany(65535, 2);  // wraps: cells 65535 and 0
    if (words[0] != words[1]) ++torn;
  }
  // The writer loops until it sees this, so it must be set before join. Nothing between the
  // thread's start and join may return early, as a fatal ASSERT would: destroying a joinable
  // thread ends the program.
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0);
}

TEST(RegisterMap, ClearAndLoadReplaceTheTable) {
  RegisterMap map;
  map.Set(1, 1);
  map.Set(2, 2);
  // Load replaces the table instead of merging into it: cells 1 and 2 are gone and read 0. An
  // empty table passed to Load clears everything.
  map.Load({{9, RegisterValue{5, RegisterType::kValue, Now()}}});
  EXPECT_EQ(map.Len(), 1u);
  EXPECT_EQ(map.Get(1), 0);
  EXPECT_EQ(map.Get(9), 5);
  map.Load({});
  EXPECT_EQ(map.Len(), 0u);
  map.Set(3, 3);
  map.Clear();
  EXPECT_EQ(map.Len(), 0u);
}

TEST(RegisterMapJson, WritesOnlyValueAndAgeCellsSortedAsText) {
  ScopedTz tz("UTC");
  RegisterMap map;
  const Timestamp t = Timestamp(std::chrono::seconds(1760026287)) + 123456789ns;  // 2025-10-09T16:11:27.123456789Z
  // The downlink, downlink-var and trigger cells at 5, 6 and 9 must not appear in the text. The
  // three time fractions show that trailing zeros are dropped: 500 ms becomes ".5", and a whole
  // second has no fraction.
  map.Load({{3, RegisterValue{513, RegisterType::kValue, t}},
            {4, RegisterValue{0, RegisterType::kAge, kZeroTime}},
            {5, RegisterValue{7, RegisterType::kDownlink, t}},
            {6, RegisterValue{7, RegisterType::kDownlinkVar, t}},
            {9, RegisterValue{7, RegisterType::kDownlinkVarTrigger, t}},
            {10, RegisterValue{1, RegisterType::kValue, Timestamp(std::chrono::seconds(1760026287)) + 500ms}},
            {65535, RegisterValue{65535, RegisterType::kValue, Timestamp(std::chrono::seconds(1760026287))}}});
  auto json = map.ToJson();
  ASSERT_TRUE(json);
  // The keys are sorted as strings, so "10" comes before "3". The adjacent literals join into one
  // text without line breaks.
  EXPECT_EQ(*json, R"({"10":{"Val":1,"Type":0,"UpdatedAt":"2025-10-09T16:11:27.5Z"},)"
                   R"("3":{"Val":513,"Type":0,"UpdatedAt":"2025-10-09T16:11:27.123456789Z"},)"
                   R"("4":{"Val":0,"Type":1,"UpdatedAt":"0001-01-01T00:00:00Z"},)"
                   R"("65535":{"Val":65535,"Type":0,"UpdatedAt":"2025-10-09T16:11:27Z"}})");
  RegisterMap empty;
  EXPECT_EQ(*empty.ToJson(), "{}");
}

TEST(RegisterMapJson, TimesCarryTheLocalOffset) {
  // POSIX zone strings count hours west of UTC, so CET-1 is one hour ahead. Summer time runs from
  // the last Sunday in March to the last in October, which puts 9 October at +02:00.
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const Timestamp summer = Timestamp(std::chrono::seconds(1760026287)) + 120ms;
  EXPECT_EQ(FormatTimestamp(summer), "2025-10-09T18:11:27.12+02:00");
  // Destroyed before tz, so it restores the CET string first, and tz then restores the value from
  // before the test.
  ScopedTz west("EST5");
  EXPECT_EQ(FormatTimestamp(summer), "2025-10-09T11:11:27.12-05:00");
}

TEST(RegisterMapJson, RoundTripKeepsCellsAndInstants) {
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  RegisterMap map;
  const Timestamp t = Timestamp(std::chrono::seconds(1760026287)) + 1ns;
  // Only value and age cells, because other kinds are not written and the comparison with
  // Snapshot() would fail. The extra nanosecond in t checks that the text keeps full precision.
  map.Load({{0, RegisterValue{1, RegisterType::kValue, t}},
            {40, RegisterValue{0, RegisterType::kAge, t - 48h}},
            {41, RegisterValue{0, RegisterType::kAge, kZeroTime}},
            {65535, RegisterValue{65535, RegisterType::kValue, Timestamp(std::chrono::seconds(0))}}});
  auto [cells, err] = DecodeRegisterMapJson(*map.ToJson());
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(cells, map.Snapshot());
}

struct MapDecodeCase {
  const char* name;
  const char* text;
  // Empty in the error cases, so a failed decode must hand back no cells, not those read before
  // the error.
  std::map<std::uint16_t, RegisterValue> want;
  const char* error;  // substring; nullptr: no error
};

class RegisterMapDecodeTest : public testing::TestWithParam<MapDecodeCase> {};

TEST_P(RegisterMapDecodeTest, Decodes) {
  const auto& c = GetParam();
  auto [cells, err] = DecodeRegisterMapJson(c.text);
  if (c.error) {
    ASSERT_TRUE(err);
    EXPECT_NE(err->Message().find(c.error), std::string::npos) << err->Message();
  } else {
    EXPECT_FALSE(err) << err->Message();
  }
  // Compared after success and failure alike.
  EXPECT_EQ(cells, c.want);
}

const Timestamp kT = Timestamp(std::chrono::seconds(1760026287));

// Names match in any case, and an absent Type means a value cell. 18:11:27.25 at +02:00 is
// 16:11:27.25 in UTC, hence kT + 250ms. Val and the address are range-checked: 65536, one past 16
// bits, is an error rather than wrapping to 0.
INSTANTIATE_TEST_SUITE_P(
    RegisterMap, RegisterMapDecodeTest,
    testing::Values(MapDecodeCase{"NamesIgnoreCase",
                                  R"({"5":{"val":3,"TYPE":1,"updatedat":"2025-10-09T16:11:27Z"}})",
                                  {{5, {3, RegisterType::kAge, kT}}},
                                  nullptr},
                    MapDecodeCase{"MissingMembersAreZeroUnknownIgnored", R"({"6":{"Other":1}})", {{6, {}}}, nullptr},
                    MapDecodeCase{"OffsetAndFraction",
                                  R"({"7":{"Val":1,"UpdatedAt":"2025-10-09T18:11:27.25+02:00"}})",
                                  {{7, {1, RegisterType::kValue, kT + 250ms}}},
                                  nullptr},
                    MapDecodeCase{"Null", "null", {}, nullptr}, MapDecodeCase{"Empty", "{}", {}, nullptr},
                    MapDecodeCase{"NotJson", "not json", {}, "syntax error"},
                    MapDecodeCase{"EmptyText", "", {}, "syntax error"}, MapDecodeCase{"Array", "[]", {}, "array"},
                    MapDecodeCase{"ValTooLarge", R"({"1":{"Val":65536}})", {}, "Val 65536"},
                    MapDecodeCase{"ValNegative", R"({"1":{"Val":-1}})", {}, "Val -1"},
                    MapDecodeCase{"AddressTooLarge", R"({"65536":{"Val":1}})", {}, "'65536'"},
                    MapDecodeCase{"AddressNotNumber", R"({"x":{"Val":1}})", {}, "'x'"},
                    MapDecodeCase{"BadTime", R"({"1":{"UpdatedAt":"yesterday"}})", {}, "yesterday"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestor
