/*
 * Keeps the process's metrics in one registry and renders them as Prometheus text. Registration
 * takes the registry lock and hands out references, through which callers then update atomics
 * without that lock. RenderText reads the stored metrics under the lock, runs the collectors after
 * releasing it, and adds process figures from /proc and the resource limits. Invalid names and the
 * conflicts checked at registration end the process, since they are coding errors.
 */
#include "metrics/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <variant>
#include <vector>

#include "util/mutex.hpp"
#include "util/number_text.hpp"
#include "util/utf8.hpp"

namespace kestor::metrics {
namespace {

// Adds with a compare-and-swap loop: a failed exchange loads the current value into old, so the
// next try adds to what another thread just wrote and no update is lost. Relaxed order is enough
// for the number itself, but it publishes no other data.
void AtomicAdd(std::atomic<double>& value, double d) {
  double old = value.load(std::memory_order_relaxed);
  while (!value.compare_exchange_weak(old, old + d, std::memory_order_relaxed)) {
  }
}

struct Family {
  std::string help;
  // The alternative held also records the kind, which Register checks and RenderText turns into
  // the TYPE line.
  std::variant<std::unique_ptr<Gauge>, std::unique_ptr<Counter>> metric;
};

struct LabeledFamily {
  std::string help;
  // One label name for the whole family, fixed by the first registration.
  std::string label;
  std::map<std::string, std::unique_ptr<Counter>> series;  // by label value
};

struct CollectedFamily {
  std::string help;
  std::string type;
  // Shared so that RenderText can copy the map under the lock and call the function after it. If
  // SetCollector replaces the entry meanwhile, the copy keeps the old function alive.
  std::shared_ptr<const std::function<std::vector<Sample>()>> collect;
};

struct HistogramFamily {
  std::string help;
  std::unique_ptr<Histogram> histogram;
};

// The lock guards the maps, not the numbers in the metrics, which are atomics. Entries in the
// first three maps are not removed, so references to their metrics stay valid for the life of the
// process.
struct Registry {
  Mutex mu;
  std::map<std::string, Family> families GUARDED_BY(mu);  // sorted by name for the exposition
  std::map<std::string, LabeledFamily> labeled GUARDED_BY(mu);
  std::map<std::string, HistogramFamily> histograms GUARDED_BY(mu);
  std::map<std::string, CollectedFamily> collected GUARDED_BY(mu);
};

// The static is initialised on first use, so metrics can be registered from static initialisers in
// other translation units.
Registry& TheRegistry() {
  static Registry* registry = new Registry();  // never destroyed: metrics outlive static teardown
  return *registry;
}

[[noreturn]] void ProgrammingError(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    const bool digit = c >= '0' && c <= '9';
    // A digit may not come first: "http_2xx" is valid, "2xx_http" is not.
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

template <typename T>
T& Register(std::string name, std::string help) {
  if (!ValidName(name)) ProgrammingError("invalid metric name \"" + name + "\"");
  auto& r = TheRegistry();
  MutexLock lock(r.mu);
  auto it = r.families.find(name);
  // A repeated registration returns the existing metric and ignores the new help text, so two
  // callers can share one by name.
  if (it == r.families.end()) {
    it = r.families.emplace(name, Family{std::move(help), std::make_unique<T>()}).first;
  }
  // Gives null when the name was first registered as the other kind.
  auto* held = std::get_if<std::unique_ptr<T>>(&it->second.metric);
  if (held == nullptr) ProgrammingError("metric \"" + name + "\" already registered as another kind");
  return **held;
}

// HELP text escaping of the text format: backslash and line feed.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Label value escaping of the text format: backslash, double quote and line feed. The format has
// no escape for other control characters (a raw CR breaks line-based readers): shown as U+FFFD.
std::string EscapeLabel(std::string_view v) {
  std::string out;
  for (char c : v) {
    // Line feed is tested before the general control check, since it is a control character itself
    // but has an escape of its own.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (IsAsciiControl(c)) {
      out += kReplacementCharacter;
    } else {
      out += c;
    }
  }
  return out;
}

// Must come before the family's samples, and once per name, as the text format requires.
void WriteHeader(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += EscapeHelp(help);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void WriteFamily(std::string& out, std::string_view name, std::string_view help, std::string_view type, double value) {
  WriteHeader(out, name, help, type);
  out += name;
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

struct ProcessSample {
  std::string name;
  std::string help;
  std::string type;
  double value;
};

// Fields of /proc/self/stat after the command name, which may itself hold spaces and ')'.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // The last ')' ends the command name, so a process called "a) b" does not shift the fields.
  const auto close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;
}

double BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    // Drops the rest of the line, so that the next read starts at a line's first word and a number
    // or word further along cannot be taken for the key.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

double OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  // -1 marks a count that could not be taken, as opposed to none open.
  if (dir == nullptr) return -1;
  const int own = ::dirfd(dir);
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips the entries "." and "..", which are no descriptors.
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;  // the descriptor this listing uses
    n += 1;
  }
  ::closedir(dir);
  return n;
}

double Limit(int resource) {
  rlimit lim{};
  if (::getrlimit(resource, &lim) != 0) return -1;
  return static_cast<double>(lim.rlim_cur);  // RLIM_INFINITY reads as 2^64 - 1, as other exporters show it
}

std::vector<ProcessSample> ProcessSamples() {
  std::vector<ProcessSample> out;
  // Empty when the stat file could not be read. The four samples built from it are then left out,
  // while the limits and the descriptor count are still given.
  const auto fields = StatFields();
  // /proc/<pid>/stat field n (1-based) is fields[n - 3] here.
  auto field = [&](std::size_t n) { return n - 3 < fields.size() ? std::strtod(fields[n - 3].c_str(), nullptr) : 0.0; };
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  if (!fields.empty() && ticks > 0) {
    // User and system time are counted in clock ticks: 250 and 50 ticks at 100 a second give 3
    // seconds.
    out.push_back({"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter",
                   (field(14) + field(15)) / ticks});
    // Field 22 counts ticks since boot, so the boot time is added to get a time since the epoch:
    // boot at 1000000000 and 4200 ticks at 100 a second give 1000000042.
    out.push_back({"process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge",
                   BootTimeSeconds() + field(22) / ticks});
    out.push_back({"process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", field(23)});
    // The resident size is counted in pages, unlike the virtual size above, which is already in
    // bytes.
    out.push_back({"process_resident_memory_bytes", "Resident memory size in bytes.", "gauge", field(24) * page});
  }
  out.push_back({"process_max_fds", "Maximum number of open file descriptors.", "gauge", Limit(RLIMIT_NOFILE)});
  out.push_back({"process_open_fds", "Number of open file descriptors.", "gauge", OpenFds()});
  out.push_back({"process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.", "gauge",
                 Limit(RLIMIT_AS)});
  return out;
}

}  // namespace

