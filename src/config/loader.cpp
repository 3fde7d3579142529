/*
 * Turns YAML, JSON, TOML or dotenv text into a JSON tree with lower-case keys, and answers
 * settings lookups from three layers: environment first, then the file, then the defaults.
 * ReadConfig picks the file and its format, ReadText runs the matching parser and keeps the tree
 * in file_, and SetDefault fills defaults_. Dotted keys reach into both trees through Find and
 * Put, while the environment is asked anew on each lookup. YAML is measured for size, depth and
 * alias growth before a node tree is built. The decoded mappings are computed once and kept, so
 * the configuration has to be read before they are first asked for.
 */
#include "config/loader.hpp"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "config/mappings.hpp"
#include "config/text.hpp"
#include "config/weak.hpp"
#include "util/file.hpp"
#include "util/log_text.hpp"

namespace kestor::config {
namespace {

// Lower-cases while splitting, so lookups ignore case: "HTTP.ListenAddr" gives {"http",
// "listenaddr"}. There is always at least one part; an empty key gives one empty part.
std::vector<std::string> SplitKey(const std::string& key) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : key) {
    if (c == '.') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += AsciiLower(c);
    }
  }
  parts.push_back(cur);
  return parts;
}

// Returns a pointer into the tree, valid only while that tree is unchanged, or nullptr when a part
// is absent or its parent is not an object. A key present with a null value is still found, so
// callers test is_null themselves.
const Json* Find(const Json& tree, const std::string& key) {
  const Json* node = &tree;
  for (const auto& part : SplitKey(key)) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(part);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

// Creates missing levels on the way down. A non-object in the way is replaced: putting "a.b" = 2
// into {"a": 1} leaves {"a": {"b": 2}}.
void Put(Json& tree, const std::string& key, Json value) {
  Json* node = &tree;
  for (const auto& part : SplitKey(key)) {
    if (!node->is_object()) *node = Json::object();
    node = &(*node)[part];
  }
  *node = std::move(value);
}

// Collects the dotted path of each leaf. Arrays count as leaves, and so does an empty object,
// which would otherwise vanish from the key list.
void Flatten(const Json& tree, const std::string& prefix, std::vector<std::string>& out) {
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    const std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_object() && !it->empty()) {
      Flatten(*it, key, out);
    } else {
      out.push_back(key);
    }
  }
}

// Resolves a plain YAML scalar the way YAML 1.2's core schema does.
Json ResolveScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Underscores are allowed as digit separators. The patterns match the original text, while the
  // conversions use the copy without underscores: "1_000" gives 1000, "0x1F" gives 31 and "0o17"
  // gives 15.
  static const std::regex kInt(R"([-+]?(0|[1-9][0-9_]*))");
  static const std::regex kHex(R"(0x[0-9a-fA-F_]+)");
  static const std::regex kOct(R"(0o[0-7_]+)");
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?)");
  std::string digits;
  std::copy_if(s.begin(), s.end(), std::back_inserter(digits), [](char c) { return c != '_'; });
  try {
    if (std::regex_match(s, kInt)) {
      // Negative numbers need the signed conversion; the others go through the unsigned one, which
      // also holds values above the signed 64-bit maximum.
      if (digits[0] == '-') return std::stoll(digits);
      return std::stoull(digits[0] == '+' ? digits.substr(1) : digits);
    }
    if (std::regex_match(s, kHex)) return std::stoull(digits.substr(2), nullptr, 16);
    if (std::regex_match(s, kOct)) return std::stoull(digits.substr(2), nullptr, 8);
    if (std::regex_match(s, kFloat)) return std::stod(digits);
  } catch (const std::exception&) {
    return s;  // out of range: keep the text
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return std::numeric_limits<double>::infinity();
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return s;
}

