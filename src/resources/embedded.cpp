/*
 * Finds an embedded file by binary search, relying on the table's path order; a near miss from
 * lower_bound gives nullptr.
 */
#include "resources/embedded.hpp"

#include <algorithm>

namespace kestor {

const EmbeddedFile* FindFrontendFile(std::string_view path) {
  const auto files = ReactFrontendFiles();
  const auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

}  // namespace kestor
