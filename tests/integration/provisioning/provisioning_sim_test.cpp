// RestService, device sync, gateway registration and activation sync against the ChirpStack
// simulator, each test on a loopback address of its own (REST 8080, gRPC 8000).
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <thread>

#include "provisioning/activation_sync.hpp"
#include "provisioning/device_sync.hpp"
#include "provisioning/gateway.hpp"
#include "provisioning/rest_service.hpp"
#include "support/chirpstack_sim.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "util/codec.hpp"

namespace kestor::provisioning {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPassword = "Pw-5e81c0d9-secret";
constexpr const char* kTempProfile = "f293e453-6d9c-4a22-8c4d-99b2dbe4e94f";
constexpr const char* kPowerProfile = "5a0c7e8b-2f4d-4c61-9a3e-7b1d2c3e4f50";
// Distinct app keys, in the letter case the configuration holds them.
constexpr const char* kKeyA = "2B7E151628AED2A6ABF7158809CF4F3C";
constexpr const char* kKeyB = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kKeyD = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

// Each profile is given as name=ID. Tests can therefore put either the name or the ID in a mapping
// and expect the same profile on the server.
std::vector<std::string> SimArgs() {
  return {"--user",    std::string("admin:") + kPassword,
          "--profile", std::string("temp-sensor-otaa=") + kTempProfile,
          "--profile", std::string("power-meter-abp=") + kPowerProfile};
}

// Sets only the four fields that device sync is tested with; registers and everything else in the
// mapping keep their defaults.
Mapping Device(std::string eui, std::string profile, std::string name, std::string app_key) {
  Mapping m;
  m.dev_eui = std::move(eui);
  m.dev_profile = std::move(profile);
  m.dev_name = std::move(name);
  m.app_key = std::move(app_key);
  return m;
}

// The secrets no log line may hold, in both letter cases.
std::vector<std::string> Secrets(std::vector<std::string> texts) {
  std::vector<std::string> out;
  for (auto t : texts) {
    out.push_back(t);
    // Changes the loop's own copy, after the original was stored. Each text thus yields three
    // entries: as given, all lower, all upper, so "Pw-5e" gives "Pw-5e", "pw-5e" and "PW-5E". The
    // cast to unsigned char is needed because tolower is undefined for negative char values.
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(t);
    for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back(t);
  }
  return out;
}

// A config, a store and the service running on a thread of its own.
class Daemon {
 public:
  // Builds in dependency order: first the configuration, then the store made from it, then the
  // service, which gets pointers to both. Nothing runs until Start.
  Daemon(std::string server, std::vector<Mapping> mappings, std::filesystem::path local_conf,
         RestServiceOptions options = {}) {
    config_.data_dir = (dir_ / "data").string();
    config_.files.local_conf = local_conf.string();
    config_.chrisptack.server = std::move(server);
    config_.chrisptack.app_id = 1;
    config_.chrisptack.org_id = 1;
    config_.chrisptack.network_server_id = 1;
    config_.chrisptack.username = "admin";
    config_.chrisptack.password = kPassword;
    config_.mapping = Mappings(std::move(mappings));
    store_ = std::make_unique<Store>(config_);
    service_ = std::make_unique<RestService>(&config_, store_.get(), std::move(options));
  }
  // The thread's own destructor would join but not cancel ctx_, so without this call the join
  // would wait for a Run that nobody told to end.
  ~Daemon() { Stop(); }

  // A failed ASSERT leaves only this method, not the calling test. No thread exists then, and Stop
  // copes with that through its joinable check.
  void Start() {
    ASSERT_TRUE(service_->Init(ctx_));
    thread_ = std::jthread([this] {
      // Run is called without the lock, which is taken just to store the result. Holding it during
      // Run would block every reader for the whole life of the service.
      auto st = service_->Run(ctx_);
      std::lock_guard lock(mu_);
      result_ = st;
    });
  }
  // Cancels the run context and gives Run's result.
  Status Stop() {
    // The cancel must come before the join, or the join waits for a Run that has no reason to
    // return. A second call, such as the destructor's after a test's own Stop, finds nothing to
    // join and gives the same result.
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return result_.value_or(Status());
  }
  bool Returned() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  Store& Storage() { return *store_; }
  const Config& Cfg() const { return config_; }

