// The real binary's ways out: every stop saves what was accepted exactly once and tells by its
// status whether it was asked for (0) or forced by a failure (1); what the network sends cannot
// make the process, its state file or its log grow without bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../mqtt/fake_broker.hpp"
#include "support/chirpstack_sim.hpp"
#include "support/process.hpp"

namespace kestor::test {
namespace {

constexpr const char* kMapped = "0102030405060708";

std::string Uplink(const std::string& eui, int temp, std::size_t padding = 0) {
  return R"({"devEUI":")" + eui + R"(","fPort":2,"data":"AQI=","pad":")" + std::string(padding, 'x') +
         R"(","objectJSON":"{\"temp\":)" + std::to_string(temp) + R"(}"})";
}

// How the uplink's value shows in its "Saving json data" line.
std::string Temp(int temp) { return "\"temp\":" + std::to_string(temp) + "}"; }

std::string UplinkTopic(const std::string& eui) { return "application/1/device/" + eui + "/event/up"; }

int Count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Peak resident memory of a process in KiB.
long VmHwmKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Publishes through a paho client of its own, QoS 1, so the broker has taken every message when
// this returns.
void PublishAll(const std::string& url, const std::vector<std::pair<std::string, std::string>>& messages) {
  mqtt::async_client client(url, "exit-test-publisher");
  client.connect()->wait();
  // The client buffers a bounded number of messages in flight.
  std::vector<mqtt::delivery_token_ptr> in_flight;
  for (const auto& [topic, payload] : messages) {
    in_flight.push_back(client.publish(topic, payload.data(), payload.size(), 1, false));
    if (in_flight.size() == 50) {
      for (auto& t : in_flight) t->wait();
      in_flight.clear();
    }
  }
  for (auto& t : in_flight) t->wait();
  client.disconnect()->wait();
}

class OrderlyExitTest : public ::testing::Test {
 protected:
  void SetUp() override { broker_ = std::make_unique<Mosquitto>(); }
  void WriteConfig(const std::string& extra = "", std::string listen = "") {
    if (listen.empty()) listen = "127.0.0.1:" + std::to_string(FreePort());
    dirs_.WriteConfig("dataDir: data\nhttp:\n  listenAddr: " + listen +
                      "\nmodbus:\n  disabled: true\nfiles:\n  localConf: " + (dirs_ / "none.json").string() +
                      "\nchirpstack:\n  server: http://" + sim_.Host() +
                      ":8080\n  username: admin\n  password: admin\n"
                      "  broker: " +
                      broker_->Url() + "\nmapping:\n  - devEUI: \"" + kMapped +
                      "\"\n    register: [{addr: 10, type: uint16, value: objectJSON.temp}]\n" + extra);
  }
  Process StartDaemon(std::vector<std::string> args = {}) { return dirs_.Start(std::move(args)); }
  // Started, subscribed, and one uplink of the mapped device taken.
  Process StartServing(int temp = 21) {
    auto p = StartDaemon();
    EXPECT_TRUE(p.WaitForOutputCount("Subscribed to topic", 2)) << p.PlainOutput();
    PublishAll(broker_->Url(), {{UplinkTopic(kMapped), Uplink(kMapped, temp)}});
    EXPECT_TRUE(p.WaitForOutput(Temp(temp))) << p.PlainOutput();
    return p;
  }
  nlohmann::json DeviceData() { return nlohmann::json::parse(ReadFile(dirs_ / "data" / "devicedata.json")); }

  std::unique_ptr<Mosquitto> broker_;
  ChirpstackSim sim_;
  DaemonDirs dirs_;
};

