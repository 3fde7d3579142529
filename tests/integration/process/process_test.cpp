// The real binary: banner, options, configuration search, start-up and shutdown by signal.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/chirpstack_sim.hpp"
#include "support/process.hpp"

namespace kestor::test {
namespace {

// A home and a working directory of our own, so no real configuration is ever found.
class DaemonProcessTest : public ::testing::Test {
 protected:
  Process Start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return dirs_.Start(std::move(args), std::move(env));
  }
  // A configuration whose peers are unreachable: the services keep retrying.
  void WriteConfig(const std::string& extra = "") {
    // Each FreePort call picks a port for one use: the web server listens on the first, and
    // nothing of the test's listens on the second, so the broker connection fails. The extra text
    // is appended after a newline, so it has to start with a top-level key such as "mapping:".
    dirs_.WriteConfig("dataDir: data\nhttp:\n  listenAddr: 127.0.0.1:" + std::to_string(FreePort()) +
                      "\nmodbus:\n  disabled: true\nchirpstack:\n  broker: tcp://127.0.0.1:" +
                      std::to_string(FreePort()) + "\n" + extra);
  }
  // A configuration with real peers: a mosquitto broker and the ChirpStack simulator on its own
  // loopback address, so every service is up and a stop by signal ends without service errors.
  void WriteConfigWithPeers() {
    // Both peers are started before the text is built, because their addresses go into it. They
    // are kept in the fixture, so they outlive the daemon, which is a local of the test body.
    broker_ = std::make_unique<Mosquitto>();
    sim_ = std::make_unique<ChirpstackSim>();
    const std::string sim_host = sim_->Host();
    dirs_.WriteConfig("dataDir: data\nhttp:\n  listenAddr: 127.0.0.1:" + std::to_string(FreePort()) +
                      "\nmodbus:\n  disabled: true\nfiles:\n  localConf: " + (dirs_ / "none.json").string() +
                      "\nchirpstack:\n  server: http://" + sim_host +
                      ":8080\n  username: admin\n  password: admin\n"
                      "  broker: " +
                      broker_->Url() + "\n");
  }
  // With unreachable peers the services still retrying at the stop report "service stopped", which
  // makes the status 1 when they stopped before the errors were collected: both are orderly ends.
  static void ExpectOrderlyExit(Process& p) {
    // Waiting comes first, so the output is searched only after the shutdown. Tests with real
    // peers check for status 0 directly instead of using this.
    const int status = p.Wait(15s);
    EXPECT_TRUE(status == 0 || status == 1) << status << p.PlainOutput();
    EXPECT_NE(p.PlainOutput().find("Persisting data on exit"), std::string::npos);
  }
  // Null unless a test calls WriteConfigWithPeers.
  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<ChirpstackSim> sim_;
  DaemonDirs dirs_;
};

TEST_F(DaemonProcessTest, HelpPrintsBannerThenUsage) {
  auto p = Start({"--help"});
  EXPECT_EQ(p.Wait(), 0);
  const std::string out = p.Output();
  // Matches from position 0, so nothing may be printed before the banner. Version, commit and
  // build time are literals here and have to change along with those built into the binary.
  EXPECT_EQ(out.rfind("Starting kestor-modbus-server: version 1.9.5, commit 1402192, built at 2025-10-09T16:11:27Z\n",
                      0),
            0u);
  EXPECT_NE(out.find("Provides a modbus server to access data received via LoRaWAN"), std::string::npos);
  EXPECT_NE(out.find("verbosity level (0=info, 1=debug)"), std::string::npos);
  EXPECT_NE(out.find("Spam the log"), std::string::npos);
  EXPECT_EQ(out.find("Log Level"), std::string::npos);  // preRun did not run
}

TEST_F(DaemonProcessTest, UnknownOptionEndsWithStatusOneAndPrintsNothingMore) {
  auto p = Start({"--no-such-option"});
  EXPECT_EQ(p.Wait(), 1);
  // The first newline is also the last character, so the output is a single line.
  EXPECT_EQ(p.Output().find('\n'), p.Output().size() - 1);  // the banner only
}

TEST_F(DaemonProcessTest, NoConfigurationAnywhereIsFatal) {
  auto p = Start({});
  EXPECT_EQ(p.Wait(), 1);
  const std::string out = p.PlainOutput();
  const auto level = out.find("INFO[0000] Log Level: info");
  const auto fatal = out.find("FATA[0000] failed to load config");
  // Both positions are asserted before they are compared, since npos would make the order check
  // below meaningless.
  ASSERT_NE(level, std::string::npos) << out;
  ASSERT_NE(fatal, std::string::npos) << out;
  EXPECT_LT(level, fatal);
  EXPECT_NE(out.find("error=\"Config File"), std::string::npos) << out;
}

TEST_F(DaemonProcessTest, MalformedConfigurationIsFatalWithTheReason) {
  // The bracket opens a YAML list that is never closed, so parsing fails. The word "line" is
  // looked for below because the reason should say where in the file the error is.
  dirs_.WriteConfig("http:\n  listenAddr: [oops\n");
  auto p = Start({});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.PlainOutput().find("failed to load config"), std::string::npos);
  EXPECT_NE(p.PlainOutput().find("line"), std::string::npos);
}

