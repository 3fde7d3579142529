// The provisioning service with the v4 network server against the simulator in v4 mode: devices
// and keys created or updated by asking first (never by a refused duplicate), the gateway with the
// forwarder's statistics interval, and the activation kept and restored with its AppSKey.
#include <gtest/gtest.h>

#include "chirpstack/api_client.hpp"
#include "provisioning/network_server.hpp"
#include "provisioning/rest_service.hpp"
#include "support/chirpstack_sim.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "util/codec.hpp"

namespace kestor::provisioning {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kKey = "prov-admin-key-18c4";
constexpr const char* kTenantKey = "prov-tenant-key-71aa";
constexpr const char* kTenant = "52f14cd4-c6f1-4fbd-8f87-4025e1d49242";
constexpr const char* kApp = "17c82e96-be03-4f38-aef3-f83d48582d97";
constexpr const char* kOtherApp = "0b1c2d3e-4f50-4a6b-9c8d-7e6f5a4b3c2d";
constexpr const char* kTempProfile = "f293e453-6d9c-4a22-8c4d-99b2dbe4e94f";
constexpr const char* kKeyA = "2B7E151628AED2A6ABF7158809CF4F3C";
constexpr const char* kKeyB = "000102030405060708090a0b0c0d0e0f";

std::vector<std::string> SimArgs(std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--version",        "4",        "--api-key",        kKey,
                                   "--tenant-api-key", kTenantKey, "--application-id", kApp,
                                   "--application-id", kOtherApp};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

Mapping Device(std::string eui, std::string profile, std::string name, std::string app_key) {
  Mapping m;
  m.dev_eui = std::move(eui);
  m.dev_profile = std::move(profile);
  m.dev_name = std::move(name);
  m.app_key = std::move(app_key);
  return m;
}

// The provisioning calls the simulator saw, as "<method> <code>" in order (method without the
// package). The activation sync's calls are left out: a stop may cut them short.
std::vector<std::string> Calls(test::ChirpstackSim& sim) {
  std::vector<std::string> out;
  for (const auto& r : sim.Requests()) {
    std::string path = r["path"];
    if (path.ends_with("/GetActivation") || path.ends_with("/Activate")) continue;
    out.push_back(path.substr(path.find('.') + 1) + " " + std::to_string(r["status"].get<int>()));
  }
  return out;
}

// A config, a store and the service with a v4 network server, running on a thread of its own.
class Daemon {
 public:
  Daemon(const test::ChirpstackSim& sim, std::vector<Mapping> mappings, std::filesystem::path local_conf,
         std::string token = kKey, std::chrono::nanoseconds activation_interval = 60s) {
    config_.data_dir = (dir_ / "data").string();
    config_.files.local_conf = local_conf.string();
    config_.chrisptack.version = 4;
    config_.chrisptack.server = sim.Url();
    config_.chrisptack.api_token = std::move(token);
    config_.chrisptack.tenant_id = kTenant;
    config_.chrisptack.application_id = kApp;
    config_.mapping = Mappings(std::move(mappings));
    store_ = std::make_unique<Store>(config_);
    auto network = NewV4NetworkServer(config_.chrisptack, std::shared_ptr<const Mappings>(), {});
    EXPECT_TRUE(network) << network.error().Message();
    RestServiceOptions options;
    options.network = *network;
    options.activation_interval = activation_interval;
    service_ = std::make_unique<RestService>(&config_, store_.get(), std::move(options));
  }
  ~Daemon() { Stop(); }

  void Start() {
    ASSERT_TRUE(service_->Init(ctx_));
    thread_ = std::jthread([this] { (void)service_->Run(ctx_); });
  }
  void Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  Store& Storage() { return *store_; }