void Gauge::Add(double d) { AtomicAdd(value_, d); }

void Counter::Add(double d) {
  // Written as a negation so that NaN is dropped along with negative amounts; a counter must not
  // go down, and one NaN would stick for good.
  if (!(d >= 0)) return;
  AtomicAdd(value_, d);
}

// One slot more than there are bounds, for values above the last. The size is taken from bounds_,
// since the parameter has been moved from; bounds_ must therefore be declared before counts_ in
// the class.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Picks the first bound that is not below v, so bounds must be ascending and each includes its own
// value. With bounds 1 and 5, the value 1 goes to slot 0, 3 to slot 1 and 9 to slot 2. The slot
// and the sum are updated separately, so a concurrent render may see one without the other.
void Histogram::Observe(double v) {
  std::size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  AtomicAdd(sum_, v);
}

// Gives the count of each slot on its own; RenderText adds them up for the exposition.
std::vector<std::uint64_t> Histogram::BucketCounts() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

Counter& NewLabeledCounter(const std::string& name, std::string help, const std::string& label,
                           const std::string& value) {
  if (!ValidName(name) || !ValidName(label)) ProgrammingError("invalid metric name \"" + name + "\"");
  auto& r = TheRegistry();
  MutexLock lock(r.mu);
  if (r.families.contains(name) || r.histograms.contains(name)) {
    ProgrammingError("metric \"" + name + "\" already registered as another kind");
  }
  // An existing family is left as it is, including its first help text, and the label check below
  // then applies to it.
  auto& family = r.labeled.try_emplace(name, LabeledFamily{std::move(help), label, {}}).first->second;
  if (family.label != label) ProgrammingError("metric \"" + name + "\" registered with another label");
  // Creates an empty pointer for a new label value, filled on the next line. A known value gives
  // back the same counter, so calls with equal arguments share it.
  auto& series = family.series[value];
  if (!series) series = std::make_unique<Counter>();
  return *series;
}

Histogram& NewHistogram(std::string name, std::string help, std::vector<double> bounds) {
  if (!ValidName(name)) ProgrammingError("invalid metric name \"" + name + "\"");
  auto& r = TheRegistry();
  MutexLock lock(r.mu);
  if (r.families.contains(name) || r.labeled.contains(name)) {
    ProgrammingError("metric \"" + name + "\" already registered as another kind");
  }
  auto it = r.histograms.find(name);
  // As with the other kinds, the first registration stands: bounds passed by a later call are
  // ignored.
  if (it == r.histograms.end()) {
    it = r.histograms.emplace(name, HistogramFamily{std::move(help), std::make_unique<Histogram>(std::move(bounds))})
             .first;
  }
  return *it->second.histogram;
}

