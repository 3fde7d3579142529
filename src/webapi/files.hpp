#pragma once
// The configuration-file endpoints: a fixed table of files addressed by key, read whole as text
// and replaced whole, and the file helpers the web API shares. Handlers are thread-safe; two
// saves of one file race and the last rename wins, but a reader always sees a whole file.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/loader.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "webapi/router.hpp"

namespace kestor::webapi {

struct AllowedFile {
  std::string key;
  std::string path;
  std::string file_type;  // "yaml", "json" or empty
  std::function<Status(const std::string&)> validator;
  bool readonly = false;
};

using AllowedFiles = std::vector<AllowedFile>;

// What the start refuses in a decoded configuration beyond the decode itself (none: nothing more).
using ConfigCheck = std::function<Status(const config::Loader&, const Config&)>;

// The six rows: config, interfaces, network, deviceData, registerMap, localConf. A saved
// configuration is checked with ValidateConfigText and `check`.
AllowedFiles InitAllowedFiles(const Config& config, const std::string& config_file_used,
                              const ConfigCheck& check = nullptr);

// Slash-separated join with clean-up: empty parts are skipped, "//" collapses, "." and ".." are
// resolved; a second part starting with "/" still goes below the first.
std::string JoinPath(const std::string& a, const std::string& b);
// Lexical clean-up of a slash-separated path ("" -> ".").
std::string CleanPath(const std::string& p);

// The web API's use of the file helpers: errors start the reason lower-case, and a save replaces
// the file in place (see AtomicWriteOptions::in_place).
// The whole content of a file. Errors read "open <name>: <reason>" or "read <name>: <reason>",
// with `name` as the path in the text.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::filesystem::path& path, const std::string& name);

// Replaces the file atomically: the data goes to a temporary file in the same folder, is synced
// and renamed over the target, and the folder is synced. An existing file keeps its permission
// bits (a symbolic link is followed and its target replaced); a new one gets `new_mode`. On any
// failure the old file is left whole and the temporary file is removed.
[[nodiscard]] Status AtomicWriteFile(const std::filesystem::path& path, std::string_view data, mode_t new_mode = 0600);

// The format the daemon reads a configuration file in, by its name ("yaml" unless named otherwise).
std::string ConfigFormatOf(const std::string& path);

// The check of a new configuration text: whatever would stop the daemon at start is an error
// (above the loader's budget, a YAML syntax error with ValidateYaml's text, a decode error, what
// `check` refuses), and so is a text that leaves the web UI without a login (empty
// chirpstack.username or chirpstack.password): saved from the UI, it could only lock the box open.
// What a check that passed decoded, for a caller that needs more of it.
struct DecodedConfigText {
  Config config;
  config::Json mapping_list;  // the text's `mapping` section as read
};
[[nodiscard]] Status ValidateConfigText(const std::string& text, const std::string& format,
                                        const ConfigCheck& check = nullptr, DecodedConfigText* decoded = nullptr);

// The YAML check of the configuration file: "error converting YAML to JSON: <parser message>".
[[nodiscard]] Status ValidateYaml(const std::string& text);

// Re-encodes a JSON object with two-blank indentation and sorted keys; anything else (not JSON,
// not an object) comes back unchanged.
std::string ReindentJsonObject(const std::string& text);

using AllowedFilesPtr = std::shared_ptr<const AllowedFiles>;

// GET /api/file?key=…  -> 200 {"text": …}
Handler GetFileHandler(AllowedFilesPtr files);
// POST /api/file?key=… with the new content as the raw body -> 200, empty body.
Handler SaveFileHandler(AllowedFilesPtr files);

}  // namespace kestor::webapi
