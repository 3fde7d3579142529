#pragma once
// Secrets kept out of log lines and error texts.
#include <string>
#include <string_view>

namespace kestor {

// The URL with the password of its user info replaced by "***" ("tcp://user:***@host"), for log
// lines and error texts. Text without a password in user info comes back unchanged.
std::string RedactUrl(std::string_view url);

}  // namespace kestor
