// The configuration check and apply against the real daemon over loopback HTTP: the check's
// problems at their key paths, a restart in place on the saved file, and a saved file that fails
// to start (its web port taken) giving way to the last known-good copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/chirpstack_sim.hpp"
#include "support/process.hpp"

namespace kestor::test {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;

class ConfigApply : public ::testing::Test {
 protected:
  std::string ConfigOn(int http_port, const std::string& extra = "") const {
    return fmt::format(
        "dataDir: data\nhttp:\n  listenAddr: 127.0.0.1:{}\nmodbus:\n  disabled: true\n"
        "chirpstack:\n  username: admin\n  password: s3cret-pw\n  broker: {}\n  server: {}\n{}",
        http_port, broker_.Url(), sim_.Url(), extra);
  }
  // By hand unless `env` says otherwise, also when the tests themselves run under a service
  // manager (whose variables the daemon would inherit).
  void StartDaemon(std::map<std::string, std::string> env = {{"INVOCATION_ID", ""}, {"NOTIFY_SOCKET", ""}}) {
    dirs_.WriteConfig(ConfigOn(port_));
    daemon_ = dirs_.Start({}, std::move(env));
    ASSERT_TRUE(daemon_.WaitForOutput("Http Server running at ")) << daemon_.PlainOutput();
    ASSERT_TRUE(WaitFor([&] { return !Token().empty(); })) << daemon_.PlainOutput();
  }
  std::string Token() const {
    httplib::Client web("127.0.0.1", port_);
    auto r = web.Post("/api/login", R"({"user":"admin","password":"s3cret-pw"})", "application/json");
    if (!r || r->status != 200) return "";
    return Json::parse(r->body).value("access_token", "");
  }
  httplib::Result Post(const std::string& path, const std::string& body, const std::string& type = "text/plain") const {
    httplib::Client web("127.0.0.1", port_);
    return web.Post(path, {{"Authorization", "Bearer " + token_}}, body, type);
  }
  Json Status() const {
    httplib::Client web("127.0.0.1", port_);
    auto r = web.Get("/api/status", {{"Authorization", "Bearer " + token_}});
    return r && r->status == 200 ? Json::parse(r->body) : Json();
  }
  // Saves the text as the configuration through the file endpoint, then asks for the restart.
  void SaveAndApply(const std::string& text) {
    auto saved = Post("/api/file?key=config", text);
    ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
    auto applied = Post("/api/config/apply", "");
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->status, 202);
  }

  DaemonDirs dirs_;
  const int port_ = FreePort();
  // Real peers, so that each stop on the way to a restart is quick: the daemon's links to them end
  // at once instead of waiting out their connection attempts.
  Mosquitto broker_;
  ChirpstackSim sim_;
  Process daemon_;
  std::string token_;
};

TEST_F(ConfigApply, CheckNeedsATokenAndAnswersProblemsAtTheirPaths) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  httplib::Client web("127.0.0.1", port_);
  auto anonymous = web.Post("/api/config/check", ConfigOn(port_), "text/plain");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  token_ = Token();

  struct Case {
    std::string text;
    std::string content_type;
    std::vector<std::string> paths;  // of the problems, in order
  };
  const Case cases[] = {
      {ConfigOn(port_), "text/plain", {}},
      // The start's own checks beyond the decode: a listen port above 65535.
      {ConfigOn(99999), "application/yaml", {"http.listenAddr"}},
      {ConfigOn(port_, "mapping:\n- devEUI: A\n  register:\n  - {addr: 1, type: int16, factor: lots}\n"),
       "text/plain",
       {"mapping[0].register[0].factor"}},
      {R"({"chirpstack": {"username": "a", "password": "b"}, "mapping": [{"devEUI": 7, "staleAfter": "soon"}]})",
       "application/json",
       {"mapping[0].staleAfter"}},
      {"chirpstack: [", "text/plain", {""}},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/config/check", c.text, c.content_type);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json body = Json::parse(r->body);
    std::vector<std::string> paths;
    for (const auto& p : body["problems"]) {
      paths.push_back(p["path"]);
      EXPECT_FALSE(p["message"].get<std::string>().empty());
    }
    EXPECT_EQ(paths, c.paths) << c.text << "\n" << r->body;
    EXPECT_TRUE(body["overlaps"].is_array());
  }
}

