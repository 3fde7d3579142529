/*
 * Exercises the metrics registry through its public functions: tests register metrics, update them
 * and check the text from RenderText(), by substring or through ParseExposition, which also checks
 * the structure of the whole text. The registry is shared by the process and offers no way to
 * unregister, so the tests use metric names of their own and stay independent of the order they
 * run in. Calls that must end the process run inside EXPECT_DEATH, in a child process, which
 * leaves the registry of the test process as it was.
 */
#include "metrics/metrics.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace kestor::metrics {
namespace {

using ::testing::HasSubstr;

// Parses the exposition into name -> value (names with their labels), checking the line grammar on
// the way: every sample is preceded by its family's HELP and TYPE lines; a histogram's samples are
// its _bucket, _sum and _count series. The registry is one per process, so the text also holds
// the families of the other tests in this binary.
std::map<std::string, double> ParseExposition(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream in(text);
  std::string line, help_of, type_of, kind;
  while (std::getline(in, line)) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (line.rfind("# HELP ", 0) == 0) {
      // The name starts at offset 7, the length of "# HELP ". For "# HELP abc Text" the next space
      // is at 10, so 10 - 7 = 3 characters are taken: "abc".
      help_of = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      const auto sp = line.find(' ', 7);
      type_of = line.substr(7, sp - 7);
      kind = sp == std::string::npos ? "" : line.substr(sp + 1);
      // HELP has to come before TYPE and name the same family; a TYPE line without its own HELP is
      // compared with the previous family's name and fails here.
      EXPECT_EQ(type_of, help_of) << line;
      continue;
    }
    const auto sp = line.rfind(' ');  // label values may hold spaces, the value holds none
    // A non-fatal check, because GoogleTest's ASSERT macros work only in functions that return
    // void.
    EXPECT_NE(sp, std::string::npos) << line;
    const std::string name = line.substr(0, sp);
    std::string family = name.substr(0, name.find('{'));
    // Only histogram samples may carry a suffix: "x_bucket" under "# TYPE x histogram" is taken
    // back to "x". A counter whose name happens to end in "_count" still needs its own header.
    if (kind == "histogram") {
      for (const std::string suffix : {"_bucket", "_sum", "_count"}) {
        if (family == type_of + suffix) family = type_of;
      }
    }
    EXPECT_EQ(family, type_of) << "sample without its own HELP/TYPE: " << line;
    // std::stod also reads "+Inf" and "NaN", so the special values need no case of their own.
    samples[name] = std::stod(line.substr(sp + 1));
  }
  return samples;
}

struct FormatCase {
  double value;
  const char* text;
};