TEST_F(OrderlyExitTest, StopSignalsSaveOnceAndExitZeroOtherSignalsChangeNothing) {
  WriteConfig();
  const struct {
    int sig;
    std::string name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}, {SIGHUP, strsignal(SIGHUP)}};
  int temp = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = StartServing(++temp);
    for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) p.Signal(sig);
    // Still serving after them: a later uplink is taken.
    PublishAll(broker_->Url(), {{UplinkTopic(kMapped), Uplink(kMapped, temp + 100)}});
    ASSERT_TRUE(p.WaitForOutput(Temp(temp + 100))) << p.PlainOutput();
    p.Signal(c.sig);
    EXPECT_EQ(p.Wait(20s), 0) << p.PlainOutput();
    const std::string out = p.PlainOutput();
    EXPECT_NE(out.find("Received signal: '" + c.name + "'"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "Persisting data on exit"), 1) << out;
    // Intake stopped, services stopped, then the save.
    EXPECT_LT(out.find("Disconnecting MQTT client"), out.find("Persisting data on exit")) << out;
    EXPECT_LT(out.find("Http server stopped."), out.find("Persisting data on exit")) << out;
    EXPECT_EQ(DeviceData()[std::string(kMapped) + "-2"]["objectJSON"]["temp"], temp + 100);
  }
}

TEST_F(OrderlyExitTest, RefusedSubscriptionAfterReconnectSavesTheUplinksAndExitsOne) {
  WriteConfig();
  auto p = StartServing(41);
  PublishAll(broker_->Url(), {{UplinkTopic("0011223344556677"), Uplink("0011223344556677", 42)}});
  ASSERT_TRUE(p.WaitForOutput(Temp(42))) << p.PlainOutput();
  // The broker comes back refusing every subscription (mosquitto's ACLs only filter delivery, so
  // a scripted broker takes its port).
  const int port = broker_->Port();
  broker_.reset();
  RefusingBroker refusing(false, port);
  EXPECT_EQ(p.Wait(30s), 1) << p.PlainOutput();
  const std::string out = p.PlainOutput();
  EXPECT_NE(out.find("FATA"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to subscribe to topic 'application/+/device/+/rx'"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "Persisting data on exit"), 1) << out;
  EXPECT_EQ(Count(out, "Persisting data"), 1) << "no periodic save came in between" << out;
  const auto data = DeviceData();
  EXPECT_EQ(data[std::string(kMapped) + "-2"]["objectJSON"]["temp"], 41) << data;
  EXPECT_EQ(data["0011223344556677-2"]["objectJSON"]["temp"], 42) << data;
}

TEST_F(OrderlyExitTest, FatalErrorInsideAServiceStopsInOrderAndSaves) {
  // A socket of ours holds the address: the HTTP service cannot listen, which is fatal inside it.
  const PortHolder holder;
  ASSERT_NE(holder.Port(), 0);
  WriteConfig("", "127.0.0.1:" + std::to_string(holder.Port()));
  auto p = StartDaemon();
  EXPECT_EQ(p.Wait(30s), 1) << p.PlainOutput();
  const std::string out = p.PlainOutput();
  const auto fatal = out.find("FATA");
  ASSERT_NE(fatal, std::string::npos) << out;
  EXPECT_NE(out.find("Http server stopped working. Shutdown Platform.", fatal), std::string::npos) << out;
  EXPECT_NE(out.find("Services stopped with errors"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "Persisting data on exit"), 1) << out;
  EXPECT_LT(fatal, out.find("Persisting data on exit")) << out;
  EXPECT_TRUE(std::filesystem::is_regular_file(dirs_ / "data" / "devicedata.json"));
}

TEST_F(OrderlyExitTest, FailedFinalSaveExitsOneAndTheOtherFilesStillLand) {
  WriteConfig();
  auto p = StartServing();
  // devicedata.json cannot be replaced while a directory holds its name.
  std::filesystem::create_directories(dirs_ / "data" / "devicedata.json" / "in-the-way");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 1) << p.PlainOutput();
  const std::string out = p.PlainOutput();
  EXPECT_NE(out.find("Failed to persist data"), std::string::npos) << out;
  EXPECT_NE(out.find("devicedata.json"), std::string::npos) << out;
  const auto registers = ReadFile(dirs_ / "data" / "register-map.json");
  EXPECT_NE(registers.find("21"), std::string::npos) << registers;  // the uplink's value landed
  EXPECT_TRUE(std::filesystem::exists(dirs_ / "data" / "activations.json"));
}

// A data directory on a small file system of its own, unmounted at the end.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& dir, const std::string& size) : dir_(dir) {
    std::filesystem::create_directories(dir);
    auto mount =
        Process::Start({"/bin/mount", "-t", "tmpfs", "-o", "size=" + size + ",mode=0700", "tmpfs", dir.string()});
    mounted_ = mount.Wait() == 0;
    why_ = mount.Output();
  }
  ~SmallDisk() {
    if (mounted_) Process::Start({"/bin/umount", dir_.string()}).Wait();
  }
  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_;
};