TEST_F(ConfigApply, ApplyRestartsInPlaceOnTheSavedFile) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  token_ = Token();
  const pid_t pid = daemon_.Pid();
  const std::string next = ConfigOn(port_, "mapping:\n- devEUI: '0102030405060708'\n  devName: after-apply\n");
  ASSERT_NO_FATAL_FAILURE(SaveAndApply(next));
  ASSERT_TRUE(daemon_.WaitForOutputCount("Http Server running at ", 2)) << daemon_.PlainOutput();
  ASSERT_TRUE(daemon_.Running());
  EXPECT_EQ(daemon_.Pid(), pid);
  // Tokens outlive the restart (the secret is kept in the data folder).
  ASSERT_TRUE(WaitFor([&] { return Status().contains("config"); })) << daemon_.PlainOutput();
  EXPECT_EQ(Status()["config"], Json::parse(R"({"rolledBack": false, "error": null})"));
  // The new file started: it is the known-good copy now.
  EXPECT_EQ(ReadFile(dirs_ / "modbus-server.yml.known-good"), next);
  httplib::Client web("127.0.0.1", port_);
  auto devices = web.Get("/api/registers", {{"Authorization", "Bearer " + token_}});
  ASSERT_TRUE(devices && devices->status == 200);
  EXPECT_THAT(devices->body, HasSubstr("after-apply"));
  // The form's view of the file: the list as written, and the format it is read in.
  auto written = web.Get("/api/config/mappings", {{"Authorization", "Bearer " + token_}});
  ASSERT_TRUE(written && written->status == 200);
  EXPECT_EQ(Json::parse(written->body),
            Json::parse(
                R"({"mappings": [{"devEUI": "0102030405060708", "devName": "after-apply"}], "format": "yaml"})"));
}

TEST_F(ConfigApply, AStartThatFailsFallsBackToTheKnownGoodCopyAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  token_ = Token();
  const std::string good = ReadFile(dirs_ / "modbus-server.yml");
  PortHolder taken;
  ASSERT_GT(taken.Port(), 0);
  const std::string bad = ConfigOn(taken.Port());
  ASSERT_NO_FATAL_FAILURE(SaveAndApply(bad));

  // The new file cannot serve its web port; the daemon starts again on the copy, same process.
  ASSERT_TRUE(daemon_.WaitForOutput("starting again on the last known-good copy", 20s)) << daemon_.PlainOutput();
  ASSERT_TRUE(daemon_.WaitForOutputCount("Http Server running at 127.0.0.1:" + std::to_string(port_), 2))
      << daemon_.PlainOutput();
  ASSERT_TRUE(daemon_.Running());
  ASSERT_TRUE(WaitFor([&] { return Status().contains("config"); })) << daemon_.PlainOutput();
  const Json config = Status()["config"];
  EXPECT_EQ(config["rolledBack"], true);
  EXPECT_THAT(config["error"].get<std::string>(), HasSubstr("address already in use"));
  // The edit is not lost: the file still holds it, and the copy is still the good one.
  EXPECT_EQ(ReadFile(dirs_ / "modbus-server.yml"), bad);
  EXPECT_EQ(ReadFile(dirs_ / "modbus-server.yml.known-good"), good);

  // Once the port is free, applying the file again starts it for real.
  taken.Release();
  auto applied = Post("/api/config/apply", "");
  ASSERT_TRUE(applied && applied->status == 202);
  ASSERT_TRUE(daemon_.WaitForOutput(fmt::format("Http Server running at 127.0.0.1:{}", taken.Port()), 20s))
      << daemon_.PlainOutput();
}

TEST_F(ConfigApply, AFileEditedByHandThatNoLongerDecodesFallsBackBeforeAnythingStarts) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  token_ = Token();
  // Past the save's check: written by hand.
  WriteFile(dirs_ / "modbus-server.yml", ConfigOn(port_, "mapping:\n- devEUI: A\n  register:\n  - {addr: ten}\n"));
  auto applied = Post("/api/config/apply", "");
  ASSERT_TRUE(applied && applied->status == 202);
  ASSERT_TRUE(daemon_.WaitForOutputCount("Http Server running at ", 2)) << daemon_.PlainOutput();
  ASSERT_TRUE(WaitFor([&] { return Status().contains("config"); })) << daemon_.PlainOutput();
  EXPECT_EQ(Status()["config"]["rolledBack"], true);
  EXPECT_THAT(Status()["config"]["error"].get<std::string>(), HasSubstr("mapping[0].register[0].addr"));
  EXPECT_THAT(daemon_.PlainOutput(),
              HasSubstr("The configuration failed to start; starting again on the last known-good copy"));
}

TEST_F(ConfigApply, UnderAServiceManagerApplyExitsForTheUnitToRestart) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({{"INVOCATION_ID", "0123456789abcdef"}, {"NOTIFY_SOCKET", ""}}));
  token_ = Token();
  auto applied = Post("/api/config/apply", "");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->status, 202);
  EXPECT_EQ(daemon_.Wait(20s), 75) << daemon_.PlainOutput();
}

}  // namespace
}  // namespace kestor::test
