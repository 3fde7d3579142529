/*
 * Starts and supervises child processes for the tests, and builds a broker, a pty pair and daemon
 * runs on top of that. Process::Start sends a child's stdout and stderr to a temporary log file,
 * which Output() reads back and the waiting methods poll. Wait() and Kill() go through Running(),
 * which collects the exit status once and remembers it. The free functions supply ports, files and
 * the polling loop that the classes share.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestor::test {
namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the X characters in place, hence the writable, null-terminated copy of the
// template. It also creates the directory, readable by its owner alone.
fs::path NewTempPath(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::path(buf.data());
}

// Counts without overlap: "aa" occurs twice in "aaaa". The needle must not be empty, because the
// search advances by its length.
int CountOccurrences(const std::string& hay, std::string_view needle) {
  int n = 0;
  for (std::size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace

Process Process::Start(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string cwd) {
  // Together with the pid this keeps log names distinct across test processes and across threads
  // of one process.
  static std::atomic<int> counter{0};
  Process p;
  p.log_ = fs::temp_directory_path() /
           ("kestor-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".log");
  // Close-on-exec applies to this descriptor only; the copies dup2 makes for stdout and stderr in
  // the child stay open across exec.
  const int fd = ::open(p.log_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create process log");

  std::map<std::string, std::string> full;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    // Splits at the first '=', so "A=b=c" gives the key A with the value "b=c". The caller's
    // entries go in afterwards and win over inherited ones.
    if (eq != std::string::npos) full[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) full[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : full) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into env_strings and argv, so neither may change from here until the
  // exec.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  // The argument and environment arrays are built before the fork because a child of a
  // multithreaded process should not allocate memory: another thread may have held the allocator's
  // lock.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    // The test runner may have signals blocked; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // A child that reads stdin sees end of file at once instead of waiting on the test runner's
    // terminal.
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // Exit code 127, as a shell uses for a command it cannot run, also marks a failed chdir. The
    // first exec below takes the name as a path; the second searches PATH, which is how a bare
    // "socat" is found.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fd);
  p.pid_ = pid;
  return p;
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Kill();
    pid_ = other.pid_;
    status_ = other.status_;
    log_ = std::move(other.log_);
    // The source gives up both the process and the log, so its destructor neither kills the child
    // nor deletes the file.
    other.pid_ = -1;
    other.log_.clear();
  }
  return *this;
}

Process::~Process() {
  Kill();
  if (!log_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove(log_, ec);
  }
}

// Also reaps the child, which is why it is not const. After that the stored status answers, since
// the pid may by then belong to another process.
bool Process::Running() {
  if (pid_ <= 0) return false;
  if (status_ >= 0) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // Shell convention for signals: a child ended by SIGTERM (15) reports 143.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::string Process::Output() const {
  if (log_.empty()) return "";
  std::ifstream in(log_, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// Strips colour sequences such as ESC[32m, which could otherwise split the text a test searches
// for.
std::string Process::PlainOutput() const {
  static const std::regex kAnsi("\x1b\\[[0-9;]*m");
  return std::regex_replace(Output(), kAnsi, "");
}

// Searches the whole log since the start, so text from earlier counts too. To wait for a repeat,
// use WaitForOutputCount with a higher count.
bool Process::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return PlainOutput().find(text) != std::string::npos; }, timeout);
}

bool Process::WaitForOutputCount(std::string_view text, int count, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return CountOccurrences(PlainOutput(), text) >= count; }, timeout);
}

void Process::Signal(int sig) const {
  // A child already reaped is skipped, as its pid may have been reused. Only the child itself is
  // signalled, not its group.
  if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

// Returns the exit status, or -1 on timeout with the child left running; callers follow up with
// Kill().
int Process::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

void Process::Kill() {
  if (pid_ > 0 && Running()) {
    ::kill(-pid_, SIGKILL);  // the whole process group: helpers it started go too
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = 128 + SIGKILL;
  }
}

// Port 0 lets the kernel choose. The socket is closed before returning, so another process can
// take the port before the caller binds it; PortHolder keeps its port instead.
int FreePort(const std::string& host) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

long ProcStatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For "VmHWM:   5120 kB" the part after the colon goes to stol, which skips the blanks and
    // stops at the unit, giving 5120.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so the predicate runs at least once even with a zero timeout.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool CanConnect(const std::string& host, int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

// Port 0 takes any free one, read back through getsockname. On failure the socket is released and
// port_ is left unset here.
PortHolder::PortHolder(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Release();
    return;
  }
  port_ = ntohs(addr.sin_port);
}

void PortHolder::Release() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Release() harmless.
  fd_ = -1;
}

TempDir::TempDir() : path_(NewTempPath("kestor-test-")) {}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

Mosquitto::Mosquitto(int port) : port_(port == 0 ? FreePort() : port) { Launch(port == 0); }
Mosquitto::Mosquitto(int port, std::string listener_config)
    : port_(port == 0 ? FreePort() : port), listener_config_(std::move(listener_config)) {
  Launch(port == 0);
}
Mosquitto::~Mosquitto() { Stop(); }

// Stays on the same port, so clients of a stopped broker find it again.
void Mosquitto::Start() { Launch(false); }

void Mosquitto::Launch(bool may_move) {
  const auto conf = dir_ / "mosquitto.conf";
  // The broker logs to stderr, which is not buffered: it says "running" once it listens, or names
  // the error and exits. A port that another test's process took after FreePort() gave it out is
  // in use for good: a broker whose port was picked here moves to another one; a just-released
  // port may linger for a moment, so the same port is tried again. A connection alone proves
  // nothing: it may reach the port's other holder.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Rewritten on each attempt because port_ may have changed. The extra settings follow the
    // listener line so that they apply to that listener; when given, they must end in a newline.
    WriteFile(conf, "listener " + std::to_string(port_) + " 127.0.0.1\n" + listener_config_ +
                        "persistence false\nlog_dest stderr\n");
    proc_ = Process::Start({"/usr/sbin/mosquitto", "-c", conf.string()});
    const bool running = WaitFor(
        [&] {
          const auto out = proc_.Output();
          return out.find(" running") != std::string::npos || out.find("Error:") != std::string::npos ||
                 !proc_.Running();
        },
        5s);
    // The wait also ends on an error or an exit, so success has to be checked separately.
    if (running && proc_.Output().find(" running") != std::string::npos && proc_.Running() &&
        CanConnect("127.0.0.1", port_)) {
      return;
    }
    const bool in_use = proc_.Output().find("Address already in use") != std::string::npos;
    if (proc_.Running()) proc_.Kill();
    if (in_use && may_move) port_ = FreePort();
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_));
}

void Mosquitto::Stop() {
  proc_.Signal(SIGTERM);
  // Waiting for the exit lets the broker give up its port before a later Start().
  if (proc_.Wait(5s) < 0) proc_.Kill();
}

// socat_ is started with a_ and b_, so both must be declared before it in the class.
PtyPair::PtyPair(fs::path a, fs::path b)
    : a_(std::move(a)),
      b_(std::move(b)),
      socat_(Process::Start({"socat", "pty,raw,echo=0,link=" + a_.string(), "pty,raw,echo=0,link=" + b_.string()})) {}

bool PtyPair::WaitReady(std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return fs::exists(a_) && fs::exists(b_); }, timeout);
}

std::string DaemonPath() { return BuildPath("kestor-modbus-server"); }

void DaemonDirs::WriteConfig(std::string_view yaml) const { WriteFile(work_ / "modbus-server.yml", yaml); }

Process DaemonDirs::Start(std::vector<std::string> args, std::map<std::string, std::string> env) const {
  args.insert(args.begin(), DaemonPath());
  // Overrides any HOME from the caller, keeping the daemon away from the real home directory. It
  // runs in work_, where WriteConfig puts its file.
  env["HOME"] = home_.Path().string();
  return Process::Start(std::move(args), std::move(env), work_.Path().string());
}
std::string BuildPath(const std::string& rel) { return std::string(KESTOR_BINARY_DIR) + "/" + rel; }
std::string SourcePath(const std::string& rel) { return std::string(KESTOR_SOURCE_DIR) + "/" + rel; }

}  // namespace kestor::test
