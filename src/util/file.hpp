#pragma once
// Whole-file reads and atomic file replacement: the state files, the files the web API saves and
// the token secret. Thread-safe (no shared state); two writers of one path each write their own
// temporary file, and the later rename wins whole.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kestor {

// How a file error reads: "<op> <name>: <reason>".
struct FileErrorText {
  std::string name;         // the file as the text shows it; empty: its path
  bool lower_case = false;  // the reason starts lower-case ("no such file or directory")
};

struct AtomicWriteOptions {
  mode_t mode = 0600;  // of a new file, and of a replaced one unless in_place
  // Replacing a file someone edits (the web API's saves): a symbolic link is replaced at its
  // target, an existing file keeps its permission bits and owner, a directory is refused, and
  // every failure before the rename reads "write <name>: <reason>" (the temporary file's
  // creation "open <name>: <reason>").
  bool in_place = false;
  FileErrorText text;
};

// Replaces the file atomically: a temporary file in the same directory, created with the mode,
// written whole, fsync'ed, renamed over the path, then the directory fsync'ed. A reader sees the
// old content or the new, never a mix, and a power cut never leaves a truncated file. On failure
// the old file is untouched and the temporary file removed.
[[nodiscard]] Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content,
                                     const AtomicWriteOptions& options);
[[nodiscard]] Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);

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
  [[nodiscard]] Status Add(const std::filesystem::path& path, std::string_view content,
                           const AtomicWriteOptions& options);
  [[nodiscard]] Status Add(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600) {
    AtomicWriteOptions options;
    options.mode = mode;
    return Add(path, content, options);
  }
  // Makes the added files durable and renames them into place in order. A file that fails is
  // left untouched and the others still land; the error names every file that failed.
  [[nodiscard]] Status Commit();

 private:
  struct Pending {
    std::filesystem::path path, tmp;
    int fd = -1;
    bool in_place = false;
    FileErrorText text;
    std::filesystem::path shown;  // the path as the caller gave it, for error texts
  };
  std::vector<Pending> pending_;
};

// The whole content of a file. Errors read like "open <path>: <reason>" or "read <path>: <reason>".
[[nodiscard]] Result<std::string> ReadWholeFile(const std::filesystem::path& path, const FileErrorText& text = {});

// A state or secret file as ReadOwnFile found it.
struct OwnFile {
  std::string content;
  mode_t mode = 0;  // its permission bits as found
};

// The whole content of a file this process keeps for itself (state files, the token secret),
// opened without following a symbolic link: anything but a regular file owned by the process' user
// is refused ("open <path>: a symbolic link, not a regular file", "... not a regular file", "...
// owned by user N, ..."); a missing file gives "open <path>: No such file or directory". With
// `restrict_to_owner`, permission bits of group and others are removed through the open file.
[[nodiscard]] Result<OwnFile> ReadOwnFile(const std::filesystem::path& path, bool restrict_to_owner = false);

// Creates the directory and its missing parents, each new one with `mode`. An existing
// directory is left as it is.
[[nodiscard]] Status CreateDirectories(const std::filesystem::path& path, mode_t mode = 0700);

// Whether CreateDirectories(path) would succeed, without creating anything: every existing part is
// a directory, and the deepest existing one lets us create the rest. Its errors read alike.
[[nodiscard]] Status CheckCanCreateDirectories(const std::filesystem::path& path);

}  // namespace kestor
