/*
 * Serves and replaces a fixed set of files over HTTP, where a request gives a key and the table
 * supplies the path. A read goes from key to row to whole-file read, and JSON files are
 * re-indented before they go into the reply. A save must pass the row lookup, the read-only flag
 * and the row's validator, if it has one, before anything is written. The configuration row's
 * validator puts the text through the YAML checks and then the loader and decode. The path helpers
 * work on text alone and do not look at the file system.
 */
#include "webapi/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/codec.hpp"
#include "webapi/json.hpp"

namespace kestor::webapi {
namespace {

// Walks the tree depth first and stops at the first bad key. JSON object keys are strings, so a
// map or sequence used as a key, such as "? [a, b]", cannot be converted.
[[nodiscard]] Status CheckYamlNode(const YAML::Node& node) {
  if (node.IsMap()) {
    for (const auto& kv : node) {
      if (!kv.first.IsScalar() && !kv.first.IsNull()) {
        // yaml-cpp counts lines and columns from 0, hence the + 1 on both.
        return Fail(fmt::format("error converting YAML to JSON: yaml: invalid map key at line {}, column {}",
                                kv.first.Mark().line + 1, kv.first.Mark().column + 1));
      }
      if (auto st = CheckYamlNode(kv.second); !st) return st;
    }
  } else if (node.IsSequence()) {
    for (const auto& e : node) {
      if (auto st = CheckYamlNode(e); !st) return st;
    }
  }
  return {};
}

// The result points into `files` and is valid only as long as that table; nullptr means no row has
// the key.
const AllowedFile* FindFile(const AllowedFiles& files, const std::string& key) {
  for (const auto& f : files) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

}  // namespace

std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  // `<=` lets the last part be handled: with no further slash, j becomes p.size() and i then
  // p.size() + 1, which ends the loop. A trailing slash only yields an empty part, which is
  // skipped.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the real part before it. With none left it is kept in a relative path and
      // dropped at the root: "a/../../b" gives "../b", while "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", leaves no parts and becomes "."; a rooted
  // one is already "/".
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  // Two empty parts stay empty instead of becoming ".", so an unset path is not turned into the
  // current folder.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

AllowedFiles InitAllowedFiles(const Config& config, const std::string& config_file_used, const ConfigCheck& check) {
  AllowedFiles files;
  // The format is fixed here from the file name, and the lambda keeps its own copy of `check`. The
  // row's type stays "yaml" even for a ".json" name, so GetFileHandler returns that file as
  // stored.
  files.push_back({"config", config_file_used, "yaml",
                   [format = ConfigFormatOf(config_file_used), check](const std::string& text) {
                     return ValidateConfigText(text, format, check);
                   },
                   false});
  files.push_back({"interfaces", config.files.interfaces, "", nullptr, false});
  files.push_back({"network", config.files.network, "", nullptr, false});
  // Only this row and registerMap are placed below the data folder; the other paths are used as
  // configured.
  files.push_back({"deviceData", JoinPath(config.data_dir, config.files.device_data), "json", nullptr, true});
  files.push_back({"registerMap", JoinPath(config.data_dir, config.files.register_map), "json", nullptr, true});
  files.push_back({"localConf", config.files.local_conf, "", nullptr, true});
  return files;
}

[[nodiscard]] Result<std::string> ReadWholeFile(const std::filesystem::path& path, const std::string& name) {
  FileErrorText text;
  text.name = name;
  text.lower_case = true;
  return kestor::ReadWholeFile(path, text);
}

[[nodiscard]] Status AtomicWriteFile(const std::filesystem::path& path, std::string_view data, mode_t new_mode) {
  AtomicWriteOptions options;
  options.mode = new_mode;
  options.in_place = true;
  options.text.lower_case = true;
  return WriteFileAtomic(path, data, options);
}

std::string ConfigFormatOf(const std::string& path) {
  // The extension comes with its dot, which is removed before the comparison. Case matters:
  // "a.toml" gives "toml", but "a.TOML" gives "yaml".
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // A file found by search is read as YAML whatever its name.
  return ext == "json" || ext == "toml" || ext == "env" || ext == "dotenv" ? ext : "yaml";
}

[[nodiscard]] Status ValidateConfigText(const std::string& text, const std::string& format, const ConfigCheck& check,
                                        DecodedConfigText* decoded) {
  if (format == "yaml") {
    // The budget comes first, so a text above it is refused before ValidateYaml builds a node tree
    // from it.
    if (auto st = config::CheckYamlBudget(text); !st) return st;
    if (auto st = ValidateYaml(text); !st) return st;
  }
  // What the start does with the file: the same loader, defaults and decode.
  config::Loader loader;
  // Defaults go in before the text is read, so a setting the text leaves out is judged by its
  // default.
  SetupDefaultConfig(loader);
  if (auto st = loader.ReadText(text, format); !st) return st;
  // The text is not the running configuration: what it would warn about is said when it starts.
  auto cfg = LoadConfig(loader, SettingWarnings::kQuiet);
  if (!cfg) return Fail(cfg.error());
  if (cfg->chrisptack.username.empty() || cfg->chrisptack.password.empty()) {
    return Fail("the web UI would have no login: chirpstack.username and chirpstack.password must not be empty");
  }
  // An empty std::function throws when called, so the optional check is tested first.
  if (check) {
    if (auto st = check(loader, *cfg); !st) return st;
  }
  // Filled only after every check has passed; on an error the caller's object is untouched. The
  // configuration is moved last because `check` still needs it.
  if (decoded != nullptr) {
    decoded->mapping_list = loader.Section("mapping");
    decoded->config = std::move(*cfg);
  }
  return {};
}

[[nodiscard]] Status ValidateYaml(const std::string& text) {
  try {
    // Every document in the text is checked, not just the first. An empty text has none and
    // passes.
    const auto docs = YAML::LoadAll(text);
    for (const auto& d : docs) {
      if (auto st = CheckYamlNode(d); !st) return st;
    }
    return {};
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("error converting YAML to JSON: {}", e.what()));
  }
}

std::string ReindentJsonObject(const std::string& text) {
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::exception&) {
    return text;
  }
  if (!value.is_object()) return text;
  // Numbers are read as doubles, as a generic decoder does.
  std::vector<Json*> stack{&value};
  // An explicit stack replaces recursion. The pointers stay valid because numbers are overwritten
  // in place and no container changes size. Large integers are rounded to the nearest double:
  // 9007199254740993 becomes 9007199254740992.
  while (!stack.empty()) {
    Json* v = stack.back();
    stack.pop_back();
    if (v->is_number()) {
      *v = v->get<double>();
    } else if (v->is_structured()) {
      for (auto& e : *v) stack.push_back(&e);
    }
  }
  auto out = EncodeJson(value, 2);
  return out ? *out : text;
}

