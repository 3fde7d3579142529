/*
 * Exercises the activation sync against an in-memory network server, an activation table and
 * captured log output. A sync test fills the server and the table, runs SyncActivations over a
 * list of DevEUIs, then judges by what the table holds, which calls the server recorded and what
 * was logged. The server is keyed by DevEUI bytes and the table by DevEUI text, so a test can tell
 * the decoded lookup from the table lookup. The last tests check the masked log text and the
 * protobuf conversion on their own.
 */
#include "provisioning/activation_sync.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/log_capture.hpp"
#include "util/codec.hpp"

#include "util/log.hpp"

namespace kestor::provisioning {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The tag ends the DevEUI and the address and fills the low half of every key byte, so two tags
// share no key: tag 8 gives keys of 0xA8, 0xB8 and 0xC8. That holds for tags up to 15; a larger
// one would spill into the high half. app_s_key stays empty.
DeviceActivation Session(std::uint8_t tag, std::uint32_t f_cnt_up) {
  DeviceActivation a;
  a.dev_eui = {1, 2, 3, 4, 5, 6, 7, tag};
  a.dev_addr = {0x26, 0x01, 0x02, tag};
  a.s_nwk_s_int_key = Bytes(16, 0xA0 | tag);
  a.f_nwk_s_int_key = Bytes(16, 0xB0 | tag);
  a.nwk_s_enc_key = Bytes(16, 0xC0 | tag);
  a.f_cnt_up = f_cnt_up;
  a.n_f_cnt_down = 3;
  a.a_f_cnt_down = 1;
  a.skip_f_cnt_check = true;
  return a;
}

Error GrpcStatus(grpc::StatusCode code, std::string text) {
  return Error(std::move(text), ErrorKind::kGrpcStatus, static_cast<int>(code));
}

// A network server holding activations by DevEUI bytes; a DevEUI listed in `fail` gives that error.
class FakeServer : public ActivationServer {
 public:
  std::map<Bytes, DeviceActivation> held;
  std::map<Bytes, Error> fail_get;
  // Applies to every device, unlike fail_get, which is chosen by DevEUI.
  std::optional<Error> fail_activate;
  std::set<Bytes> reply_without_activation;
  std::vector<Bytes> lookups;
  std::vector<DeviceActivation> activated;

  // The lookup is recorded before any answer is chosen, so failed lookups count too. A planned
  // failure wins over an empty reply, and an empty reply over a held session; a DevEUI in none of
  // them is NotFound, which is what starts a restore.
  Result<std::optional<DeviceActivation>> GetDeviceActivation(const Context&, const Bytes& dev_eui, Deadline) override {
    lookups.push_back(dev_eui);
    if (auto it = fail_get.find(dev_eui); it != fail_get.end()) return Fail(it->second);
    if (reply_without_activation.contains(dev_eui)) return std::optional<DeviceActivation>();
    auto it = held.find(dev_eui);
    if (it == held.end()) return Fail(GrpcStatus(grpc::StatusCode::NOT_FOUND, "rpc error: code = NotFound"));
    return std::optional<DeviceActivation>(it->second);
  }
  // A refused restore leaves no trace in `activated`; an accepted one is also held, so a later
  // lookup would find it.
  Status ActivateDevice(const Context&, const DeviceActivation& a, Deadline) override {
    if (fail_activate) return Fail(*fail_activate);
    activated.push_back(a);
    held[a.dev_eui] = a;
    return {};
  }
};

// The text is passed on unchecked, in its own letter case, so tests can hand in malformed DevEUIs.
Mappings Devices(std::initializer_list<const char*> euis) {
  std::vector<Mapping> list;
  for (const char* eui : euis) {
    Mapping m;
    m.dev_eui = eui;
    list.push_back(m);
  }
  return Mappings(std::move(list));
}

class SyncActivationsTest : public testing::Test {
 protected:
  // Drops the returned error; these tests look at the effects instead.
  void Sync(const Mappings& m) { SyncActivations(Context::Background(), table_, m, server_); }
  std::string Log() const { return logs_.Text(); }

