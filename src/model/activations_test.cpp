/*
 * Checks the activation table and its JSON form, mostly against one fully populated record. Exact
 * expected texts pin what is written, a round trip and a field-by-field comparison pin what is
 * read, and a parameterized suite runs the decoder over null, empty and malformed input.
 * DecodeActivationsJson returns a table and an optional error together, so failing cases check
 * both what was kept and what the message names.
 */
#include "model/activations.hpp"

#include <gtest/gtest.h>

namespace kestor {
namespace {

// Byte values differ from member to member, so a swapped key would show in the base64 text.
// app_s_key stays unset, so JSON made from this record has no such member.
DeviceActivation Full() {
  DeviceActivation a;
  a.dev_eui = {0x00, 0x04, 0xA3, 0x0B, 0x00, 0x1C, 0x2D, 0x3E};
  a.dev_addr = {0x01, 0x02, 0x03, 0x04};
  a.s_nwk_s_int_key = std::vector<std::uint8_t>(16, 0x11);
  a.f_nwk_s_int_key = std::vector<std::uint8_t>(16, 0x22);
  a.nwk_s_enc_key = std::vector<std::uint8_t>(16, 0x33);
  a.f_cnt_up = 10;
  // The largest 32-bit value: a counter narrowed or made signed on its way through JSON would not
  // come back equal.
  a.n_f_cnt_down = 4294967295u;
  a.a_f_cnt_down = 2;
  a.skip_f_cnt_check = true;
  return a;
}

TEST(Activations, GetSetLoad) {
  Activations table;
  EXPECT_FALSE(table.Get("0004a30b001c2d3e"));
  table.Set("0004a30b001c2d3e", Full());
  EXPECT_EQ(table.Get("0004a30b001c2d3e"), Full());
  EXPECT_FALSE(table.Get("0004A30B001C2D3E"));  // keys are exact
  DeviceActivation other;
  other.f_cnt_up = 1;
  table.Set("0004a30b001c2d3e", other);
  EXPECT_EQ(table.Get("0004a30b001c2d3e"), other);
  table.Load({});
  EXPECT_EQ(table.Len(), 0u);
}

TEST(Activations, JsonKeepsMemberOrderAndLeavesOutEmptyMembers) {
  Activations table;
  // Set before "a" on purpose: the expected text still lists a first, so entries come out sorted
  // by key.
  table.Set("b", Full());
  table.Set("a", DeviceActivation{});
  DeviceActivation zero_counters = Full();
  // Zero counters and a false flag count as empty, which is why the expected text for c ends after
  // nwk_s_enc_key.
  zero_counters.f_cnt_up = zero_counters.n_f_cnt_down = zero_counters.a_f_cnt_down = 0;
  zero_counters.skip_f_cnt_check = false;
  table.Set("c", zero_counters);
  auto json = table.ToJson();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"a":{},)"
            R"("b":{"dev_eui":"AASjCwAcLT4=","dev_addr":"AQIDBA==","s_nwk_s_int_key":"EREREREREREREREREREREQ==",)"
            R"("f_nwk_s_int_key":"IiIiIiIiIiIiIiIiIiIiIg==","nwk_s_enc_key":"MzMzMzMzMzMzMzMzMzMzMw==",)"
            R"("f_cnt_up":10,"n_f_cnt_down":4294967295,"a_f_cnt_down":2,"skip_f_cnt_check":true},)"
            R"("c":{"dev_eui":"AASjCwAcLT4=","dev_addr":"AQIDBA==","s_nwk_s_int_key":"EREREREREREREREREREREQ==",)"
            R"("f_nwk_s_int_key":"IiIiIiIiIiIiIiIiIiIiIg==","nwk_s_enc_key":"MzMzMzMzMzMzMzMzMzMzMw=="}})");
  Activations empty;
  EXPECT_EQ(*empty.ToJson(), "{}");
}

TEST(Activations, JsonRoundTrip) {
  Activations table;
  table.Set("0004a30b001c2d3e", Full());
  // The quote in this key makes the round trip depend on escaping when writing and unescaping when
  // reading.
  table.Set("x\"y", DeviceActivation{});
  auto [decoded, err] = DecodeActivationsJson(*table.ToJson());
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(decoded, (std::map<std::string, DeviceActivation>{{"0004a30b001c2d3e", Full()}, {"x\"y", {}}}));
}