 private:
  // Members are destroyed in reverse order: the thread first, then the result, mutex and context
  // it uses, then the service, the store and the configuration, and the folder last. Keep this
  // order when adding a member.
  test::TempDir dir_;
  Config config_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<RestService> service_;
  Context ctx_ = Context::Background().WithCancel();
  std::mutex mu_;
  std::optional<Status> result_;
  std::jthread thread_;
};

// Gives the matching requests in their recorded order. The path must match in full, including
// query and letter case, so "/api/devices" does not also count "/api/devices/<eui>/keys".
json Find(const json& requests, const std::string& method, const std::string& path) {
  json out = json::array();
  for (const auto& r : requests) {
    if (r["method"] == method && r["path"] == path) out.push_back(r);
  }
  return out;
}

TEST(ProvisioningSimTest, SyncsDevicesKeysAndGatewayThenUpdatesThemAtTheNextStart) {
  test::ChirpstackSim sim(SimArgs());
  test::LogCapture logs{Level::kDebug};
  test::TempDir pkt;
  test::WriteFile(pkt / "local_conf.json",
                  "{\n  \"gateway_conf\": {\n    \"gateway_ID\": \"B827EBFFFE6C3A11\" /* this box */\n  }\n}\n");
  // The four mappings cover a profile given by name, one given by ID with no device name, an
  // unknown profile, and a second profile by name with a key already in lower case.
  std::vector<Mapping> devices = {
      Device("70B3D57ED0001A01", "temp-sensor-otaa", "cellar", kKeyA),
      Device("70b3d57ed0001a02", kPowerProfile, "", kKeyB),
      Device("70b3d57ed0001a03", "no-such-profile", "skipped", kKeyB),
      Device("70b3d57ed0001a04", "power-meter-abp", "meter", kKeyD),
  };

  {
    Daemon d(sim.Url(), devices, pkt / "local_conf.json");
    d.Start();
    // This line serves as the sign that device sync and gateway registration are through, so the
    // simulator can be examined after the stop.
    ASSERT_TRUE(logs.WaitCount("Sync LoRaWAN Activations"));
    EXPECT_TRUE(d.Stop());
  }
  const json created = sim.Get("devices");
  ASSERT_EQ(created.size(), 3u) << created.dump();
  EXPECT_FALSE(created.contains("70b3d57ed0001a03"));
  const json& a = created["700a84b295ca0e96"];
  EXPECT_EQ(a["name"], "cellar");
  EXPECT_EQ(a["deviceProfileID"], kTempProfile);
  EXPECT_EQ(a["applicationID"], "1");
  EXPECT_EQ(a["description"], "Created by Modbus Server");
  EXPECT_EQ(a["skipFCntCheck"], true);
  // A mapping without a name gets its EUI as the device name.
  EXPECT_EQ(created["70b3d57ed0001a02"]["name"], "70b3d57ed0001a02");
  EXPECT_EQ(created["70b3d57ed0001a02"]["deviceProfileID"], kPowerProfile);
  EXPECT_EQ(created["70b3d57ed0001a04"]["deviceProfileID"], kPowerProfile);
  const json keys = sim.Get("keys");
  // The one configured key is sent as both nwkKey and appKey, and in lower case: "2B7E..." in the
  // mapping arrives as "2b7e...".
  EXPECT_EQ(keys["700a84b295ca0e96"]["nwkKey"], "2b3f4c92420bce57e3989dce43c2c7c5");
  EXPECT_EQ(keys["700a84b295ca0e96"]["appKey"], "2b3f4c92420bce57e3989dce43c2c7c5");
  EXPECT_EQ(keys["70b3d57ed0001a04"]["nwkKey"], kKeyD);
  const json gateways = sim.Get("gateways");
  ASSERT_TRUE(gateways.contains("b827ebfffe6c3a11")) << gateways.dump();
  EXPECT_EQ(gateways["b827ebfffe6c3a11"]["name"], "modbus-gateway");
  EXPECT_EQ(gateways["b827ebfffe6c3a11"]["description"], "Created by Modbus Server");
  EXPECT_EQ(logs.Count("failed to find device type 'no-such-profile' - can not create device"), 1);
  EXPECT_EQ(logs.Count("Create or update device: 70B3D57ED0001A01 (profile: " + std::string(kTempProfile) + ")"), 1);
  EXPECT_EQ(logs.Count("Created local gateway successfully."), 1);
  const json first = sim.Requests();
  // The profile list is fetched once and then used for all four mappings, not once per device.
  EXPECT_EQ(Find(first, "GET", "/api/device-profiles?limit=1000").size(), 1u);
  // The mapping with the unknown profile is dropped before any request, so four mappings cause
  // three creations.
  EXPECT_EQ(Find(first, "POST", "/api/devices").size(), 3u);
  EXPECT_EQ(Find(first, "POST", "/api/devices/70B3D57ED0001A01/keys").at(0)["status"], 200);

  // Next start: the devices exist, so they are updated; key creation is refused with 409 and the
  // keys are updated instead; the gateway is known.
  ASSERT_EQ(sim.Delete("requests"), 200);
  // Only the mapping changes here, so the new name can reach the simulator only through the update
  // request. The request log was emptied above, so later counts cover the second start alone.
  devices[0].dev_name = "cellar-renamed";
  {
    Daemon d(sim.Url(), devices, pkt / "local_conf.json");
    d.Start();
    // The log capture spans both starts and the first already left one such line, hence the count
    // of 2.
    ASSERT_TRUE(logs.WaitCount("Sync LoRaWAN Activations", 2));
    EXPECT_TRUE(d.Stop());
  }
  EXPECT_EQ(sim.Get("devices")["700a84b295ca0e96"]["name"], "cellar-renamed");
  const json second = sim.Requests();
  EXPECT_TRUE(Find(second, "POST", "/api/devices").empty());
  ASSERT_EQ(Find(second, "PUT", "/api/devices/70B3D57ED0001A01").size(), 1u);
  EXPECT_EQ(Find(second, "PUT", "/api/devices/70B3D57ED0001A01")[0]["status"], 200);
  EXPECT_EQ(Find(second, "POST", "/api/devices/70b3d57ed0001a04/keys").at(0)["status"], 409);
  EXPECT_EQ(Find(second, "PUT", "/api/devices/70b3d57ed0001a04/keys").at(0)["status"], 200);
  EXPECT_EQ(logs.Count("Gateway already exists"), 1);
  EXPECT_FALSE(logs.Has("Failed to get Device Activation")) << "a stop is not a failure";

  logs.ExpectNone(Secrets({kPassword, kKeyA, kKeyB, kKeyD}));
}

TEST(ProvisioningSimTest, DeviceSyncOutcomes) {
  test::ChirpstackSim sim(SimArgs());
  test::LogCapture logs{Level::kDebug};
  Config config;
  config.chrisptack = {sim.Url(), 1, 1, 1, "", "admin", kPassword};

  // No mappings: a login and the profile list, nothing else.
  ASSERT_TRUE(SyncChirpstackData(config));
  json requests = sim.Requests();
  ASSERT_EQ(requests.size(), 2u) << requests.dump();
  EXPECT_EQ(requests[0]["path"], "/api/internal/login");
  EXPECT_EQ(requests[1]["path"], "/api/device-profiles?limit=1000");
  ASSERT_EQ(sim.Delete("requests"), 200);

  // Keys the server refuses (not 32 hex digits) end the sync there; the key stays out of the text.
  const std::string bad_key = "c0ffee15bad";
  config.mapping = Mappings({Device("70b3d57ed0001d01", "temp-sensor-otaa", "", bad_key),
                             Device("70b3d57ed0001d02", "temp-sensor-otaa", "", kKeyB)});
  // The second mapping has a valid key, so its absence from the server shows that the loop ended
  // early and not that it was refused as well.
  auto refused = SyncChirpstackData(config);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("failed to set device keys: request failed with 400"))
      << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find(bad_key), std::string::npos) << refused.error().Message();
  // The device is created before its keys are sent, so it stays on the server although its keys
  // were refused.
  EXPECT_TRUE(sim.Get("devices").contains("70b3d57ed0001d01"));
  EXPECT_FALSE(sim.Get("devices").contains("70b3d57ed0001d02")) << "the mappings after the failure wait";

  // A device the server refuses to create: the creation failure is only logged, the keys then
  // fail for the missing device.
  config.mapping = Mappings({Device("70b3d57ed0001d03", "aabbccdd-0000-4000-8000-000000000001", "", kKeyB)});
  // The profile is written as an ID the simulator was not given. Unlike "no-such-profile" above,
  // it is not dropped locally: the create request goes out and the server is the one to refuse it.
  auto missing = SyncChirpstackData(config);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("failed to set device keys: request failed with 404"))
      << missing.error().Message();

  // Wrong credentials.
  config.chrisptack.password = "wrong-password";
  // The mapping that failed above is still configured, but login is the first request, so its
  // error is the one that comes back.
  auto denied = SyncChirpstackData(config);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Message().starts_with("failed to login to loraserver: request failed with 401"))
      << denied.error().Message();

  // A server text that is no URL.
  config.chrisptack.server = "http://bad host";
  // The wrong password is still set, so an error about the URL shows that the address is parsed
  // before any login is tried.
  auto bad_url = SyncChirpstackData(config);
  ASSERT_FALSE(bad_url);
  EXPECT_TRUE(bad_url.error().Message().starts_with("failed to parse chirpstack server url 'http://bad host': "))
      << bad_url.error().Message();
  logs.ExpectNone(Secrets({kPassword, "wrong-password", bad_key, kKeyB}));
}