 private:
  test::TempDir dir_;
  Config config_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<RestService> service_;
  Context ctx_ = Context::Background().WithCancel();
  std::jthread thread_;
};

TEST(ProvisioningV4Test, NewAndExistingDevicesTheirKeysAndTheGateway) {
  test::ChirpstackSim sim(SimArgs());
  test::LogCapture logs{Level::kDebug};
  test::TempDir pkt;
  test::WriteFile(pkt / "local_conf.json", R"({"gateway_conf": {"gateway_ID": "B827EBFFFE6C3A21"}})");
  test::WriteFile(pkt / "global_conf.json",
                  R"({"gateway_conf": {"gateway_ID": "AA555A0000000000", "stat_interval": 15}})");

  // A device that exists already, in another application, under another name, with other keys.
  auto client = *chirpstack::ApiClient::New(sim.Url(), {kKey, "", ""});
  api::Device existing;
  existing.set_dev_eui("70b3d57ed0002b01");
  existing.set_name("old-name");
  existing.set_application_id(kOtherApp);
  existing.set_device_profile_id(kTempProfile);
  ASSERT_TRUE(client->CreateDevice(existing, chirpstack::CallLimit::In(5s)));
  api::DeviceKeys old_keys;
  old_keys.set_dev_eui("70b3d57ed0002b01");
  old_keys.set_nwk_key("ffffffffffffffffffffffffffffffff");
  ASSERT_TRUE(client->CreateKeys(old_keys, chirpstack::CallLimit::In(5s)));
  ASSERT_EQ(sim.Delete("requests"), 200);

  const std::vector<Mapping> devices = {
      Device("70B3D57ED0002B01", "temp-sensor-otaa", "cellar", kKeyA),
      Device("70b3d57ed0002b02", "power-meter-abp", "", kKeyB),
      Device("70b3d57ed0002b03", "no-such-profile", "skipped", kKeyB),
  };
  {
    Daemon d(sim, devices, pkt / "local_conf.json");
    d.Start();
    ASSERT_TRUE(logs.WaitCount("Sync LoRaWAN Activations"));
  }
  const json stored = sim.Get("devices");
  ASSERT_EQ(stored.size(), 2u) << stored.dump();
  const json& a = stored["70b3d57ed0002b01"];
  EXPECT_EQ(a["name"], "cellar");
  EXPECT_EQ(a["applicationId"], kApp);  // Update sends the configured application
  EXPECT_EQ(a["deviceProfileId"], kTempProfile);
  EXPECT_EQ(a["description"], "Created by Modbus Server");
  EXPECT_EQ(a["skipFcntCheck"], true);
  const json& b = stored["70b3d57ed0002b02"];
  EXPECT_EQ(b["name"], "70b3d57ed0002b02");
  EXPECT_EQ(b["applicationId"], kApp);
  const json keys = sim.Get("keys");
  EXPECT_EQ(keys["70b3d57ed0002b01"]["nwkKey"], "2b7e151628aed2a6abf7158809cf4f3c");
  EXPECT_EQ(keys["70b3d57ed0002b02"]["nwkKey"], kKeyB);
  EXPECT_EQ(keys["70b3d57ed0002b02"]["appKey"], kKeyB);
  const json gw = sim.Get("gateways")["b827ebfffe6c3a21"];
  ASSERT_TRUE(gw.is_object()) << sim.Get("gateways").dump();
  EXPECT_EQ(gw["name"], "modbus-gateway");
  EXPECT_EQ(gw["tenantId"], kTenant);
  EXPECT_EQ(gw["statsInterval"], 15);
  EXPECT_EQ(gw["downlinkPriority"], 10);

  // Asked first, every time: no creation the server had to refuse.
  EXPECT_EQ(Calls(sim),
            (std::vector<std::string>{"DeviceProfileService/List 0", "DeviceService/Get 0", "DeviceService/Update 0",
                                      "DeviceService/GetKeys 0", "DeviceService/UpdateKeys 0", "DeviceService/Get 5",
                                      "DeviceService/Create 0", "DeviceService/GetKeys 5", "DeviceService/CreateKeys 0",
                                      "GatewayService/Get 5", "GatewayService/Create 0"}));
  EXPECT_EQ(logs.Count("failed to find device type 'no-such-profile' - can not create device"), 1);
  EXPECT_EQ(logs.Count("Create or update device: 70B3D57ED0002B01 (profile: " + std::string(kTempProfile) + ")"), 1);
  EXPECT_EQ(logs.Count("Device created: "), 1);
  EXPECT_EQ(logs.Count("Created local gateway successfully."), 1);
  EXPECT_EQ(logs.Count("Connecting to Chirpstack grpc: '" + sim.GrpcAddress() + "'"), 1);

  // The next start finds everything: updates only, and the gateway is known.
  ASSERT_EQ(sim.Delete("requests"), 200);
  {
    Daemon d(sim, devices, pkt / "local_conf.json");
    d.Start();
    ASSERT_TRUE(logs.WaitCount("Sync LoRaWAN Activations", 2));
  }
  for (const auto& call : Calls(sim)) {
    EXPECT_FALSE(call.starts_with("DeviceService/Create ")) << call;
    EXPECT_FALSE(call.ends_with(" 13")) << call;
  }
  EXPECT_EQ(logs.Count("Gateway already exists"), 1);
  logs.ExpectNone({kKeyA, kKeyB, "2b7e151628aed2a6abf7158809cf4f3c", kKey});
}

// A tenant's key sees nothing outside its tenant and gets UNAUTHENTICATED without a message for
// what does not exist: that is taken as "not there" and the device and gateway are created.
TEST(ProvisioningV4Test, ATenantKeyCreatesWhatItCannotSeeYet) {
  test::ChirpstackSim sim(SimArgs());
  test::LogCapture logs;
  test::TempDir pkt;
  test::WriteFile(pkt / "local_conf.json", R"({"gateway_conf": {"gateway_ID": "b827ebfffe6c3a22"}})");
  {
    Daemon d(sim, {Device("70b3d57ed0002c01", "temp-sensor-otaa", "t", kKeyA)}, pkt / "local_conf.json", kTenantKey);
    d.Start();
    ASSERT_TRUE(logs.WaitCount("Sync LoRaWAN Activations"));
  }
  EXPECT_TRUE(sim.Get("devices").contains("70b3d57ed0002c01"));
  EXPECT_TRUE(sim.Get("keys").contains("70b3d57ed0002c01"));
  EXPECT_TRUE(sim.Get("gateways").contains("b827ebfffe6c3a22"));
  const auto calls = Calls(sim);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "DeviceService/Get 16"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "DeviceService/Create 0"), calls.end());
  EXPECT_EQ(logs.Count("Failed to add local gateway!"), 0);
}