// The cases sit on both sides of each switch to exponent form: 123456 (exponent 5) stays plain and
// 1e6 (exponent 6) does not; 0.0001 (exponent -4) stays plain and 0.00001 (exponent -5) does not.
TEST(FormatValue, WritesShortestTextAndGoStyleExponents) {
  const FormatCase cases[] = {
      {0, "0"},
      {1, "1"},
      {-2, "-2"},
      {0.1, "0.1"},
      {0.12345, "0.12345"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1.7e9, "1.7e+09"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Comparing text rather than numbers lets NaN be checked too, as NaN is unequal to itself.
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.text) << c.value;
}

TEST(Registry, RendersGaugesAndCountersWithHelpAndType) {
  auto& g = NewGauge("test_render_gauge", "A gauge\nwith a \\ in its help");
  auto& c = NewCounter("test_render_counter", "A counter");
  // The gauge goes 3, 4, 3, 3.5; the counter goes 1, 3.5 and stays there.
  g.Set(3);
  g.Inc();
  g.Dec();
  g.Add(0.5);
  c.Inc();
  c.Add(2.5);
  c.Add(-10);  // ignored: counters never fall

  const std::string text = RenderText();
  // The help's line feed must come out as backslash and n, and its backslash doubled; a raw line
  // feed would split the HELP line in two.
  EXPECT_THAT(text, HasSubstr("# HELP test_render_gauge A gauge\\nwith a \\\\ in its help\n"
                              "# TYPE test_render_gauge gauge\n"
                              "test_render_gauge 3.5\n"));
  EXPECT_THAT(text, HasSubstr("# HELP test_render_counter A counter\n"
                              "# TYPE test_render_counter counter\n"
                              "test_render_counter 3.5\n"));
  const auto samples = ParseExposition(text);
  EXPECT_EQ(samples.at("test_render_gauge"), 3.5);
}

TEST(Registry, SameNameGivesSameMetric) {
  auto& a = NewCounter("test_same_counter", "first help");
  auto& b = NewCounter("test_same_counter", "second help");
  // Compares addresses: two separate counters with equal values would not do.
  EXPECT_EQ(&a, &b);
  EXPECT_THAT(RenderText(), HasSubstr("# HELP test_same_counter first help\n"));
}

// GoogleTest runs suites whose names end in "DeathTest" before the others, so the child processes
// are created before other tests start threads.
TEST(RegistryDeathTest, NameOfOtherKindOrInvalidNameEndsProcess) {
  NewGauge("test_kind_clash", "g");
  // The second argument is a pattern looked for in what the dying process writes to stderr, so the
  // death must also have the right cause.
  EXPECT_DEATH(NewCounter("test_kind_clash", "c"), "already registered");
  EXPECT_DEATH(NewGauge("9starts_with_digit", "g"), "invalid metric name");
  EXPECT_DEATH(NewGauge("has-hyphen", "g"), "invalid metric name");
}

TEST(Registry, FamiliesAreSortedByName) {
  NewGauge("zz_test_last", "z");
  NewGauge("aa_test_first", "a");
  const std::string text = RenderText();
  // process_cpu_seconds_total sorts first and process_virtual_memory_max_bytes last among the
  // process metrics, so these two checks show that registered families are merged around them, not
  // put in a separate block.
  EXPECT_LT(text.find("# HELP aa_test_first"), text.find("# HELP process_cpu_seconds_total"));
  EXPECT_LT(text.find("# HELP process_virtual_memory_max_bytes"), text.find("# HELP zz_test_last"));
}

TEST(Registry, ConcurrentUpdatesAreNotLost) {
  auto& c = NewCounter("test_concurrent_counter", "c");
  auto& g = NewGauge("test_concurrent_gauge", "g");
  {
    // The inner block is needed: the jthread destructors join at its end, so all updates are done
    // before the values are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
          c.Inc();
          g.Inc();
        }
      });
    }
  }
  // 4 threads times 20000 increments. Whole numbers of this size are exact in a double, so any
  // difference is a lost update, as a separate load and store in Add() would cause.
  EXPECT_EQ(c.Value(), 80000);
  EXPECT_EQ(g.Value(), 80000);
}

