#pragma once
// Whole-file reads and atomic replacement of state files. Thread-safe (no shared state); two
// writers of one path each write their own temporary file, and the later rename wins whole.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kestor {

// Replaces the file atomically: a temporary file in the same directory, created with `mode`,
// written whole, fsync'ed, renamed over the path, then the directory fsync'ed. A reader sees the
// old content or the new, never a mix, and a power cut never leaves a truncated file. On failure
// the old file is untouched and the temporary file removed.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);

// Several files replaced atomically each, with their flushes overlapped: every file's content is
// written to its temporary file first, then all are fsync'ed together (the file system can
// commit them in one journal flush), renamed in the order they were added, and the directories
// fsync'ed once. A reader sees each file old or new, never mixed. Not thread-safe; one per save.
class AtomicFileBatch {
 public:
  AtomicFileBatch() = default;
  AtomicFileBatch(const AtomicFileBatch&) = delete;
  AtomicFileBatch& operator=(const AtomicFileBatch&) = delete;
  // Removes the temporary files of anything not committed.
  ~AtomicFileBatch();

  // Writes the content to a temporary file beside the path. On failure nothing of this file
  // is left behind.
  Status Add(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);
  // Makes the added files durable and renames them into place in order. A file that fails is
  // left untouched and the others still land; the error names every file that failed.
  Status Commit();

 private:
  struct Pending {
    std::filesystem::path path, tmp;
    int fd = -1;
  };
  std::vector<Pending> pending_;
};

// The whole content of a file. Errors read like "open <path>: <reason>".
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// Creates the directory and its missing parents, each new one with `mode`. An existing
// directory is left as it is.
Status CreateDirectories(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace kestor