TEST(ProvisioningV4Test, TheActivationIsKeptThenRestoredWithItsAppSKey) {
  test::ChirpstackSim sim(SimArgs());
  test::LogCapture logs{Level::kDebug};
  test::TempDir pkt;
  test::WriteFile(pkt / "local_conf.json", R"({"gateway_conf": {"gateway_ID": "b827ebfffe6c3a23"}})");
  const std::string eui = "70b3d57ed0002d01";
  Daemon d(sim, {Device(eui, "temp-sensor-otaa", "restore-me", kKeyA)}, pkt / "local_conf.json", kKey, 1s);
  d.Start();
  ASSERT_TRUE(logs.WaitCount("Sync LoRaWAN Activations"));
  // The server answers OK without a session: nothing to keep, and nothing kept to restore.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const json r = sim.Requests();
        return !r.empty() && r.back()["path"] == "/api.DeviceService/GetActivation";
      },
      5s));
  EXPECT_FALSE(d.Storage().Activations().Get(eui));
  EXPECT_FALSE(logs.Has("Restore Device Activation"));

  const json session = {{"devAddr", "26011bda"},
                        {"appSKey", "0f0e0d0c0b0a09080706050403020100"},
                        {"sNwkSIntKey", "11112222333344445555666677778888"},
                        {"fNwkSIntKey", "11112222333344445555666677778888"},
                        {"nwkSEncKey", "11112222333344445555666677778888"},
                        {"fCntUp", 42},
                        {"nFCntDown", 7}};
  ASSERT_EQ(sim.Put("activations/" + eui, session.dump()), 200);
  ASSERT_TRUE(test::WaitFor(
      [&] {
        auto kept = d.Storage().Activations().Get(eui);
        return kept && kept->f_cnt_up == 42;
      },
      10s));
  const DeviceActivation kept = *d.Storage().Activations().Get(eui);
  EXPECT_EQ(HexEncode(kept.app_s_key), "0f0e0d0c0b0a09080706050403020100");
  EXPECT_EQ(HexEncode(kept.dev_addr), "26011bda");
  EXPECT_EQ(kept.n_f_cnt_down, 7u);

  // The server loses the session (OK without one): the kept copy goes back, member for member.
  ASSERT_EQ(sim.Delete("activations/" + eui), 200);
  ASSERT_TRUE(logs.WaitCount("Restore Device Activation for " + eui, 1, 10s));
  ASSERT_TRUE(test::WaitFor([&] { return sim.Get("activations").contains(eui); }, 5s));
  const json restored = sim.Get("activations")[eui];
  for (const char* k : {"devAddr", "appSKey", "sNwkSIntKey", "fNwkSIntKey", "nwkSEncKey", "fCntUp", "nFCntDown"}) {
    EXPECT_EQ(restored[k], session[k]) << k;
  }
  EXPECT_FALSE(logs.Has("Failed to restore Device Activation"));
  EXPECT_FALSE(logs.Has("Failed to get Device Activation"));
  d.Stop();
  logs.ExpectNone({"0f0e0d0c0b0a09080706050403020100", "11112222333344445555666677778888"});
}

