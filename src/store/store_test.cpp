/*
 * Runs the store against a real temporary directory: uplinks go in as JSON text, and the checks
 * read back register cells, kept documents, the bytes of the saved files and the captured log
 * lines. A shared fixture holds the directory, the log capture, the config loader and the store. A
 * typical test gives a mapping as YAML, builds the store from it, calls LoadStore() where the
 * start-up state matters, feeds uplinks and saves; some then build a second store on the same
 * directory to see what a restart finds. The usual persist interval is one hour, so the background
 * task stays quiet and log counts are exact; the persist task's own tests shorten it. Log texts
 * and file contents are compared literally, so a change of wording or number format in the store
 * shows up here.
 */
#include "store/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "store/json_text.hpp"
#include "support/log_capture.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "util/status_board.hpp"

namespace kestor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

// A fresh directory for the life of one object, removed with its contents on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kestor-store-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer and
    // not a literal. It returns a pointer into that buffer; the assignment copies the text before
    // `tmpl` goes away.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // A directory its owner may not write cannot be emptied, so the owner's rights are put back on
    // the top directory before the removal. Both calls report through `ec`, which keeps the
    // destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Gives the file's bytes unchanged. A file that cannot be opened reads as an empty string, so a
// missing file appears as a failed comparison and not as an exception.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held before. The stream closes on return, so the bytes are in place when
// the store reads them.
void Write(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

mode_t ModeOf(const fs::path& p) {
  // Zeroed first: if stat fails, the mode comes out as 0 and the comparison with 0600 or 0700
  // fails. The word `struct` is needed because a function has the same name.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask removes the file type bits, so a regular file's 0100600 compares as 0600.
  return st.st_mode & 07777;
}

using test::LogCapture;

// The lower-case form. Tests that pass the upper-case spelling instead check how letter case is
// treated in mapping lookups and in document keys.
constexpr const char* kEui = "0004a30b001c2d3e";

class StoreTest : public testing::Test {
 protected:
  // A store on a fresh directory with the given mapping list (YAML of the `mapping` key).
  Store& Make(const std::string& mapping_yaml = "[]", std::chrono::nanoseconds interval = 1h) {
    // The text stays in `loader_`, so Restarted() can decode the same mapping list again for a
    // second store.
    auto st = loader_.ReadText("mapping: " + mapping_yaml, "yaml");
    EXPECT_TRUE(st) << st.error().Message();
    Config config;
    config.data_dir = dir_.Path().string();
    config.mapping = DecodedMappings(loader_);
    // The braces set the first option, the persist interval; the limit on unmapped entries and the
    // uplink reader keep their defaults. Tests that need those build the store themselves.
    store_ = std::make_unique<Store>(config, StoreOptions{interval});
    return *store_;
  }
  // A mapping list with one device holding the entries (YAML flow maps).
  static std::string OneDevice(const std::vector<std::string>& entries, std::string eui = kEui) {
    // Builds YAML flow text: the entries "{addr: 1}" and "{addr: 2}" give "[{devEUI: <eui>,
    // register: [{addr: 1}, {addr: 2}]}]".
    std::string out = "[{devEUI: " + eui + ", register: [";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? ", " : "") + entries[i];
    return out + "]}]";
  }
  fs::path File(std::string_view name) const { return dir_.Path() / name; }
  // A second store on the same folder with the same mappings, loaded: what a restart finds.
  std::unique_ptr<Store> Restarted() {
    // The first store stays alive in `store_`, so a test can compare the reloaded state with the
    // original. The new store gets an hour's interval and does not save by itself during a test.
    Config config;
    config.data_dir = dir_.Path().string();
    config.mapping = DecodedMappings(loader_);
    auto again = std::make_unique<Store>(config, StoreOptions{1h});
    again->LoadStore();
    return again;
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // store joins its persist task while the log capture and the directory still exist.
  TempDir dir_;
  // Debug level is needed because the "register not updated" lines are logged at that level.
  LogCapture logs_{Level::kDebug};
  config::Loader loader_;
  std::unique_ptr<Store> store_;
};

// ---- uplink decoding, applied (the cases of the decoding itself: uplink_decoder_test.cpp) ----

const std::string kTemp = R"({"fPort":2,"objectJSON":"{\"temp\":21.5}"})";

// An "@age" entry declared as float32 still gets one age cell, as the length of 1 shows, and an
// uplink sets its age back to 0.
TEST_F(StoreTest, AgeEntryRestartsTheAgeWhateverItsType) {
  Store& store = Make(OneDevice({"{addr: 11, type: float32, value: '@age', port: 2}"}));
  // The age reads in whole minutes: 91 s gives 1, with 29 s to spare before it would read 2 on a
  // slow machine.
  const auto earlier = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) - 91s;
  store.RegisterMap().Load({{11, RegisterValue{0, RegisterType::kAge, earlier}}});
  EXPECT_EQ(store.RegisterMap().Get(11), 1);
  ASSERT_TRUE(store.SaveDeviceData(kEui, kTemp));
  EXPECT_EQ(store.RegisterMap().Get(11), 0);
  EXPECT_EQ(store.RegisterMap().Snapshot().at(11).type, RegisterType::kAge);
  EXPECT_EQ(store.RegisterMap().Len(), 1u);
}

// One uplink meets an unknown type, a good entry, a path the document lacks and another good
// entry. The unknown type is logged as a failure, the missing value as a debug line, and the call
// still succeeds.
TEST_F(StoreTest, FailingEntryDoesNotStopTheOthers) {
  Store& store = Make(OneDevice({"{addr: 10, type: bogus, value: v}", "{addr: 11, type: uint16, value: v}",
                                 "{addr: 12, type: uint16, value: missing}", "{addr: 13, type: int16, value: v}"}));
  ASSERT_TRUE(store.SaveDeviceData(kEui, R"({"v":3})"));
  // Addresses 10 and 12 read 0 because they have no cell, not because 0 was written; the length of
  // 2 below tells the two apart.
  EXPECT_EQ(store.RegisterMap().GetMany(10, 4), (std::vector<std::uint16_t>{0, 3, 0, 3}));
  EXPECT_EQ(store.RegisterMap().Len(), 2u);
  EXPECT_EQ(logs_.Count("failed to save register value"), 1);
  EXPECT_EQ(logs_.Count(R"(register not updated: value 'missing' is null: {"v":3})"), 1);
  EXPECT_THAT(logs_.With("register not updated")[0], HasSubstr("DEBU"));
}

// Normalising sorts the keys at each level, replaces the objectJSON text by the object it holds,
// and writes numbers in their shortest form: 2.50 becomes 2.5, 3.0 becomes 3 and 1e21 becomes
// 1e+21. Numbers pass through a double, so 9007199254740993 (2^53 + 1) comes out as
// 9007199254740992.
TEST_F(StoreTest, DocumentIsNormalisedStoredAndLogged) {
  Store& store = Make();
  const std::string payload =
      R"({"fPort":2,"devEUI":"AASjCwAcLT4=","big":9007199254740993,"f":2.50,"i":3.0,"tiny":1e-7,"huge":1e21,)"
      R"("objectJSON":"{\"z\":1,\"a\":[true,null,\"x\\\"y\"]}","b":{"y":1,"x":2}})";
  ASSERT_TRUE(store.SaveDeviceData("0004A30B001C2D3E", payload));
  const std::string want =
      R"({"b":{"x":2,"y":1},"big":9007199254740992,"devEUI":"AASjCwAcLT4=","f":2.5,"fPort":2,"huge":1e+21,)"
      R"("i":3,"objectJSON":{"a":[true,null,"x\"y"],"z":1},"tiny":1e-7})";
  // The log line, the kept document and the saved file share this one form, so the expected text
  // serves both checks here.
  EXPECT_EQ(logs_.Count("Saving json data: []uint8 " + want), 1);
  EXPECT_THAT(logs_.With("Saving json data")[0], HasSubstr("INFO"));
  auto doc = store.GetDeviceData("0004A30B001C2D3E-2");  // the EUI as handed over
  ASSERT_TRUE(doc);
  EXPECT_EQ(jsontext::Encode(*doc), want);
  // Document keys keep the letter case the uplink came with, unlike the search for a device's
  // mapping, so the lower-case key finds nothing.
  EXPECT_FALSE(store.GetDeviceData("0004a30b001c2d3e-2"));
}

