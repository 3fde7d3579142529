// The front's head scanner on whole requests and on the same bytes arriving in small reads.
#include "webapi/front.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestor::webapi {
namespace {

struct Case {
  const char* name;
  std::string bytes;
  HeadVerdict verdict;
  std::size_t need;  // for kReady: head + buffered body
  bool buffered;
};

std::string Headers(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": y\r\n";
  return out;
}

// n header lines of about `width` bytes each.
std::string LongHeaders(int n, std::size_t width) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X: " + std::string(width, 'a') + "\r\n";
  return out;
}

TEST(ScanRequestHeadTest, DecidesAlikeWholeAndInPieces) {
  const std::string get = "GET /version HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /api/file HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
  const Case cases[] = {
      {"get", get, HeadVerdict::kReady, get.size(), true},
      {"get pipelined", get + get, HeadVerdict::kReady, get.size(), true},
      {"lf only", "GET / HTTP/1.0\n\n", HeadVerdict::kReady, 16, true},
      {"blank line before the request line", "\r\nGET / HTTP/1.1\r\n\r\n", HeadVerdict::kReady, 20, true},
      {"incomplete head", "GET / HTTP/1.1\r\nHost: x\r\n", HeadVerdict::kMore, 0, false},
      {"body complete", post + "abc", HeadVerdict::kReady, post.size() + 3, true},
      {"body awaited", post + "ab", HeadVerdict::kMore, 0, false},
      {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\n",
       HeadVerdict::kBadFraming, 0, false},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", HeadVerdict::kBadFraming, 0, false},
      {"the same length twice", "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx",
       HeadVerdict::kReady, 58, true},
      {"chunked body left to the handler", "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadVerdict::kReady,
       47, false},
      {"large body left to the handler", "POST /x HTTP/1.1\r\nContent-Length: 16385\r\n\r\n", HeadVerdict::kReady, 43,
       false},
      {"chunked body on GET", "GET /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadVerdict::kRefuse, 0, false},
      {"chunked in capitals", "PUT /x HTTP/1.1\r\ntransfer-encoding: CHUNKED\r\n\r\n", HeadVerdict::kReady, 47, false},
      {"coding before chunked", "PUT /x HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       HeadVerdict::kUnknownCoding, 0, false},
      {"coding other than chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n",
       HeadVerdict::kUnknownCoding, 0, false},
      {"chunked twice", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadVerdict::kUnknownCoding, 0, false},
      {"chunked and a length", "POST /x HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadVerdict::kBadFraming, 0, false},
      {"101 header lines", "GET / HTTP/1.1\r\n" + Headers(101) + "\r\n", HeadVerdict::kTooLarge, 0, false},
      {"100 header lines", "GET / HTTP/1.1\r\n" + Headers(100) + "\r\n", HeadVerdict::kReady,
       16 + Headers(100).size() + 2, true},
      {"long request line", "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", HeadVerdict::kLongRequestLine, 0,
       false},
      {"long header line", "GET / HTTP/1.1\r\nX: " + std::string(8200, 'a') + "\r\n\r\n", HeadVerdict::kLongHeaderLine,
       0, false},
      {"head above the limit", "GET / HTTP/1.1\r\n" + LongHeaders(5, 7000) + "\r\n", HeadVerdict::kTooLarge, 0, false},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(step));
      HeadScan s;
      HeadVerdict v = HeadVerdict::kMore;
      for (std::size_t n = 0; n < c.bytes.size() && v == HeadVerdict::kMore;) {
        n = std::min(c.bytes.size(), n + step);
        v = ScanRequestHead(std::string_view(c.bytes).substr(0, n), s);
      }
      EXPECT_EQ(v, c.verdict);
      if (c.verdict == HeadVerdict::kReady) {
        EXPECT_EQ(s.need, c.need);
        EXPECT_EQ(s.buffered, c.buffered);
        EXPECT_EQ(c.bytes[s.head_end - 1], '\n');
      }
    }
  }
}

}  // namespace
}  // namespace kestor::webapi
