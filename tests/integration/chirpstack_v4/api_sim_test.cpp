// The v4 API client and the v4 downlinker against the simulator in v4 mode (real gRPC over
// loopback): Bearer tokens on every call, the login kept, renewed before it runs out and once more
// when refused, downlinks as Enqueue calls with the right fields within the write's time limits.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <thread>

#include "chirpstack/api_client.hpp"
#include "chirpstack/api_downlinker.hpp"
#include "config/config.hpp"
#include "support/chirpstack_sim.hpp"
#include "support/log_capture.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"

namespace kestor::chirpstack {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ChirpstackSim;
using test::LogCapture;

// Runs the v4 API client and the downlinker built on it against a simulator speaking real gRPC.
// The client tests check which credentials go out and when a login is made, kept, renewed or
// repeated, mostly by comparing results with the requests the simulator recorded. The downlinker
// tests load register mappings from YAML, write to register addresses and read the simulator's
// queue back. Tests that count requests rely on the record holding only their own calls, so setup
// calls are cleared first.
constexpr const char* kKey = "admin-key-0d2f7a";
constexpr const char* kPassword = "v4-Secret-5c1e";
constexpr const char* kApp = "17c82e96-be03-4f38-aef3-f83d48582d97";
constexpr const char* kProfile = "f293e453-6d9c-4a22-8c4d-99b2dbe4e94f";
constexpr const char* kEui = "70b3d57ed0003c01";

// Arguments common to the tests that use ChirpstackSim: v4 mode with both an API key and a user,
// so a test picks its way of signing in through the client's credentials alone. Extra arguments go
// at the end.
std::vector<std::string> SimArgs(std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--version", "4", "--api-key", kKey, "--user", std::string("admin:") + kPassword};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Creating the client only needs a valid URL. EXPECT is used because the function returns a value,
// which rules out a fatal assertion.
std::shared_ptr<ApiClient> Client(const ChirpstackSim& sim, ApiCredentials credentials) {
  auto client = ApiClient::New(sim.Url(), std::move(credentials));
  EXPECT_TRUE(client) << client.error().Message();
  return *client;
}

// The API calls the simulator saw with a path ending in `method`: authorization and gRPC code.
std::vector<std::pair<std::string, int>> Calls(ChirpstackSim& sim, std::string_view method) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& r : sim.Requests()) {
    // Matches on the end of the path, so "/List" finds "/api.DeviceProfileService/List" without
    // naming the service.
    if (r["path"].get<std::string>().ends_with(method)) {
      out.emplace_back(r["authorization"].get<std::string>(), r["status"].get<int>());
    }
  }
  return out;
}

// Every call's path in order, the login included.
std::vector<std::string> Paths(ChirpstackSim& sim) {
  std::vector<std::string> out;
  for (const auto& r : sim.Requests()) out.push_back(r["path"]);
  return out;
}

// Goes through the API itself, so the creation lands in the simulator's request record. Clear that
// record before counting calls.
void AddDevice(ApiClient& client, const std::string& eui) {
  api::Device d;
  d.set_dev_eui(eui);
  d.set_name("dev-" + eui);
  d.set_application_id(kApp);
  d.set_device_profile_id(kProfile);
  auto st = client.CreateDevice(d, CallLimit::In(5s));
  ASSERT_TRUE(st) << st.error().Message();
}