// Recurses through aliases as if each were written out in full, and would not return on a cycle,
// so ParseYaml runs CheckYamlBudget first. When two keys differ only in case and lower_keys is
// set, the one visited later wins.
Json YamlNodeToJson(const YAML::Node& node, bool lower_keys) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return nullptr;
    case YAML::NodeType::Scalar:
      // yaml-cpp gives quoted scalars the tag "!". They stay text, so "8080" in quotes is a string
      // while a bare 8080 becomes a number.
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return node.Scalar();
      return ResolveScalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      Json arr = Json::array();
      for (const auto& item : node) arr.push_back(YamlNodeToJson(item, lower_keys));
      return arr;
    }
    case YAML::NodeType::Map: {
      Json obj = Json::object();
      for (const auto& kv : node) {
        const std::string key = kv.first.Scalar();
        obj[lower_keys ? AsciiLower(key) : key] = YamlNodeToJson(kv.second, lower_keys);
      }
      return obj;
    }
  }
  return nullptr;
}

// Rebuilds the value with lower-case keys at every depth, including objects inside arrays, because
// Find compares against lower-case parts. Values keep their case.
Json LowerKeys(const Json& v) {
  if (v.is_object()) {
    Json obj = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) obj[AsciiLower(it.key())] = LowerKeys(*it);
    return obj;
  }
  if (v.is_array()) {
    Json arr = Json::array();
    for (const auto& item : v) arr.push_back(LowerKeys(item));
    return arr;
  }
  return v;
}

Json TomlToJson(const toml::node& node) {
  if (auto* t = node.as_table()) {
    Json obj = Json::object();
    for (const auto& [k, v] : *t) obj[AsciiLower(std::string(k.str()))] = TomlToJson(v);
    return obj;
  }
  if (auto* a = node.as_array()) {
    Json arr = Json::array();
    for (const auto& v : *a) arr.push_back(TomlToJson(v));
    return arr;
  }
  if (auto* s = node.as_string()) return s->get();
  if (auto* i = node.as_integer()) return i->get();
  if (auto* f = node.as_floating_point()) return f->get();
  if (auto* b = node.as_boolean()) return b->get();
  // JSON has no date or time type, so these values become the text toml++ prints for them.
  std::ostringstream os;
  if (auto* d = node.as_date()) os << *d;
  if (auto* t = node.as_time()) os << *t;
  if (auto* dt = node.as_date_time()) os << *dt;
  return os.str();
}

// Masks in place, so callers pass a copy. A matching key loses its whole value, even an object or
// array; a null stays, which shows that the setting is unset. The suffix tests catch dotted names
// held as a single key.
void MaskSecrets(Json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string k = AsciiLower(it.key());
      if ((k == "password" || k == "mqttpassword" || k == "tokensecret" || k == "appkey" || k == "apitoken" ||
           k.ends_with(".password") || k.ends_with(".mqttpassword") || k.ends_with(".tokensecret") ||
           k.ends_with(".apitoken")) &&
          !it->is_null()) {
        *it = "*****";
      } else if (it->is_string()) {
        *it = MaskUrlUserInfo(it->get<std::string>());  // a broker or server URL may carry a password
      } else {
        MaskSecrets(*it);
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v) MaskSecrets(item);
  }
}

