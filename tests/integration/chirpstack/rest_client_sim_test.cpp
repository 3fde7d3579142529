// RestClient against the ChirpStack simulator over real HTTP on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <set>
#include <thread>

#include "chirpstack/rest_client.hpp"
#include "support/chirpstack_sim.hpp"
#include "support/log_capture.hpp"

namespace kestor::chirpstack {
namespace {

using test::ChirpstackSim;
using test::LogCapture;

// Runs RestClient against a simulated server and checks both ends: what the client returns and
// logs, and which requests the simulator recorded. The fixture starts a simulator with one known
// user, and most tests log in first, so that login heads the recorded requests unless the test
// clears them. After each fixture test the captured log and the simulator's output are searched
// for the password and keys. The last two tests bring their own HTTP server to give replies that
// the client must treat as failed exchanges.
constexpr const char* kUser = "operator";
constexpr const char* kPassword = "Pa55-w0rd-k7q";
constexpr const char* kAppKey = "2b3f4c92420bce57e3989dce43c2c7c5";
constexpr const char* kAppKey2 = "009e604a6e419cd6a010ed980eea3d8a";
constexpr const char* kProfileId = "f293e453-6d9c-4a22-8c4d-99b2dbe4e94f";

// Keeps only success or the error of a result, so that calls with different value types fit one
// std::function<Status()> in the table of failing calls.
template <typename T>
Status Drop(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

class RestSimTest : public ::testing::Test {
 protected:
  RestSimTest() : sim_({"--user", std::string(kUser) + ":" + kPassword}) {}
  // Runs after the test body while sim_ is still alive, so its output can be read. A test that
  // leaks a secret into either log fails here even when its own checks pass.
  void TearDown() override {
    logs_.ExpectNone({kPassword, kAppKey, kAppKey2});
    const std::string sim_log = sim_.Proc().Output();
    for (const char* secret : {kPassword, kAppKey, kAppKey2}) {
      EXPECT_EQ(sim_log.find(secret), std::string::npos) << "secret in the simulator's log: " << secret;
    }
  }

  // A fresh client without a token. The result is dereferenced directly, as the simulator's URL is
  // expected to parse.
  RestClient Client() { return *RestClient::New(sim_.Url()); }
  RestClient LoggedIn() {
    RestClient c = Client();
    auto login = c.Login(kUser, kUser, kPassword);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(login) << login.error().Message();
    return c;
  }
  static Device SampleDevice(std::string eui, std::string name) {
    Device d;
    d.application_id = "1";
    d.description = "Created by Modbus Server";
    d.dev_eui = std::move(eui);
    // The simulator must know this profile: creating a device with an unknown one is refused with
    // 404.
    d.device_profile_id = kProfileId;
    d.name = std::move(name);
    d.skip_f_cnt_check = true;
    return d;
  }
  // Method and status of every API request, e.g. "GET 404".
  std::vector<std::string> Calls() {
    // The login counts as well, so after LoggedIn() the list starts with "POST 200". Reads through
    // sim_.Get do not show up in it.
    std::vector<std::string> out;
    for (const auto& r : sim_.Requests()) {
      out.push_back(r["method"].get<std::string>() + " " + std::to_string(r["status"].get<int>()));
    }
    return out;
  }

  // Declared before sim_, so the log is captured before the simulator starts and until after it is
  // gone.
  LogCapture logs_{Level::kDebug};
  ChirpstackSim sim_;
};

// The simulator checks the device EUI of the path and the body's object before anything else, as
// ChirpStack does, and answers with a gRPC-style error body.
TEST_F(RestSimTest, DeviceKeysAndQueueRefuseABadEuiOrAMissingObject) {
  // A plain HTTP client can send bodies that lack the expected object. It carries no token either,
  // so a 400 instead of a 401 shows that these checks come before authentication.
  httplib::Client http(sim_.Url());
  struct Case {
    const char* path;
    const char* body;
    // An empty message marks a case where the EUI is at fault and the exact text is left open.
    const char* message;
  };
  // The first three have a well-formed EUI of 16 hex digits and a body without a usable object.
  // The last two turn this round: "0102" is too short and "zz" is not hex, while the object is
  // present.
  const Case cases[] = {
      {"/api/devices/0102030405060708/keys", "{}", "device_keys must not be nil"},
      {"/api/devices/0102030405060708/keys", R"({"deviceKeys":"x"})", "device_keys must not be nil"},
      {"/api/devices/0102030405060708/queue", "{}", "device_queue_item must not be nil"},
      {"/api/devices/0102/queue", R"({"deviceQueueItem":{}})", ""},
      {"/api/devices/zz02030405060708/keys", R"({"deviceKeys":{}})", ""},
  };
  for (const auto& c : cases) {
    auto r = http.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 400) << c.path << " " << c.body;
    // With exceptions off, a malformed reply gives a discarded value, which then fails the
    // is_object check instead of throwing.
    const auto body = nlohmann::json::parse(r->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r->body;
    // 3 is gRPC's InvalidArgument. The default of 0 makes a reply without a code fail.
    EXPECT_EQ(body.value("code", 0), 3) << r->body;
    const std::string message = body.value("message", "");
    if (*c.message != '\0') {
      EXPECT_EQ(message, c.message) << c.path;
    } else {
      EXPECT_FALSE(message.empty()) << c.path;  // the EUI error, before the body is looked at
      EXPECT_EQ(message.find("must not be nil"), std::string::npos) << c.path;
    }
  }
}

TEST_F(RestSimTest, LoginSendsUserWithoutTokenAndKeepsTheJwt) {
  RestClient c = Client();
  auto login = c.Login(kUser, kUser, kPassword);
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_FALSE(login->jwt.empty());
  EXPECT_EQ(c.Jwt(), login->jwt);

  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/api/internal/login");
  EXPECT_EQ(reqs[0]["authorization"], "");
  EXPECT_EQ(reqs[0]["contentType"], "application/json; charset=utf-8");
  // Both sides are compared as parsed JSON, so the order of the keys does not matter.
  EXPECT_EQ(nlohmann::json::parse(reqs[0]["body"].get<std::string>()),
            (nlohmann::json{{"email", kUser}, {"username", kUser}, {"password", kPassword}}));
}

TEST_F(RestSimTest, LaterCallsCarryTokenAndCookieButGetsNoBody) {
  RestClient c = LoggedIn();
  auto profiles = c.GetDeviceProfiles(1000, 0, "", "");
  ASSERT_TRUE(profiles) << profiles.error().Message();
  ASSERT_EQ(profiles->result.size(), 2u);
  // The count is a string because the JSON form of protobuf writes 64-bit integers as strings.
  EXPECT_EQ(profiles->total_count, "2");
  EXPECT_EQ(profiles->result[0].name, "power-meter-abp");  // the server orders by name
  EXPECT_EQ(profiles->result[1].id, kProfileId);

  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Only the limit is in the query: the zero offset and the two empty filters are left out.
  EXPECT_EQ(reqs[1]["path"], "/api/device-profiles?limit=1000");
  EXPECT_EQ(reqs[1]["authorization"], "Bearer " + c.Jwt());
  EXPECT_EQ(reqs[1]["contentType"], "");
  EXPECT_EQ(reqs[1]["body"], "");
  // The session cookie the login set comes back on the next call.
  EXPECT_TRUE(reqs[1]["cookie"].get<std::string>().starts_with("as_session=")) << reqs[1]["cookie"];
}

TEST_F(RestSimTest, WrongPasswordIsAnHttpErrorWithThePasswordMasked) {
  RestClient c = Client();
  auto login = c.Login(kUser, kUser, std::string(kPassword) + "-wrong");
  ASSERT_FALSE(login);
  EXPECT_EQ(HttpStatusOf(login.error()), 401);
  // The message quotes the request body, so the password value has to be replaced before the text
  // is built into the error. The other fields stay readable.
  EXPECT_EQ(login.error().Message(),
            "request failed with 401 Unauthorized: POST " + sim_.Url() +
                R"(/api/internal/login - {"email":"operator","password":"******","username":"operator"})");
  EXPECT_TRUE(c.Jwt().empty());

  // Without a token the next call goes out without Authorization and is refused.
  auto profiles = c.GetDeviceProfiles(1000, 0, "", "");
  ASSERT_FALSE(profiles);
  EXPECT_EQ(HttpStatusOf(profiles.error()), 401);
  EXPECT_EQ(sim_.Requests().back()["authorization"], "");
}

TEST_F(RestSimTest, BlankTokenSendsNoAuthorization) {
  RestClient c = Client();
  // Spaces and a tab only. The client has to treat this like no token, or the header would go out
  // as "Bearer" followed by blanks.
  c.SetJwt("  \t ");
  ASSERT_FALSE(c.GetDevice("0102030405060708"));
  EXPECT_EQ(sim_.Requests().back()["authorization"], "");
}

TEST_F(RestSimTest, DeviceIsCreatedThenUpdated) {
  RestClient c = LoggedIn();
  // The client looks the device up first: a 404 leads to a POST, a found device to a PUT.
  ASSERT_TRUE(c.CreateOrUpdateDevice(SampleDevice("70e9731f823b2685", "cellar")));
  EXPECT_EQ(sim_.Get("devices")["70e9731f823b2685"]["name"], "cellar");

  ASSERT_TRUE(c.CreateOrUpdateDevice(SampleDevice("70e9731f823b2685", "attic")));
  EXPECT_EQ(sim_.Get("devices")["70e9731f823b2685"]["name"], "attic");
  // In order: the login, then the lookup and creation of "cellar", then the lookup and update to
  // "attic". The check stands before the GetDevice below, which would add another "GET 200".
  EXPECT_EQ(Calls(), (std::vector<std::string>{"POST 200", "GET 404", "POST 200", "GET 200", "PUT 200"}));
  EXPECT_TRUE(logs_.Has("Found device: "));
  EXPECT_TRUE(logs_.Has("Device created: "));

  auto got = c.GetDevice("70e9731f823b2685");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->device.name, "attic");
  EXPECT_EQ(got->device.device_profile_id, kProfileId);
  EXPECT_TRUE(got->device.skip_f_cnt_check);
}

TEST_F(RestSimTest, UnknownDeviceIs404) {
  RestClient c = LoggedIn();
  auto got = c.GetDevice("0102030405060708");
  ASSERT_FALSE(got);
  EXPECT_EQ(HttpStatusOf(got.error()), 404);
  EXPECT_EQ(got.error().Message(),
            "request failed with 404 Not Found: GET " + sim_.Url() + "/api/devices/0102030405060708 - null");
}

TEST_F(RestSimTest, RefusedCreationIsOnlyLoggedByCreateOrUpdate) {
  RestClient c = LoggedIn();
  Device d = SampleDevice("70e9731f823b2685", "cellar");
  d.device_profile_id = "00000000-0000-4000-8000-000000000000";  // no such profile
  // The call reports success although the POST was refused, so its result does not prove that the
  // device exists. Only the empty device list and the log line show the refusal.
  EXPECT_TRUE(c.CreateOrUpdateDevice(d));
  EXPECT_TRUE(sim_.Get("devices").empty());
  EXPECT_TRUE(logs_.Has("request failed with 404 Not Found: POST"));
}

TEST_F(RestSimTest, KeysAreCreatedThenUpdatedAfterConflict) {
  RestClient c = LoggedIn();
  ASSERT_TRUE(c.CreateOrUpdateDevice(SampleDevice("70e9731f823b2685", "cellar")));
  // The device has to exist first: keys for an unknown one are refused with 404, as the next test
  // shows.
  ASSERT_TRUE(c.CreateOrUpdateDeviceKeys("70e9731f823b2685", DeviceKeys{kAppKey, "70e9731f823b2685", "", kAppKey}));
  EXPECT_EQ(sim_.Get("keys")["70e9731f823b2685"]["nwkKey"], kAppKey);

  // Empties the record so that Calls() below covers the second write alone. The login stays valid,
  // since that write gets a 409 and not a 401.
  ASSERT_EQ(sim_.Delete("requests"), 200);
  // Unlike devices, keys are not looked up first. The client tries a POST and turns to a PUT only
  // when the answer is 409.
  ASSERT_TRUE(c.CreateOrUpdateDeviceKeys("70e9731f823b2685", DeviceKeys{kAppKey2, "70e9731f823b2685", "", kAppKey2}));
  EXPECT_EQ(sim_.Get("keys")["70e9731f823b2685"]["nwkKey"], kAppKey2);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"POST 409", "PUT 200"}));
}