TEST_F(OrderlyExitTest, FullDiskKeepsTheSmallFilesSavingAndTheStatusTellsIt) {
  SmallDisk disk(dirs_ / "data", "2m");
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << disk.Why();
  WriteConfig();
  auto p = StartServing(4321);
  // Unmapped uplinks that together do not fit: devicedata.json cannot be written.
  std::vector<std::pair<std::string, std::string>> big;
  char eui[17];
  for (int i = 0; i < 40; ++i) {
    std::snprintf(eui, sizeof eui, "cccc%012x", i);
    big.emplace_back(UplinkTopic(eui), Uplink(eui, i, 60 * 1024));
  }
  big.emplace_back(UplinkTopic(kMapped), Uplink(kMapped, 4322));
  PublishAll(broker_->Url(), big);
  ASSERT_TRUE(p.WaitForOutput(Temp(4322), 30s)) << p.PlainOutput().substr(0, 4000);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 1) << "a failed final save is a failure";
  const std::string out = p.PlainOutput();
  const auto failed = out.find("Failed to persist data");
  ASSERT_NE(failed, std::string::npos) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  EXPECT_NE(out.find("No space left on device", failed), std::string::npos);
  // The register map and the activations still landed, with the latest value.
  EXPECT_NE(ReadFile(dirs_ / "data" / "register-map.json").find("4322"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(dirs_ / "data" / "activations.json"));
  for (const auto& e : std::filesystem::directory_iterator(dirs_ / "data")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".devicedata.json.tmp")) << "temporary file left";
  }
}

TEST_F(OrderlyExitTest, SignalWhileTheConfigurationLoadsEndsTheProcess) {
  // Reading a FIFO without a writer blocks: the daemon is stuck in loading.
  const auto fifo = dirs_ / "stuck.yml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto p = StartDaemon({"--config", fifo.string()});
  ASSERT_TRUE(p.WaitForOutput("Log Level: info")) << p.PlainOutput();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0) << p.PlainOutput();
  EXPECT_NE(p.PlainOutput().find("Received signal: 'terminated'"), std::string::npos) << p.PlainOutput();
}

// A stop signal is an orderly stop whatever the peers do and wherever the start stands: status 0,
// nothing at fatal level.
TEST_F(OrderlyExitTest, StopSignalWhileChirpstackIsUnreachableOrEarlyInTheStartExitsZero) {
  // ChirpStack's API on a port where nothing listens: provisioning retries for as long as it runs.
  PortHolder closed;
  const std::string unreachable = "\n  server: http://127.0.0.1:" + std::to_string(closed.Port());
  struct Case {
    const char* name;
    bool unreachable;
    std::string signal_after;  // the output line after which SIGTERM comes
  };
  const Case cases[] = {
      {"serving, ChirpStack unreachable", true, "Subscribed to topic"},
      {"right after the configuration", false, "Using config file"},
      {"as MQTT connects", false, "Broker URL"},
      {"as the web server starts", true, "Http Server running at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig();
    if (c.unreachable) {
      std::string text = ReadFile(dirs_ / "modbus-server.yml");
      const auto at = text.find("\n  server: ");
      text.replace(at, text.find('\n', at + 1) - at, unreachable);
      dirs_.WriteConfig(text);
    }
    auto p = StartDaemon();
    ASSERT_TRUE(p.WaitForOutput(c.signal_after)) << p.PlainOutput();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s), 0) << p.PlainOutput();
    const std::string out = p.PlainOutput();
    EXPECT_EQ(out.find("level=fatal"), std::string::npos) << out;
    EXPECT_NE(out.find("Received signal: 'terminated'"), std::string::npos) << out;
  }
}

