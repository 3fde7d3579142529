/*
 * Finds the secret in a fixed order: the configured value, then the stored file, then a new random
 * one that is written before it is returned. A file that cannot be read is an error and is not
 * replaced, since a new secret would invalidate the tokens already issued.
 */
#include "webapi/token_secret.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "util/codec.hpp"
#include "util/file.hpp"
#include "util/log.hpp"
#include "webapi/files.hpp"

namespace kestor::webapi {

[[nodiscard]] Result<std::string> LoadOrCreateTokenSecret(const std::string& configured, const std::string& data_dir) {
  if (!configured.empty()) return configured;
  const std::filesystem::path path = std::filesystem::path(data_dir.empty() ? "." : data_dir) / "token-secret";
  std::error_code ec;
  // The entry itself, a link not followed: a link or anything but our own regular file is refused.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    auto file = ReadOwnFile(path, true);
    if (!file) return Fail(Error::Wrap("failed to read the token secret: %w", file.error()));
    if (!file->content.empty()) {
      if ((file->mode & 077) != 0) {
        log::With("file", path.string()).Warn("Token secret file was readable by others; restricted to its owner");
      }
      return std::move(file->content);
    }
    log::With("file", path.string()).Warn("Token secret file is empty; generating a new secret");
  }
  // ec is not looked at: without the directory the write below fails and reports it.
  std::filesystem::create_directories(path.parent_path(), ec);
  const auto bytes = RandomBytes(64);
  const std::string secret(bytes.begin(), bytes.end());
  // A secret that could not be stored is not handed out: its tokens would stop working at the next
  // start.
  if (auto st = WriteFileAtomic(path, secret, 0600); !st) {
    return Fail(Error::Wrap("failed to store the token secret: %w", st.error()));
  }
  log::With("file", path.string()).Info("Generated a new web API token secret");
  return secret;
}

}  // namespace kestor::webapi
