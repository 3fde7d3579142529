#pragma once
// Whole-file reads and atomic replacement of state files. Thread-safe (no shared state); two
// writers of one path each write their own temporary file, and the later rename wins whole.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kestor {

// Replaces the file atomically: a temporary file in the same directory, created with `mode`,
// written whole, fsync'ed, renamed over the path, then the directory fsync'ed. A reader sees the
// old content or the new, never a mix, and a power cut never leaves a truncated file. On failure
// the old file is untouched and the temporary file removed.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);

// The whole content of a file. Errors read like "open <path>: <reason>".
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// Creates the directory and its missing parents, each new one with `mode`. An existing
// directory is left as it is.
Status CreateDirectories(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace kestor