// Counts the nodes a YAML text stands for, each alias as the whole node it refers to, from the
// parser's events: no node tree is built, so an alias bomb is measured without being expanded.
class BudgetCounter : public YAML::EventHandler {
 public:
  // Thrown from the event handlers to stop the parser midway. It is not a YAML::Exception, so
  // CheckYamlBudget can tell a broken limit from a syntax error.
  struct Exceeded {
    std::string reason;
  };

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Leaf(anchor); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // An alias inside the node it names makes a cycle, which no configuration value can be (and
    // converting it would recurse without end).
    for (const auto& open : open_) {
      if (open.first == anchor) throw Exceeded{"the document has an alias inside the node it refers to"};
    }
    const auto it = sizes_.find(anchor);
    // Adds the finished size of the anchored node. For "a: &x [1, 2]" then "b: *x", the list
    // counts 3 (itself and two items), so the document totals 9: the map, two keys, and 3 for each
    // use.
    Add(it == sizes_.end() ? 1 : it->second);
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    Leaf(anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  // Checks after every addition. A recorded size never exceeds a total that already passed, so one
  // alias can at most add the limit once more before the throw.
  void Add(std::uint64_t n) {
    total_ += n;
    if (total_ > kMaxConfigNodes) {
      throw Exceeded{
          fmt::format("the document expands to more than {} nodes (aliases counted in full)", kMaxConfigNodes)};
    }
  }
  void Leaf(YAML::anchor_t anchor) {
    Add(1);
    if (anchor != YAML::NullAnchor) sizes_[anchor] = 1;
  }
  void Open(YAML::anchor_t anchor) {
    // Tested before the push, so exactly kMaxConfigDepth open levels are accepted and the next one
    // is refused.
    if (open_.size() >= kMaxConfigDepth) {
      throw Exceeded{fmt::format("the document is nested deeper than {} levels", kMaxConfigDepth)};
    }
    // The total is saved before the node itself is added, so the difference taken in Close
    // includes the container as well as its contents.
    open_.push_back({anchor, total_});
    Add(1);
  }
  void Close() {
    if (open_.empty()) return;
    const auto [anchor, start] = open_.back();
    open_.pop_back();
    if (anchor != YAML::NullAnchor) sizes_[anchor] = total_ - start;
  }

  std::uint64_t total_ = 0;
  // Containers not yet closed, innermost last, each with its anchor and the total before it. It
  // serves both the depth limit and the cycle check.
  std::vector<std::pair<YAML::anchor_t, std::uint64_t>> open_;
  // Expanded size of each finished anchored node. Sizes already include nested aliases, so growth
  // through several levels is counted without walking it.
  std::map<YAML::anchor_t, std::uint64_t> sizes_;
};

}  // namespace

// Succeeds when the text is within the limits or has a syntax error. The byte limit comes first,
// so an oversized text never reaches the parser.
[[nodiscard]] Status CheckYamlBudget(const std::string& text) {
  if (text.size() > kMaxConfigBytes) {
    return Fail(
        fmt::format("While parsing config: the document is {} bytes, more than {}", text.size(), kMaxConfigBytes));
  }
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    // Anchors are numbered per document; each document gets its own count. Every document after
    // the first starts with a 3-byte marker, so there are at most size / 3 + 1 of them: yaml-cpp
    // can report the same document again for ever on some malformed texts (stray NUL bytes after
    // a key), and the bound ends that.
    const std::size_t max_documents = text.size() / 3 + 1;
    for (std::size_t documents = 0; documents < max_documents; ++documents) {
      BudgetCounter counter;
      if (!parser.HandleNextDocument(counter)) break;
    }
  } catch (const BudgetCounter::Exceeded& e) {
    return Fail("While parsing config: " + e.reason);
  } catch (const YAML::Exception&) {
    // Syntax errors are reported by the parse that follows, with its own wording.
  }
  return {};
}

// The budget check must stay ahead of YAML::Load and the conversion. An empty or null document
// counts as an empty configuration; a list or bare scalar at the top is an error.
[[nodiscard]] Result<Json> ParseYaml(const std::string& text) {
  if (auto st = CheckYamlBudget(text); !st) return Fail(st.error());
  try {
    const YAML::Node root = YAML::Load(text);
    Json tree = YamlNodeToJson(root, true);
    if (tree.is_null()) return Json::object();
    if (!tree.is_object()) return Fail("While parsing config: the document is not a map of keys");
    return tree;
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("While parsing config: {}", e.what()));
  }
}

[[nodiscard]] Result<Json> ParseJson(const std::string& text) {
  try {
    Json tree = Json::parse(text);
    if (tree.is_null()) return Json::object();
    if (!tree.is_object()) return Fail("While parsing config: the document is not an object");
    return LowerKeys(tree);
  } catch (const Json::exception& e) {
    return Fail(fmt::format("While parsing config: {}", e.what()));
  }
}

// Needs no check of the top level, since a TOML document is always a table. Keys are lower-cased
// during conversion.
[[nodiscard]] Result<Json> ParseToml(const std::string& text) {
  try {
    const toml::table table = toml::parse(text);
    return TomlToJson(table);
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("While parsing config: {} at line {}, column {}", e.description(), e.source().begin.line,
                            e.source().begin.column));
  }
}

