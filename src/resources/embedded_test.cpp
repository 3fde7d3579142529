// The embedded table against the folder it was made from.
#include "resources/embedded.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace kestor {
namespace {

namespace fs = std::filesystem;

// Read when the tests run, so they compare the table built into the program with the folder as it
// is now.
const fs::path kTree = fs::path(KESTOR_SOURCE_DIR) / "frontend" / "build";

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(EmbeddedTest, TableHoldsEveryFileOfTheTreeByteForByte) {
  std::set<std::string> on_disk;
  // Without a frontend build `on_disk` stays empty, and the test then requires an empty table.
  if (fs::is_directory(kTree)) {
    for (const auto& e : fs::recursive_directory_iterator(kTree)) {
      if (e.is_regular_file()) on_disk.insert(e.path().lexically_relative(kTree).generic_string());
    }
  }
  std::set<std::string> embedded;
  for (const auto& f : ReactFrontendFiles()) {
    embedded.insert(std::string(f.path));
    EXPECT_EQ(f.data, ReadAll(kTree / std::string(f.path))) << f.path;
  }
  // Equal sets rule out both a file missing from the table and an entry whose file is gone. A path
  // listed twice would not show here.
  EXPECT_EQ(embedded, on_disk);
}

TEST(EmbeddedTest, TableIsSortedWithUniquePaths) {
  const auto files = ReactFrontendFiles();
  // The strict comparison checks order and uniqueness at once. Starting at 1 lets an empty table
  // pass.
  for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
}

TEST(EmbeddedTest, FindsFilesByPath) {
  for (const auto& f : ReactFrontendFiles()) {
    const EmbeddedFile* found = FindFrontendFile(f.path);
    ASSERT_NE(found, nullptr) << f.path;
    // Compares addresses, not contents, so the lookup has to give the table's own bytes rather
    // than a copy.
    EXPECT_EQ(found->data.data(), f.data.data());
  }
  // These cover an empty path, a leading slash, a shortened name, folders with and without the
  // slash, and a name sorting after the usual ones.
  for (const char* missing : {"", "/index.html", "index.htm", "static", "zzz", "static/js/"}) {
    EXPECT_EQ(FindFrontendFile(missing), nullptr) << missing;
  }
}

// The box is small: the whole UI stays below 2 MiB of program size.
TEST(EmbeddedTest, TreeStaysBelowTwoMebibytes) {
  size_t total = 0;
  for (const auto& f : ReactFrontendFiles()) total += f.path.size() + f.data.size();
  EXPECT_LT(total, size_t{2} << 20);
}

TEST(EmbeddedTest, BuiltTreeHasThePagesFiles) {
  if (!fs::exists(kTree / "index.html")) GTEST_SKIP() << "frontend/build not built";
  for (const char* name :
       {"index.html", "manifest.json", "favicon.ico", "logo.png", "robots.txt", "asset-manifest.json"}) {
    EXPECT_NE(FindFrontendFile(name), nullptr) << name;
  }
  const std::string index(FindFrontendFile("index.html")->data);
  EXPECT_NE(index.find("<title>React App</title>"), std::string::npos);
  EXPECT_NE(index.find("You need to enable JavaScript to run this app."), std::string::npos);
  std::set<std::string> fonts;
  for (const auto& f : ReactFrontendFiles()) {
    const std::string path(f.path);
    // Whatever stands between this prefix and the extension is ignored, so only the set of font
    // formats is fixed.
    if (path.starts_with("static/media/MaterialIcons-Regular.")) fonts.insert(fs::path(path).extension());
  }
  EXPECT_EQ(fonts, (std::set<std::string>{".eot", ".ttf", ".woff", ".woff2"}));
}

}  // namespace
}  // namespace kestor