TEST(ApiClientSimTest, TheApiKeyGoesAsBearerOnEveryCall) {
  ChirpstackSim sim(SimArgs());
  // Credentials are key, user and password in that order. With a key set the client makes no
  // login.
  auto client = Client(sim, {kKey, "", ""});
  ASSERT_TRUE(client->Connect(std::chrono::system_clock::now() + 5s));
  auto profiles = client->ListDeviceProfiles("52f14cd4-c6f1-4fbd-8f87-4025e1d49242", 100, CallLimit::In(5s));
  ASSERT_TRUE(profiles) << profiles.error().Message();
  EXPECT_EQ(profiles->result_size(), 2);
  auto missing = client->GetDevice(kEui, CallLimit::In(5s));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            std::string("rpc error: code = NotFound desc = Object does not exist (id: ") + kEui + ")");
  // This is how callers tell a missing device from other failures. A failed login does not count
  // as one, as a later test checks.
  EXPECT_TRUE(NotFoundOrHidden(missing.error()));
  EXPECT_EQ(client->Logins(), 0u);
  for (const auto& r : sim.Requests()) EXPECT_EQ(r["authorization"], std::string("Bearer ") + kKey) << r.dump();
  // The list and the lookup only: Connect opens the channel without making an API call.
  EXPECT_EQ(sim.Requests().size(), 2u);

  // A refused key is not retried: there is nothing to renew.
  auto other = Client(sim, {"not-a-key", "", ""});
  auto refused = other->GetDevice(kEui, CallLimit::In(5s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "rpc error: code = Unauthenticated desc = InvalidSignature");
  // One lookup from each of the two clients. A retry after the refused key would make it three.
  EXPECT_EQ(Calls(sim, "/Get").size(), 2u);
}

TEST(ApiClientSimTest, TheLoginIsKeptAndMadeOnceMoreWhenTheServerRefusesIt) {
  ChirpstackSim sim(SimArgs());
  LogCapture logs;
  auto client = Client(sim, {"", "admin", kPassword});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->ListDeviceProfiles("", 10, CallLimit::In(5s)));
  EXPECT_EQ(client->Logins(), 1u);
  const auto first = Calls(sim, "/List");
  ASSERT_EQ(first.size(), 3u);
  // "eyJ" is how base64 text of JSON starting with {" begins, and so how a JWT begins.
  EXPECT_TRUE(first[0].first.starts_with("Bearer eyJ")) << first[0].first;
  // The pair holds both token and status, so equality means that the first token was still in use
  // on the third call.
  EXPECT_EQ(first[2], first[0]);

  // The server no longer takes the token: one more login, the call once more, and it goes through.
  ASSERT_EQ(sim.Delete("tokens"), 200);
  // Cleared after the tokens, so the record starts with the refused call. The client still holds
  // its old token and knows nothing of the change.
  ASSERT_EQ(sim.Delete("requests"), 200);
  auto again = client->ListDeviceProfiles("", 10, CallLimit::In(5s));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(client->Logins(), 2u);
  EXPECT_EQ(Paths(sim), (std::vector<std::string>{"/api.DeviceProfileService/List", "/api.InternalService/Login",
                                                  "/api.DeviceProfileService/List"}));
  const auto calls = Calls(sim, "/List");
  // 16 is gRPC's Unauthenticated and 0 is OK: the first try is refused and the repeat goes through
  // with the new token.
  EXPECT_EQ(calls[0].second, 16);
  EXPECT_EQ(calls[1].second, 0);
  EXPECT_NE(calls[0].first, calls[1].first);
  EXPECT_TRUE(logs.Has("Chirpstack refused the login token, logging in again"));
  // The login carries no token.
  for (const auto& r : sim.Requests()) {
    if (r["path"] == "/api.InternalService/Login") {
      EXPECT_EQ(r["authorization"], "");
    }
  }
  logs.ExpectNone({kPassword});
}

TEST(ApiClientSimTest, TheLoginIsRenewedBeforeItRunsOut) {
  // With a lifetime of 4 seconds, three quarters are over after 3. The sleep of 3.2 seconds ends
  // past that point but before the token expires, so the second login is an early renewal and not
  // a reaction to a refusal.
  ChirpstackSim sim(SimArgs({"--token-lifetime", "4"}));
  auto client = Client(sim, {"", "admin", kPassword});
  ASSERT_TRUE(client->ListDeviceProfiles("", 10, CallLimit::In(5s)));
  std::this_thread::sleep_for(3200ms);  // past three quarters of the token's life
  ASSERT_TRUE(client->ListDeviceProfiles("", 10, CallLimit::In(5s)));
  EXPECT_EQ(client->Logins(), 2u);
  EXPECT_EQ(Paths(sim), (std::vector<std::string>{"/api.InternalService/Login", "/api.DeviceProfileService/List",
                                                  "/api.InternalService/Login", "/api.DeviceProfileService/List"}));
  for (const auto& [auth, code] : Calls(sim, "/List")) EXPECT_EQ(code, 0);  // never refused
}