void SetCollector(const std::string& name, std::string help, std::string type,
                  std::function<std::vector<Sample>()> collect) {
  if (!ValidName(name)) ProgrammingError("invalid metric name \"" + name + "\"");
  auto& r = TheRegistry();
  MutexLock lock(r.mu);
  if (r.families.contains(name) || r.labeled.contains(name) || r.histograms.contains(name)) {
    ProgrammingError("metric \"" + name + "\" already registered as another kind");
  }
  // Replaces an earlier collector of the same name, unlike the registrations above, which keep the
  // first. A render already under way may still run the old function.
  r.collected[name] = CollectedFamily{std::move(help), std::move(type),
                                      std::make_shared<const std::function<std::vector<Sample>()>>(std::move(collect))};
}

Gauge& NewGauge(std::string name, std::string help) { return Register<Gauge>(std::move(name), std::move(help)); }

Counter& NewCounter(std::string name, std::string help) { return Register<Counter>(std::move(name), std::move(help)); }

std::string FormatValue(double v) { return GoNumberText(v); }

std::string RenderText() {
  // Hides the namespace's Sample within this function; the collectors' samples are reached through
  // auto below.
  struct Sample {
    std::string name, help, type;
    double value;
  };
  std::map<std::string, Sample> all;
  // Ends up holding the finished text of each family. The map is sorted by name, which gives the
  // output a stable order.
  std::map<std::string, std::string> blocks;  // families with several samples, rendered whole
  std::map<std::string, CollectedFamily> collected;
  {
    auto& r = TheRegistry();
    MutexLock lock(r.mu);
    // Copies the shared pointers only, so the functions can be called once the lock is released.
    collected = r.collected;
    for (const auto& [name, family] : r.labeled) {
      std::string& out = blocks[name];
      WriteHeader(out, name, family.help, "counter");
      for (const auto& [value, counter] : family.series) {
        out += name + "{" + family.label + "=\"" + EscapeLabel(value) + "\"} " + FormatValue(counter->Value()) + "\n";
      }
    }
    for (const auto& [name, family] : r.histograms) {
      std::string& out = blocks[name];
      WriteHeader(out, name, family.help, "histogram");
      const auto& h = *family.histogram;
      const auto counts = h.BucketCounts();
      // Buckets are cumulative in the text format: slot counts 1, 1, 1 for bounds 1 and 5 are
      // written as 1, 2 and, for +Inf, 3.
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i < counts.size(); ++i) {
        cumulative += counts[i];
        const std::string le = i < h.Bounds().size() ? FormatValue(h.Bounds()[i]) : "+Inf";
        out.append(name)
            .append("_bucket{le=\"")
            .append(le)
            .append("\"} ")
            .append(std::to_string(cumulative))
            .append("\n");
      }
      out += name + "_sum " + FormatValue(h.Sum()) + "\n";
      // Uses the running total rather than a fresh read, so _count agrees with the +Inf bucket
      // even while values are being observed.
      out += name + "_count " + std::to_string(cumulative) + "\n";
    }
    for (const auto& [name, family] : r.families) {
      if (const auto* g = std::get_if<std::unique_ptr<Gauge>>(&family.metric)) {
        all[name] = {name, family.help, "gauge", (*g)->Value()};
      } else {
        all[name] = {name, family.help, "counter", std::get<std::unique_ptr<Counter>>(family.metric)->Value()};
      }
    }
  }
  // Outside the registry's lock: the collectors take the locks of the objects they read.
  for (const auto& [name, family] : collected) {
    std::string& out = blocks[name];
    WriteHeader(out, name, family.help, family.type);
    // Called without the registry lock, so a collector may itself register metrics. Its header is
    // written even when it returns no samples.
    for (const auto& sample : (*family.collect)()) {
      out += name;
      if (!sample.labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < sample.labels.size(); ++i) {
          if (i != 0) out += ',';
          out += sample.labels[i].first + "=\"" + EscapeLabel(sample.labels[i].second) + "\"";
        }
        out += '}';
      }
      out += ' ' + FormatValue(sample.value) + '\n';
    }
  }
  for (auto& s : ProcessSamples()) {
    all.try_emplace(s.name, Sample{s.name, s.help, s.type, s.value});  // a registered metric wins
  }
  for (const auto& [name, s] : all) {
    // A family already rendered as a block wins over a single value of the same name, so no name
    // gets two headers.
    if (!blocks.contains(name)) WriteFamily(blocks[name], s.name, s.help, s.type, s.value);
  }
  std::string out;
  for (const auto& [name, block] : blocks) out += block;
  return out;
}

}  // namespace kestor::metrics
