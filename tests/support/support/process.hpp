#pragma once
// Helpers for tests that drive real processes: the daemon, a mosquitto broker, simulators.
// Everything listens on loopback only; every process started here is killed on destruction.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestor::test {

using namespace std::chrono_literals;

// A child process with stdout and stderr captured into a file.
class Process {
 public:
  // env entries are added to (or replace) the current environment; cwd empty = current directory.
  static Process Start(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                       std::string cwd = "");
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t Pid() const { return pid_; }
  bool Running();
  // Everything the process wrote so far (stdout and stderr together).
  std::string Output() const;
  // Output() with ANSI colour codes removed.
  std::string PlainOutput() const;
  // Waits until the output holds the text (counted from the start of the output).
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout = 10s) const;
  // Waits until the text appears `count` times.
  bool WaitForOutputCount(std::string_view text, int count, std::chrono::milliseconds timeout = 10s) const;
  void Signal(int sig) const;
  // Exit status (128+signal when killed by a signal), or -1 on timeout (the process keeps running).
  int Wait(std::chrono::milliseconds timeout = 10s);
  // SIGKILL and reap.
  void Kill();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::filesystem::path log_;
};

// A free TCP port on the loopback address (bind to port 0 and release it).
int FreePort(const std::string& host = "127.0.0.1");

// A loopback TCP port held by a listening socket of ours (port 0 = any free one), so that a
// service cannot listen there; Release() frees it before the destructor would.
class PortHolder {
 public:
  explicit PortHolder(int port = 0);
  ~PortHolder() { Release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  // 0 when the port could not be taken.
  int Port() const { return port_; }
  void Release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Polls pred every 20 ms until it holds or the timeout passes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

// True when a TCP connection to host:port succeeds.
bool CanConnect(const std::string& host, int port);
// A memory figure of a process from /proc/<pid>/status in KiB ("VmHWM" peak, "VmRSS" now); -1
// when it cannot be read.
long ProcStatusKiB(pid_t pid, const std::string& key);

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, std::string_view text);
std::string ReadFile(const std::filesystem::path& path);

// A real mosquitto broker on a free loopback port (anonymous access, no persistence).
class Mosquitto {
 public:
  explicit Mosquitto(int port = 0);
  // listener_config: lines for the listener in place of "allow_anonymous true", e.g. a password
  // file or TLS files.
  Mosquitto(int port, std::string listener_config);
  ~Mosquitto();
  int Port() const { return port_; }
  std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  void Start();  // again on the same port after Stop()
  void Stop();
  const Process& Proc() const { return proc_; }

 private:
  // Starts the broker; `may_move`: onto another free port when its own is held by another process.
  void Launch(bool may_move);

  int port_;
  std::string listener_config_ = "allow_anonymous true\n";
  TempDir dir_;
  Process proc_;
};

// Two linked pseudo-terminals made by socat, reachable through the two paths given (symlinks),
// raw and without echo: a serial line between two programs.
class PtyPair {
 public:
  PtyPair(std::filesystem::path a, std::filesystem::path b);
  // True once both ends exist; false at the deadline.
  bool WaitReady(std::chrono::milliseconds timeout = 5s) const;
  const Process& Proc() const { return socat_; }

 private:
  std::filesystem::path a_, b_;
  Process socat_;
};

// The daemon binary of this build tree.
std::string DaemonPath();

// A home and a working directory of the daemon's own, so that no real configuration is ever
// found: the configuration goes into the working directory, where the daemon looks first.
class DaemonDirs {
 public:
  const TempDir& Home() const { return home_; }
  const TempDir& Work() const { return work_; }
  std::filesystem::path operator/(const std::string& name) const { return work_ / name; }
  // Writes modbus-server.yml in the working directory.
  void WriteConfig(std::string_view yaml) const;
  // The daemon with these arguments, HOME set to the home directory, run in the working one.
  Process Start(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) const;

 private:
  TempDir home_, work_;
};
// Path of a file in the build tree / the source tree.
std::string BuildPath(const std::string& rel);
std::string SourcePath(const std::string& rel);

}  // namespace kestor::test