Handler GetFileHandler(AllowedFilesPtr files) {
  // The handler shares ownership of the table, so the row pointer found below stays valid for the
  // whole request.
  return [files = std::move(files)](Request& req, Response& res) {
    const std::string key = req.get_param_value("key");
    const AllowedFile* f = FindFile(*files, key);
    if (f == nullptr) {
      WriteError(res, ApiError::kFailed, Error(fmt::format("invalid file '{}'", key)));
      return;
    }
    auto text = ReadWholeFile(f->path, f->path);
    if (!text) {
      WriteError(res, ApiError::kFailed, text.error());
      return;
    }
    // Only rows typed "json" are reformatted, so that text can differ from the bytes on disk;
    // other files are returned exactly as read.
    std::string body = f->file_type == "json" ? ReindentJsonObject(*text) : std::move(*text);
    OrderedJson response = OrderedJson::object();
    response["text"] = std::move(body);
    WriteJson(res, 200, response);
  };
}

Handler SaveFileHandler(AllowedFilesPtr files) {
  return [files = std::move(files)](Request& req, Response& res) {
    const std::string key = req.get_param_value("key");
    const AllowedFile* f = FindFile(*files, key);
    if (f == nullptr) {
      WriteError(res, ApiError::kFailed, Error(fmt::format("invalid file '{}'", key)));
      return;
    }
    if (f->readonly) {
      WriteError(res, ApiError::kFailed, Error(fmt::format("not allowed to write file '{}'", key)));
      return;
    }
    if (f->validator) {
      // The validator sees the very bytes that are written below, and a refusal leaves the file as
      // it was.
      if (auto st = f->validator(req.body); !st) {
        WriteError(res, ApiError::kInvalidFile, Error::Wrap("validation failed: %w", st.error()));
        return;
      }
    }
    if (auto st = AtomicWriteFile(f->path, req.body, 0600); !st) {
      WriteError(res, ApiError::kFailed, st.error());
      return;
    }
    // Success means the file was replaced; nothing in this handler applies the new content to the
    // running process.
    res.status = 200;
    res.body.clear();
  };
}

}  // namespace kestor::webapi