// ChirpStack v4's AppSKey is kept as the last member; a record without it (kept under v3) is
// written as before, and a reader that does not know the member skips it.
TEST(Activations, AppSKeyIsAnExtraLastMember) {
  Activations table;
  DeviceActivation v4 = Full();
  v4.skip_f_cnt_check = false;
  v4.app_s_key = std::vector<std::uint8_t>(16, 0x44);
  table.Set("d", v4);
  const auto json = table.ToJson();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"d":{"dev_eui":"AASjCwAcLT4=","dev_addr":"AQIDBA==","s_nwk_s_int_key":"EREREREREREREREREREREQ==",)"
            R"("f_nwk_s_int_key":"IiIiIiIiIiIiIiIiIiIiIg==","nwk_s_enc_key":"MzMzMzMzMzMzMzMzMzMzMw==",)"
            R"("f_cnt_up":10,"n_f_cnt_down":4294967295,"a_f_cnt_down":2,"app_s_key":"RERERERERERERERERERERA=="}})");
  auto [decoded, err] = DecodeActivationsJson(*json);
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(decoded.at("d"), v4);
  auto [bad, bad_err] = DecodeActivationsJson(R"({"d":{"app_s_key":"not base64!"}})");
  ASSERT_TRUE(bad_err);
  EXPECT_NE(bad_err->Message().find("app_s_key"), std::string::npos) << bad_err->Message();
}

// One decoder input with its outcome. The entry count is checked on failures too, because a failed
// decode still returns the records finished before it.
struct DecodeCase {
  const char* name;
  const char* text;
  std::size_t entries;
  const char* error;  // substring, or nullptr
};

class ActivationsDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(ActivationsDecodeTest, Decodes) {
  const auto& c = GetParam();
  auto [table, err] = DecodeActivationsJson(c.text);
  EXPECT_EQ(table.size(), c.entries);
  if (c.error) {
    ASSERT_TRUE(err);
    EXPECT_NE(err->Message().find(c.error), std::string::npos) << err->Message();
  } else {
    EXPECT_FALSE(err) << err->Message();
  }
}

// 4294967296 is one past the largest 32-bit counter and has to be refused, not wrapped to 0. In
// KeepsWhatDecodedBefore, a decodes and then b fails because 1 is not a boolean, which leaves one
// entry. The unknown member x in NamesIgnoreCase causes no error.
INSTANTIATE_TEST_SUITE_P(
    Activations, ActivationsDecodeTest,
    testing::Values(DecodeCase{"Null", "null", 0, nullptr}, DecodeCase{"Empty", "{}", 0, nullptr},
                    DecodeCase{"NamesIgnoreCase", R"({"a":{"DEV_EUI":"AQI=","F_Cnt_Up":3,"x":1}})", 1, nullptr},
                    DecodeCase{"NotJson", "{", 0, "parse error"},
                    DecodeCase{"BadBase64", R"({"a":{"dev_eui":"!!"}})", 0, "dev_eui"},
                    DecodeCase{"CounterTooLarge", R"({"a":{"f_cnt_up":4294967296}})", 0, "f_cnt_up"},
                    DecodeCase{"CounterNegative", R"({"a":{"f_cnt_up":-1}})", 0, "f_cnt_up"},
                    DecodeCase{"KeepsWhatDecodedBefore", R"({"a":{},"b":{"skip_f_cnt_check":1}})", 1,
                               "skip_f_cnt_check"}),
    [](const auto& info) { return info.param.name; });

TEST(Activations, DecodedFieldsArePlacedRight) {
  auto [table, err] = DecodeActivationsJson(
      R"({"a":{"dev_eui":"AQI=","dev_addr":"Aw==","s_nwk_s_int_key":"BA==","f_nwk_s_int_key":"BQ==",)"
      R"("nwk_s_enc_key":"Bg==","f_cnt_up":1,"n_f_cnt_down":2,"a_f_cnt_down":3,"skip_f_cnt_check":true}})");
  ASSERT_FALSE(err);
  // Initialized by position, so this line follows the declaration order of DeviceActivation.
  // Values differ among the byte members and among the counters, so two swapped members would fail
  // the comparison.
  const DeviceActivation want{{1, 2}, {3}, {4}, {5}, {6}, 1, 2, 3, true};
  EXPECT_EQ(table.at("a"), want);
}

}  // namespace
}  // namespace kestor
