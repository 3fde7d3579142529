// The state files through the real daemon: what a start loads is what the exit save writes back,
// downlink registers are never saved, files and directory are private, and a file that fails to
// load is kept aside.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/process.hpp"

namespace kestor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class DaemonStateTest : public testing::Test {
 protected:
  // Runs the daemon until it has started, then stops it with SIGTERM; gives its plain output.
  std::string RunOnce() {
    dirs_.WriteConfig(
        "dataDir: state/\nhttp:\n  listenAddr: 127.0.0.1:" + std::to_string(test::FreePort()) +
        "\nmodbus:\n  disabled: true\nchirpstack:\n  server: http://127.0.0.1:" + std::to_string(test::FreePort()) +
        "\n  broker: tcp://127.0.0.1:" + std::to_string(test::FreePort()) +
        "\nmapping:\n  - devEUI: '0004a30b001c2d3e'\n    register:\n"
        "      - {addr: 10, type: int16, value: object.t}\n"
        "      - {addr: 30, type: downlink, value: '0102'}\n"
        "      - {addr: 40, type: downlink-var, len: 2}\n");
    auto p = dirs_.Start();
    EXPECT_TRUE(p.WaitForOutput("Using config file")) << p.PlainOutput();
    EXPECT_TRUE(test::WaitFor([&] { return fs::is_directory(Dir()); }));
    p.Signal(SIGTERM);
    EXPECT_NE(p.Wait(15s), -1) << p.PlainOutput();  // ended; its status is the services' business
    EXPECT_TRUE(p.WaitForOutputCount("Persisting data on exit", 1, 2s)) << p.PlainOutput();
    return p.PlainOutput();
  }
  fs::path Dir() const { return dirs_ / "state"; }

  test::DaemonDirs dirs_;
};

