/*
 * Reads and writes the box's network settings as an interfaces file under a given root, and runs
 * the restart command. The read handler picks the fields out of the file with patterns; the save
 * handler decodes JSON, checks the values, renders the embedded template and replaces the file,
 * but starts no command to apply it. Template and patterns have to agree on their wording, or
 * saved settings read back differently. The handlers keep no state beyond the root or command they
 * are built with.
 */
#include "webapi/network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "util/ascii.hpp"
#include "util/log.hpp"
#include "webapi/files.hpp"
#include "webapi/interfaces_template.hpp"
#include "webapi/json.hpp"

extern char** environ;

namespace kestor::webapi {
namespace {

bool OnlyChars(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

// Finds an executable like a shell does; empty when none is found.
std::string LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  // A name with a slash is taken as a path, and PATH is not searched.
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "";
  std::size_t i = 0;
  // The bound is inclusive so that an empty last element counts: "/usr/bin:" tries /usr/bin, then
  // the current directory. An unset or empty PATH tries the current directory alone.
  while (i <= path.size()) {
    std::size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    const std::filesystem::path dir = j > i ? std::filesystem::path(path.substr(i, j - i)) : std::filesystem::path(".");
    std::string candidate = (dir / name).string();
    if (executable(candidate)) return candidate;
    i = j + 1;
  }
  return "";
}

}  // namespace

// The view takes its length from the array's size, so no terminator is needed or looked for.
std::string_view InterfacesTemplate() { return {kInterfacesTemplate, sizeof kInterfacesTemplate}; }

// Copies the template in one pass, replacing each action as it is met. Values go in as they are,
// without escaping, so callers check the settings first. Output is returned only when the whole
// template was well formed.
[[nodiscard]] Result<std::string> RenderInterfaces(std::string_view tmpl, const NetworkSettings& s) {
  std::string out;
  // One entry per open {{if}}: whether its branch currently emits, and whether the enclosing one does.
  struct Frame {
    bool cond;
    bool in_else;
    bool outer;
  };
  std::vector<Frame> stack;
  // Text is emitted when the enclosing branch emits and exactly one of cond and in_else holds.
  // With dhcp false, "if .Dhcp" pushes cond false and its text is dropped; "else" sets in_else and
  // the text after it is kept.
  auto emitting = [&] { return stack.empty() || (stack.back().outer && (stack.back().cond != stack.back().in_else)); };
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const auto open = tmpl.find("{{", i);
    if (open == std::string_view::npos) {
      if (emitting()) out.append(tmpl.substr(i));
      break;
    }
    if (emitting()) out.append(tmpl.substr(i, open - i));
    const auto close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) return Fail("template: interfaces: unclosed action");
    std::string_view inner = tmpl.substr(open + 2, close - open - 2);
    while (!inner.empty() && inner.front() == ' ') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
    const std::string action(inner);
    i = close + 2;
    // Actions are recognised in suppressed branches too: nesting must be tracked there, and an
    // unknown action fails whichever settings are rendered.
    if (action == ".Address") {
      if (emitting()) out += s.address;
    } else if (action == ".Gateway") {
      if (emitting()) out += s.gateway;
    } else if (action == ".Dhcp") {
      if (emitting()) out += s.dhcp ? "true" : "false";
    } else if (action == "if .Dhcp" || action == "if not .Dhcp") {
      // Taken before the push, because emitting() looks at the top of the stack. It stays fixed
      // for this frame, so an inner "else" cannot switch output on inside a suppressed branch.
      const bool outer = emitting();
      stack.push_back({action == "if .Dhcp" ? s.dhcp : !s.dhcp, false, outer});
    } else if (action == "else") {
      if (stack.empty() || stack.back().in_else) return Fail("template: interfaces: unexpected {{else}}");
      stack.back().in_else = true;
    } else if (action == "end") {
      if (stack.empty()) return Fail("template: interfaces: unexpected {{end}}");
      stack.pop_back();
    } else {
      return Fail(fmt::format("template: interfaces: unknown action {{{{{}}}}}", action));
    }
  }
  if (!stack.empty()) return Fail("template: interfaces: unexpected EOF");
  return out;
}

