/*
 * Parses text into a JSON document, turning the library's exceptions into error results and
 * refusing any document but an object or null.
 */
#include "model/state_json.hpp"

#include <fmt/format.h>

namespace kestor {

[[nodiscard]] Result<nlohmann::json> ParseStateJson(std::string_view text, std::string_view what) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string reason = e.what();
    // "[json.exception.parse_error.101] parse error ..." becomes "parse error ...".
    if (auto p = reason.find("] "); reason.starts_with("[json.exception") && p != std::string::npos) {
      reason.erase(0, p + 2);
    }
    return Fail(reason);
  }
  if (!doc.is_null() && !doc.is_object()) return Fail(fmt::format("cannot decode {} as {}", doc.type_name(), what));
  return doc;
}

}  // namespace kestor
