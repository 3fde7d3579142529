#pragma once
// The web UI's files, embedded in the program at build time from frontend/build, with paths
// relative to that folder ("index.html", "static/js/main.js").
#include <span>
#include <string_view>

namespace kestor {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// The embedded tree (empty when the UI was not built), sorted by path, each path once.
std::span<const EmbeddedFile> ReactFrontendFiles();

// The embedded file at `path` (relative, no leading "/"), or nullptr.
const EmbeddedFile* FindFrontendFile(std::string_view path);

}  // namespace kestor