TEST(ProvisioningSimTest, GatewayRegistration) {
  test::ChirpstackSim sim(SimArgs());
  test::LogCapture logs{Level::kDebug};
  test::TempDir pkt;
  Config config;
  config.chrisptack = {sim.Url(), 1, 1, 1, "", "admin", kPassword};

  // The local file names no gateway: the global file beside it does.
  test::WriteFile(pkt / "local_conf.json", R"({"gateway_conf": {"serv_port_up": 1700}})");
  test::WriteFile(pkt / "global_conf.json",
                  "{\n \"SX1301_conf\": {},\n \"gateway_conf\": {\"gateway_ID\": \"AA555A0000000001\", /* x */\n"
                  " \"server_address\": \"localhost\"}\n}\n");
  ASSERT_TRUE(AddGateway(config, pkt / "local_conf.json"));
  // The file has "AA555A..." and the simulator lists "aa555a...": the ID is registered in lower
  // case.
  EXPECT_TRUE(sim.Get("gateways").contains("aa555a0000000001"));
  EXPECT_EQ(logs.Count("Created local gateway successfully."), 1);
  EXPECT_TRUE(logs.Has("EUI") && logs.Has("AA555A0000000001"));

  // Registered already: success.
  ASSERT_TRUE(AddGateway(config, pkt / "local_conf.json"));
  EXPECT_EQ(logs.Count("Gateway already exists"), 1);
  EXPECT_FALSE(logs.Has("Failed to get Device Activation")) << "a stop is not a failure";

  // Refused for another reason: the server's text and the HTTP error.
  Config wrong_org = config;
  wrong_org.chrisptack.org_id = 7;
  // A new ID, named in the local file itself. With the one registered above, the "already exists"
  // outcome could hide the refusal caused by the unknown organization.
  test::WriteFile(pkt / "local_conf.json", R"({"gateway_conf": {"gateway_ID": "AA555A0000000002"}})");
  auto refused = AddGateway(wrong_org, pkt / "local_conf.json");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with(
      "gateway creation failed: object does not exist, http err request failed with 404"))
      << refused.error().Message();
  // The status can also be read from the error value, so callers need not search the message for
  // "404".
  EXPECT_EQ(chirpstack::HttpStatusOf(refused.error()), 404);

  // No local file: no fallback.
  auto missing = AddGateway(config, pkt / "nothing" / "local_conf.json");
  // The global file still lies in the parent folder, but it stands in for a missing gateway ID,
  // not for a missing local file.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("failed to open lora_pkt_fwd local_conf.json: "))
      << missing.error().Message();

  // Wrong password: the login fails before any file is read.
  Config wrong_login = config;
  wrong_login.chrisptack.password = "not-the-password";
  // The path is the missing one from the step above. Getting the login error instead of the open
  // error proves which of the two steps comes first.
  auto denied = AddGateway(wrong_login, pkt / "nothing" / "local_conf.json");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Message().starts_with("failed to login to loraserver: ")) << denied.error().Message();
  EXPECT_EQ(denied.error().Message().find("not-the-password"), std::string::npos);
  logs.ExpectNone(Secrets({kPassword, "not-the-password"}));
}