TEST(ProcessMetrics, ReflectThisProcess) {
  const auto before = ParseExposition(RenderText());
  for (const char* name :
       {"process_cpu_seconds_total", "process_max_fds", "process_open_fds", "process_resident_memory_bytes",
        "process_start_time_seconds", "process_virtual_memory_bytes", "process_virtual_memory_max_bytes"}) {
    EXPECT_TRUE(before.contains(name)) << name;
  }
  EXPECT_GT(before.at("process_resident_memory_bytes"), 1 << 20);
  // Resident pages are part of the address space, so the virtual size cannot be the smaller one.
  EXPECT_GE(before.at("process_virtual_memory_bytes"), before.at("process_resident_memory_bytes"));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The start time may lie up to 1 s ahead of the clock, to allow for rounding, and at most 600 s
  // back, so this test must run within ten minutes of the process start.
  EXPECT_LE(before.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(before.at("process_start_time_seconds"), now - 600);

  // Two more open descriptors show as two more.
  const int a = ::open("/dev/null", O_RDONLY);
  const int b = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Burn some CPU so the CPU time visibly moves (clock ticks are 10 ms).
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  // volatile keeps the compiler from removing a loop whose result is not used.
  volatile double sink = 0;
  while (std::chrono::steady_clock::now() < until) sink = sink + std::sqrt(sink + 2.0);
  // Taken before the two descriptors are closed, otherwise the count would not show them. The 200
  // ms loop spans about 20 ticks of 10 ms, enough for the strict comparison of CPU time below.
  const auto after = ParseExposition(RenderText());
  ::close(a);
  ::close(b);
  EXPECT_EQ(after.at("process_open_fds"), before.at("process_open_fds") + 2);
  EXPECT_GT(after.at("process_cpu_seconds_total"), before.at("process_cpu_seconds_total"));
}

TEST(Registry, LabeledCounterFamilyHasOneHeaderAndSortedSeries) {
  // Series "3" gets 2 here and 1 from the third call, which must find the same counter, hence 3 in
  // the text.
  NewLabeledCounter("test_by_code_total", "By code.", "code", "3").Add(2);
  NewLabeledCounter("test_by_code_total", "ignored", "code", "16").Inc();
  NewLabeledCounter("test_by_code_total", "ignored", "code", "3").Inc();
  NewLabeledCounter("test_by_code_total", "ignored", "code", "a\"b\\").Inc();
  const std::string text = RenderText();
  EXPECT_THAT(text, HasSubstr("# HELP test_by_code_total By code.\n# TYPE test_by_code_total counter\n"
                              "test_by_code_total{code=\"16\"} 1\ntest_by_code_total{code=\"3\"} 3\n"
                              "test_by_code_total{code=\"a\\\"b\\\\\"} 1\n"));
}

TEST(Registry, HistogramRendersCumulativeBucketsSumAndCount) {
  auto& h = NewHistogram("test_delay_seconds", "Delay.", {0.001, 0.01});
  h.Observe(0.0005);
  h.Observe(0.001);  // on the bound: counts in that bucket
  h.Observe(0.005);
  h.Observe(3);
  // The different bounds {1} are ignored; the buckets below still use 0.001 and 0.01.
  EXPECT_EQ(&h, &NewHistogram("test_delay_seconds", "other", {1}));
  const std::string text = RenderText();
  // Buckets are cumulative here, unlike BucketCounts(): 2 observations up to 0.001, 2 + 1 = 3 up
  // to 0.01, 3 + 1 = 4 in all. The sum is 0.0005 + 0.001 + 0.005 + 3 = 3.0065.
  EXPECT_THAT(text, HasSubstr("# HELP test_delay_seconds Delay.\n# TYPE test_delay_seconds histogram\n"
                              "test_delay_seconds_bucket{le=\"0.001\"} 2\n"
                              "test_delay_seconds_bucket{le=\"0.01\"} 3\n"
                              "test_delay_seconds_bucket{le=\"+Inf\"} 4\n"
                              "test_delay_seconds_sum 3.0065\n"
                              "test_delay_seconds_count 4\n"));
}

TEST(RegistryDeathTest, LabeledNameTakenByOtherKindEndsProcess) {
  NewCounter("test_plain_taken_total", "x");
  // Both are counters, yet a plain counter and a labeled family may not share a name.
  EXPECT_DEATH(NewLabeledCounter("test_plain_taken_total", "x", "code", "1"), "already registered");
  NewHistogram("test_hist_taken", "x", {1});
  EXPECT_DEATH(NewLabeledCounter("test_hist_taken", "x", "code", "1"), "already registered");
}

TEST(Registry, CollectedFamiliesAreReadAtEachScrapeWithEscapedLabels) {
  // Shared, not a local: the collector outlives this test in the process's one registry.
  auto scrapes = std::make_shared<int>(0);
  SetCollector("test_collected_total", "Per device", "counter", [scrapes] {
    ++*scrapes;
    return std::vector<Sample>{{{{"dev_eui", "00aa"}, {"name", "hall \"A\"\\1"}}, 3},
                               {{{"dev_eui", "00bb"}, {"name", ""}}, static_cast<double>(*scrapes)}};
  });
  SetCollector("test_collected_plain", "No labels", "gauge", [] { return std::vector<Sample>{{{}, 2}}; });
  std::string text = RenderText();
  // The second sample shows how often the collector has run: 1 after the first scrape, 2 after the
  // next. An empty label value is still written, as name="".
  EXPECT_NE(text.find("# HELP test_collected_total Per device\n# TYPE test_collected_total counter\n"
                      "test_collected_total{dev_eui=\"00aa\",name=\"hall \\\"A\\\"\\\\1\"} 3\n"
                      "test_collected_total{dev_eui=\"00bb\",name=\"\"} 1\n"),
            std::string::npos)
      << text;
  // A sample without labels is written without braces.
  EXPECT_NE(text.find("# TYPE test_collected_plain gauge\ntest_collected_plain 2\n"), std::string::npos) << text;
  text = RenderText();
  EXPECT_NE(text.find("test_collected_total{dev_eui=\"00bb\",name=\"\"} 2\n"), std::string::npos) << text;
  // Setting the name again replaces the function.
  SetCollector("test_collected_plain", "No labels", "gauge", [] { return std::vector<Sample>{{{}, 5}}; });
  EXPECT_NE(RenderText().find("test_collected_plain 5\n"), std::string::npos);
}

TEST(RegistryDeathTest, CollectorOnANameOfAnotherKindEndsProcess) {
  NewGauge("test_collector_taken", "x");
  // The type "gauge" matches the existing metric, but a collected family still counts as another
  // kind than a Gauge object.
  EXPECT_DEATH(SetCollector("test_collector_taken", "x", "gauge", [] { return std::vector<Sample>{}; }),
               "already registered");
}

}  // namespace
}  // namespace kestor::metrics