TEST_F(RestSimTest, KeysRefusedOtherwiseAreNotUpdated) {
  RestClient c = LoggedIn();
  ASSERT_TRUE(c.CreateOrUpdateDevice(SampleDevice("70e9731f823b2685", "cellar")));
  // Two refusals other than 409: an unknown device gives 404, and a known device with an empty key
  // gives 400.
  struct Case {
    std::string eui;
    std::string key;
    int status;
  } cases[] = {{"0102030405060708", kAppKey, 404}, {"70e9731f823b2685", "", 400}};
  for (const auto& k : cases) {
    ASSERT_EQ(sim_.Delete("requests"), 200);
    auto st = c.CreateOrUpdateDeviceKeys(k.eui, DeviceKeys{k.key, k.eui, "", k.key});
    ASSERT_FALSE(st);
    EXPECT_EQ(HttpStatusOf(st.error()), k.status);
    // A single POST and no PUT: only a conflict may lead to an update, or the real reason for the
    // refusal would be lost.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"POST " + std::to_string(k.status)}));
    EXPECT_EQ(st.error().Message().find(kAppKey), std::string::npos);
  }
}

TEST_F(RestSimTest, DownlinksGetIncreasingFrameCounters) {
  RestClient c = LoggedIn();
  ASSERT_TRUE(c.CreateOrUpdateDevice(SampleDevice("70e9731f823b2685", "cellar")));
  // "AQI=" is base64 for the two bytes 01 02. The second downlink has an empty payload, which the
  // server accepts too.
  auto first = c.CreateDownlink("70e9731f823b2685", "AQI=", 10, true);
  auto second = c.CreateDownlink("70e9731f823b2685", "", 3, false);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->f_cnt, 0u);
  EXPECT_EQ(second->f_cnt, 1u);
  EXPECT_EQ(first->dev_eui, "70e9731f823b2685");
  const auto queue = sim_.Get("queue")["70e9731f823b2685"];
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0]["data"], "AQI=");
  EXPECT_EQ(queue[0]["fPort"], 10);
  EXPECT_EQ(queue[0]["confirmed"], true);
  EXPECT_EQ(queue[1]["data"], "");
  // The request carries fCnt 0 even though this downlink was given counter 1, so the number comes
  // from the server's reply and not from the client.
  EXPECT_EQ(nlohmann::json::parse(sim_.Requests().back()["body"].get<std::string>()),
            nlohmann::json::parse(R"({"deviceQueueItem":{"confirmed":false,"data":"","devEUI":"70b3d57ed0001a2b",)"
                                  R"("fCnt":0,"fPort":3,"jsonObject":""}})"));

  // Port 0 is refused by the server, not by the client. Its reason is found in the error's
  // Detail().
  auto refused = c.CreateDownlink("70e9731f823b2685", "AQI=", 0, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(HttpStatusOf(refused.error()), 400);
  EXPECT_NE(refused.error().Detail().find("f_port must be > 0"), std::string::npos);
}