  FakeServer server_;
  Activations table_;
  // Debug level is asked for so that the checks for an empty log cover debug lines as well.
  kestor::test::LogCapture logs_{Level::kDebug};
};

TEST_F(SyncActivationsTest, KeepsWhatTheServerHoldsUnderTheEuiAsWritten) {
  server_.held[Session(8, 10).dev_eui] = Session(8, 10);
  table_.Set("0102030405060708", Session(8, 1));  // an older copy is replaced
  Sync(Devices({"0102030405060708"}));
  EXPECT_EQ(table_.Get("0102030405060708"), Session(8, 10));
  EXPECT_TRUE(server_.activated.empty());
  EXPECT_NE(Log().find("Saving DeviceActivation 0102030405060708: "), std::string::npos);
}

TEST_F(SyncActivationsTest, RestoresTheKeptCopyWhenTheServerLostIt) {
  table_.Set("0102030405060709", Session(9, 77));
  Sync(Devices({"0102030405060709"}));
  ASSERT_EQ(server_.activated.size(), 1u);
  // Comparing the whole record shows that the counter 77 and the skip flag go back along with the
  // keys.
  EXPECT_EQ(server_.activated[0], Session(9, 77));
  EXPECT_EQ(table_.Get("0102030405060709"), Session(9, 77));
  EXPECT_NE(Log().find("Restore Device Activation for 0102030405060709"), std::string::npos);
}

TEST_F(SyncActivationsTest, NothingKeptNothingRestoredNothingLogged) {
  Sync(Devices({"0102030405060709"}));
  EXPECT_TRUE(server_.activated.empty());
  EXPECT_EQ(table_.Len(), 0u);
  EXPECT_EQ(Log(), "");
}

TEST_F(SyncActivationsTest, LetterCaseOfTheEuiSelectsTheCopy) {
  // Both spellings decode to the same bytes, yet the table is searched by text: the upper-case
  // mapping finds no copy under the lower-case key, so nothing is restored.
  table_.Set("aabbccddeeff0011", Session(1, 5));
  Sync(Devices({"AABBCCDDEEFF0011"}));
  EXPECT_TRUE(server_.activated.empty());
  ASSERT_EQ(server_.lookups.size(), 1u);
  EXPECT_EQ(server_.lookups[0], (Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11}));
}

TEST_F(SyncActivationsTest, FailuresAreLoggedAndTheTableKept) {
  table_.Set("0102030405060701", Session(1, 4));
  table_.Set("0102030405060702", Session(2, 4));
  // The two devices fail at different steps. Device 1 stops at the lookup, and as Unavailable is
  // not NotFound, no restore is tried. Device 2 is not held, so its restore runs and is refused.
  server_.fail_get[Session(1, 0).dev_eui] = GrpcStatus(grpc::StatusCode::UNAVAILABLE, "rpc error: code = Unavailable");
  // NotFound from the restore call must be logged as a failure, not passed over as it is when a
  // lookup finds nothing and no copy is kept.
  server_.fail_activate =
      GrpcStatus(grpc::StatusCode::NOT_FOUND, "rpc error: code = NotFound desc = object does not exist");
  Sync(Devices({"0102030405060701", "0102030405060702"}));
  EXPECT_EQ(table_.Get("0102030405060701"), Session(1, 4));
  EXPECT_EQ(table_.Get("0102030405060702"), Session(2, 4));
  const auto log = Log();
  EXPECT_NE(log.find("Failed to get Device Activation"), std::string::npos);
  EXPECT_NE(log.find("code = Unavailable"), std::string::npos);
  EXPECT_NE(log.find("Failed to restore Device Activation"), std::string::npos);
}

TEST_F(SyncActivationsTest, InvalidHexEuiSkipsOnlyThatLookup) {
  server_.held[Session(8, 10).dev_eui] = Session(8, 10);
  // The first text has non-hex digits, the second an odd number of them. The valid one comes last
  // to show that the loop carries on past both.
  Sync(Devices({"01020304050607zz", "123", "0102030405060708"}));
  ASSERT_EQ(server_.lookups.size(), 1u);
  EXPECT_EQ(server_.lookups[0], Session(8, 0).dev_eui);
  EXPECT_NE(Log().find("Failed to parse DevEUI '01020304050607zz'"), std::string::npos);
  EXPECT_NE(Log().find("Failed to parse DevEUI '123'"), std::string::npos);
  EXPECT_EQ(table_.Len(), 1u);
}

