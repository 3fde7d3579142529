// ASCII case folding, number text and the two error styles of the file helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "util/ascii.hpp"
#include "util/file.hpp"
#include "util/number_text.hpp"

namespace kestor {
namespace {

// The bytes \xc4 and \xe4 are an upper and lower case pair in Latin-1, yet must compare as
// different, because only A to Z fold.
TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("Bearer ÄZ-09_"), "bearer Äz-09_");
  EXPECT_EQ(AsciiUpper("content-type é"), "CONTENT-TYPE é");
  EXPECT_EQ(AsciiLowerFirst("No such file"), "no such file");
  EXPECT_EQ(AsciiLowerFirst(""), "");
  // The column starts asks whether a begins with b, not the reverse: "dev_euiX" starts with
  // "dev_eui" without being equal to it, while the shorter "dev_eu" does neither.
  const struct {
    std::string_view a, b;
    bool equal, starts;
  } cases[] = {
      {"DEV_EUI", "dev_eui", true, true},
      {"dev_eu", "dev_eui", false, false},
      {"dev_euiX", "dev_eui", false, true},
      {"d\xc4v", "D\xe4V", false, false},
      {"", "", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiEqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(AsciiStartsWithFold(c.a, c.b), c.starts) << c.a << " " << c.b;
  }
}

// Doubles near 1.2e19 lie 2048 apart, so 17 digits are enough to identify the first value and the
// shortest form fills up with zeros; kExact writes the digits the double really holds. The
// notation turns to an exponent between 1e20 and 1.5e21.
TEST(JsonNumber, LargeIntegersEitherWay) {
  const struct {
    double value;
    const char *shortest, *exact;
  } cases[] = {
      {12345678901234567168.0, "12345678901234567000", "12345678901234567168"},
      {-9007199254740994.0, "-9007199254740994", "-9007199254740994"},
      {1e20, "100000000000000000000", "100000000000000000000"},
      {1.5e21, "1.5e+21", "1.5e+21"},
      {1e-7, "1e-7", "1e-7"},
      {0.1, "0.1", "0.1"},
      {-0.0, "-0", "-0"},
  };
  for (const auto& c : cases) {
    std::string shortest, exact;
    AppendJsonNumber(shortest, c.value);
    AppendJsonNumber(exact, c.value, LargeIntegers::kExact);
    EXPECT_EQ(shortest, c.shortest);
    EXPECT_EQ(exact, c.exact);
  }
}

class FileHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("kestor-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FileHelpers, ErrorTextsNameTheFileInEitherStyle) {
  const auto none = dir_ / "none";
  EXPECT_EQ(ReadWholeFile(none).error().Message(), "open " + none.string() + ": No such file or directory");
  FileErrorText web;
  web.name = "none";
  web.lower_case = true;
  EXPECT_EQ(ReadWholeFile(none, web).error().Message(), "open none: no such file or directory");
  // Opening a directory for reading succeeds on Linux and the read is what fails, hence "read" and
  // not "open" in the text.
  EXPECT_EQ(ReadWholeFile(dir_).error().Message(), "read " + dir_.string() + ": Is a directory");

  // A state file replaces whatever stands at the path; an in-place save refuses a directory.
  std::filesystem::create_directories(dir_ / "folder");
  AtomicWriteOptions in_place;
  in_place.in_place = true;
  in_place.text.lower_case = true;
  EXPECT_EQ(WriteFileAtomic(dir_ / "folder", "x", in_place).error().Message(),
            "open " + (dir_ / "folder").string() + ": is a directory");
  // Only the operation and the path are compared, not the system's reason after them.
  EXPECT_EQ(WriteFileAtomic(dir_ / "folder", "x").error().Message().rfind("rename " + (dir_ / "folder").string(), 0),
            0u);
  // The one entry left is "folder"; a temporary file kept after the failed rename would make it
  // two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);  // no temporary file left
}

}  // namespace
}  // namespace kestor
