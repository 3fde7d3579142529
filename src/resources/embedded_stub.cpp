#include "resources/embedded.hpp"

namespace kestor {
// Replaced by the generated tree once the frontend build is embedded.
std::span<const EmbeddedFile> ReactFrontendFiles() { return {}; }
}  // namespace kestor