// Four uplinks leave three documents: the second one on port 2 replaces the first, and the one
// without fPort is filed under port 0.
TEST_F(StoreTest, OneDocumentPerDeviceAndPortLatestWins) {
  Store& store = Make();
  ASSERT_TRUE(store.SaveDeviceData(kEui, R"({"fPort":1,"n":1})"));
  ASSERT_TRUE(store.SaveDeviceData(kEui, R"({"fPort":2,"n":2})"));
  ASSERT_TRUE(store.SaveDeviceData(kEui, R"({"fPort":2,"n":3})"));
  ASSERT_TRUE(store.SaveDeviceData(kEui, R"({"n":4})"));
  EXPECT_EQ(store.DeviceDataLen(), 3u);
  EXPECT_EQ((*store.GetDeviceData(std::string(kEui) + "-1"))["n"], 1);
  EXPECT_EQ((*store.GetDeviceData(std::string(kEui) + "-2"))["n"], 3);
  EXPECT_EQ((*store.GetDeviceData(std::string(kEui) + "-0"))["n"], 4);
}

// A document handed over already decoded takes the same path as text: its objectJSON string is
// still parsed, and the mapping path `object.t` reads from the result. The log line differs just
// in the kind it names, a map here and bytes for an MQTT payload.
TEST_F(StoreTest, DecodedDocumentIsTakenAsIs) {
  Store& store = Make(OneDevice({"{addr: 10, type: uint16, value: object.t}"}));
  ASSERT_TRUE(store.SaveDeviceDocument(kEui, nlohmann::json{{"fPort", 5}, {"objectJSON", R"({"t":8})"}}));
  EXPECT_EQ(store.RegisterMap().Get(10), 8);
  EXPECT_EQ(logs_.Count(R"(Saving json data: map[string]interface {} {"fPort":5,"objectJSON":{"t":8}})"), 1);
}

// One payload that must be refused, with the part of the error message that tells which check
// refused it.
struct BadUplink {
  // Used as the test's name suffix, so it may hold only letters and digits.
  const char* name;
  std::string payload;
  const char* error;
};

class BadUplinkTest : public StoreTest, public testing::WithParamInterface<BadUplink> {};

// The mapping reads fPort, which the objectJSON cases do carry. An empty register map therefore
// shows that the document is checked as a whole before its entries are applied, and the missing
// log line shows that the check also comes before logging.
TEST_P(BadUplinkTest, NothingIsRecorded) {
  Store& store = Make(OneDevice({"{addr: 10, type: uint16, value: fPort}"}));
  auto st = store.SaveDeviceData(kEui, GetParam().payload);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr(GetParam().error));
  EXPECT_EQ(store.DeviceDataLen(), 0u);
  EXPECT_EQ(store.RegisterMap().Len(), 0u);
  EXPECT_EQ(logs_.Count("Saving json data"), 0);
}

// The last three cases are valid JSON outside and broken inside: text in objectJSON that does not
// parse, or parses to something other than an object, refuses the whole uplink.
INSTANTIATE_TEST_SUITE_P(
    Store, BadUplinkTest,
    testing::Values(BadUplink{"NotJson", "{fPort:1}", "parse error"}, BadUplink{"Empty", "", "parse error"},
                    BadUplink{"Array", "[1]", "cannot decode array"}, BadUplink{"Null", "null", "cannot decode null"},
                    BadUplink{"ObjectJsonEmptyText", R"({"fPort":1,"objectJSON":""})", "parse error"},
                    BadUplink{"ObjectJsonNotJson", R"({"fPort":1,"objectJSON":"{"})", "parse error"},
                    BadUplink{"ObjectJsonArray", R"({"fPort":1,"objectJSON":"[1]"})",
                              "cannot decode array as objectJSON"}),
    [](const auto& info) { return info.param.name; });

// The counterpart of the refused texts above: an objectJSON that is no string does not refuse the
// uplink. The number 5 is replaced by an empty object, while null stays null. The two uplinks use
// ports 0 and 1 so that both documents can be read back.
TEST_F(StoreTest, ObjectJsonOfAnotherKindBecomesAnEmptyObject) {
  Store& store = Make();
  ASSERT_TRUE(store.SaveDeviceData(kEui, R"({"objectJSON":5})"));
  ASSERT_TRUE(store.SaveDeviceData(kEui, R"({"fPort":1,"objectJSON":null})"));
  EXPECT_EQ(jsontext::Encode(*store.GetDeviceData(std::string(kEui) + "-0")), R"({"objectJSON":{}})");
  EXPECT_EQ(jsontext::Encode(*store.GetDeviceData(std::string(kEui) + "-1")), R"({"fPort":1,"objectJSON":null})");
}

// The two mappings differ just in the letter case of the EUI. The upper-case uplink is served by
// the first one in list order although the second is spelled the same way, so register 2 stays
// empty.
TEST_F(StoreTest, DeviceIsFoundWithoutRegardToCaseFirstMappingWins) {
  Store& store = Make(R"([{devEUI: 0004a30b001c2d3e, register: [{addr: 1, type: uint16, value: v}]},
                          {devEUI: 0004A30B001C2D3E, register: [{addr: 2, type: uint16, value: v}]}])");
  ASSERT_TRUE(store.SaveDeviceData("0004A30B001C2D3E", R"({"v":9})"));
  EXPECT_EQ(store.RegisterMap().Get(1), 9);
  EXPECT_EQ(store.RegisterMap().Get(2), 0);
}

// A device without a mapping still gets its document kept, but no register cell is created for it.
TEST_F(StoreTest, UnmappedDeviceIsStoredOnly) {
  Store& store = Make(OneDevice({"{addr: 1, type: uint16, value: v}"}));
  ASSERT_TRUE(store.SaveDeviceData("ffffffffffffffff", R"({"v":9})"));
  EXPECT_EQ(store.DeviceDataLen(), 1u);
  EXPECT_EQ(store.RegisterMap().Len(), 0u);
}