// Reads KEY=VALUE lines, with dots in the key making nested objects. The line export
// HTTP.ListenAddr = ":8080" becomes {"http": {"listenaddr": ":8080"}}. Values stay strings, and a
// repeated key takes the last value.
[[nodiscard]] Result<Json> ParseDotenv(const std::string& text) {
  Json tree = Json::object();
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    auto first = line.find_first_not_of(" \t\r");
    // Blank lines and comments are skipped after being counted, so error messages give the real
    // line number. A '#' later in a line is part of the value.
    if (first == std::string::npos || line[first] == '#') continue;
    line = line.substr(first);
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    // Splits at the first '=', so a value may contain more of them.
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      return Fail(fmt::format("While parsing config: line {}, column 1: missing '='", number));
    }
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    // Removes one matching pair of quotes and leaves escapes untouched. The length test keeps a
    // lone quote character from counting as both ends.
    if (value.size() >= 2 &&
        ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\''))) {
      value = value.substr(1, value.size() - 2);
    }
    Put(tree, key, value);
  }
  return tree;
}

void Loader::SetDefault(const std::string& key, Json value) { Put(defaults_, key, std::move(value)); }

// Replaces file_ only after a successful parse; on failure the previous tree stays in use. Format
// names are matched in lower case only.
Status Loader::ReadText(const std::string& text, const std::string& format) {
  Result<Json> tree;
  if (format == "yaml" || format == "yml") {
    tree = ParseYaml(text);
  } else if (format == "json") {
    tree = ParseJson(text);
  } else if (format == "toml") {
    tree = ParseToml(text);
  } else if (format == "env" || format == "dotenv") {
    tree = ParseDotenv(text);
  } else {
    return Fail(fmt::format("Unsupported Config Type \"{}\"", format));
  }
  if (!tree) return Fail(tree.error());
  file_ = std::move(*tree);
  return {};
}

Status Loader::ReadConfig() {
  if (!explicit_file_.empty()) {
    // Recorded before the read, so the name is known even if reading fails. The suffix is added
    // only to the path that is opened, not to this name or to the extension that selects the
    // format.
    used_file_ = explicit_file_;
    std::string ext = std::filesystem::path(explicit_file_).extension().string();
    if (!ext.empty()) ext = ext.substr(1);
    if (ext != "yaml" && ext != "yml" && ext != "json" && ext != "toml" && ext != "env" && ext != "dotenv") {
      return Fail(fmt::format("Unsupported Config Type \"{}\"", ext));
    }
    auto text = ReadWholeFile(explicit_file_ + content_suffix_);
    if (!text) return Fail(text.error());
    // Kept before parsing, so the raw text remains available when the parse fails.
    text_ = *text;
    return ReadText(*text, ext);
  }
  static const char* kExts[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};
  // Directories are tried in order, and within each the extensions in list order with the bare
  // name last: modbus-server.json wins over modbus-server.yaml beside it. The first existing
  // non-directory ends the search, even if it cannot be read or parsed.
  for (const auto& dir : search_path_) {
    std::vector<std::filesystem::path> candidates;
    for (const char* ext : kExts) candidates.push_back(dir / (std::string("modbus-server.") + ext));
    candidates.push_back(dir / "modbus-server");
    for (const auto& c : candidates) {
      // With an error code, a path that cannot be examined counts as absent instead of throwing.
      std::error_code ec;
      if (std::filesystem::exists(c, ec) && !std::filesystem::is_directory(c, ec)) {
        used_file_ = c.string();
        auto text = ReadWholeFile(c.string() + content_suffix_);
        if (!text) return Fail(text.error());
        text_ = *text;
        return ReadText(*text, "yaml");  // a file found by search is always read as YAML
      }
    }
  }
  std::string dirs;
  for (const auto& d : search_path_) dirs += (dirs.empty() ? "" : " ") + d.string();
  return Fail(fmt::format("Config File \"modbus-server\" Not Found in \"[{}]\"", dirs));
}

