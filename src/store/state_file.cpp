/*
 * Reads whole files, replaces single files atomically and creates chains of directories with POSIX
 * calls. Failures that are reported come back as an Error naming the operation, the path and the
 * errno text. Descriptors sit in Fd, so an early return closes them as well.
 */
#include "store/state_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kestor {
namespace {

Error SysError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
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
  // Leaves -1 behind, so the destructor does not close the descriptor a second time.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Gives two threads that write the same path different temporary names; the process id in the name
// does this between processes.
std::atomic<unsigned> temp_counter{0};

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::filesystem::path tmp =
      dir / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), temp_counter.fetch_add(1));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(SysError("open", tmp, errno));
  // Callers pass errno as an argument, so it is read before unlink can change it.
  const auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return Fail(SysError(op, path, err));
  };
  // The umask may have taken bits away; it must not have added any, but set the mode exactly.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // A write may take only a part: if 4 of 10 bytes went out, the next call starts at byte 4 and
    // asks for 6.
    done += static_cast<std::size_t>(n);
  }
  // fsync before rename: otherwise a power cut can leave an empty file under the final name.
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.Release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // Make the rename itself durable.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return {};
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status CreateDirectories(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path cur;
  for (const auto& part : path) {
    cur /= part;
    // For /a/b the loop tries /a, then /a/b; the root and the empty part after a trailing slash
    // need no mkdir.
    if (part.empty() || part == "/") continue;
    if (::mkdir(cur.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    // stat follows links, so a link to a directory counts as an existing directory.
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) return Fail(SysError("mkdir", cur, ENOTDIR));
    return Fail(SysError("mkdir", cur, err));
  }
  return {};
}

}  // namespace kestor