// Here the text goes straight to a single entry: no document is kept and no mapping is searched.
// The objectJSON member is already an object, and `object.x` finds the value in it all the same.
TEST_F(StoreTest, SaveRegisterValueReadsTheJsonText) {
  Store& store = Make();
  RegisterInfo entry;
  entry.address = 5;
  entry.type = "uint16";
  entry.kind = RegisterKind::kUint16;
  entry.value = "object.x";
  entry.port = 2;
  ASSERT_TRUE(store.SaveRegisterValue(R"({"objectJSON":{"x":7}})", entry, 2));
  EXPECT_EQ(store.RegisterMap().Get(5), 7);
  // The entry is bound to port 2, so port 3 is a skip: it returns success and leaves the earlier 7
  // in place.
  ASSERT_TRUE(store.SaveRegisterValue(R"({"objectJSON":{"x":8}})", entry, 3));  // other port: skipped
  EXPECT_EQ(store.RegisterMap().Get(5), 7);
  entry.type = "uint64";
  // An entry built by hand carries its type both as text and as a kind, so the kind is derived
  // again after the text changes. The error message quotes the text.
  entry.kind = KindOfType(entry.type);
  auto st = store.SaveRegisterValue(R"({"objectJSON":{"x":8}})", entry, 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unknown register type: 'uint64'");
}

// ---- data directory ----

struct DirCase {
  // Becomes part of the test's name, so letters and digits only.
  const char* name;
  std::string data_dir;  // relative to the working directory (a fresh temp dir)
  std::string want;      // relative to the working directory
};

class DataDirTest : public StoreTest, public testing::WithParamInterface<DirCase> {};

// Checks the resolved path, that the directory was created, and that a save really lands in it.
TEST_P(DataDirTest, ResolvesAgainstTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  // The working directory belongs to the whole process. It is put back at the end, after the inner
  // block has destroyed the store, because the fixture removes this directory later and other
  // tests depend on theirs.
  fs::current_path(dir_.Path());
  Config config;
  config.data_dir = GetParam().data_dir;
  {
    config.mapping = DecodedMappings(loader_);
    Store store(config, StoreOptions{1h});
    const fs::path want = (dir_.Path() / GetParam().want).lexically_normal();
    // Normalising "." or "data/" leaves a path that ends in a slash and has no file name; taking
    // the parent path drops that slash. The store is expected to give its directory without one.
    EXPECT_EQ(store.DataDir(), want.has_filename() ? want : want.parent_path());
    EXPECT_TRUE(fs::is_directory(store.DataDir()));
    ASSERT_TRUE(store.SaveStore());
    EXPECT_TRUE(fs::is_regular_file(store.DataDir() / "devicedata.json"));
  }
  fs::current_path(old);
}

// The nested case expects "a/b/../c" to be reduced to "a/c", so the reported directory holds no
// dot segments.
INSTANTIATE_TEST_SUITE_P(Store, DataDirTest,
                         testing::Values(DirCase{"Empty", "", "."}, DirCase{"Relative", "state", "state"},
                                         DirCase{"TrailingSlash", "data/", "data"},
                                         DirCase{"Nested", "a/b/../c", "a/c"}),
                         [](const auto& info) { return info.param.name; });

// Both levels are missing at first, and both must come out as 0700, not just the last one. The
// files hold device state and are expected to be readable by their owner alone.
TEST_F(StoreTest, NewDataDirIsPrivateAndFilesAreOwnerOnly) {
  Config config;
  config.data_dir = (dir_.Path() / "x" / "state").string();
  config.mapping = DecodedMappings(loader_);
  Store store(config, StoreOptions{1h});
  EXPECT_EQ(ModeOf(dir_.Path() / "x"), 0700u);
  EXPECT_EQ(ModeOf(store.DataDir()), 0700u);
  ASSERT_TRUE(store.SaveStore());
  for (auto name : {kDeviceDataFile, kRegisterMapFile, kActivationsFile}) {
    EXPECT_EQ(ModeOf(store.DataDir() / name), 0600u) << name;
  }
}

TEST_F(StoreTest, DataDirThatCannotBeCreatedIsFatal) {
  // A regular file stands where a parent directory is needed, so creating the data directory fails
  // whatever user runs the test.
  Write(dir_.Path() / "file", "x");
  // The hook throws so that the fatal error leaves the constructor as an exception that can be
  // checked here, instead of ending the test program.
  log::SetFatalHook([] { throw std::runtime_error("fatal"); });
  Config config;
  config.data_dir = (dir_.Path() / "file" / "state").string();
  EXPECT_THROW(Store(config, StoreOptions{1h}), std::runtime_error);
  // The hook is set outside the fixture and would outlive this test, so it is cleared before
  // anything else can fail.
  log::SetFatalHook(nullptr);
  const auto fatal = logs_.With("Failed to create data dir: '" + config.data_dir + "'");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_THAT(fatal[0], HasSubstr("FATA"));
  EXPECT_THAT(fatal[0], HasSubstr("error="));
}

// ---- saving and loading ----

TEST_F(StoreTest, FreshDirectoryLoadsQuietlyAndSavesEmptyTables) {
  Store& store = Make();
  store.LoadStore();
  // A first start without state files is normal and must log nothing. The message after `<<` is
  // evaluated just when the check fails, so indexing the first line does not touch an empty list.
  EXPECT_TRUE(logs_.Lines().empty()) << logs_.Lines()[0];
  EXPECT_EQ(store.DeviceDataLen(), 0u);
  EXPECT_EQ(store.RegisterMap().Len(), 0u);
  EXPECT_EQ(store.Activations().Len(), 0u);
  ASSERT_TRUE(store.SaveStore());
  // Empty tables are written as an empty object, not as null and not by leaving the file out.
  EXPECT_EQ(Read(File("devicedata.json")), "{}");
  EXPECT_EQ(Read(File("register-map.json")), "{}");
  EXPECT_EQ(Read(File("activations.json")), "{}");
  const auto took = logs_.With("Persisting store took: ");
  ASSERT_EQ(took.size(), 1u);
  EXPECT_THAT(took[0], testing::ContainsRegex(R"(Persisting store took: [0-9.]+(ns|µs|ms|s))"));
}

// Takes one value of each kind through a save and a restart: a signed number, an age cell,
// downlink cells, a document with an escaped quote and a non-ASCII letter, and an activation.
TEST_F(StoreTest, SavedStateLoadsBackWhole) {
  const std::string mapping = R"([{devEUI: 0004a30b001c2d3e, register: [
      {addr: 10, type: int16, value: object.t}, {addr: 11, type: uint16, value: '@age'},
      {addr: 20, type: downlink, value: '0102'}, {addr: 30, type: downlink-var, len: 2}]}])";
  {
    Store& store = Make(mapping);
    store.LoadStore();
    ASSERT_TRUE(store.SaveDeviceData(kEui, R"({"fPort":2,"object":{"t":-5},"s":"a\"b\u00e9"})"));
    // Writes to the downlink cell as a Modbus client would. The 77 must not survive the restart,
    // which is checked further down.
    ASSERT_TRUE(store.RegisterMap().SetModbus(20, 77));
    DeviceActivation a;
    a.dev_eui = {1, 2, 3};
    a.f_cnt_up = 5;
    store.Activations().Set(kEui, a);
    ASSERT_TRUE(store.SaveStore());
  }
  const std::string saved_devices = Read(File("devicedata.json"));
  EXPECT_EQ(saved_devices, R"({"0004a30b001c2d3e-2":{"fPort":2,"object":{"t":-5},"s":"a\"b)"
                           "\xC3\xA9"
                           R"("}})");
  const auto saved_registers = nlohmann::json::parse(Read(File("register-map.json")));
  EXPECT_EQ(saved_registers.size(), 2u);  // no downlink cells
  EXPECT_TRUE(saved_registers.contains("10"));
  EXPECT_TRUE(saved_registers.contains("11"));
  // The bytes 1, 2, 3 are AQID in base64. Fields of the activation that were left at their
  // defaults do not appear in the file.
  EXPECT_EQ(Read(File("activations.json")), R"({"0004a30b001c2d3e":{"dev_eui":"AQID","f_cnt_up":5}})");

  const auto restarted = Restarted();
  Store& again = *restarted;
  EXPECT_EQ(logs_.Count("WARN"), 0);
  EXPECT_EQ(again.GetDeviceData(std::string(kEui) + "-2"), store_->GetDeviceData(std::string(kEui) + "-2"));
  // The register holds 16 bits, so the signed value -5 reads as 65536 - 5 = 65531.
  EXPECT_EQ(again.RegisterMap().Get(10), 65531);
  EXPECT_EQ(again.RegisterMap().Get(11), 0);
  EXPECT_EQ(again.RegisterMap().Snapshot().at(11).type, RegisterType::kAge);
  EXPECT_EQ(again.RegisterMap().Get(20), 0);  // downlink cells start at 0 after every start
  EXPECT_TRUE(again.RegisterMap().IsDownlinkReg(20));
  EXPECT_EQ(again.Activations().Get(kEui), store_->Activations().Get(kEui));
  ASSERT_TRUE(again.SaveStore());
  // Loading and saving without an uplink in between must reproduce the same bytes, or the file
  // would drift with each restart.
  EXPECT_EQ(Read(File("devicedata.json")), saved_devices);
}

