// The real daemon provisions the simulator: devices, keys, the gateway and the activation copy
// that reaches activations.json at shutdown; no secret appears in its output, debug lines included.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/chirpstack_sim.hpp"
#include "support/process.hpp"
#include "util/codec.hpp"

namespace kestor {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "Daemon-Pw-77a1c3";
constexpr const char* kAppKey = "8899AABBCCDDEEFF0011223344556677";
constexpr const char* kEui = "70b3d57ed0002a01";

TEST(ProvisioningDaemonTest, ProvisionsAndKeepsTheActivationWithoutLeakingSecrets) {
  // The test puts no session into the simulator itself; it relies on this last option for the one
  // it reads back further down.
  test::ChirpstackSim sim({"--user", std::string("admin:") + kPassword, "--activate-on-keys"});
  test::Mosquitto broker;
  test::DaemonDirs dirs;
  std::filesystem::create_directories(dirs / "pkt");
  // This file holds a C-style comment and no gateway_ID, so the daemon must accept the comment and
  // take the ID from global_conf.json in the same folder.
  test::WriteFile(dirs / "pkt" / "local_conf.json",
                  "{\n  /* this box */\n  \"gateway_conf\": {\"serv_port_up\": 1700}\n}\n");
  test::WriteFile(dirs / "pkt" / "global_conf.json", R"({"gateway_conf": {"gateway_ID": "B827EBFFFE6C3A99"}})");
  dirs.WriteConfig(
      "dataDir: state/\n"
      "files:\n  localConf: " +
      (dirs / "pkt" / "local_conf.json").string() +
      "\n"
      "http:\n  listenAddr: 127.0.0.1:" +
      std::to_string(test::FreePort()) +
      "\n"
      "modbus:\n  disabled: true\n"
      "chirpstack:\n  server: " +
      sim.Url() + "\n  broker: " + broker.Url() + "\n  username: admin\n  password: " + kPassword +
      "\n  appId: 1\n  orgId: 1\n  networkServerId: 1\n"
      "mapping:\n  - devEUI: '" +
      kEui + "'\n    appKey: '" + kAppKey +
      "'\n    devProfile: temp-sensor-otaa\n    devName: daemon-device\n    register:\n"
      "      - {addr: 10, type: int16, value: object.t}\n");

  auto daemon = dirs.Start({"-v", "1"});
  ASSERT_TRUE(daemon.WaitForOutput("Sync LoRaWAN Activations", 30s)) << daemon.PlainOutput();
  // Once this line is out, the daemon has the session to keep. A SIGTERM sent earlier could leave
  // nothing to find in the saved file.
  ASSERT_TRUE(daemon.WaitForOutput("Saving DeviceActivation " + std::string(kEui), 10s)) << daemon.PlainOutput();

  const auto devices = sim.Get("devices");
  ASSERT_TRUE(devices.contains(kEui)) << devices.dump();
  EXPECT_EQ(devices[kEui]["name"], "daemon-device");
  // The ID is upper case in global_conf.json and lower case as the simulator's key.
  EXPECT_TRUE(sim.Get("gateways").contains("b827ebfffe6c3a99")) << daemon.PlainOutput();
  const auto session = sim.Get("activations")[kEui];
  ASSERT_TRUE(session.is_object());

  daemon.Signal(SIGTERM);
  // The file is read only after the process has ended, because the copy is written during
  // shutdown.
  ASSERT_EQ(daemon.Wait(15s), 0) << daemon.PlainOutput();
  const auto file = nlohmann::json::parse(test::ReadFile(dirs / "state" / "activations.json"));
  ASSERT_TRUE(file.contains(kEui)) << file.dump();
  // The simulator gives the key as hex and the file holds it as base64, so the hex is decoded and
  // encoded again before the two are compared.
  EXPECT_EQ(file[kEui]["nwk_s_enc_key"], Base64Encode(HexDecode(session["nwkSEncKey"].get<std::string>()).value()));

  const std::string out = daemon.PlainOutput();
  // The app key is searched for in lower case too, since the string search is case-sensitive and
  // the configuration has it in upper case.
  std::vector<std::string> secrets = {kPassword, kAppKey, "8899aabbccddeeff0011223344556677"};
  for (const char* k : {"sNwkSIntKey", "fNwkSIntKey", "nwkSEncKey"}) {
    const std::string hex = session[k];
    secrets.push_back(hex);
    // Base64 is the form activations.json uses, so a logged activation could show a key that a
    // search for hex alone would miss.
    secrets.push_back(Base64Encode(HexDecode(hex).value()));
  }
  for (const auto& s : secrets) EXPECT_EQ(out.find(s), std::string::npos) << "secret in the log: " << s;
}

}  // namespace
}  // namespace kestor