TEST(ProvisioningSimTest, ActivationIsKeptThenRestoredAfterTheNetworkServerForgetsIt) {
  test::ChirpstackSim sim(SimArgs());
  test::LogCapture logs{Level::kDebug};
  test::TempDir pkt;
  test::WriteFile(pkt / "local_conf.json", R"({"gateway_conf": {"gateway_ID": "b827ebfffe6c3a12"}})");
  const std::string eui = "70b3d57ed0001b01";
  RestServiceOptions options;
  // Repeats the activation sync every second, so that the keep and restore steps below fit into
  // their 10 s waits.
  options.activation_interval = 1s;
  Daemon d(sim.Url(), {Device(eui, "temp-sensor-otaa", "restore-me", kKeyA)}, pkt / "local_conf.json", options);
  d.Start();
  ASSERT_TRUE(logs.WaitCount("Sync LoRaWAN Activations"));
  EXPECT_FALSE(d.Storage().Activations().Get(eui)) << "no session yet";

  // The device joins: the network server holds a session, which the next sync keeps.
  const std::string s_key = "11112222333344445555666677778888";
  // The three keys differ from each other, so a value copied into the wrong field fails a
  // comparison below.
  const std::string f_key = "9999aaaabbbbccccddddeeeeffff0000";
  const std::string e_key = "0f0e0d0c0b0a09080706050403020100";
  // The counters differ as well (42, 7 and 3), which would reveal an uplink count mixed up with a
  // downlink count or the two downlink counts swapped.
  const json session = {{"devAddr", "26011bda"}, {"sNwkSIntKey", s_key}, {"fNwkSIntKey", f_key},
                        {"nwkSEncKey", e_key},   {"fCntUp", 42},         {"nFCntDown", 7},
                        {"aFCntDown", 3},        {"skipFCntCheck", true}};
  ASSERT_EQ(sim.Put("activations/" + eui, session.dump()), 200);
  // The sync runs on the daemon's thread, so the table is polled. Waiting for the count of 42
  // makes sure that the entry is the session put in above.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        auto kept = d.Storage().Activations().Get(eui);
        return kept && kept->f_cnt_up == 42;
      },
      10s));
  // Takes a copy of the entry, so the checks below all look at one state while the sync keeps
  // running.
  const DeviceActivation kept = *d.Storage().Activations().Get(eui);
  EXPECT_EQ(HexEncode(kept.dev_eui), eui);
  EXPECT_EQ(HexEncode(kept.dev_addr), "26011bda");
  EXPECT_EQ(HexEncode(kept.nwk_s_enc_key), e_key);
  EXPECT_EQ(kept.n_f_cnt_down, 7u);
  EXPECT_TRUE(kept.skip_f_cnt_check);

  // The network server loses the session: the kept copy goes back, member for member.
  ASSERT_EQ(sim.Delete("activations/" + eui), 200);
  ASSERT_TRUE(logs.WaitCount("Restore Device Activation for " + eui, 1, 10s));
  // The log line alone does not prove that the server already holds the session, so the simulator
  // is polled as well before its content is compared.
  ASSERT_TRUE(test::WaitFor([&] { return sim.Get("activations").contains(eui); }, 5s));
  const json restored = sim.Get("activations")[eui];
  EXPECT_EQ(restored["devAddr"], "26011bda");
  EXPECT_EQ(restored["sNwkSIntKey"], s_key);
  EXPECT_EQ(restored["fNwkSIntKey"], f_key);
  EXPECT_EQ(restored["nwkSEncKey"], e_key);
  EXPECT_EQ(restored["fCntUp"], 42);
  EXPECT_EQ(restored["nFCntDown"], 7);
  EXPECT_EQ(restored["aFCntDown"], 3);

  // The store's file gets the kept copy.
  ASSERT_TRUE(d.Storage().SaveStore());
  const auto file = test::ReadFile(std::filesystem::path(d.Cfg().data_dir) / "activations.json");
  EXPECT_NE(file.find("\"" + eui + "\""), std::string::npos) << file;
  EXPECT_TRUE(d.Stop());

  std::vector<std::string> secrets = Secrets({kPassword, kKeyA, s_key, f_key, e_key});
  // The session keys are searched for in base64 too, the form in which a stored activation shows
  // its binary fields.
  for (const auto& k : {s_key, f_key, e_key}) secrets.push_back(Base64Encode(HexDecode(k).value()));
  logs.ExpectNone(secrets);
}

