/*
 * Builds JSON replies and reads typed values out of request bodies for the simulator's handlers.
 * ParseBody comes first and has already answered when it returns false, so the handler must simply
 * return; the member readers then work on the object it filled. Member does the lookup for
 * StrMember and Int64Member, while the EUI, key, integer and map checks only hand back error text
 * and leave the reply to the caller. No function here touches the simulator's state or its lock.
 */
#include "rest_helpers.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <regex>

#include "util/codec.hpp"

namespace kestor::sim {

// The HTTP status and the gRPC code are independent arguments, so callers must pass a matching
// pair, such as 404 with kNotFound. The text goes out under both "error" and "message".
void ErrorReply(httplib::Response& res, int http, int code, const std::string& message) {
  res.status = http;
  Json body{{"error", message}, {"code", code}, {"message", message}, {"details", Json::array()}};
  res.set_content(body.dump(), "application/json");
}

void JsonReply(httplib::Response& res, const Json& body) {
  res.status = 200;
  res.set_content(body.dump(), "application/json");
}

// Parses a 64-bit EUI in hex as the AS does; gives the error text or "".
std::string EuiError(const std::string& text) {
  auto bytes = HexDecode(text);
  if (!bytes) return bytes.error().Message();
  // Eight bytes means 16 hex digits; a text that is not hex at all has already returned the
  // decoder's own message.
  if (bytes->size() != 8) return "lorawan: exactly 8 bytes are expected";
  return "";
}

std::string AesKeyError(const std::string& text) {
  auto bytes = HexDecode(text);
  if (!bytes) return bytes.error().Message();
  if (bytes->size() != 16) return "lorawan: exactly 16 bytes are expected";
  return "";
}

// The request body as a JSON object; false (with a 400 reply) when it does not decode.
bool ParseBody(const httplib::Request& req, httplib::Response& res, Json& out) {
  try {
    out = Json::parse(req.body);
  } catch (const nlohmann::json::exception& e) {
    ErrorReply(res, 400, kInvalidArgument, std::string("unexpected EOF: ") + e.what());
    return false;
  }
  // Valid JSON such as [] or 5 parses without an exception, so the type needs its own check before
  // members are looked up.
  if (!out.is_object()) {
    ErrorReply(res, 400, kInvalidArgument, "json: cannot unmarshal " + std::string(out.type_name()) + " into Go value");
    return false;
  }
  return true;
}

// A member by its JSON name or its proto name ("devEUI" / "dev_eui"); null when absent.
Json Member(const Json& obj, const char* json_name, const char* proto_name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(json_name);
  // The JSON name wins whenever it is present, even with a null value: {"devEUI": null, "dev_eui":
  // "ab"} gives null.
  if (it != obj.end()) return *it;
  it = obj.find(proto_name);
  if (it != obj.end()) return *it;
  return nullptr;
}

std::string StrMember(const Json& obj, const char* json_name, const char* proto_name) {
  Json v = Member(obj, json_name, proto_name);
  if (v.is_string()) return v.get<std::string>();
  // A number is accepted as its JSON text, so 5 reads as "5"; null, booleans, arrays and objects
  // end up as "", the same as an absent member.
  if (v.is_number()) return v.dump();
  return "";
}

// An int64 member: number or quoted number; "" and other texts are decode errors.
bool Int64Member(const Json& obj, const char* json_name, const char* proto_name, std::int64_t& out, std::string& err) {
  Json v = Member(obj, json_name, proto_name);
  // Absent and null both count as 0 and succeed, so the caller cannot tell them from an explicit
  // 0.
  if (v.is_null()) {
    out = 0;
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    try {
      std::size_t used = 0;
      out = std::stoll(s, &used);
      // stoll stops at the first character that is not a digit, so the whole text must have been
      // used: "12ab" gives used = 2 against a size of 4 and falls through to the error. Empty or
      // out-of-range text throws and lands there too.
      if (used == s.size()) return true;
    } catch (const std::exception&) {
    }
  }
  err = fmt::format("json: cannot unmarshal {} into Go value of type int64", v.dump());
  return false;
}

bool StringMap(const Json& v, std::string& err) {
  if (v.is_null()) return true;
  if (!v.is_object()) {
    err = "json: cannot unmarshal into map[string]string";
    return false;
  }
  for (const auto& [k, val] : v.items()) {
    if (!val.is_string()) {
      err = fmt::format("json: cannot unmarshal {} into Go value of type string", val.type_name());
      return false;
    }
  }
  return true;
}

std::string BearerToken(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  if (h.empty()) h = req.get_header_value("Grpc-Metadata-Authorization");
  // Static, so the pattern is compiled once. The scheme matches in any letter case, and a header
  // without it is returned whole: both "Bearer abc" and "abc" give "abc".
  static const std::regex kBearer("^bearer (.*)$", std::regex::icase);
  std::smatch m;
  if (std::regex_match(h, m, kBearer)) return m[1].str();
  return h;
}

std::string Now() {
  const auto t = std::chrono::system_clock::now();
  // Flooring to whole seconds keeps %S free of a fractional part.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(t));
}

Json DeviceReply(const Json& device) {
  return Json{{"device", device},
              {"lastSeenAt", nullptr},
              {"deviceStatusBattery", 256},
              {"deviceStatusMargin", 256},
              {"location", nullptr}};
}

std::string MaskedBody(const std::string& body) {
  try {
    Json j = Json::parse(body);
    // A std::function, because the lambda has to call itself to reach secrets nested in objects
    // and arrays. It edits the parsed copy in place, so the caller's body stays as it was.
    std::function<void(Json&)> mask = [&](Json& v) {
      if (v.is_object()) {
        for (auto& [k, x] : v.items()) {
          if ((k == "password" || k == "appKey" || k == "nwkKey" || k == "genAppKey" || k == "jwt" || k == "appSKey" ||
               k == "nwkSEncKey" || k == "sNwkSIntKey" || k == "fNwkSIntKey") &&
              x.is_string() && !x.get_ref<const std::string&>().empty()) {
            x = "******";
          } else {
            mask(x);
          }
        }
      } else if (v.is_array()) {
        for (auto& x : v) mask(x);
      }
    };
    mask(j);
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not JSON is logged as it came, cut to its first 200 bytes.
    return body.size() > 200 ? body.substr(0, 200) + "…" : body;
  }
}

}  // namespace kestor::sim