// Two devices of one layout in units 2 and 3 and one in the default unit, all at address 10.
const std::string kUnitsMapping = R"([
    {devEUI: 0004a30b001c0002, unitId: 2, register: [{addr: 10, type: int16, value: object.t},
                                                     {addr: 12, type: downlink, value: '01'}]},
    {devEUI: 0004a30b001c0003, unitId: 3, register: [{addr: 10, type: int16, value: object.t}]},
    {devEUI: 0004a30b001c0001, register: [{addr: 10, type: int16, value: object.t}]}])";

// The three devices write different values to the same address 10, so a mix-up between units shows
// as a wrong number. The downlink cell at 12 must exist in unit 2 and not in the default unit.
TEST_F(StoreTest, UnitsKeepTheirRegistersApartAndAcrossARestart) {
  {
    Store& store = Make(kUnitsMapping);
    store.LoadStore();
    ASSERT_TRUE(store.SaveDeviceData("0004a30b001c0002", R"({"object":{"t":2}})"));
    ASSERT_TRUE(store.SaveDeviceData("0004a30b001c0003", R"({"object":{"t":3}})"));
    ASSERT_TRUE(store.SaveDeviceData("0004a30b001c0001", R"({"object":{"t":1}})"));
    EXPECT_EQ(store.RegisterMap().Get(10), 1);
    EXPECT_EQ(store.Units().Find(2)->Get(10), 2);
    EXPECT_EQ(store.Units().Find(3)->Get(10), 3);
    EXPECT_TRUE(store.Units().Find(2)->IsDownlinkReg(12));
    EXPECT_FALSE(store.RegisterMap().IsDownlinkReg(12));
    // A unit that no mapping names has no register map, and the lookup gives a null pointer, which
    // callers have to check.
    EXPECT_EQ(store.Units().Find(4), nullptr);
    ASSERT_TRUE(store.SaveStore());
  }
  // register-map.json holds the default unit alone, in its usual form; the others are beside it.
  const auto defaults = nlohmann::json::parse(Read(File("register-map.json")));
  EXPECT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults["10"]["Val"], 1);
  const auto units = nlohmann::json::parse(Read(File("register-map-units.json")));
  EXPECT_EQ(units.size(), 2u);
  EXPECT_EQ(units["2"]["10"]["Val"], 2);
  EXPECT_EQ(units["3"]["10"]["Val"], 3);
  EXPECT_FALSE(units["2"].contains("12"));  // downlink cells are never saved
  EXPECT_EQ(ModeOf(File("register-map-units.json")), 0600u);

  const auto again = Restarted();
  EXPECT_EQ(logs_.Count("WARN"), 0);
  EXPECT_EQ(again->RegisterMap().Get(10), 1);
  EXPECT_EQ(again->Units().Find(2)->Get(10), 2);
  EXPECT_EQ(again->Units().Find(3)->Get(10), 3);
  EXPECT_TRUE(again->Units().Find(2)->IsDownlinkReg(12));
}

// The junk text tests both halves: reading it would log a warning, and writing would replace it.
TEST_F(StoreTest, WithoutUnitsTheUnitFileIsNeitherReadNorWritten) {
  Write(File("register-map-units.json"), "not json, and nobody reads it");
  Store& store = Make(OneDevice({"{addr: 10, type: int16, value: object.t}"}));
  store.LoadStore();
  ASSERT_TRUE(store.SaveStore());
  EXPECT_EQ(logs_.Count("WARN"), 0);
  EXPECT_EQ(Read(File("register-map-units.json")), "not json, and nobody reads it");
}

// The file holds a good unit, a valid unit number that no mapping uses, and the key "x", which is
// no number. Just "x" counts as an error; unit 9 is skipped without one.
TEST_F(StoreTest, UnitFileThatFailsToLoadIsCopiedAsideAndUnitsNoLongerMappedAreLeftOut) {
  Write(File("register-map-units.json"),
        R"({"2":{"10":{"Val":22,"Type":0,"UpdatedAt":"2025-10-09T16:11:27Z"}},)"
        R"("9":{"10":{"Val":99,"Type":0,"UpdatedAt":"2025-10-09T16:11:27Z"}},"x":{}})");
  Store& store = Make(kUnitsMapping);
  store.LoadStore();
  EXPECT_EQ(logs_.Count("failed to unmarshal unit register maps: 'x' is not a unit id (1 to 247)"), 1);
  EXPECT_EQ(logs_.Count("Kept a copy of the state file that failed to load"), 1);
  EXPECT_EQ(store.Units().Find(2)->Get(10), 22);  // what decoded is kept
  EXPECT_EQ(store.Units().Find(9), nullptr);
  ASSERT_TRUE(store.SaveStore());
  // The next save writes the units served now, so unit 9 drops out of the state file. Its
  // registers remain in the copy set aside by the failed load.
  EXPECT_FALSE(nlohmann::json::parse(Read(File("register-map-units.json"))).contains("9"));
  std::size_t copies = 0;
  for (const auto& e : fs::directory_iterator(dir_.Path())) {
    if (e.path().filename().string().starts_with("register-map-units.json.bad-")) ++copies;
  }
  EXPECT_EQ(copies, 1u);
}

