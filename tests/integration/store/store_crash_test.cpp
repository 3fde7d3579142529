// Crash safety of the state files: a child saving in a loop is killed with SIGKILL at random
// moments; every file left behind must parse and hold one complete save.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "support/process.hpp"

namespace kestor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The generation a file holds, or an explanation of why it is not one complete save.
std::string CheckFile(const fs::path& path, std::int64_t& generation) {
  const std::string text = test::ReadFile(path);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return "does not parse (" + std::to_string(text.size()) + " bytes): " + e.what();
  }
  std::set<std::int64_t> seen;
  const std::string name = path.filename().string();
  std::size_t want = 0;
  for (const auto& [key, value] : doc.items()) {
    if (name == "devicedata.json") {
      seen.insert(value.at("seq").get<std::int64_t>());
      want = 200;
    } else if (name == "register-map.json") {
      seen.insert(value.at("Val").get<std::int64_t>());
      want = 100;
    } else {
      seen.insert(value.at("f_cnt_up").get<std::int64_t>());
      want = 10;
    }
  }
  if (doc.size() != want) return "holds " + std::to_string(doc.size()) + " members, want " + std::to_string(want);
  if (seen.size() != 1) return "mixes " + std::to_string(seen.size()) + " generations";
  generation = *seen.begin();
  return "";
}

TEST(StoreCrash, FilesSurviveSigkillAtRandomMoments) {
  test::TempDir dir;
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Up to ~40 ms after start: some kills land during start-up and load, most during saves.
  std::uniform_int_distribution<int> delay_us(0, 40000);

  // The first run must complete a save, so that later runs have files to break.
  {
    auto child = test::Process::Start({STORE_CRASH_CHILD, dir.Path().string()});
    ASSERT_TRUE(child.WaitForOutput("first save done", 30s)) << child.Output();
    child.Kill();
  }

  int checked = 0;
  int interrupted = 0;  // kills that left a temporary file: a save was cut off mid-way
  std::int64_t last_generation = 0;
  for (int round = 0; round < 200; ++round) {
    auto child = test::Process::Start({STORE_CRASH_CHILD, dir.Path().string()});
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    child.Kill();
    ASSERT_EQ(child.Output().find("failed"), std::string::npos) << "round " << round << ": " << child.Output();
    for (const auto& e : fs::directory_iterator(dir.Path())) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos) {
        ++interrupted;
        break;
      }
    }
    for (const char* name : {"devicedata.json", "register-map.json", "activations.json"}) {
      const fs::path path = dir.Path() / name;
      ASSERT_TRUE(fs::is_regular_file(path)) << "round " << round << ": " << name << " is gone";
      std::int64_t generation = 0;
      const std::string problem = CheckFile(path, generation);
      ASSERT_EQ(problem, "") << "round " << round << ": " << name;
      ++checked;
      last_generation = std::max(last_generation, generation);
    }
  }
  EXPECT_EQ(checked, 600);
  RecordProperty("interrupted_saves", interrupted);
  std::cout << "kills that cut a save short: " << interrupted << " of 200\n";
  // The test only proves something if kills do land inside saves.
  EXPECT_GE(interrupted, 1);
  EXPECT_GE(last_generation, 1);
  // No load ever failed (nothing was copied aside), and the last start cleaned up the temp
  // files of interrupted saves before the final kill left at most one set behind.
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    EXPECT_EQ(e.path().filename().string().find(".bad-"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace kestor
