#include "util/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kestor {
namespace {

const std::string kInfo = "\x1b[36mINFO\x1b[0m";

TEST(LogFormat, LevelColourSecondsAndPadding) {
  EXPECT_EQ(log::FormatLine(Level::kInfo, "Log Level: info", {}, 42),
            kInfo + "[0042] Log Level: info" + std::string(44 - 15, ' ') + " \n");
  // A long message is written whole, followed by one space.
  const std::string long_msg(50, 'x');
  EXPECT_EQ(log::FormatLine(Level::kInfo, long_msg, {}, 0), kInfo + "[0000] " + long_msg + " \n");
  // Exactly one trailing line feed is dropped.
  EXPECT_EQ(log::FormatLine(Level::kInfo, "a\n\n", {}, 0), kInfo + "[0000] a\n" + std::string(42, ' ') + " \n");
  EXPECT_EQ(log::FormatLine(Level::kInfo, "x", {}, 12345).substr(kInfo.size(), 7), "[12345]");
}

TEST(LogFormat, LevelsAndColours) {
  struct Case {
    Level level;
    std::string prefix;
  } cases[] = {
      {Level::kPanic, "\x1b[31mPANI\x1b[0m"}, {Level::kFatal, "\x1b[31mFATA\x1b[0m"},
      {Level::kError, "\x1b[31mERRO\x1b[0m"}, {Level::kWarning, "\x1b[33mWARN\x1b[0m"},
      {Level::kInfo, "\x1b[36mINFO\x1b[0m"},  {Level::kDebug, "\x1b[37mDEBU\x1b[0m"},
      {Level::kTrace, "\x1b[37mTRAC\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::FormatLine(c.level, "m", {}, 0).substr(0, c.prefix.size()), c.prefix) << LevelName(c.level);
  }
}

TEST(LogFormat, FieldsSortedColouredAndQuoted) {
  const std::string line = log::FormatLine(Level::kWarning, "msg", {{"retry", "1.5s"}, {"error", "a b"}}, 1);
  const std::string y = "\x1b[33m";
  const std::string r = "\x1b[0m";
  EXPECT_EQ(line, y + "WARN" + r + "[0001] msg" + std::string(41, ' ') + "  " + y + "error" + r + "=\"a b\" " + y +
                      "retry" + r + "=1.5s\n");
}

TEST(LogFormat, QuotingRule) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"", ""},
      {"a-b.c_d/e@f^g+h09", "a-b.c_d/e@f^g+h09"},
      {"a b", "\"a b\""},
      {"x:y", "\"x:y\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nfeed\t", "\"line\\nfeed\\t\""},
      {std::string("\x01"), "\"\\x01\""},
      {"\b\f\a\v\x1f", R"("\b\f\a\v\x1f")"},
      {"\r", R"("\r")"},
      {"\x7f", R"("\x7f")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"<>&", R"("<>&")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"bad\xff", "\"bad\xff\""},
      {"cut\xe2\x82", "\"cut\xe2\x82\""},
  };
  for (const auto& c : cases) EXPECT_EQ(log::QuoteValue(c.in), c.out) << c.in;
}

TEST(Logger, LevelFiltersAndErrorsAreWrittenAsTheirMessage) {
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  log::SetLevel(Level::kInfo);
  log::Debug("hidden");
  log::With("error", Error::Wrap("outer: %w", Error("inner cause"))).Error("shown");
  log::SetLevel(Level::kDebug);
  log::Debug("now shown");
  log::SetSinkForTest(nullptr);
  log::SetLevel(Level::kInfo);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("=\"outer: inner cause\""), std::string::npos);
  EXPECT_NE(lines[1].find("now shown"), std::string::npos);
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) log::With("thread", t).Info("message from a thread");
      });
    }
  }
  log::SetSinkForTest(nullptr);
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.back(), '\n');
    EXPECT_EQ(l.find('\n'), l.size() - 1);
  }
}

TEST(Logger, FatalWritesTheLineThenEnds) {
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  log::SetFatalHook([] { throw std::runtime_error("exit"); });
  EXPECT_THROW(log::With("error", "x").Fatal("failed to load config"), std::runtime_error);
  log::SetFatalHook(nullptr);
  log::SetSinkForTest(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 13), "\x1b[31mFATA\x1b[0m");
}

TEST(LoggerDeathTest, FatalExitsWithStatusOne) { EXPECT_EXIT(log::Fatal("bye"), ::testing::ExitedWithCode(1), ""); }

}  // namespace
}  // namespace kestor