// Downlink cells are laid over what the file held. A variable downlink takes its own address as
// trigger and the next `len` addresses as data: address 100 with length 2 covers 100 to 102, so
// the loaded cell 101 is replaced and 103 keeps its 7.
TEST_F(StoreTest, DownlinkCellsReplaceLoadedCells) {
  Write(File("register-map.json"), R"({"30":{"Val":5,"Type":0,"UpdatedAt":"2025-10-09T16:11:27Z"},)"
                                   R"("101":{"Val":6,"Type":0,"UpdatedAt":"2025-10-09T16:11:27Z"},)"
                                   R"("103":{"Val":7,"Type":0,"UpdatedAt":"2025-10-09T16:11:27Z"}})");
  Store& store = Make(OneDevice({"{addr: 30, type: downlink, value: '01'}", "{addr: 100, type: downlink-var, len: 2}",
                                 "{addr: 65535, type: downlink-var, len: 1}"}));
  store.LoadStore();
  const auto cells = store.RegisterMap().Snapshot();
  EXPECT_EQ(cells.at(30).type, RegisterType::kDownlink);
  EXPECT_EQ(cells.at(30).val, 0);
  EXPECT_EQ(cells.at(100).type, RegisterType::kDownlinkVarTrigger);
  EXPECT_EQ(cells.at(101).type, RegisterType::kDownlinkVar);
  EXPECT_EQ(cells.at(101).val, 0);
  EXPECT_EQ(cells.at(102).type, RegisterType::kDownlinkVar);
  EXPECT_EQ(cells.at(103).type, RegisterType::kValue);
  EXPECT_EQ(cells.at(103).val, 7);
  EXPECT_EQ(cells.at(65535).type, RegisterType::kDownlinkVarTrigger);
  EXPECT_EQ(cells.at(0).type, RegisterType::kDownlinkVar);  // wraps
  // The cells are 30, 100 to 103, 65535 and 0. Address 65535 with length 1 puts its data cell at
  // 65536, which wraps to 0.
  EXPECT_EQ(cells.size(), 7u);
}

TEST_F(StoreTest, AgeCellsOfDevicesNeverHeardReadNeverSetUntilTheFirstUplink) {
  // 11: in the file, kept as it was; 12: missing, created never set; 13: downlink wins over "@age".
  Write(File("register-map.json"), R"({"11":{"Val":0,"Type":1,"UpdatedAt":"2025-10-09T16:11:27Z"}})");
  Store& store = Make(OneDevice({"{addr: 11, type: uint16, value: '@age'}", "{addr: 12, type: int16, value: '@age'}",
                                 "{addr: 13, type: downlink, value: '@age'}"}));
  store.LoadStore();
  const auto cells = store.RegisterMap().Snapshot();
  EXPECT_EQ(cells.at(11).updated_at, *ParseTimestamp("2025-10-09T16:11:27Z"));
  // The zero time marks a cell whose device has not been heard. Reading it gives 65535 below,
  // while the stored value stays 0.
  EXPECT_EQ(cells.at(12), (RegisterValue{0, RegisterType::kAge, kZeroTime}));
  EXPECT_EQ(cells.at(13).type, RegisterType::kDownlink);
  EXPECT_EQ(store.RegisterMap().Get(12), 65535);
  // The file form does not change: the never-set cell is written as the format writes the zero time.
  ASSERT_TRUE(store.SaveStore());
  EXPECT_THAT(Read(File("register-map.json")),
              HasSubstr(R"("12":{"Val":0,"Type":1,"UpdatedAt":"0001-01-01T00:00:00Z"})"));
  // The uplink carries no measured value at all. For an "@age" entry its arrival is enough to set
  // the age to 0.
  ASSERT_TRUE(store.SaveDeviceData(kEui, R"({"fPort":2})"));
  EXPECT_EQ(store.RegisterMap().Get(12), 0);
}

// The second uplink is spelled in upper case and counts for the same device, giving 2. It carries
// neither fCnt nor rxInfo, so those facts must be gone: they describe the last uplink and are not
// merged. The rxInfo record with a text as rssi must not make the first uplink fail.
TEST_F(StoreTest, ActivityOfMappedDevicesIsRecordedPerUplink) {
  Store& store = Make(OneDevice({"{addr: 10, type: int16, value: object.t}"}));
  EXPECT_FALSE(store.Activity().Get(kEui));
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(store.SaveDeviceData(kEui, R"({"fPort":2,"fCnt":7,"object":{"t":1},"rxInfo":[{"rssi":-90,"loRaSNR":3.5},)"
                                         R"({"rssi":-71,"loRaSNR":-2},{"rssi":"x"}]})"));
  ASSERT_TRUE(store.SaveDeviceData("0004A30B001C2D3E", R"({"fPort":3,"objectJSON":"{\"t\":2}"})"));
  ASSERT_TRUE(store.SaveDeviceData("1111111111111111", R"({"fPort":3})"));  // unmapped: not recorded
  const auto seen = store.Activity().Get(kEui);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->uplink_count, 2u);
  EXPECT_GE(seen->last_uplink, before);
  EXPECT_EQ(seen->facts.f_port, 3);
  EXPECT_FALSE(seen->facts.f_cnt);  // facts of the last uplink only
  EXPECT_FALSE(seen->facts.rssi);
  ASSERT_TRUE(seen->document);
  EXPECT_EQ(*seen->document, R"({"fPort":3,"objectJSON":{"t":2}})");
  EXPECT_FALSE(store.Activity().Get("1111111111111111"));
}

// A ChirpStack v4 document through the v4 reading: the same registers as a v3 one, the SNR from
// "snr"; a document that names another device than its topic, or none, is refused whole.
TEST_F(StoreTest, V4DocumentsMustNameTheDeviceOfTheirTopic) {
  ASSERT_TRUE(loader_.ReadText("mapping: " + OneDevice({"{addr: 10, type: int16, value: object.t, factor: 10}",
                                                        "{addr: 11, type: uint16, value: fCnt}"}),
                               "yaml"));
  Config config;
  config.data_dir = dir_.Path().string();
  config.mapping = DecodedMappings(loader_);
  // Built here and not through Make(), because the reader for v4 documents has to be passed along
  // with the interval and the limit.
  store_ = std::make_unique<Store>(config, StoreOptions{1h, kDefaultMaxUnmappedEntries, &ReadUplinkFactsV4});
  Store& store = *store_;

  // The topic's letter case does not matter.
  ASSERT_TRUE(store.SaveDeviceData("0004A30B001C2D3E",
                                   R"({"deviceInfo":{"devEui":"0004a30b001c2d3e","deviceName":"cellar"},"fPort":2,)"
                                   R"("fCnt":9,"object":{"t":21.0},"rxInfo":[{"rssi":-80,"snr":6.5,"loRaSNR":1}]})"));
  // The factor is applied before the value is stored: 21.0 times 10 is 210.
  EXPECT_EQ(store.RegisterMap().Get(10), 210);
  EXPECT_EQ(store.RegisterMap().Get(11), 9);
  auto seen = store.Activity().Get(kEui);
  ASSERT_TRUE(seen);
  // The record carries both spellings with different numbers; 6.5 shows that the v4 reading took
  // "snr" and not the 1 under "loRaSNR".
  EXPECT_EQ(seen->facts.snr, 6.5);
  EXPECT_EQ(seen->facts.rssi, -80);

  // Another device, no device at all, and a devEui that is not text. Had one been applied,
  // register 10 would read 10 (1 times 10) and register 11 would read 10, so the unchanged 210 and
  // 9 below show that nothing got through.
  for (const char* doc : {R"({"deviceInfo":{"devEui":"0004a30b001c2d3f"},"fPort":2,"fCnt":10,"object":{"t":1}})",
                          R"({"fPort":2,"fCnt":10,"object":{"t":1}})",
                          R"({"deviceInfo":{"devEui":7},"fPort":2,"fCnt":10,"object":{"t":1}})"}) {
    auto refused = store.SaveDeviceData(kEui, doc);
    ASSERT_FALSE(refused) << doc;
    EXPECT_THAT(refused.error().Message(), HasSubstr("uplink refused: the document names device '")) << doc;
  }
  EXPECT_THAT(logs_.Text(), testing::Not(HasSubstr("0004a30b001c2d3f-2")));
  EXPECT_EQ(store.RegisterMap().Get(10), 210);
  EXPECT_EQ(store.RegisterMap().Get(11), 9);
  EXPECT_EQ(store.Activity().Get(kEui)->uplink_count, 1u);
  EXPECT_EQ(store.DeviceDataLen(), 1u);
}

