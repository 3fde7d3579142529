#pragma once
// Keeping log lines and error texts bounded and free of secrets.
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/url.hpp"  // MaskUrlUserInfo, for the callers that know it from here

namespace kestor {

// The text cut after `max` bytes and followed by "... (<size> bytes)"; shorter text unchanged.
inline std::string ClipForLog(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return fmt::format("{}... ({} bytes)", text.substr(0, max), text.size());
}

}  // namespace kestor
