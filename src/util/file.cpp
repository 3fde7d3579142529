#include "util/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/ascii.hpp"

namespace kestor {
namespace {

std::string Reason(const FileErrorText& text, int err) {
  return text.lower_case ? AsciiLowerFirst(std::strerror(err)) : std::string(std::strerror(err));
}

std::string NameOf(const FileErrorText& text, const std::filesystem::path& path) {
  return text.name.empty() ? path.string() : text.name;
}

Error SysError(std::string_view op, const std::filesystem::path& path, int err, const FileErrorText& text = {}) {
  return Error(fmt::format("{} {}: {}", op, NameOf(text, path), Reason(text, err)));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::atomic<unsigned> temp_counter{0};

std::filesystem::path DirOf(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

void SyncDir(const std::filesystem::path& dir) {
  // Makes the renames durable. Failure here cannot be undone and the files are complete either
  // way, so it is not an error of the save.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
}

}  // namespace

AtomicFileBatch::~AtomicFileBatch() {
  for (auto& p : pending_) {
    if (p.fd >= 0) ::close(p.fd);
    if (!p.tmp.empty()) ::unlink(p.tmp.c_str());
  }
}

Status AtomicFileBatch::Add(const std::filesystem::path& path_in, std::string_view content,
                            const AtomicWriteOptions& options) {
  const FileErrorText& text = options.text;
  std::filesystem::path path = path_in;
  mode_t mode = options.mode;
  struct stat old {};
  bool replacing = false;
  if (options.in_place) {
    std::error_code ec;
    // Replace what a symbolic link points at, not the link itself.
    if (std::filesystem::is_symlink(path, ec)) {
      auto target = std::filesystem::weakly_canonical(path, ec);
      if (ec) return Fail(fmt::format("open {}: {}", NameOf(text, path_in), ec.message()));
      path = target;
    }
    if (::stat(path.c_str(), &old) == 0) {
      if (S_ISDIR(old.st_mode)) return Fail(SysError("open", path_in, EISDIR, text));
      mode = old.st_mode & 07777;
      replacing = true;
    }
  }
  const std::filesystem::path tmp =
      DirOf(path) / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), temp_counter.fetch_add(1));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(SysError("open", options.in_place ? path_in : tmp, errno, text));
  const auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return Fail(SysError(options.in_place ? "write" : op, path_in, err, text));
  };
  // The umask may have taken bits away; set the mode exactly.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  // Keep owner and group of the file being replaced (possible only as root; harmless otherwise).
  if (replacing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    [[maybe_unused]] const int ignored = ::fchown(fd.get(), old.st_uid, old.st_gid);
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Start write-back now so the data of all files is on its way before the first fsync waits.
  ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  pending_.push_back({path, tmp, fd.Release(), options.in_place, text, path_in});
  return {};
}

Status AtomicFileBatch::Commit() {
  // fsync before rename: otherwise a power cut can leave an empty file under the final name.
  // The flushes run side by side so that the file system can serve them with one commit.
  std::vector<int> errors(pending_.size(), 0);
  {
    std::vector<std::jthread> syncs;
    for (std::size_t i = 1; i < pending_.size(); ++i) {
      syncs.emplace_back([this, &errors, i] {
        if (::fsync(pending_[i].fd) != 0) errors[i] = errno;
      });
    }
    if (!pending_.empty() && ::fsync(pending_[0].fd) != 0) errors[0] = errno;
  }
  // Each file stands on its own: one that fails leaves its old version in place and the others
  // still land.
  std::vector<std::string> failures;  // error texts
  std::vector<std::filesystem::path> dirs;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    Pending& p = pending_[i];
    const int close_rc = ::close(p.fd);
    const int close_err = errno;
    p.fd = -1;
    if (errors[i] != 0 || close_rc != 0) {
      const std::string_view op = p.in_place ? "write" : errors[i] != 0 ? "sync" : "close";
      failures.push_back(SysError(op, p.shown, errors[i] != 0 ? errors[i] : close_err, p.text).Message());
      continue;
    }
    if (::rename(p.tmp.c_str(), p.path.c_str()) != 0) {
      failures.push_back(SysError("rename", p.shown, errno, p.text).Message());
      continue;
    }
    p.tmp.clear();  // in place: nothing to remove
    if (std::find(dirs.begin(), dirs.end(), DirOf(p.path)) == dirs.end()) dirs.push_back(DirOf(p.path));
  }
  for (const auto& dir : dirs) SyncDir(dir);
  // The rest (after a failure) is removed by the destructor.
  for (auto& p : pending_) {
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
    if (!p.tmp.empty()) ::unlink(p.tmp.c_str());
    p.tmp.clear();
  }
  pending_.clear();
  if (failures.empty()) return {};
  return Fail(fmt::format("{}", fmt::join(failures, "; ")));
}

[[nodiscard]] Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content,
                                     const AtomicWriteOptions& options) {
  AtomicFileBatch batch;
  if (auto st = batch.Add(path, content, options); !st) return st;
  return batch.Commit();
}

[[nodiscard]] Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  AtomicWriteOptions options;
  options.mode = mode;
  return WriteFileAtomic(path, content, options);
}

namespace {

// The rest of an open file's content.
[[nodiscard]] Result<std::string> ReadAll(const Fd& fd, const std::filesystem::path& path, const FileErrorText& text) {
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A directory opens but does not read: EISDIR.
      return Fail(SysError("read", path, errno, text));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

[[nodiscard]] Result<std::string> ReadWholeFile(const std::filesystem::path& path, const FileErrorText& text) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", path, errno, text));
  return ReadAll(fd, path, text);
}

[[nodiscard]] Result<OwnFile> ReadOwnFile(const std::filesystem::path& path, bool restrict_to_owner) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold the start.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ELOOP) return Fail(Error(fmt::format("open {}: a symbolic link, not a regular file", path.string())));
    return Fail(SysError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(fmt::format("open {}: not a regular file", path.string())));
  if (st.st_uid != ::geteuid()) {
    return Fail(Error(
        fmt::format("open {}: owned by user {}, not by this process' user {}", path.string(), st.st_uid, ::geteuid())));
  }
  auto content = ReadAll(fd, path, {});
  if (!content) return Fail(content.error());
  OwnFile out{std::move(*content), st.st_mode & 07777};
  // Bits others had on the file are taken away through the open file, never through the path.
  if (restrict_to_owner && (out.mode & 077) != 0 && ::fchmod(fd.get(), out.mode & 07700) != 0) {
    return Fail(SysError("chmod", path, errno));
  }
  return out;
}

[[nodiscard]] Status CreateDirectories(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path cur;
  for (const auto& part : path) {
    cur /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(cur.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) return Fail(SysError("mkdir", cur, ENOTDIR));
    return Fail(SysError("mkdir", cur, err));
  }
  return {};
}

[[nodiscard]] Status CheckCanCreateDirectories(const std::filesystem::path& path) {
  std::filesystem::path cur, parent = path.is_absolute() ? "/" : ".";
  for (const auto& part : path) {
    cur /= part;
    if (part.empty() || part == "/") continue;
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir", cur, ENOTDIR));
      parent = cur;
      continue;
    }
    if (errno != ENOENT) return Fail(SysError("mkdir", cur, errno));
    // The first missing part: made in `parent`, and the rest inside it.
    if (::access(parent.c_str(), W_OK | X_OK) != 0) return Fail(SysError("mkdir", cur, errno));
    return {};
  }
  return {};
}

}  // namespace kestor
