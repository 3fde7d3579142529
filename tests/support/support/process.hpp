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

// Polls pred every 20 ms until it holds or the timeout passes.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

// True when a TCP connection to host:port succeeds.
bool CanConnect(const std::string& host, int port);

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
  ~Mosquitto();
  int Port() const { return port_; }
  std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  void Start();  // again on the same port after Stop()
  void Stop();
  const Process& Proc() const { return proc_; }

 private:
  int port_;
  TempDir dir_;
  Process proc_;
};

// The daemon binary of this build tree.
std::string DaemonPath();
// Path of a file in the build tree / the source tree.
std::string BuildPath(const std::string& rel);
std::string SourcePath(const std::string& rel);

}  // namespace kestor::test