TEST(ApiClientSimTest, AWrongPasswordFailsTheCallWithoutShowingIt) {
  ChirpstackSim sim(SimArgs());
  LogCapture logs;
  auto client = Client(sim, {"", "admin", "not-the-Password-1"});
  auto got = client->GetDevice(kEui, CallLimit::In(5s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "failed to login to loraserver: rpc error: code = Unauthenticated desc = Invalid username or password");
  // A login failure must not look like a missing device, or a caller could try to create one that
  // already exists.
  EXPECT_FALSE(NotFoundOrHidden(got.error()));
  EXPECT_TRUE(logs.Has("Error on chirpstack login"));
  // The lookup itself is not sent, and the refused login is not tried again.
  EXPECT_EQ(Paths(sim), std::vector<std::string>{"/api.InternalService/Login"});
  logs.ExpectNone({"not-the-Password-1", kPassword});
}

TEST(ApiClientSimTest, ConcurrentCallersShareOneLogin) {
  ChirpstackSim sim(SimArgs());
  auto client = Client(sim, {"", "admin", kPassword});
  // Declared after the client and filled with threads that start at once, so several calls find
  // the client without a token at about the same time.
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (client->ListDeviceProfiles("", 10, CallLimit::In(10s))) ++ok;
    });
  }
  // Destroying the jthreads joins them. Only then are the counters below final.
  callers.clear();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(client->Logins(), 1u);
  // The simulator's own count confirms what the client says about itself.
  EXPECT_EQ(sim.Get("logins")["logins"], 1);
}

// A TLS proxy in front of the server: "https://" in chirpstack.server and the system's trusted roots
// (here the test CA, through gRPC's GRPC_DEFAULT_SSL_ROOTS_FILE_PATH, read once per process).
TEST(ApiClientSimTest, HttpsSpeaksTlsToTheServer) {
  static test::TestPki pki;  // one CA per process, as gRPC reads its roots once
  // Has to happen before the first TLS channel is made in this process, because later changes to
  // the variable are not picked up.
  ASSERT_EQ(::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", pki.CaCert().c_str(), 1), 0);
  const std::string port = std::to_string(test::FreePort());
  // Started as a bare process with its addresses and TLS files spelled out. It needs two ports:
  // one for the API and one for the control interface.
  auto sim = test::Process::Start({CHIRPSTACK_SIM_PATH, "--version", "4", "--listen", "127.0.0.1:" + port,
                                   "--control-listen", "127.0.0.1:" + std::to_string(test::FreePort()), "--api-key",
                                   kKey, "--tls-cert", pki.ServerCert(), "--tls-key", pki.ServerKey()});
  // The ports are open only once this line is printed, so connecting earlier could fail for the
  // wrong reason.
  ASSERT_TRUE(sim.WaitForOutput("chirpstack-sim ready", 10s)) << sim.Output();

  auto tls = *ApiClient::New("https://127.0.0.1:" + port, {kKey, "", ""});
  ASSERT_TRUE(tls->Connect(std::chrono::system_clock::now() + 5s));
  auto profiles = tls->ListDeviceProfiles("", 10, CallLimit::In(5s));
  ASSERT_TRUE(profiles) << profiles.error().Message();
  EXPECT_EQ(profiles->result_size(), 2);
  // Without TLS nothing gets through to that port.
  auto plain = *ApiClient::New("http://127.0.0.1:" + port, {kKey, "", ""});
  // The two-second limit bounds the wait when the plaintext client and the TLS port cannot agree.
  EXPECT_FALSE(plain->ListDeviceProfiles("", 10, CallLimit::In(2s)));
}

// ---- Downlinks -----------------------------------------------------------------------------------

class ApiDownlinkerSimTest : public ::testing::Test {
 protected:
  // The order matters: the mappings are loaded first, the devices are created through the client,
  // the record of those calls is cleared, and only then is the downlinker built from the mappings.
  void SetUp() override {
    loader_ = std::make_unique<config::Loader>();
    SetupDefaultConfig(*loader_);
    // The text goes through fmt::format, so a literal brace is written twice and the single "{}"
    // takes the EUI. Registers 20 and 21 hold the same two bytes, once as hex 0x0102 and once as
    // base64 "AQI=".
    ASSERT_TRUE(loader_->ReadText(fmt::format(R"(
mapping:
  - devEUI: "{}"
    register:
      - {{addr: 20, type: downlink, port: 10, value: "0x0102", confirm: true}}
      - {{addr: 21, type: downlink, port: 4, value: "AQI="}}
      - {{addr: 22, type: downlink, port: 5, value: "AQI=", replaceQueued: true}}
      - {{addr: 30, type: downlink-var, len: 2, port: 99, confirm: true}}
  - devEUI: "0102030405060708"
    register:
      - {{addr: 40, type: downlink, port: 1, value: "AA=="}}
  - devEUI: "0102030405060709"
    register:
      - {{addr: 50, type: downlink, port: 300, value: "AA=="}}
)",
                                              kEui),
                                  "yaml"));
    client_ = Client(sim_, {kKey, "", ""});
    AddDevice(*client_, kEui);
    // The device of the second mapping, ending in 0708, is left out on purpose, so that a write to
    // register 40 is refused by the server.
    AddDevice(*client_, "0102030405060709");
    ASSERT_EQ(sim_.Delete("requests"), 200);
    // The first limit is for connecting, here one second. A write that cannot connect fails after
    // it without using up the second, longer one.
    downlinker_ = std::make_unique<ApiDownlinker>(loader_->CachedMappings().first, client_,
                                                  DownlinkTimeLimits{std::chrono::milliseconds(1000),
                                                                     std::chrono::milliseconds(2000)});
  }

  json Queue(const std::string& eui = kEui) { return sim_.Get("queue")[eui]; }

  // Members are destroyed in reverse order, so the downlinker and the client go before the
  // simulator they talk to, and the log is captured to the end.
  LogCapture logs_{Level::kDebug};
  ChirpstackSim sim_{SimArgs()};
  std::unique_ptr<config::Loader> loader_;
  std::shared_ptr<ApiClient> client_;
  std::unique_ptr<ApiDownlinker> downlinker_;
};

