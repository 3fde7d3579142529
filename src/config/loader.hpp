#pragma once
// The configuration loader: a file tree (keys in lower case), defaults by dotted key, and
// environment overrides named by the dotted key in upper case (HTTP.LISTENADDR). Written during
// start-up only (defaults, ReadConfig); read-only and thread-safe afterwards.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace kestor {
class Mappings;
namespace config {

using Json = nlohmann::json;

class Loader {
 public:
  void SetDefault(const std::string& key, Json value);
  // A file named on the command line; its format follows the extension.
  void SetConfigFile(std::string path) { explicit_file_ = std::move(path); }
  // Where to look when no file is named (defaults: working directory, then home directory).
  void SetSearchPath(std::vector<std::filesystem::path> dirs) { search_path_ = std::move(dirs); }
  // For tests only: replaces the environment lookups (default: getenv).
  void SetEnvLookupForTest(std::function<std::optional<std::string>(const std::string&)> fn) { env_ = std::move(fn); }

  // ReadConfig reads the content from the found file's name with this suffix appended (a copy kept
  // beside it), in the found file's format; ConfigFileUsed() stays the found file.
  void SetContentSuffix(std::string suffix) { content_suffix_ = std::move(suffix); }

  // Finds and reads the file. Errors carry the parser's reason.
  [[nodiscard]] Status ReadConfig();
  // The text ReadConfig read.
  const std::string& Text() const { return text_; }
  // Parses text as the given format ("yaml", "json", "toml", "dotenv") into the file tree.
  [[nodiscard]] Status ReadText(const std::string& text, const std::string& format);

  const std::string& ConfigFileUsed() const { return used_file_; }

  // The value of a dotted key: override, else file, else default; null when none.
  Json Get(const std::string& key) const;
  std::string GetString(const std::string& key) const;
  bool GetBool(const std::string& key) const;
  // Every key known from the file or the defaults, with overrides applied, as one tree.
  Json AllSettings() const;
  // A whole section as one unit: the file's, else the defaults' (no overrides).
  Json Section(const std::string& key) const;
  // Loader state for the debug dump, with secrets masked.
  std::string Dump() const;

  // Decoded mapping list, cached after the first call.
  const std::pair<std::shared_ptr<const Mappings>, std::optional<Error>>& CachedMappings() const;

 private:
  std::optional<std::string> Env(const std::string& key) const;
  std::vector<std::string> AllKeys() const;

  std::string explicit_file_;
  std::vector<std::filesystem::path> search_path_;
  std::string used_file_;
  std::string content_suffix_;
  std::string text_;
  Json file_ = Json::object();
  Json defaults_ = Json::object();
  std::function<std::optional<std::string>(const std::string&)> env_;
  mutable std::once_flag mappings_once_;
  mutable std::pair<std::shared_ptr<const Mappings>, std::optional<Error>> mappings_;
};

// Bounds of a YAML configuration text: its size, the nodes it stands for with every alias counted
// as the node it refers to (so a small text cannot expand to an unbounded tree), and its nesting.
inline constexpr std::size_t kMaxConfigBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxConfigNodes = 100000;
inline constexpr std::size_t kMaxConfigDepth = 64;

// Fails with "While parsing config: <reason>" when the text is above one of the bounds; measured on
// the parser's events, in time and memory proportional to the text. Syntax errors are not reported.
[[nodiscard]] Status CheckYamlBudget(const std::string& text);

// Parsers from text to a configuration tree (keys lower-cased). Errors carry line and column.
[[nodiscard]] Result<Json> ParseYaml(const std::string& text);
[[nodiscard]] Result<Json> ParseToml(const std::string& text);
[[nodiscard]] Result<Json> ParseDotenv(const std::string& text);
[[nodiscard]] Result<Json> ParseJson(const std::string& text);

}  // namespace config
}  // namespace kestor