TEST_F(SyncActivationsTest, ReplyWithoutActivationStoresNothing) {
  // A successful reply with no activation is a different case from NotFound: there is nothing to
  // save.
  server_.reply_without_activation.insert(Session(8, 0).dev_eui);
  Sync(Devices({"0102030405060708"}));
  EXPECT_EQ(table_.Len(), 0u);
}

TEST_F(SyncActivationsTest, SessionKeysNeverReachTheLog) {
  server_.held[Session(8, 10).dev_eui] = Session(8, 10);
  table_.Set("0102030405060709", Session(9, 2));
  // Device 8 takes the saving path and device 9 the restoring path, so the log lines of both are
  // searched, for hex and for Base64 forms of the keys.
  Sync(Devices({"0102030405060708", "0102030405060709"}));
  const auto log = Log();
  ASSERT_FALSE(log.empty());
  for (std::uint8_t tag : {8, 9}) {
    const auto s = Session(tag, 0);
    for (const auto* key : {&s.s_nwk_s_int_key, &s.f_nwk_s_int_key, &s.nwk_s_enc_key}) {
      EXPECT_EQ(log.find(HexEncode(*key)), std::string::npos);
      EXPECT_EQ(log.find(Base64Encode(*key)), std::string::npos);
    }
  }
}

TEST_F(SyncActivationsTest, StopsQuietlyWhenTheContextEnds) {
  // The fake cancels the context during the first lookup, as a stop would.
  const Context ctx = Context::Background().WithCancel();
  class Cancelling : public FakeServer {
   public:
    explicit Cancelling(Context c) : c_(std::move(c)) {}
    Result<std::optional<DeviceActivation>> GetDeviceActivation(const Context& ctx, const Bytes& eui,
                                                                Deadline d) override {
      // The test relies on the copied context sharing its cancellation with `ctx`, which the sync
      // is watching.
      c_.Cancel();
      // Called just to record the lookup; its answer is dropped in favour of the cancelled status.
      FakeServer::GetDeviceActivation(ctx, eui, d);
      return Fail(GrpcStatus(grpc::StatusCode::CANCELLED, "rpc error: code = Canceled"));
    }
    Context c_;
  } server(ctx);
  SyncActivations(ctx, table_, Devices({"0102030405060701", "0102030405060702"}), server);
  // One lookup for two mappings shows that the loop ended, and the empty log that a cancelled call
  // is not reported as a failure.
  EXPECT_EQ(server.lookups.size(), 1u);
  EXPECT_EQ(Log(), "");
}

TEST(ActivationLogTextTest, MasksTheThreeKeys) {
  EXPECT_EQ(ActivationLogText(Session(8, 10)),
            "{dev_eui:0102030405060708 dev_addr:26010208 s_nwk_s_int_key:****** f_nwk_s_int_key:****** "
            "nwk_s_enc_key:****** f_cnt_up:10 n_f_cnt_down:3 a_f_cnt_down:1 skip_f_cnt_check:true}");
  // An empty key prints as nothing rather than as asterisks, so a log line still shows whether a
  // key was present.
  EXPECT_EQ(ActivationLogText(DeviceActivation{}),
            "{dev_eui: dev_addr: s_nwk_s_int_key: f_nwk_s_int_key: nwk_s_enc_key: f_cnt_up:0 n_f_cnt_down:0 "
            "a_f_cnt_down:0 skip_f_cnt_check:false}");
}

TEST(ActivationProtoTest, RoundTripKeepsEveryMember) {
  // The largest 32-bit counter would show up any narrowing or sign change on the way.
  const auto a = Session(3, 0xFFFFFFFF);
  EXPECT_EQ(FromProto(ToProto(a)), a);
  const auto msg = ToProto(a);
  // Keys travel as 16 raw bytes, not as 32 hex digits.
  EXPECT_EQ(msg.s_nwk_s_int_key().size(), 16u);
  EXPECT_EQ(msg.f_cnt_up(), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace kestor::provisioning