TEST_F(ApiDownlinkerSimTest, EachWriteIsOneEnqueueWithPortPayloadFlagAndToken) {
  auto first = downlinker_->AddDownlink(20);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = downlinker_->AddDownlink(21);
  ASSERT_TRUE(second) << second.error().Message();
  const std::uint8_t payload[] = {0xde, 0xad, 0xbe};
  // The port is passed with the write. The bytes de ad be are "3q2+" in base64, which is what the
  // queue shows below.
  auto third = downlinker_->AddVarDownlink(30, 7, payload);
  ASSERT_TRUE(third) << third.error().Message();
  // A variable downlink can succeed without having queued anything, so the optional inside the
  // result is checked before it is used.
  ASSERT_TRUE(third->has_value());

  const json q = Queue();
  ASSERT_EQ(q.size(), 3u) << q.dump();
  EXPECT_EQ(q[0]["data"], "AQI=");
  EXPECT_EQ(q[0]["fPort"], 10);
  EXPECT_EQ(q[0]["confirmed"], true);
  EXPECT_EQ(q[1]["data"], "AQI=");
  EXPECT_EQ(q[1]["fPort"], 4);
  EXPECT_EQ(q[1]["confirmed"], false);
  EXPECT_EQ(q[2]["data"], "3q2+");
  EXPECT_EQ(q[2]["fPort"], 7);  // the written port, not the register's own
  EXPECT_EQ(q[2]["confirmed"], true);
  // The answer carries the item's id; v4 numbers a downlink only when it sends it.
  EXPECT_EQ(first->queue_item_id, q[0]["id"]);
  EXPECT_EQ((*third)->queue_item_id, q[2]["id"]);
  EXPECT_EQ(first->dev_eui, kEui);
  EXPECT_EQ(first->f_cnt, 0u);

  // Nothing but the three Enqueue calls, each with the key.
  const auto requests = sim_.Requests();
  ASSERT_EQ(requests.size(), 3u) << requests.dump();
  for (const auto& r : requests) {
    EXPECT_EQ(r["path"], "/api.DeviceService/Enqueue");
    EXPECT_EQ(r["authorization"], std::string("Bearer ") + kKey);
  }
  // The whole body is compared, so an extra field such as a flush flag on a plain entry would fail
  // the test.
  EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()),
            json::parse(
                fmt::format(R"({{"queueItem":{{"devEui":"{}","confirmed":true,"fPort":10,"data":"AQI="}}}})", kEui)));
  EXPECT_EQ(logs_.Count("Downlink added."), 3);
}

