#pragma once
// Weakly typed reads of a configuration tree (nlohmann::json with lower-case member names), the
// way the configuration decoder treats values: a text holding a number is a number, "true"/"1"
// is a boolean, a number is a text. Failures name the key path and the bad value.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kestor::config {

using Json = nlohmann::json;

[[nodiscard]] Result<std::string> WeakString(const Json& v, std::string_view path);
[[nodiscard]] Result<std::int64_t> WeakInt(const Json& v, std::string_view path, std::int64_t min, std::int64_t max);
[[nodiscard]] Result<std::uint64_t> WeakUint(const Json& v, std::string_view path, std::uint64_t max);
[[nodiscard]] Result<bool> WeakBool(const Json& v, std::string_view path);
[[nodiscard]] Result<double> WeakFloat(const Json& v, std::string_view path);
// A list of texts: a sequence of values read as WeakString, or one text split at commas and blanks
// (as an environment override gives it); null is the empty list.
[[nodiscard]] Result<std::vector<std::string>> WeakStringList(const Json& v, std::string_view path);

// A configuration value as JSON text for messages and the debug dump. Never throws: the file's text
// may hold bytes that are not UTF-8 (a Latin-1 comment copied into a value), shown as U+FFFD.
std::string ShowJson(const Json& v, int indent = -1);

// The member `key` of an object, matched without regard to case; null when absent.
const Json& Member(const Json& obj, std::string_view key);

// Collects decode errors of one record, as "N error(s) decoding:\n\n* …".
class DecodeErrors {
 public:
  template <typename T>
  void Take(Result<T> r, T& out) {
    if (r) {
      out = std::move(*r);
    } else {
      errors_.push_back(r.error().Message());
    }
  }
  void Add(std::string message) { errors_.push_back(std::move(message)); }
  void Merge(const DecodeErrors& other) { errors_.insert(errors_.end(), other.errors_.begin(), other.errors_.end()); }
  bool Empty() const { return errors_.empty(); }
  Error ToError() const;

 private:
  std::vector<std::string> errors_;
};

}  // namespace kestor::config
