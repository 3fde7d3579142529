#include "util/log_text.hpp"

#include <gtest/gtest.h>

namespace kestor {
namespace {

TEST(MaskUrlUserInfo, MasksThePasswordWhereverTheTextComesFrom) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"tcp://user:pw@host:1883", "tcp://user:***@host:1883"},
      {"http://admin:s3cr@t@cs:8080/api/x?y=z@w", "http://admin:***@cs:8080/api/x?y=z@w"},  // '@' in the password
      {"http://cs:8080/api/x?mail=a:b@c", "http://cs:8080/api/x?mail=a:b@c"},  // after the authority: not user info
      {"user:pw@host", "user:***@host"},                                       // no scheme
      {"http://user@host/x", "http://user@host/x"},                            // a user name only
      {"http://host:8080/x", "http://host:8080/x"},
      {"ssl://user:p%40ss:w@host:8883/x?q=a@b", "ssl://user:***@host:8883/x?q=a@b"},
      {"tcp://host:1883/a@b:c", "tcp://host:1883/a@b:c"},
      {"%zz://u:p@h", "%zz://u:***@h"},  // does not parse as a URL: masked all the same
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrlUserInfo(c.in), c.want) << c.in;
}

TEST(ClipForLog, CutsLongTextAndNamesItsSize) {
  EXPECT_EQ(ClipForLog("short", 5), "short");
  EXPECT_EQ(ClipForLog("longer", 4), "long... (6 bytes)");
}

}  // namespace
}  // namespace kestor
