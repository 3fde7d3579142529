#pragma once
// The secret that signs the web API's tokens, and the file that keeps it across restarts.
#include <string>

#include "util/error.hpp"

namespace kestor::webapi {

// The token secret: http.tokenSecret when set; else 64 random bytes kept in
// `<data_dir>/token-secret` (mode 0600), created on first use and read back afterwards.
[[nodiscard]] Result<std::string> LoadOrCreateTokenSecret(const std::string& configured, const std::string& data_dir);

}  // namespace kestor::webapi