TEST_F(OrderlyExitTest, FloodOfUnknownDevicesAndLargeUplinksStaysBounded) {
  constexpr int kCap = 100;
  WriteConfig("store:\n  maxUnmappedEntries: " + std::to_string(kCap) + "\n");
  auto p = StartServing();
  std::vector<std::pair<std::string, std::string>> flood;
  char eui[17];
  for (int i = 0; i < 3000; ++i) {
    std::snprintf(eui, sizeof eui, "ffff%012x", i);
    flood.emplace_back(UplinkTopic(eui), Uplink(eui, i, 400));
  }
  for (int i = 0; i < 200; ++i) {  // just below the size limit: taken, but only kCap are kept
    std::snprintf(eui, sizeof eui, "eeee%012x", i);
    flood.emplace_back(UplinkTopic(eui), Uplink(eui, i, 60 * 1024));
  }
  for (int i = 0; i < 100; ++i) {  // 1 MB: refused
    std::snprintf(eui, sizeof eui, "dddd%012x", i);
    flood.emplace_back(UplinkTopic(eui), Uplink(eui, i, 1 << 20));
  }
  for (const std::string& bad :
       std::vector<std::string>{"zzzz", "", "0102", std::string(20000, 'a'), "01020304050607080"}) {
    flood.emplace_back(UplinkTopic(bad), Uplink(kMapped, 1));
  }
  flood.emplace_back(UplinkTopic(kMapped), Uplink(kMapped, 999999));  // delivered last: all others handled
  PublishAll(broker_->Url(), flood);
  ASSERT_TRUE(p.WaitForOutput(Temp(999999), 120s)) << p.PlainOutput().substr(0, 4000);
  const long hwm = VmHwmKib(p.Pid());
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(20s), 0);

  const std::string out = p.PlainOutput();
  // Refused uplinks are named with their size, one line a second; the others are counted on the
  // next line ("suppressed").
  const int refused_lines = Count(out, "uplink of 1");
  EXPECT_GE(refused_lines, 1) << "a refused uplink named with its size";
  EXPECT_LT(refused_lines, 100) << "one line for each of a flood";
  EXPECT_NE(out.find("bytes is above the limit of 65536 bytes"), std::string::npos);
  // Five bad EUIs in a flood: warned, at most once a second.
  const int bad_eui_lines = Count(out, "Dropped uplink: the device EUI is not 16 hex digits");
  EXPECT_GE(bad_eui_lines, 1);
  EXPECT_LE(bad_eui_lines, 5);
  const auto data = DeviceData();
  EXPECT_EQ(data.size(), static_cast<std::size_t>(kCap + 1));  // the newest unmapped ones and the mapped one
  EXPECT_TRUE(data.contains("eeee0000000000c7-2")) << "the newest kept";
  EXPECT_FALSE(data.contains("ffff000000000000-2")) << "the oldest gone";
  EXPECT_EQ(data[std::string(kMapped) + "-2"]["objectJSON"]["temp"], 999999);
  const auto file_size = std::filesystem::file_size(dirs_ / "data" / "devicedata.json");
  std::printf("flood: VmHWM %ld KiB, devicedata.json %zu bytes, log %zu bytes\n", hwm,
              static_cast<std::size_t>(file_size), out.size());
  EXPECT_LT(file_size, kCap * 64 * 1024u) << file_size;
  // About 300 MB went through; memory and log stay far below (measured: see the README).
  EXPECT_LT(hwm, 80 * 1024) << "VmHWM " << hwm << " KiB";
  EXPECT_LT(out.size(), 10u << 20) << out.size();
}

}  // namespace
}  // namespace kestor::test
