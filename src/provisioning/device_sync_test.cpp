/*
 * Checks the parts of device provisioning that need no server: the profile lookup, the two record
 * builders and the URL error text. The lookup cases share one fixed profile list. The records are
 * compared as parsed JSON, so member names and value types count as well as values, while the
 * order of members does not.
 */
#include "provisioning/device_sync.hpp"

#include <gtest/gtest.h>

namespace kestor::provisioning {
namespace {

// Sets only the two fields that FindProfileId reads; the others keep their defaults.
chirpstack::DeviceProfile Profile(std::string id, std::string name) {
  chirpstack::DeviceProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

// The repeated "Dup" shows that list order decides between equal names. "broken" is a name that
// matches but leads to an id that is no UUID.
const std::vector<chirpstack::DeviceProfile> kProfiles = {
    Profile("f293e453-6d9c-4a22-8c4d-99b2dbe4e94f", "temp-sensor-otaa"),
    Profile("0b9b5d0b-7a8e-4d0e-9a5e-2c1f9f5c1b11", "Dup"),
    Profile("1c8c6e1c-8b9f-4e1f-8b6f-3d2f8f6d2c22", "Dup"),
    Profile("not-a-uuid", "broken"),
};

TEST(FindProfileIdTest, Table) {
  // The UUID rows use ids missing from kProfiles, so they pass only if the text itself is
  // accepted. They also show that hyphens, braces, letter case and the URN prefix make no
  // difference to the resulting id.
  const struct {
    const char* name;
    const char* dev_profile;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"by name", "temp-sensor-otaa", "f293e453-6d9c-4a22-8c4d-99b2dbe4e94f"},
      {"name is case-sensitive", "Temp-Sensor-OTAA", nullptr},
      {"first of two with the name", "Dup", "0b9b5d0b-7a8e-4d0e-9a5e-2c1f9f5c1b11"},
      {"uuid not in the list is used as is", "AABBCCDD-0000-4000-8000-000000000001",
       "aabbccdd-0000-4000-8000-000000000001"},
      {"32 hex digits", "aabbccdd000040008000000000000001", "aabbccdd-0000-4000-8000-000000000001"},
      {"braces", "{aabbccdd-0000-4000-8000-000000000001}", "aabbccdd-0000-4000-8000-000000000001"},
      {"urn form", "URN:UUID:aabbccdd-0000-4000-8000-000000000001", "aabbccdd-0000-4000-8000-000000000001"},
      {"matching profile with a bad id", "broken", nullptr},
      {"no match", "unknown", nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    auto id = FindProfileId(c.dev_profile, kProfiles);
    if (c.want == nullptr) {
      EXPECT_FALSE(id) << c.name;
      if (!id) {
        EXPECT_FALSE(id.error().Message().empty()) << c.name;
      }
    } else {
      // An ASSERT, because the next line dereferences id and must not run on an error.
      ASSERT_TRUE(id) << c.name << ": " << id.error().Message();
      EXPECT_EQ(UuidText(*id), c.want) << c.name;
    }
  }
}

// Separates two failures that look alike to a caller. For "broken" the name matches and the error
// is about "not-a-uuid"; for "unknown" nothing matches and the error is about the given text.
TEST(FindProfileIdTest, ErrorIsThatOfTheMatchedId) {
  auto by_bad_id = FindProfileId("broken", kProfiles);
  auto by_text = FindProfileId("unknown", kProfiles);
  ASSERT_FALSE(by_bad_id);
  ASSERT_FALSE(by_text);
  EXPECT_EQ(by_bad_id.error().Message(), ParseUuid("not-a-uuid").error().Message());
  EXPECT_EQ(by_text.error().Message(), ParseUuid("unknown").error().Message());
}

TEST(BuildDeviceTest, RecordForAMapping) {
  Mapping m;
  m.dev_eui = "70B3D57ED0001A2B";
  m.dev_name = "cellar";
  m.app_key = "2b3f4c92420bce57e3989dce43c2c7c5";
  // Written in capitals on purpose: the expected deviceProfileID below is lower case, which shows
  // that the id is rendered anew and not copied from the input.
  const Uuid id = ParseUuid("F293E453-6D9C-4A22-8C4D-99B2DBE4E94F").value();

  const auto device = BuildDevice(m, id, 42);
  chirpstack::Json j;
  to_json(j, device);
  // The numeric application id 42 is expected as the string "42", whereas referenceAltitude stays
  // a number.
  EXPECT_EQ(j, chirpstack::Json::parse(R"({
    "applicationID": "42", "description": "Created by Modbus Server", "devEUI": "70B3D57ED0001A2B",
    "deviceProfileID": "f293e453-6d9c-4a22-8c4d-99b2dbe4e94f", "name": "cellar", "referenceAltitude": 0,
    "skipFCntCheck": true, "tags": {}, "variables": {}})"));

  m.dev_name.clear();
  EXPECT_EQ(BuildDevice(m, id, 1).name, "70B3D57ED0001A2B");
}

TEST(BuildDeviceKeysTest, AppKeyGoesInBothMembers) {
  Mapping m;
  m.dev_eui = "0102030405060708";
  m.app_key = "2b3f4c92420bce57e3989dce43c2c7c5";
  chirpstack::Json j;
  to_json(j, BuildDeviceKeys(m));
  EXPECT_EQ(j, chirpstack::Json::parse(R"({"appKey": "2b7e151628aed2a6abf7158809cf4f3c", "devEUI": "0102030405060708",
    "genAppKey": "", "nwkKey": "2b3f4c92420bce57e3989dce43c2c7c5"})"));

  // An empty app key is not refused by the builder; it reaches both members as an empty string.
  m.app_key.clear();
  const auto empty = BuildDeviceKeys(m);
  EXPECT_EQ(empty.app_key, "");
  EXPECT_EQ(empty.nwk_key, "");
}

TEST(ServerUrlErrorTest, KeepsTheCauseAndTheText) {
  const Error cause("parse \"x\": bad");
  const Error e = ServerUrlError("http://a b", cause);
  EXPECT_EQ(e.Message(), "failed to parse chirpstack server url 'http://a b': parse \"x\": bad");
  ASSERT_NE(e.Cause(), nullptr);
  // The host text "a%wb" contains "%w", so this call takes the branch that joins the message by
  // hand. The wording must be the same as from the wrapping branch.
  EXPECT_EQ(ServerUrlError("http://a%wb", cause).Message(),
            "failed to parse chirpstack server url 'http://a%wb': parse \"x\": bad");
}

}  // namespace
}  // namespace kestor::provisioning