TEST_F(ApiDownlinkerSimTest, AReplacingEntryEnqueuesWithTheFlushFlag) {
  ASSERT_TRUE(downlinker_->AddDownlink(20));
  ASSERT_TRUE(downlinker_->AddDownlink(21));
  // Two downlinks are waiting at this point. The entry marked replaceQueued removes them and
  // leaves its own, recognizable by port 5.
  ASSERT_TRUE(downlinker_->AddDownlink(22));
  ASSERT_EQ(Queue().size(), 1u) << Queue().dump();
  EXPECT_EQ(Queue()[0]["fPort"], 5);
  const auto requests = sim_.Requests();
  // Three writes make three requests: flushing is a flag on the Enqueue call and not a call of its
  // own.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(json::parse(requests[2]["body"].get<std::string>()).value("flushQueue", false), true);
  // A false flag is left out of the JSON instead of being written as false, so its absence is what
  // to look for.
  EXPECT_FALSE(json::parse(requests[0]["body"].get<std::string>()).contains("flushQueue"));
}

TEST_F(ApiDownlinkerSimTest, RefusalsAreReportedAndLogged) {
  // The second mapping's device is not registered; the third's port is out of LoRaWAN's range.
  auto unknown = downlinker_->AddDownlink(40);
  ASSERT_FALSE(unknown);
  // The server's text is passed on unchanged behind the downlinker's prefix. An unknown device
  // shows up as an Internal error from the database and not as NotFound.
  EXPECT_EQ(unknown.error().Message(),
            "downlink creation failed: rpc error: code = Internal desc = insert or update on table "
            "\"device_queue_item\" violates foreign key constraint \"device_queue_item_dev_eui_fkey\"");
  auto port = downlinker_->AddDownlink(50);
  ASSERT_FALSE(port);
  EXPECT_EQ(
      port.error().Message(),
      "downlink creation failed: rpc error: code = InvalidArgument desc = Validation error: FPort must be between "
      "1 - 255");
  EXPECT_EQ(logs_.Count("Downlink creation failed"), 2);
  // Refused before any call: not a downlink register.
  EXPECT_FALSE(downlinker_->AddDownlink(30));
  EXPECT_EQ(sim_.Requests().size(), 2u);
}

TEST(ApiDownlinkerTest, AServerThatIsNotThereFailsWithinTheConnectLimit) {
  auto loader = std::make_unique<config::Loader>();
  SetupDefaultConfig(*loader);
  ASSERT_TRUE(loader->ReadText(
      R"(mapping: [{devEUI: "0102030405060708", register: [{addr: 1, type: downlink, port: 1, value: "AA=="}]}])",
      "yaml"));
  // Nothing listens there: the connection is refused.
  auto client = ApiClient::New("http://127.0.0.1:" + std::to_string(test::FreePort()), ApiCredentials{kKey, "", ""});
  ASSERT_TRUE(client);
  // The connect limit is 300 ms and the second limit 2000 ms, far enough apart to tell from the
  // time taken which one ended the write.
  ApiDownlinker downlinker(loader->CachedMappings().first, *client,
                           DownlinkTimeLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(2000)});
  const auto start = std::chrono::steady_clock::now();
  auto got = downlinker.AddDownlink(1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("downlink creation failed: failed to connect ("))
      << got.error().Message();
  // Leaves room above the 300 ms for a slow machine but stays below 2000 ms, so a write that
  // waited for the second limit would fail here.
  EXPECT_LT(took, 1500ms);
}

}  // namespace
}  // namespace kestor::chirpstack
