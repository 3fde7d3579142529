#pragma once
// Keeping log lines and error texts bounded and free of secrets.
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kestor {

// The text cut after `max` bytes and followed by "... (<size> bytes)"; shorter text unchanged.
inline std::string ClipForLog(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return fmt::format("{}... ({} bytes)", text.substr(0, max), text.size());
}

// The text with the password of a URL's user info masked ("tcp://user:pw@host" gives
// "tcp://user:***@host"). Works on any text, also one that does not parse as a URL; text without
// user info is unchanged.
inline std::string MaskUrlUserInfo(std::string_view text) {
  const auto scheme_end = text.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto authority_end = text.find_first_of("/?#", start);
  const auto at = text.rfind('@', authority_end == std::string_view::npos ? text.size() : authority_end);
  if (at == std::string_view::npos || at < start) return std::string(text);
  const auto colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);  // a user name only
  return fmt::format("{}:***{}", text.substr(0, colon), text.substr(at));
}

}  // namespace kestor