bool IsIpv4(const std::string& text) {
  in_addr a{};
  return text.size() <= 15 && ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool IsIpv4WithPrefix(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos || !IsIpv4(text.substr(0, slash))) return false;
  const std::string prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 2 || !OnlyChars(prefix, "0123456789")) return false;
  if (prefix.size() == 2 && prefix[0] == '0') return false;
  return std::stoi(prefix) <= 32;
}

// An eth0 line with "manual" is what marks DHCP here. A pattern that does not match leaves its
// field as it was constructed, and the first match in the text wins.
NetworkSettings ParseNetworkSettings(std::string_view text) {
  static const RE2 kDhcp("(?m)^iface eth0 inet manual");
  static const RE2 kAddress(R"(address ([0-9\./]*))");
  static const RE2 kGateway(R"(gateway ([0-9\.]*))");
  NetworkSettings s;
  const re2::StringPiece input(text.data(), text.size());
  s.dhcp = RE2::PartialMatch(input, kDhcp);
  RE2::PartialMatch(input, kAddress, &s.address);
  RE2::PartialMatch(input, kGateway, &s.gateway);
  return s;
}

// The character checks apply in DHCP mode too and keep line breaks out of values that are pasted
// into the file. They also come first because inet_pton stops at a zero byte and would not see
// what follows it. With DHCP on, address and gateway may be empty, but a value that is given must
// still be well formed.
[[nodiscard]] Status CheckNetworkSettings(const NetworkSettings& s) {
  if (!OnlyChars(s.address, "0123456789./")) {
    return Fail("invalid address: only digits, dots and a slash are allowed");
  }
  if (!OnlyChars(s.gateway, "0123456789.")) return Fail("invalid gateway: only digits and dots are allowed");
  // A static address that is empty or malformed leaves the box unreachable after its next boot.
  if ((!s.dhcp || !s.address.empty()) && !IsIpv4WithPrefix(s.address)) {
    return Fail("invalid address: an IPv4 address with a prefix length is required (a.b.c.d/n)");
  }
  if ((!s.dhcp || !s.gateway.empty()) && !IsIpv4(s.gateway)) {
    return Fail("invalid gateway: an IPv4 address is required");
  }
  return {};
}

Handler GetNetworkSettingsHandler(std::filesystem::path root) {
  return [root = std::move(root)](Request&, Response& res) {
    // A missing file reads as empty settings.
    std::string text;
    auto content = ReadWholeFile(root / "etc/network/interfaces", "interfaces");
    if (content) {
      // Only this exact message counts as a missing file, so the comparison depends on the wording
      // ReadWholeFile produces; any other error is reported to the client.
      text = std::move(*content);
    } else if (content.error().Message() != "open interfaces: no such file or directory") {
      WriteError(res, ApiError::kFailed, content.error());
      return;
    }
    const NetworkSettings s = ParseNetworkSettings(text);
    OrderedJson body = {{"dhcp", s.dhcp}, {"address", s.address}, {"gateway", s.gateway}};
    WriteJson(res, 200, body);
  };
}