// A state file that must fail to load, with the warning it has to cause.
struct BadFileCase {
  const char* name;
  std::string_view file;
  std::string content;
  const char* warning;  // the start of the warning message
};

class BadFileTest : public StoreTest, public testing::WithParamInterface<BadFileCase> {};

// A file that does not decode must not stop the start or be lost: it is warned about, copied aside
// under a time-stamped name, and the store goes on with usable tables. Later saves replace the
// state file but must leave the copy alone.
TEST_P(BadFileTest, WarnsKeepsACopyAndStartsFromWhatDecoded) {
  const auto& c = GetParam();
  Write(File(c.file), c.content);
  Store& store = Make(OneDevice({"{addr: 30, type: downlink}"}));
  store.LoadStore();
  const auto warnings = logs_.With(c.warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("WARN"));
  // The copy: named in a warning, same bytes, owner only.
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(dir_.Path())) {
    if (e.path().filename().string().starts_with(std::string(c.file) + ".bad-")) copies.push_back(e.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  // The name ends in a UTC time with a resolution of one second. The optional number keeps two
  // copies made within the same second apart, which the second start below may need.
  EXPECT_THAT(copies[0].filename().string(), testing::MatchesRegex(R"(.*\.bad-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?)"));
  EXPECT_EQ(Read(copies[0]), c.content);
  EXPECT_EQ(ModeOf(copies[0]), 0600u);
  EXPECT_EQ(logs_.Count(copies[0].string()), 1);
  // Tables are usable; the downlink cell is there.
  EXPECT_TRUE(store.RegisterMap().IsDownlinkReg(30));
  ASSERT_TRUE(store.SaveDeviceData(kEui, "{}"));
  ASSERT_TRUE(store.SaveStore());
  EXPECT_EQ(Read(copies[0]), c.content);
  // A second start that fails on the same file keeps the first copy too.
  logs_.Clear();
  // The save above replaced the broken file with a good one, so the broken content is written
  // again to make the second load fail as well.
  Write(File(c.file), c.content);
  Config config;
  config.data_dir = dir_.Path().string();
  config.mapping = DecodedMappings(loader_);
  Store again(config, StoreOptions{1h});
  again.LoadStore();
  std::size_t count = 0;
  for (const auto& e : fs::directory_iterator(dir_.Path())) {
    if (e.path().filename().string().starts_with(std::string(c.file) + ".bad-")) ++count;
  }
  EXPECT_EQ(count, 2u);
}

// An empty file is listed as an error: it is not valid JSON, unlike a file holding null, which
// loads as an empty table without a warning.
INSTANTIATE_TEST_SUITE_P(
    Store, BadFileTest,
    testing::Values(
        BadFileCase{"DeviceDataNotJson", kDeviceDataFile, "{\"a\":", "failed to unmarshal device data: parse error"},
        BadFileCase{"DeviceDataArray", kDeviceDataFile, "[]", "failed to unmarshal device data: cannot decode array"},
        BadFileCase{"RegisterMapNotJson", kRegisterMapFile, "garbage", "failed to unmarshal register map: parse error"},
        BadFileCase{"RegisterMapBadValue", kRegisterMapFile, R"({"1":{"Val":"x"}})",
                    "failed to unmarshal register map: register 1: Val"},
        BadFileCase{"RegisterMapEmpty", kRegisterMapFile, "", "failed to unmarshal register map: parse error"},
        BadFileCase{"ActivationsNotJson", kActivationsFile, "{{", "failed to unmarshal activations: parse error"},
        BadFileCase{"ActivationsBadKey", kActivationsFile, R"({"a":{"dev_eui":7}})",
                    "failed to unmarshal activations: activation 'a'"}),
    [](const auto& info) { return info.param.name; });

// The -1 of register 2 does not fit a register and ends the decoding. Register 1 came before it
// and is kept; register 3 came after it and reads 0, although its own value is good.
TEST_F(StoreTest, PartlyDecodedRegisterMapKeepsWhatDecoded) {
  Write(File("register-map.json"), R"({"1":{"Val":1},"2":{"Val":-1},"3":{"Val":3}})");
  Store& store = Make();
  store.LoadStore();
  EXPECT_EQ(logs_.Count("failed to unmarshal register map"), 1);
  EXPECT_EQ(store.RegisterMap().Get(1), 1);
  EXPECT_EQ(store.RegisterMap().Get(3), 0);
}

TEST_F(StoreTest, UnreadableFileWarnsTwice) {
  // File modes do not stop root from reading, so the load would succeed and the expected warnings
  // would not come.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  Write(File("activations.json"), "{}");
  fs::permissions(File("activations.json"), fs::perms::none);
  Store& store = Make();
  store.LoadStore();
  // The failed open does not end the handling of this file: the decoding step reports a failure
  // too. The copy fails as well, since the file cannot be read for that either.
  EXPECT_EQ(logs_.Count("failed to load activations: open "), 1);
  EXPECT_EQ(logs_.Count("failed to unmarshal activations: "), 1);
  EXPECT_EQ(logs_.Count("Failed to keep a copy"), 1);
}

// A file holding null is valid and means no entries. The rest of the test writes to each table and
// saves, to show that they work normally after such a load.
TEST_F(StoreTest, NullFilesLoadAsEmptyUsableTables) {
  for (auto name : {kDeviceDataFile, kRegisterMapFile, kActivationsFile}) Write(File(name), "null");
  Store& store = Make(OneDevice({"{addr: 30, type: downlink}", "{addr: 10, type: uint16, value: v}"}));
  store.LoadStore();
  EXPECT_TRUE(logs_.With("WARN").empty()) << logs_.With("WARN")[0];
  EXPECT_EQ(store.DeviceDataLen(), 0u);
  EXPECT_EQ(store.Activations().Len(), 0u);
  EXPECT_TRUE(store.RegisterMap().IsDownlinkReg(30));
  ASSERT_TRUE(store.SaveDeviceData(kEui, R"({"v":4})"));
  store.Activations().Set(kEui, DeviceActivation{});
  ASSERT_TRUE(store.SaveStore());
  EXPECT_EQ(Read(File("devicedata.json")), R"({"0004a30b001c2d3e-0":{"v":4}})");
  EXPECT_EQ(Read(File("activations.json")), R"({"0004a30b001c2d3e":{}})");
  // Register 10 alone is saved; the downlink cell at 30 is left out of the file.
  EXPECT_EQ(nlohmann::json::parse(Read(File("register-map.json"))).size(), 1u);
}

// The uplink is recorded before the load on purpose. Loading adds the file's two documents to it
// and does not clear the table, giving three.
TEST_F(StoreTest, DeviceDataIsAddedToWhatIsThere) {
  Write(File("devicedata.json"), R"({"a-1":{"x":1},"b-2":null})");
  Store& store = Make();
  ASSERT_TRUE(store.SaveDeviceData("c", R"({"fPort":3})"));
  store.LoadStore();
  EXPECT_EQ(store.DeviceDataLen(), 3u);
  // A stored null is a present document whose value is JSON null, which is different from the
  // empty result for an unknown key.
  EXPECT_EQ(store.GetDeviceData("b-2"), nlohmann::json());
}

// The name is a dot, the state file's name, then ".tmp-" and numbers, as an interrupted save would
// leave it. The second file merely has a similar ending and must stay.
TEST_F(StoreTest, LeftoverTempFilesAreRemovedAtLoad) {
  Write(File(".devicedata.json.tmp-123-4"), "{\"half");
  Write(File("unrelated.tmp-1"), "x");
  Store& store = Make();
  store.LoadStore();
  EXPECT_FALSE(fs::exists(File(".devicedata.json.tmp-123-4")));
  EXPECT_TRUE(fs::exists(File("unrelated.tmp-1")));
}

TEST_F(StoreTest, EachFileIsSavedOnItsOwnAndAFailedOneIsRetried) {
  Store& store = Make(OneDevice({"{addr: 10, type: uint16, value: v}"}));
  ASSERT_TRUE(store.SaveDeviceData(kEui, R"({"v":7})"));
  // A directory in the way of one file at a time: the other two land each time.
  for (const char* failing : {"devicedata.json", "register-map.json", "activations.json"}) {
    SCOPED_TRACE(failing);
    // All three are removed first, so a regular file found afterwards was written by this save and
    // not by an earlier round.
    for (const char* name : {"devicedata.json", "register-map.json", "activations.json"}) fs::remove_all(File(name));
    // A directory that is not empty cannot be replaced by a file, so the write under this name
    // fails, also for root. The save must go on with the other two and name this one in its error.
    fs::create_directories(File(failing) / "in-the-way");
    auto st = store.SaveStore();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(failing));
    for (const char* name : {"devicedata.json", "register-map.json", "activations.json"}) {
      if (std::string_view(name) != failing) {
        EXPECT_TRUE(fs::is_regular_file(File(name))) << name;
      }
    }
    for (const auto& e : fs::directory_iterator(dir_.Path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();  // no temp file left
    }
    // The next save writes it.
    fs::remove_all(File(failing));
    // With the obstacle gone, the same call succeeds and the file is there. A failed save leaves
    // nothing behind that would block the next one.
    ASSERT_TRUE(store.SaveStore());
    EXPECT_TRUE(fs::is_regular_file(File(failing)));
  }
  EXPECT_THAT(Read(File("register-map.json")), HasSubstr("7"));
  EXPECT_THAT(Read(File("devicedata.json")), HasSubstr(R"("v":7)"));
}

TEST_F(StoreTest, ExitGivesTheResultOfTheFinalSave) {
  Store& store = Make();
  fs::create_directories(File("activations.json") / "in-the-way");
  // Exit() returns the status of the final save made by the persist task, so the failure on
  // activations.json reaches the caller. The second call below must give the stored result, with
  // the exit line still logged once.
  auto st = store.Exit();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("activations.json"));
  EXPECT_FALSE(store.Exit());  // the same answer again, no second save
  EXPECT_EQ(logs_.Count("Persisting data on exit"), 1);
  EXPECT_TRUE(fs::is_regular_file(File("devicedata.json")));
}

