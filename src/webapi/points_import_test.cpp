/*
 * Runs the import on one small configuration and compares the row statuses and the resulting
 * mapping list with what is expected. It covers a full export that must change nothing, a minimal
 * list that changes, adds and removes entries, and rows that must each be refused with their own
 * reason. The expected unchanged list comes from WrittenMappingsJson, so it has the same form as
 * the import's result. The CSV parser is tested on its own at the end.
 */
#include "webapi/points_import.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/loader.hpp"
#include "webapi/config_api.hpp"
#include "webapi/register_view.hpp"

namespace kestor::webapi {
namespace {

// The first device holds the awkward cases: a factor, a source the export defuses, a word order,
// and a downlink whose payload has no column. The second gets one register from the template, at 0
// + 100 = 100, beside its own entry at 110.
const std::string kPointsConfig =
    "chirpstack: {username: a, password: b}\n"
    "templates:\n  meter:\n  - {addr: 0, type: float32, value: object.e}\n"
    "mapping:\n"
    "- devEUI: '0102030405060708'\n  devName: hall\n  register:\n"
    "  - {addr: 1, type: int16, value: object.t, factor: 10}\n"
    "  - {addr: 2, type: uint16, value: '@age'}\n"
    "  - {addr: 3, type: uint32, value: fCnt, wordOrder: highFirst}\n"
    "  - {addr: 5, type: downlink, port: 10, value: '0101', confirm: true}\n"
    "- devEUI: 'aa00000000000001'\n  template: meter\n  offset: 100\n  register:\n"
    "  - {addr: 110, type: int16, value: object.x}\n";

// The configuration's points list, written by the export's own code.
std::string ExportOf(const std::string& text) {
  // EXPECT is used because ASSERT returns without a value and so only works in functions returning
  // void.
  config::Loader loader;
  SetupDefaultConfig(loader);
  EXPECT_TRUE(loader.ReadText(text, "yaml"));
  std::string csv = std::string(kPointsCsvHeader) + "\r\n";
  for (const auto& m : *loader.CachedMappings().first) {
    for (const auto& e : m.resgister) csv += PointsCsvLine(m, e);
  }
  return csv;
}

TEST(PointsImport, ExportThenImportChangesNothing) {
  const auto imported = ImportPointsList(kPointsConfig, ExportOf(kPointsConfig));
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_TRUE(imported->ok);
  // Four entries of the first device, plus the template's register and the own entry of the
  // second.
  ASSERT_EQ(imported->rows.size(), 6u);
  for (const auto& r : imported->rows)
    EXPECT_EQ(r.status, "unchanged") << r.line << " " << r.address << " " << r.reason;
  EXPECT_EQ(imported->mappings, (*WrittenMappingsJson(kPointsConfig))["mappings"]);
}

TEST(PointsImport, MinimalRowsChangeAddAndRemoveEntriesOfTheDevicesListed) {
  const std::string csv =
      "dev_eui,address,type,source,factor\n"
      "0102030405060708,1,int16,object.t,100\n"   // factor changed
      "0102030405060708,2,uint16,'@age,\n"        // as it was (defused like the export)
      "0102030405060708,7,float32,object.h,\n"    // new
      "0102030405060708,5,downlink,downlink,0\n"  // as it was: the payload stays
      "bb00000000000002,0,int16,object.v,\n";     // a new device
  const auto imported = ImportPointsList(kPointsConfig, csv);
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_TRUE(imported->ok);
  std::vector<std::pair<std::string, int>> statuses;
  for (const auto& r : imported->rows) statuses.emplace_back(r.status, r.address);
  // Rows keep the list's order and removals come after them. Address 3 is removed because its
  // device is listed but that address is not.
  EXPECT_THAT(statuses,
              testing::ElementsAre(std::pair<std::string, int>{"changed", 1},
                                   std::pair<std::string, int>{"unchanged", 2}, std::pair<std::string, int>{"added", 7},
                                   std::pair<std::string, int>{"unchanged", 5}, std::pair<std::string, int>{"added", 0},
                                   std::pair<std::string, int>{"removed", 3}));
  const auto& list = imported->mappings;
  // The changed factor is replaced in place, the downlink keeps its payload and "confirm", and the
  // new entry goes last. Numbers appear as strings, as in the written list.
  EXPECT_EQ(
      list[0]["register"].dump(),
      R"([{"addr":"1","type":"int16","value":"object.t","factor":"100"},{"addr":"2","type":"uint16","value":"@age"},)"
      R"({"addr":"5","type":"downlink","port":"10","value":"0101","confirm":"true"},{"addr":"7","type":"float32","value":"object.h"}])");
  // The empty factor leaves no key, and without a device_name column the new device gets no
  // devName.
  EXPECT_EQ(list[2].dump(),
            R"({"devEUI":"bb00000000000002","register":[{"addr":"0","type":"int16","value":"object.v"}]})");
  // The device not listed is left as it was.
  EXPECT_EQ(list[1], (*WrittenMappingsJson(kPointsConfig))["mappings"][1]);
}

TEST(PointsImport, OneRefusedRowChangesNothingAndEachSaysWhy) {
  struct Case {
    std::string row;
    std::string reason;
  };
  const Case cases[] = {
      {"0102030405060708,70000,int16,object.t,", "address '70000' is not 0 to 65535"},
      {"0102030405060708,9,int17,object.t,", "unknown type 'int17'"},
      {"0102030405060708,9,int16,object.t,ten", "factor 'ten' is not a number"},
      {",9,int16,object.t,", "no dev_eui"},
      {"0102030405060708,9,int16", "3 fields, the header has 5"},
      {"aa00000000000001,100,float32,object.f,", "the device's template sets this register; change the template"},
      {"0102030405060708,1,int16,object.t,10", "address 1 of this device is listed twice"},
  };
  for (const auto& c : cases) {
    const std::string csv = "dev_eui,address,type,source,factor\n0102030405060708,1,int16,object.t,10\n" + c.row + "\n";
    const auto imported = ImportPointsList(kPointsConfig, csv);
    ASSERT_TRUE(imported) << imported.error().Message();
    EXPECT_FALSE(imported->ok) << c.row;
    ASSERT_EQ(imported->rows.size(), 2u) << c.row;
    EXPECT_EQ(imported->rows[1].status, "refused");
    EXPECT_EQ(imported->rows[1].reason, c.reason);
    EXPECT_EQ(imported->rows[1].line, 3u);
    EXPECT_EQ(imported->mappings, (*WrittenMappingsJson(kPointsConfig))["mappings"]);
  }
  // An unknown column fails the whole import, even with no rows below the header.
  EXPECT_FALSE(ImportPointsList(kPointsConfig, "dev_eui,address,colour\n"));
}

TEST(PointsImport, CsvFieldsFollowRfc4180) {
  const auto records = ParseCsv("a,\"b,\"\"c\"\"\r\nd\",e\r\n\r\nf\n");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].second, (std::vector<std::string>{"a", "b,\"c\"\r\nd", "e"}));
  EXPECT_EQ((*records)[1].first, 4u);
  // Inside an open quote the final line break belongs to the field, so it cannot end the record.
  EXPECT_FALSE(ParseCsv("a,\"b\n"));
}

}  // namespace
}  // namespace kestor::webapi