TEST(ProvisioningSimTest, UnreachableServerIsRetriedWithGrowingWaitsUntilItAnswers) {
  // The simulator's gRPC side answers on <host>:8000, but the REST server the daemon is given
  // (port 8081) is not there yet.
  test::ChirpstackSim grpc_only(SimArgs());
  // The host is remembered because the simulator that comes up later must listen on the address
  // the daemon was configured with from the start.
  const std::string host = grpc_only.Host();
  test::LogCapture logs{Level::kDebug};
  test::TempDir pkt;
  test::WriteFile(pkt / "local_conf.json", R"({"gateway_conf": {"gateway_ID": "b827ebfffe6c3a13"}})");
  Daemon d("http://" + host + ":8081", {Device("70b3d57ed0001c01", "temp-sensor-otaa", "", kKeyA)},
           pkt / "local_conf.json");
  d.Start();
  // Four failures include three waits, 1 + 1.5 + 2.25 = 4.75 s, which leaves ample room within the
  // 30 s.
  ASSERT_TRUE(logs.WaitCount("failed to sync Chirpstack data", 4, 30s));
  std::vector<std::string> waits;
  static const std::regex kRetry(R"(retry=(\S+))");
  for (const auto& l : logs.Lines()) {
    std::smatch m;
    if (l.find("failed to sync Chirpstack data") != std::string::npos && std::regex_search(l, m, kRetry)) {
      waits.push_back(m[1]);
      EXPECT_NE(l.find("failed to login to loraserver: "), std::string::npos) << l;
    }
  }
  // Has to be an ASSERT: the next statement forms begin() + 4, which is invalid with fewer than
  // four entries.
  ASSERT_GE(waits.size(), 4u);
  // Each wait is 1.5 times the one before: 1, 1.5, 2.25, 3.375. Only the first four are compared,
  // since a further attempt may have been logged by now.
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 4),
            (std::vector<std::string>{"1s", "1.5s", "2.25s", "3.375s"}));
  EXPECT_FALSE(logs.Has("Add local gateway...")) << "nothing else runs before the sync succeeded";
  EXPECT_FALSE(logs.Has("Sync LoRaWAN Activations"));

  // The server comes up at the configured address: the next attempt goes through.
  grpc_only.Proc().Kill();
  auto sim = test::Process::Start(
      {CHIRPSTACK_SIM_PATH, "--listen", host + ":8081", "--user", std::string("admin:") + kPassword});
  ASSERT_TRUE(sim.WaitForOutput("chirpstack-sim ready", 10s)) << sim.Output();
  // The daemon may be in the middle of a wait, 3.375 s after the fourth failure and longer after
  // later ones, and tries again only when it ends. The timeout allows for that.
  ASSERT_TRUE(logs.WaitCount("Sync LoRaWAN Activations", 1, 40s));
  EXPECT_TRUE(logs.Has("Add local gateway..."));
  EXPECT_TRUE(d.Stop());
  sim.Signal(SIGTERM);
  sim.Wait(5s);
  logs.ExpectNone(Secrets({kPassword, kKeyA}));
}