// ---- bounds on what the network sends ----

TEST_F(StoreTest, UplinkAboveTheSizeLimitIsRefusedWithItsSize) {
  Store& store = Make();
  const std::string head = R"({"pad":")";
  // The head is 8 bytes and the ending 2, so 65536 - 10 = 65526 letters make exactly 65536 bytes.
  // A document of exactly the limit is accepted.
  const std::string at_limit = head + std::string(kMaxUplinkBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxUplinkBytes);
  EXPECT_TRUE(store.SaveDeviceData(kEui, at_limit));
  // This one is 8 + 65536 + 2 = 65546 bytes. The message must give that size, and the second
  // device must leave no document.
  const std::string above = R"({"pad":")" + std::string(kMaxUplinkBytes, 'x') + "\"}";
  auto st = store.SaveDeviceData("0004a30b001c2d3f", above);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "uplink of " + std::to_string(above.size()) + " bytes is above the limit of 65536 bytes");
  EXPECT_EQ(store.DeviceDataLen(), 1u);
}

TEST_F(StoreTest, LargeUplinkIsLoggedCutNormalOnesWhole) {
  Store& store = Make();
  ASSERT_TRUE(store.SaveDeviceData(kEui, R"({"a":1})"));
  EXPECT_EQ(logs_.Count(R"(Saving json data: []uint8 {"a":1})"), 1);
  // 8 + 40000 + 2 = 40010 bytes: under the limit for an uplink, so it is stored, but over the
  // 16384 bytes the log line may show.
  const std::string big = R"({"pad":")" + std::string(40000, 'y') + "\"}";
  ASSERT_TRUE(store.SaveDeviceData(kEui, big));
  const auto lines = logs_.With("Saving json data");
  ASSERT_EQ(lines.size(), 2u);
  // The 200 bytes allow for the time, the level and the closing size note. That note gives the
  // full 40010 bytes, so the cut is visible to a reader of the log.
  EXPECT_LT(lines[1].size(), kMaxLoggedUplinkBytes + 200);
  EXPECT_THAT(lines[1], HasSubstr("... (" + std::to_string(big.size()) + " bytes)"));
}

// Works through the limit with room for three unmapped entries. An update moves an entry to the
// new end of the order without taking more room, and each new key beyond three drops the oldest.
// The mapped device's entry lies outside this count.
TEST_F(StoreTest, UnmappedEntriesAreCappedLeastRecentlyUpdatedFirst) {
  auto st = loader_.ReadText("mapping: " + OneDevice({"{addr: 10, type: uint16, value: v}"}), "yaml");
  ASSERT_TRUE(st);
  Config config;
  config.data_dir = dir_.Path().string();
  config.mapping = DecodedMappings(loader_);
  StoreOptions options{1h};
  options.max_unmapped_entries = 3;
  store_ = std::make_unique<Store>(config, options);
  Store& store = *store_;
  const auto put = [&](const std::string& eui, int port) {
    ASSERT_TRUE(store.SaveDeviceData(eui, R"({"fPort":)" + std::to_string(port) + "}"));
  };
  put(kEui, 1);  // mapped: never counted, never dropped
  put("aaaaaaaaaaaaaaa1", 1);
  put("aaaaaaaaaaaaaaa2", 1);
  put("aaaaaaaaaaaaaaa3", 1);
  put("aaaaaaaaaaaaaaa1", 1);  // updated: now the newest
  put("aaaaaaaaaaaaaaa4", 1);  // drops ...2
  put("aaaaaaaaaaaaaaa4", 2);  // another port is another entry: drops ...3
  // One mapped entry plus the three unmapped ones that are left.
  EXPECT_EQ(store.DeviceDataLen(), 4u);
  for (const char* gone : {"aaaaaaaaaaaaaaa2-1", "aaaaaaaaaaaaaaa3-1"}) EXPECT_FALSE(store.GetDeviceData(gone)) << gone;
  // The newest document of an unmapped device, whatever its port and the case of the EUI asked.
  ASSERT_NE(store.LastUnmappedDocument("AAAAAAAAAAAAAAA4"), nullptr);
  EXPECT_EQ(*store.LastUnmappedDocument("AAAAAAAAAAAAAAA4"), R"({"fPort":2})");
  // This key is already kept, so nothing is dropped. It does become the newest of the device's two
  // ports, and the lookup switches from the port 2 document to this one.
  put("aaaaaaaaaaaaaaa4", 1);
  EXPECT_EQ(*store.LastUnmappedDocument("aaaaaaaaaaaaaaa4"), R"({"fPort":1})");
  EXPECT_EQ(store.LastUnmappedDocument("aaaaaaaaaaaaaaa2"), nullptr);  // dropped
  EXPECT_EQ(store.LastUnmappedDocument(kEui), nullptr);                // mapped
  EXPECT_EQ(store.LastUnmappedDocument("aaaaaaaaaaaaaaa"), nullptr);   // a prefix of an EUI
  for (const std::string& kept : {std::string(kEui) + "-1", std::string("aaaaaaaaaaaaaaa1-1"),
                                  std::string("aaaaaaaaaaaaaaa4-1"), std::string("aaaaaaaaaaaaaaa4-2")}) {
    EXPECT_TRUE(store.GetDeviceData(kept)) << kept;
  }

  // A file saved before a smaller limit is cut to it at load.
  ASSERT_TRUE(store.SaveStore());
  options.max_unmapped_entries = 1;
  store_ = std::make_unique<Store>(config, options);
  store_->LoadStore();
  // The mapped entry plus one unmapped entry. Which unmapped one survives the load is not checked.
  EXPECT_EQ(store_->DeviceDataLen(), 2u);
  EXPECT_TRUE(store_->GetDeviceData(std::string(kEui) + "-1"));
}

