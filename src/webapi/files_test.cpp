/*
 * Tests the path clean-up, the file table, the YAML check and the read and write helpers. Tests
 * that touch the disk share a fixture that gives each one an empty folder and deletes it
 * afterwards. Counting that folder's entries after a write shows whether a temporary file was left
 * behind.
 */
#include "webapi/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestor::webapi {
namespace {

// Binary mode keeps the bytes as stored. A file that cannot be opened yields an empty string, so a
// comparison with expected content fails.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class WebApiFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; remove_all clears what an aborted run
    // with the same name may have left.
    dir_ = std::filesystem::temp_directory_path() / ("kestor-files-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Counts direct children only; a folder or a symbolic link counts as one.
  int Entries() const {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }
  std::filesystem::path dir_;
};

TEST(WebApiJoinPath, CleansLikeSlashPaths) {
  struct Case {
    std::string a, b, want;
  };
  // The ".." rows cover three outcomes: "data/../up.json" cancels to "up.json", a second ".." has
  // nothing left to cancel and stays, and at the root both are dropped.
  const Case cases[] = {
      {"", "devicedata.json", "devicedata.json"},
      {"", "", ""},
      {"/var/lib/kestor", "devicedata.json", "/var/lib/kestor/devicedata.json"},
      {"/var/lib/kestor/", "/abs.json", "/var/lib/kestor/abs.json"},
      {"data//x/", "./y.json", "data/x/y.json"},
      {"data", "../up.json", "up.json"},
      {"data", "../../up.json", "../up.json"},
      {"/", "../../etc/x", "/etc/x"},
      {"./data", "", "data"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(WebApiInitAllowedFiles, SixRowsInOrder) {
  Config config;
  config.data_dir = "/data/";
  // The trailing slash of the data folder and the "sub/.." part must both vanish from the joined
  // paths.
  config.files = {"/etc/network/interfaces", "/etc/dhcpcd.conf", "devicedata.json", "sub/../register-map.json",
                  "/tmp/local_conf.json"};
  const auto files = InitAllowedFiles(config, "/etc/modbus-server.yaml");
  ASSERT_EQ(files.size(), 6u);
  const std::tuple<std::string, std::string, std::string, bool> want[] = {
      {"config", "/etc/modbus-server.yaml", "yaml", false},
      {"interfaces", "/etc/network/interfaces", "", false},
      {"network", "/etc/dhcpcd.conf", "", false},
      {"deviceData", "/data/devicedata.json", "json", true},
      {"registerMap", "/data/register-map.json", "json", true},
      {"localConf", "/tmp/local_conf.json", "", true},
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].key, std::get<0>(want[i]));
    EXPECT_EQ(files[i].path, std::get<1>(want[i]));
    EXPECT_EQ(files[i].file_type, std::get<2>(want[i]));
    EXPECT_EQ(files[i].readonly, std::get<3>(want[i]));
    // Only the first row, the configuration, carries a validator.
    EXPECT_EQ(static_cast<bool>(files[i].validator), i == 0);
  }
}

TEST(WebApiValidateYaml, SyntaxOnly) {
  EXPECT_TRUE(ValidateYaml("").has_value());
  EXPECT_TRUE(ValidateYaml("a: 1\nb: [x, y]\n").has_value());
  EXPECT_TRUE(ValidateYaml("- a list\n").has_value());
  // The first three are syntax errors raised by the parser. The last is valid YAML, refused by the
  // key check because its key is a sequence.
  for (const char* bad : {"a:\n\tb: 1\n", "a: [1\n", "a: 1\n b: 2\nc\n", "? [a, b]\n: complex key\n"}) {
    auto st = ValidateYaml(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    // rfind with position 0 can only match at the start, so this tests the prefix and leaves the
    // parser's wording open.
    EXPECT_EQ(st.error().Message().rfind("error converting YAML to JSON: ", 0), 0u) << st.error().Message();
  }
}

TEST_F(WebApiFiles, AtomicWriteKeepsModeAndFollowsLinks) {
  const auto target = dir_ / "real.conf";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0640);
  std::filesystem::create_symlink(target, dir_ / "link.conf");
  // Written through the link: the link must survive and its target change. The target's 0640
  // differs from the default new_mode of 0600, so the mode check below proves that the old bits
  // were kept.
  ASSERT_TRUE(AtomicWriteFile(dir_ / "link.conf", "new").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.conf"));
  EXPECT_EQ(Slurp(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_TRUE(AtomicWriteFile(dir_ / "fresh", "x", 0600).has_value());
  ASSERT_EQ(::stat((dir_ / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The three are real.conf, link.conf and fresh.
  EXPECT_EQ(Entries(), 3);  // no temporary files left
}

TEST_F(WebApiFiles, FailedWriteLeavesNoTrace) {
  std::filesystem::create_directories(dir_ / "folder");
  // A regular file cannot be renamed over a folder, so the write must fail and leave the folder in
  // place.
  auto st = AtomicWriteFile(dir_ / "folder", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "folder"));
  EXPECT_FALSE(AtomicWriteFile(dir_ / "missing/file", "x").has_value());
  // Only "folder" remains, so neither failed write left a temporary file or created the missing
  // parent.
  EXPECT_EQ(Entries(), 1);
}

TEST_F(WebApiFiles, ReadErrorsNameTheFile) {
  EXPECT_EQ(ReadWholeFile(dir_ / "none", "none").error().Message(), "open none: no such file or directory");
  // On Linux a folder can be opened for reading and fails only at the read, hence "read" here and
  // "open" above.
  EXPECT_EQ(ReadWholeFile(dir_, "interfaces").error().Message(), "read interfaces: is a directory");
  // Large enough to show a reader that stops after one small buffer.
  std::ofstream(dir_ / "f") << std::string(200000, 'z');
  EXPECT_EQ(ReadWholeFile(dir_ / "f", "f")->size(), 200000u);
}

}  // namespace
}  // namespace kestor::webapi