TEST(ProvisioningSimTest, StopDuringTheRetryEndsRunWithServiceStopped) {
  const std::string host = test::FreeLoopbackHost();  // nothing listens there
  test::LogCapture logs{Level::kDebug};
  test::TempDir pkt;
  // There are no mappings and local_conf.json is never written. Neither matters, because the login
  // to the unreachable server fails first.
  Daemon d("http://" + host + ":8080", {}, pkt / "local_conf.json");
  d.Start();
  // One logged failure shows that Run has entered its retry loop, so the stop below interrupts the
  // retrying and not the start.
  ASSERT_TRUE(logs.WaitCount("failed to sync Chirpstack data", 1, 15s));
  EXPECT_TRUE(logs.Has("failed to connect ("));
  const auto stop_at = std::chrono::steady_clock::now();
  auto st = d.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 7s);
  // A stop before the first successful sync makes Run return an error, while the tests that stop
  // after that sync expect success.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "finally failed to connect to Chirpstack grpc: service stopped");
  // The error kind lets a caller tell a requested stop from a real failure without comparing
  // message texts.
  EXPECT_TRUE(st.error().Has(ErrorKind::kStopped));
  EXPECT_FALSE(logs.Has("Add local gateway..."));
}

TEST(ProvisioningSimTest, InitRefusesAMissingConfigOrStore) {
  Config config;
  // Constructing with null pointers is allowed; the check sits in Init. A missing store is
  // reported with the same "config is nil" text as a missing configuration.
  RestService no_store(&config, nullptr);
  RestService no_config(nullptr, nullptr);
  for (RestService* s : {&no_store, &no_config}) {
    auto st = s->Init(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "config is nil");
  }
  EXPECT_EQ(no_store.Name(), "*chirpstack.RestService");
}

}  // namespace
}  // namespace kestor::provisioning