// Sends 20 uplinks, each from a different unmapped device, and counts what is kept. No setting
// gives the default, which has room for at least 20; a number in quotes works like a plain one;
// and 0 means no limit, not that nothing is kept.
TEST_F(StoreTest, UnmappedLimitComesFromTheSetting) {
  const struct {
    std::string yaml;
    std::size_t kept;
  } cases[] = {{"", 20},
               {"store: {maxUnmappedEntries: 5}", 5},
               {"store: {maxUnmappedEntries: '4'}", 4},
               {"store: {maxUnmappedEntries: 0}", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    config::Loader loader;
    ASSERT_TRUE(loader.ReadText(c.yaml.empty() ? "mapping: []" : c.yaml, "yaml"));
    Config config;
    TempDir dir;
    config.data_dir = dir.Path().string();
    Store store(config, StoreOptions{1h, GetMaxUnmappedEntries(loader)});
    // Pads the counter to 16 hex digits, the length of an EUI, so each round is another device and
    // makes its own entry.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.SaveDeviceData(fmt::format("{:016x}", i), "{}"));
    EXPECT_EQ(store.DeviceDataLen(), c.kept);
  }
}

// One thread keeps changing 20 documents while three others save at the same time. Each save must
// succeed, and the file left at the end must parse as one whole document with all 20 devices.
TEST_F(StoreTest, ConcurrentSavesEachLeaveOneCompleteSnapshot) {
  Store& store = Make();
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int n = 0; !stop; ++n) {
      for (int d = 0; d < 20; ++d) {
        ASSERT_TRUE(store.SaveDeviceData("dev" + std::to_string(d), R"({"n":)" + std::to_string(n) + "}"));
      }
    }
  });
  std::vector<std::jthread> savers;
  for (int i = 0; i < 3; ++i) {
    savers.emplace_back([&] {
      for (int k = 0; k < 30; ++k) ASSERT_TRUE(store.SaveStore());
    });
  }
  // Clearing the vector joins the savers. The writer is stopped after that, so it is still
  // changing the table while the saves run.
  savers.clear();
  stop = true;
  writer.join();
  const auto doc = nlohmann::json::parse(Read(File("devicedata.json")));
  EXPECT_EQ(doc.size(), 20u);
}

// ---- persist task ----

TEST_F(StoreTest, PersistTaskSavesPeriodicallyAndOnceMoreOnExit) {
  // Short enough for two periodic saves to happen within the test.
  Store& store = Make("[]", 300ms);
  ASSERT_TRUE(store.SaveDeviceData(kEui, R"({"n":1})"));
  // Polls for up to 100 times 50 ms, 5 s in all, and goes on as soon as the second save is logged.
  // This is quicker than a fixed wait and allows for a slow machine.
  ASSERT_TRUE(std::invoke([&] {
    for (int i = 0; i < 100 && logs_.Count("Persisting store took") < 2; ++i) std::this_thread::sleep_for(50ms);
    return logs_.Count("Persisting store took") >= 2;
  }));
  EXPECT_EQ(logs_.Count("Persisting data on exit"), 0);
  EXPECT_EQ(Read(File("devicedata.json")), R"({"0004a30b001c2d3e-0":{"n":1}})");
  // Each save is posted to the status page.
  const auto posted = ProcessStatus().Read();
  ASSERT_TRUE(posted.save_last);
  EXPECT_GE(posted.save_duration_ms.value_or(-1), 0);
  EXPECT_FALSE(posted.save_error);
  // Changed after the periodic saves seen so far, so finding n = 2 on disk right after Exit()
  // shows that the call waited for the final write.
  ASSERT_TRUE(store.SaveDeviceData(kEui, R"({"n":2})"));
  EXPECT_TRUE(store.Exit());  // returns once the final save is written
  EXPECT_EQ(logs_.Count("Persisting data on exit"), 1);
  EXPECT_EQ(Read(File("devicedata.json")), R"({"0004a30b001c2d3e-0":{"n":2}})");
  EXPECT_TRUE(store.Exit());
  EXPECT_EQ(logs_.Count("Persisting data on exit"), 1);
  EXPECT_THAT(logs_.With("Persisting data")[0], HasSubstr("INFO"));
}

// With 200 ms from one start to the next, 1100 ms has room for saves at 200, 400, 600, 800 and
// 1000 ms. The bounds of 3 and 6 allow for timing on a busy machine. Destroying the store must not
// log an exit save, because that belongs to Exit().
TEST_F(StoreTest, PeriodicSaveKeepsItsRhythmAndDestructionDoesNotSave) {
  Make("[]", 200ms);
  std::this_thread::sleep_for(1100ms);
  store_.reset();
  const auto saves = logs_.Count("Persisting store took");
  EXPECT_GE(saves, 3u);
  EXPECT_LE(saves, 6u);
  EXPECT_EQ(logs_.Count("Persisting data on exit"), 0);
}

TEST_F(StoreTest, FailedPeriodicSaveIsLoggedAndRetried) {
  Store& store = Make("[]", 100ms);
  // A directory under the file's name makes each periodic save fail. Two logged failures show that
  // the task goes on after the first one.
  fs::create_directory(File("devicedata.json"));
  ASSERT_TRUE(std::invoke([&] {
    for (int i = 0; i < 100 && logs_.Count("Failed to persist data") < 2; ++i) std::this_thread::sleep_for(50ms);
    return logs_.Count("Failed to persist data") >= 2;
  }));
  EXPECT_THAT(logs_.With("Failed to persist data")[0], HasSubstr("ERRO"));
  EXPECT_THAT(logs_.With("Failed to persist data")[0], HasSubstr("error="));
  EXPECT_THAT(ProcessStatus().Read().save_error.value_or(""), HasSubstr("devicedata.json"));
  // Once the directory is gone, the final save of Exit() must succeed in spite of the earlier
  // failures.
  fs::remove(File("devicedata.json"));
  EXPECT_TRUE(store.Exit());
  EXPECT_TRUE(fs::is_regular_file(File("devicedata.json")));
}

}  // namespace
}  // namespace kestor