// A copy kept under v3 has no AppSKey: it is restored (the network session is what the device
// needs to be heard) with a warning that payloads do not decrypt until it joins again.
TEST(ProvisioningV4Test, ACopyKeptUnderV3IsRestoredWithAWarning) {
  test::ChirpstackSim sim(SimArgs());
  test::LogCapture logs;
  test::TempDir pkt;
  test::WriteFile(pkt / "local_conf.json", R"({"gateway_conf": {"gateway_ID": "b827ebfffe6c3a24"}})");
  const std::string eui = "70b3d57ed0002e01";
  Daemon d(sim, {Device(eui, "temp-sensor-otaa", "from-v3", kKeyA)}, pkt / "local_conf.json");
  auto [table, err] = DecodeActivationsJson(
      R"({"70b3d57ed0002e01":{"dev_eui":"cLPVftAALgE=","dev_addr":"JgEb2g==","s_nwk_s_int_key":"EREREREREREREREREREREQ==",)"
      R"("f_nwk_s_int_key":"IiIiIiIiIiIiIiIiIiIiIg==","nwk_s_enc_key":"MzMzMzMzMzMzMzMzMzMzMw==","f_cnt_up":9,)"
      R"("skip_f_cnt_check":true}})");
  ASSERT_FALSE(err);
  d.Storage().Activations().Load(std::move(table));
  d.Start();
  ASSERT_TRUE(logs.WaitCount("Restore Device Activation for " + eui));
  ASSERT_TRUE(test::WaitFor([&] { return sim.Get("activations").contains(eui); }, 5s));
  const json restored = sim.Get("activations")[eui];
  EXPECT_EQ(restored["devAddr"], "26011bda");
  EXPECT_EQ(restored["nwkSEncKey"], "33333333333333333333333333333333");
  EXPECT_EQ(restored["fCntUp"], 9);
  EXPECT_EQ(restored["appSKey"], "00000000000000000000000000000000");
  EXPECT_EQ(logs.Count("The kept activation has no AppSKey"), 1);
}

}  // namespace
}  // namespace kestor::provisioning