TEST_F(DaemonProcessTest, VerbosityLevels) {
  // The file exists but is no usable configuration, so each run logs its level and then ends by
  // itself with status 1, with no signal needed.
  WriteFile(dirs_ / "bad.ini", "");
  struct Case {
    std::string flag, level;
  } cases[] = {{"0", "info"}, {"1", "debug"}, {"2", "trace"}, {"5", "info"}, {"-1", "info"}};
  for (const auto& c : cases) {
    auto p = Start({"-v", c.flag, "--config", (dirs_ / "bad.ini").string()});
    EXPECT_EQ(p.Wait(), 1);
    // The space after the level makes the whole word match.
    EXPECT_NE(p.PlainOutput().find("Log Level: " + c.level + " "), std::string::npos) << c.flag << p.PlainOutput();
  }
  // A repeated option takes its last value.
  const std::string missing = (dirs_ / "missing.yaml").string();
  // The options disagree on purpose: trace instead of info, and an error that names missing.yaml
  // instead of bad.ini, show that the last value won for both.
  auto p = Start({"-v", "0", "--config", (dirs_ / "bad.ini").string(), "-v", "2", "--config", missing});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.PlainOutput().find("Log Level: trace "), std::string::npos) << p.PlainOutput();
  EXPECT_NE(p.PlainOutput().find("open " + missing), std::string::npos) << p.PlainOutput();
}

TEST_F(DaemonProcessTest, RunsUntilSigtermAndExitsCleanly) {
  WriteConfigWithPeers();
  auto p = Start({});
  // These waits let the daemon get through its start before the signal, so the stop is that of a
  // fully running process.
  ASSERT_TRUE(p.WaitForOutput("Using config file: " + (dirs_ / "modbus-server.yml").string())) << p.PlainOutput();
  ASSERT_TRUE(p.WaitForOutput("Http Server running at ")) << p.PlainOutput();
  ASSERT_TRUE(p.WaitForOutput("Subscribed to topic")) << p.PlainOutput();
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::is_directory(dirs_ / "data"); }));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(15s), 0) << p.PlainOutput();
  const std::string out = p.PlainOutput();
  EXPECT_NE(out.find("Received signal: 'terminated'"), std::string::npos) << out;
  EXPECT_EQ(out.find("Services stopped with errors"), std::string::npos) << out;
  // Saved once, on the way out; the state files are written.
  EXPECT_TRUE(p.WaitForOutputCount("Persisting data on exit", 1, 1s)) << out;
  EXPECT_FALSE(p.WaitForOutputCount("Persisting data on exit", 2, 0s)) << out;
  for (const char* file : {"devicedata.json", "register-map.json", "activations.json"}) {
    EXPECT_TRUE(std::filesystem::exists(dirs_ / "data" / file)) << file;
  }
  // No uplink was published, so the saved store is an empty JSON object.
  EXPECT_EQ(ReadFile(dirs_ / "data" / "devicedata.json"), "{}");
}

TEST_F(DaemonProcessTest, SecondSignalDoesNotCutTheShutdownShort) {
  WriteConfigWithPeers();
  auto p = Start({});
  ASSERT_TRUE(p.WaitForOutput("Subscribed to topic")) << p.PlainOutput();
  p.Signal(SIGINT);
  // The second signal is sent only after the first was logged. Two pending SIGINTs would merge
  // into one, and the test would then show nothing.
  ASSERT_TRUE(p.WaitForOutput("Received signal: 'interrupt'"));
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(15s), 0) << p.PlainOutput();
  EXPECT_EQ(p.PlainOutput().find("Services stopped with errors"), std::string::npos) << p.PlainOutput();
  // The inner find gives the first match and the outer search starts one character after it, so
  // npos means that the second signal was not logged.
  EXPECT_EQ(p.PlainOutput().find("Received signal", p.PlainOutput().find("Received signal") + 1), std::string::npos);
}

TEST_F(DaemonProcessTest, SpamKeyStartsTheSpamTaskButTheFlagAloneDoesNot) {
  const std::string spam = "Add a lot of spam to the log file due to 'spam = true'";
  WriteConfig();
  {
    auto p = Start({"--spam"});
    ASSERT_TRUE(p.WaitForOutput("Using config file"));
    // Absence cannot be waited for, so the task gets a fixed time in which it would have written
    // something.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(p.PlainOutput().find(spam), std::string::npos);
    p.Signal(SIGTERM);
    ExpectOrderlyExit(p);
  }
  {
    // The key is set through the environment here, without the flag. Waiting for 20 lines shows
    // that the task keeps writing rather than logging once.
    auto p = Start({}, {{"SPAM", "true"}});
    EXPECT_TRUE(p.WaitForOutputCount(spam, 20));
    p.Signal(SIGTERM);
    ExpectOrderlyExit(p);
  }
}

TEST_F(DaemonProcessTest, InvalidMappingsWarnButTheDaemonStarts) {
  // An int32 takes two 16-bit registers, so the mapping at address 10 covers 10 and 11 and
  // collides with the int16 at 11, which the warning also gives in hex as 0B.
  WriteConfig(
      "mapping:\n  - devEUI: '0101010101010101'\n    register:\n      - {addr: 10, type: int32, value: a}\n"
      "      - {addr: 11, type: int16, value: b}\n");
  auto p = Start({});
  ASSERT_TRUE(p.WaitForOutput("invalid register mappings"));
  EXPECT_NE(p.PlainOutput().find("register 11 (0B) used by more than one mapping: '0101010101010101 -> a' and "
                                 "'0101010101010101 -> b'"),
            std::string::npos)
      << p.PlainOutput();
  // Checked before the signal is sent, so an exit caused by the warning cannot pass for the
  // requested stop.
  EXPECT_TRUE(p.Running());
  p.Signal(SIGTERM);
  ExpectOrderlyExit(p);
}

}  // namespace
}  // namespace kestor::test