TEST_F(RestSimTest, SharedTransportServesParallelCallers) {
  // The device is created once up front, so that the threads only log in and enqueue.
  RestClient setup = LoggedIn();
  ASSERT_TRUE(setup.CreateOrUpdateDevice(SampleDevice("70e9731f823b2685", "cellar")));
  constexpr int kThreads = 6, kEach = 5;
  std::atomic<int> failures{0};
  {
    // The block around the threads matters: leaving it destroys the jthreads, which joins them, so
    // the failure count and the queue are read only after the last call has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Each thread has its own client and token, while the HTTP transport underneath is shared.
        // That sharing is what the test puts under load.
        RestClient c = Client();
        if (!c.Login(kUser, kUser, kPassword)) ++failures;
        for (int i = 0; i < kEach; ++i) {
          if (!c.CreateDownlink("70e9731f823b2685", "AQI=", 1, false)) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // A set drops duplicates. Six threads with five downlinks give 30 items, so two calls that got
  // the same counter would leave fewer than 30 entries.
  std::set<int> counters;
  const auto queue = sim_.Get("queue")["70e9731f823b2685"];
  for (const auto& item : queue) counters.insert(item["fCnt"].get<int>());
  EXPECT_EQ(counters.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(RestSimTest, GatewayCreatedThenAlreadyExists) {
  RestClient c = LoggedIn();
  Gateway gw{"B827EBFFFE6C3A11", "modbus-gateway", "Created by Modbus Server", "1", "1", "", nlohmann::json::object()};
  auto created = c.CreateGateway(gw);
  ASSERT_TRUE(created.status) << created.status.error().Message();
  EXPECT_TRUE(created.error_body.error.empty());
  // The gateway was sent with an upper-case id and is stored under the lower-case form, so look it
  // up in lower case.
  EXPECT_TRUE(sim_.Get("gateways").contains("b827ebfffe6c3a11"));

  auto again = c.CreateGateway(gw);
  ASSERT_FALSE(again.status);
  EXPECT_EQ(HttpStatusOf(again.status.error()), 409);
  // On a refusal the server's decoded error body is returned next to the status, so callers can
  // tell an existing gateway from other failures. Code 6 is gRPC's AlreadyExists.
  EXPECT_EQ(again.error_body.error, "object already exists");
  EXPECT_EQ(again.error_body.code, 6);

  // A new id and name, so that the unknown organization is the only thing left to refuse and the
  // conflict from above cannot hide it.
  gw.id = "0011223344556677";
  gw.name = "other";
  gw.organization_id = "42";
  auto wrong_org = c.CreateGateway(gw);
  ASSERT_FALSE(wrong_org.status);
  EXPECT_EQ(wrong_org.error_body.error, "object does not exist");
}

TEST_F(RestSimTest, FailedExchangesAreErrorsAndLogged) {
  // Nothing listens on port 1 of the simulator's address: every exchange fails.
  RestClient c = *RestClient::New("http://" + sim_.Host() + ":1");
  // A null log means that no log line is checked for that call.
  struct Case {
    const char* name;
    std::function<Status()> call;
    const char* log;
  } cases[] = {
      {"login", [&] { return Drop(c.Login(kUser, kUser, kPassword)); }, "Error on chirpstack login"},
      {"create", [&] { return c.CreateDevice(SampleDevice("70e9731f823b2685", "x")); }, "HTTP error"},
      {"update", [&] { return c.UpdateDevice("70e9731f823b2685", SampleDevice("70e9731f823b2685", "x")); },
       "HTTP error"},
      {"get", [&] { return Drop(c.GetDevice("70e9731f823b2685")); }, nullptr},
      {"gateway", [&] { return c.CreateGateway(Gateway{}).status; }, nullptr},
  };
  for (const auto& k : cases) {
    auto st = k.call();
    ASSERT_FALSE(st) << k.name;
    EXPECT_NE(st.error().Message().find(":1/api/"), std::string::npos) << st.error().Message();
    // 0 stands for "no HTTP status": the connection failed, so there was no reply to take one
    // from.
    EXPECT_EQ(HttpStatusOf(st.error()), 0) << k.name;
    if (k.log) {
      EXPECT_TRUE(logs_.Has(k.log)) << k.name;
    }
  }
}

TEST(RestOwnServerTest, RedirectIsNotFollowedAndIsAFailedExchange) {
  httplib::Server srv;
  // Counts hits on the redirect target for both POST and GET, because a client following a 302 may
  // switch to GET.
  std::atomic<int> followed{0};
  srv.Post("/api/internal/login",
           [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/elsewhere", 302); });
  srv.Post("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    ++followed;
    // A usable login reply: had the redirect been followed, the login would succeed with token "x"
    // and the checks below would fail.
    res.set_content(R"({"jwt":"x"})", "application/json");
  });
  srv.Get(R"(/api/devices/(.+))",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/elsewhere", 301); });
  srv.Get("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
    ++followed;
    res.set_content(R"({"device":{}})", "application/json");
  });
  srv.set_keep_alive_timeout(1);  // the shared transport keeps its connection open
  // Binding before the thread starts makes the port known here. The thread then only accepts
  // connections.
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::jthread t([&] { srv.listen_after_bind(); });
  // stop() has an effect only on a server that is already running, so the test must not reach it
  // earlier.
  ASSERT_TRUE(test::WaitFor([&] { return srv.is_running(); }));
  RestClient c = *RestClient::New("http://127.0.0.1:" + std::to_string(port));
  auto login = c.Login("a", "a", "b");
  auto device = c.GetDevice("0102030405060708");
  // Stopped before the assertions: a failing ASSERT returns at once, and the jthread's join would
  // then wait for a server that still listens.
  srv.stop();
  ASSERT_FALSE(login);
  EXPECT_NE(login.error().Message().find("redirect not followed (302 Found)"), std::string::npos)
      << login.error().Message();
  EXPECT_TRUE(c.Jwt().empty());
  ASSERT_FALSE(device);
  EXPECT_NE(device.error().Message().find("redirect not followed"), std::string::npos) << device.error().Message();
  EXPECT_EQ(followed.load(), 0);
}

TEST(RestOwnServerTest, UndecodableJsonReplyIsAFailedExchange) {
  httplib::Server srv;
  srv.Get(R"(/api/devices/(.+))",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("{not json", "application/json"); });
  srv.set_keep_alive_timeout(1);  // the shared transport keeps its connection open
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::jthread t([&] { srv.listen_after_bind(); });
  ASSERT_TRUE(test::WaitFor([&] { return srv.is_running(); }));
  // The URL has no scheme here, and the client still reaches the server over plain HTTP.
  RestClient c = *RestClient::New("127.0.0.1:" + std::to_string(port));
  auto got = c.GetDevice("0102030405060708");
  srv.stop();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("cannot decode reply"), std::string::npos) << got.error().Message();
  // The server did answer with 200, but a body that cannot be decoded counts as a failed exchange,
  // so no HTTP status is reported.
  EXPECT_EQ(HttpStatusOf(got.error()), 0);
}

}  // namespace
}  // namespace kestor::chirpstack