// The variable name is the key in upper case with its dots kept: "http.listenAddr" asks for
// "HTTP.LISTENADDR". When env_ is set it replaces the process environment entirely.
std::optional<std::string> Loader::Env(const std::string& key) const {
  const std::string name = AsciiUpper(key);
  std::optional<std::string> value;
  if (env_) {
    value = env_(name);
  } else if (const char* v = std::getenv(name.c_str())) {
    value = v;
  }
  // A variable that is set but empty ("HTTP.LISTENADDR=" in a unit file) overrides nothing.
  if (value && value->empty()) return std::nullopt;
  return value;
}

// A null in the file counts as unset and falls through to the default. An override is returned as
// a string whatever type the file holds, which is why the typed getters convert weakly.
Json Loader::Get(const std::string& key) const {
  if (auto e = Env(key)) return *e;
  if (const Json* v = Find(file_, key); v && !v->is_null()) return *v;
  if (const Json* v = Find(defaults_, key); v && !v->is_null()) return *v;
  return nullptr;
}

// A value that cannot be converted gives an empty string, so callers cannot tell it from an empty
// setting.
std::string Loader::GetString(const std::string& key) const {
  auto s = WeakString(Get(key), key);
  return s ? *s : std::string();
}

bool Loader::GetBool(const std::string& key) const {
  auto b = WeakBool(Get(key), key);
  return b ? *b : false;
}

// Lists only keys known to the file or the defaults; a variable with no such key does not appear.
// Sorting comes first because std::unique removes only neighbouring duplicates.
std::vector<std::string> Loader::AllKeys() const {
  std::vector<std::string> keys;
  Flatten(file_, "", keys);
  Flatten(defaults_, "", keys);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Merges leaf by leaf, so a section may combine environment, file and default values.
Json Loader::AllSettings() const {
  Json tree = Json::object();
  for (const auto& key : AllKeys()) Put(tree, key, Get(key));
  return tree;
}

// Takes the whole section from one layer, without overrides or merging. If the file has {"port":
// 1} under a key and the defaults have {"host": "x"}, only the port is returned.
Json Loader::Section(const std::string& key) const {
  if (const Json* v = Find(file_, key); v && !v->is_null()) return *v;
  if (const Json* v = Find(defaults_, key); v && !v->is_null()) return *v;
  return nullptr;
}

std::string Loader::Dump() const {
  Json overrides = Json::object();
  for (const auto& key : AllKeys()) {
    if (auto e = Env(key)) Put(overrides, key, *e);
  }
  // Copies, because masking overwrites values and the live trees must keep the real ones.
  Json file = file_;
  Json defaults = defaults_;
  MaskSecrets(overrides);
  MaskSecrets(file);
  MaskSecrets(defaults);
  return fmt::format("Config file: {}\nEnvironment overrides:\n{}\nConfig:\n{}\nDefaults:\n{}\n", used_file_,
                     ShowJson(overrides, 2), ShowJson(file, 2), ShowJson(defaults, 2));
}

// Decodes on the first call; concurrent callers wait for it, and later calls get the same result
// and the same error. The returned reference lives as long as this Loader.
const std::pair<std::shared_ptr<const Mappings>, std::optional<Error>>& Loader::CachedMappings() const {
  std::call_once(mappings_once_, [this] {
    const Json* list = Find(file_, "mapping");
    // What the entries take from outside the list: the Modbus settings (with their overrides) and
    // the file's templates, whose names are no keys to split at dots.
    Json root = Json::object();
    root["modbus"]["wordorder"] = Get("modbus.wordOrder");
    root["modbus"]["slaveid"] = Get("modbus.slaveId");
    if (const Json* templates = Find(file_, "templates")) root["templates"] = *templates;
    // A file without a mapping list passes a null value, leaving that case to DecodeMappings.
    auto [m, err] = DecodeMappings(list ? *list : Json(), root);
    mappings_ = {std::make_shared<const Mappings>(std::move(m)), std::move(err)};
  });
  return mappings_;
}

}  // namespace kestor::config