Handler SaveNetworkSettingsHandler(std::filesystem::path root) {
  return [root = std::move(root)](Request& req, Response& res) {
    auto body = DecodeFirstValue(req.body);
    if (!body) {
      WriteError(res, ApiError::kFailed, body.error());
      return;
    }
    // Fields that are absent or null keep their defaults, and a body of null leaves all of them
    // so. Names match without regard to case, unknown names are ignored, and of two spellings of
    // one name the later in iteration order wins.
    NetworkSettings s;
    if (body->is_object()) {
      for (auto it = body->begin(); it != body->end(); ++it) {
        std::string name = it.key();
        AsciiLowerInPlace(name);
        if (it->is_null()) continue;
        if (name == "dhcp") {
          if (!it->is_boolean()) {
            WriteError(res, ApiError::kFailed, Error("cannot decode \"dhcp\": not a boolean"));
            return;
          }
          s.dhcp = it->get<bool>();
        } else if (name == "address" || name == "gateway") {
          if (!it->is_string()) {
            WriteError(res, ApiError::kFailed, Error(fmt::format("cannot decode \"{}\": not a string", it.key())));
            return;
          }
          (name == "address" ? s.address : s.gateway) = it->get<std::string>();
        }
      }
    } else if (!body->is_null()) {
      WriteError(res, ApiError::kFailed, Error("cannot decode the network settings: not a JSON object"));
      return;
    }
    // Checking comes before rendering and writing, so a refused request leaves the existing file
    // untouched.
    if (auto st = CheckNetworkSettings(s); !st) {
      WriteError(res, ApiError::kInvalidSetting, st.error());
      return;
    }
    auto text = RenderInterfaces(InterfacesTemplate(), s);
    if (!text) {
      WriteError(res, ApiError::kFailed, text.error());
      return;
    }
    const auto dir = root / "etc/network";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows up in the write below
    if (auto st = AtomicWriteFile(dir / "interfaces", *text, 0644); !st) {
      WriteError(res, ApiError::kFailed, st.error());
      return;
    }
    res.status = 200;
    res.body.clear();
  };
}

// Runs the command to its end, logging its stdout and stderr together. It blocks the caller until
// the output is closed and the process has exited; a non-zero exit status or a death by signal is
// returned as a failure.
[[nodiscard]] Status RunLoggedCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("exec: no command");
  const std::string path = LookPath(argv[0]);
  if (path.empty()) return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", argv[0]));

  int pipefd[2];
  // Close-on-exec keeps the pipe out of other programs started meanwhile; the dup2 copies on 1 and
  // 2 do not carry the flag and survive the exec.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", ErrnoText(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The command gets none of the daemon's other descriptors (listening socket, open files).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The daemon blocks SIGINT/SIGTERM in all threads; the command starts with the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  // The empty mask set above takes effect only with this flag.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns its error code instead of setting errno, hence ErrnoText(rc) below. The
  // resolved path is run, while the command sees argv[0] as the caller wrote it.
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  // The parent's write end is closed by now; while it stayed open, the read loop would never see
  // end of file.
  if (rc != 0) {
    ::close(pipefd[0]);
    return Fail(fmt::format("fork/exec {}: {}", path, ErrnoText(rc)));
  }
  char buf[4096];
  // Output is drained before waitpid, as a command that filled the pipe would otherwise block
  // while this side waited for its exit. Each read makes one log entry of up to 4096 bytes, so a
  // long line can be split over several.
  for (;;) {
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    log::With("pid", static_cast<long>(pid)).With("cmd", path).Info(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(pipefd[0]);
  int status = 0;
  // A signal can interrupt the wait; retrying makes sure the child is reaped and status is filled
  // in before it is examined.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(fmt::format("wait: {}", ErrnoText(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) {
    // "signal: terminated", "signal: killed": lower case, as the daemon names signals elsewhere.
    const std::string name = AsciiLowerFirst(strsignal(WTERMSIG(status)));
    return Fail(fmt::format("signal: {}", name));
  }
  return {};
}

// Answers only after the command has finished, so a failure to start or a non-zero exit reaches
// the client as an error instead of a 200.
Handler SystemRestartHandler(std::vector<std::string> reboot_command) {
  return [cmd = std::move(reboot_command)](Request&, Response& res) {
    if (auto st = RunLoggedCommand(cmd); !st) {
      WriteError(res, ApiError::kFailed, st.error());
      return;
    }
    res.status = 200;
    res.body.clear();
  };
}

}  // namespace kestor::webapi