TEST_F(DaemonStateTest, StateSurvivesARestartWithoutDownlinkCells) {
  const std::string devices = R"({"0004a30b001c2d3e-2":{"fPort":2,"object":{"t":21.5}},"ffff-0":{}})";
  const std::string activations =
      R"({"0004a30b001c2d3e":{"dev_eui":"AASjCwAcLT4=","dev_addr":"AXdCnQ==","f_cnt_up":7,"skip_f_cnt_check":true}})";
  fs::create_directory(Dir());
  test::WriteFile(Dir() / "devicedata.json", devices);
  test::WriteFile(Dir() / "activations.json", activations);
  // A value cell where the mappings put a downlink register: the downlink wins and is not saved.
  test::WriteFile(Dir() / "register-map.json", R"({"10":{"Val":215,"Type":0,"UpdatedAt":"2025-10-09T16:11:27.5Z"},)"
                                               R"("11":{"Val":0,"Type":1,"UpdatedAt":"0001-01-01T00:00:00Z"},)"
                                               R"("30":{"Val":9,"Type":0,"UpdatedAt":"2025-10-09T16:11:27Z"}})");

  const std::string out = RunOnce();
  for (const char* problem : {"failed to load", "failed to unmarshal", "Kept a copy", "Failed to persist data"}) {
    EXPECT_EQ(out.find(problem), std::string::npos) << out;
  }
  EXPECT_NE(out.find("Persisting store took: "), std::string::npos) << out;
  EXPECT_EQ(test::ReadFile(Dir() / "devicedata.json"), devices);
  EXPECT_EQ(test::ReadFile(Dir() / "activations.json"), activations);
  const auto registers = nlohmann::json::parse(test::ReadFile(Dir() / "register-map.json"));
  EXPECT_EQ(registers.size(), 2u) << registers.dump();
  EXPECT_EQ(registers.at("10").at("Val"), 215);
  EXPECT_EQ(registers.at("11").at("Type"), 1);
  EXPECT_EQ(registers.at("11").at("UpdatedAt"), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(registers.contains("30"));
  for (const char* file : {"devicedata.json", "register-map.json", "activations.json"}) {
    EXPECT_EQ(ModeOf(Dir() / file), 0600u) << file;
  }
}

TEST_F(DaemonStateTest, FreshDirectoryIsPrivateAndFilesAreEmptyTables) {
  const std::string out = RunOnce();
  EXPECT_EQ(ModeOf(Dir()), 0700u);
  EXPECT_EQ(test::ReadFile(Dir() / "devicedata.json"), "{}");
  EXPECT_EQ(test::ReadFile(Dir() / "activations.json"), "{}");
  EXPECT_EQ(test::ReadFile(Dir() / "register-map.json"), "{}");
}

TEST_F(DaemonStateTest, FileThatFailsToLoadIsKeptAside) {
  fs::create_directory(Dir());
  test::WriteFile(Dir() / "register-map.json", "{\"10\":{\"Val\":");  // cut off by a crash of some other tool
  const std::string out = RunOnce();
  EXPECT_NE(out.find("failed to unmarshal register map: parse error"), std::string::npos) << out;
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(Dir())) {
    if (e.path().filename().string().starts_with("register-map.json.bad-")) copies.push_back(e.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(test::ReadFile(copies[0]), "{\"10\":{\"Val\":");
  EXPECT_NE(out.find(copies[0].string()), std::string::npos) << out;
  EXPECT_EQ(test::ReadFile(Dir() / "register-map.json"), "{}");
}

// Someone who can put entries in the data folder (or a mistake) must not make the daemon read or
// write another file: state files and the token secret are read only as our own regular files.
TEST_F(DaemonStateTest, StateFilesAreNeverReadThroughALinkOrFromAnotherUser) {
  fs::create_directory(Dir());
  ::chmod(Dir().c_str(), 0700);
  const std::string devices = R"({"0004a30b001c2d3e-2":{"fPort":2,"object":{"t":21.5}}})";
  test::WriteFile(dirs_ / "elsewhere.json", devices);
  ::chmod((dirs_ / "elsewhere.json").c_str(), 0644);
  fs::create_symlink(dirs_ / "elsewhere.json", Dir() / "devicedata.json");
  test::WriteFile(Dir() / "activations.json", "{}");
  ASSERT_EQ(::chown((Dir() / "activations.json").c_str(), 65534, 65534), 0);

  const std::string out = RunOnce();
  EXPECT_NE(out.find("failed to load device data: open " + (Dir() / "devicedata.json").string() +
                     ": a symbolic link, not a regular file"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("failed to load activations: open " + (Dir() / "activations.json").string() +
                     ": owned by user 65534"),
            std::string::npos)
      << out;
  // The link's target is neither read nor written nor opened up; the save replaced the link.
  EXPECT_EQ(test::ReadFile(dirs_ / "elsewhere.json"), devices);
  EXPECT_EQ(ModeOf(dirs_ / "elsewhere.json"), 0644u);
  EXPECT_FALSE(fs::is_symlink(Dir() / "devicedata.json"));
  EXPECT_EQ(test::ReadFile(Dir() / "devicedata.json"), "{}");
  EXPECT_EQ(out.find("Data folder is writable by group or others"), std::string::npos) << out;
}

TEST_F(DaemonStateTest, ATokenSecretBehindALinkIsRefusedAndItsTargetLeftAlone) {
  fs::create_directory(Dir());
  test::WriteFile(dirs_ / "public.txt", "a secret everyone can read");
  ::chmod((dirs_ / "public.txt").c_str(), 0644);
  fs::create_symlink(dirs_ / "public.txt", Dir() / "token-secret");
  dirs_.WriteConfig(
      "dataDir: state/\nhttp:\n  listenAddr: 127.0.0.1:" + std::to_string(test::FreePort()) +
      "\nmodbus:\n  disabled: true\nchirpstack:\n  broker: tcp://127.0.0.1:" + std::to_string(test::FreePort()) + "\n");
  auto p = dirs_.Start();
  EXPECT_EQ(p.Wait(20s), 1) << p.PlainOutput();
  EXPECT_NE(p.PlainOutput().find("failed to read the token secret: open " + (Dir() / "token-secret").string() +
                                 ": a symbolic link, not a regular file"),
            std::string::npos)
      << p.PlainOutput();
  EXPECT_EQ(ModeOf(dirs_ / "public.txt"), 0644u);
  EXPECT_TRUE(fs::is_symlink(Dir() / "token-secret"));
}

TEST_F(DaemonStateTest, ADataFolderOthersMayWriteIsWarnedAbout) {
  fs::create_directory(Dir());
  ::chmod(Dir().c_str(), 0777);
  const std::string out = RunOnce();
  EXPECT_NE(out.find("Data folder is writable by group or others"), std::string::npos) << out;
  EXPECT_NE(out.find("mode=0777"), std::string::npos) << out;
}

}  // namespace
}  // namespace kestor
