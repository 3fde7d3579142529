// The front's head scanner on whole requests and on the same bytes arriving in small reads.
#include "webapi/front.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestor::webapi {
namespace {

// Checks ScanRequestHead against raw request bytes with a known verdict and, for ready requests,
// the bytes needed and whether the body is buffered. Every run starts with a fresh HeadScan and
// passes a growing prefix of the same bytes, so the state kept between calls is exercised too. A
// run ends at the first verdict other than kMore or when the bytes run out. Small builders make
// header blocks and chunked bodies that land just around the limits, and the later tests add an
// allowance callback and the Expect header.
struct Case {
  const char* name;
  std::string bytes;
  HeadVerdict verdict;
  std::size_t need;  // for kReady: head + buffered body
  // Compared for kReady rows only, like need; the 0 and false in the other rows are fillers.
  bool buffered;
};

// The block has no closing blank line, so callers append it and can place the same lines in a head
// or in a trailer. With n of 100 and 101 it sits on either side of kMaxHeaderLines.
std::string Headers(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": y\r\n";
  return out;
}

// n header lines of about `width` bytes each.
std::string LongHeaders(int n, std::size_t width) {
  // Five lines of width 7000 make 5 * 7005 = 35025 bytes, above the 32768 of kMaxHeadBytes with
  // far fewer than 100 lines, so the size bound is what decides.
  std::string out;
  for (int i = 0; i < n; ++i) out += "X: " + std::string(width, 'a') + "\r\n";
  return out;
}

// 47 bytes long (17 + 28 + 2). The tables write that number out, so a change here must be carried
// into their need values.
const std::string kChunkedHead = "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

// Each chunk takes 6 bytes on the wire for 1 decoded byte. 16385 of them decode to one byte more
// than kFrontBodyBytes although no single chunk is large, so the sum over the chunks has to be
// checked.
std::string OneByteChunks(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "1\r\nx\r\n";
  return out;
}

TEST(ScanRequestHeadTest, DecidesAlikeWholeAndInPieces) {
  const std::string get = "GET /version HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /api/file HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
  // A ready row's need ends at its own request: pipelined bytes are not counted, but a blank line
  // before the request line is (2 + 16 + 2 = 20). When the body is beyond the allowance, need is
  // the head alone, as with 47 for the chunk size 4001, which is hexadecimal for 16385.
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
      {"chunked body awaited", kChunkedHead, HeadVerdict::kMore, 0, false},
      {"chunked body complete", kChunkedHead + "3\r\nabc\r\n0\r\n\r\n", HeadVerdict::kReady, 47 + 13, true},
      {"chunked body pipelined", kChunkedHead + "3\r\nabc\r\n0\r\n\r\n" + get, HeadVerdict::kReady, 47 + 13, true},
      {"chunk extensions and a trailer", kChunkedHead + "3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
       HeadVerdict::kReady, 47 + 40, true},
      {"last chunk without its blank line", kChunkedHead + "3\r\nabc\r\n0\r\n", HeadVerdict::kMore, 0, false},
      {"a trailer of 100 lines", kChunkedHead + "0\r\n" + Headers(100) + "\r\n", HeadVerdict::kReady,
       47 + 3 + Headers(100).size() + 2, true},
      {"a trailer of 101 lines", kChunkedHead + "0\r\n" + Headers(101) + "\r\n", HeadVerdict::kTooLarge, 0, false},
      // A line that is no chunk size ends what the front reads; the parser after it refuses it.
      {"chunk size not hexadecimal", kChunkedHead + "x3\r\nabc\r\n", HeadVerdict::kReady, 47 + 4, true},
      {"chunk size of 16 digits", kChunkedHead + "1000000000000000\r\n", HeadVerdict::kReady, 47 + 18, true},
      {"chunked body beyond the allowance", kChunkedHead + "4001\r\n", HeadVerdict::kReady, 47, false},
      {"chunks beyond the allowance in small pieces", kChunkedHead + OneByteChunks(16385), HeadVerdict::kReady, 47,
       false},
      {"chunk size line without end", kChunkedHead + "1;" + std::string(8200, 'e'), HeadVerdict::kReady, 47, false},
      {"body within the allowance awaited", "POST /x HTTP/1.1\r\nContent-Length: 16384\r\n\r\n", HeadVerdict::kMore, 0,
       false},
      {"large body beyond the allowance", "POST /x HTTP/1.1\r\nContent-Length: 16385\r\n\r\n", HeadVerdict::kReady, 43,
       false},
      {"chunked body on GET", "GET /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadVerdict::kRefuse, 0, false},
      {"chunked in capitals", "PUT /x HTTP/1.1\r\ntransfer-encoding: CHUNKED\r\n\r\n0\r\n\r\n", HeadVerdict::kReady, 52,
       true},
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
    // One read of everything, then single bytes, which split each CRLF and chunk size, then 7
    // bytes, which cut at shifting places.
    for (std::size_t step : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(step));
      HeadScan s;
      HeadVerdict v = HeadVerdict::kMore;
      for (std::size_t n = 0; n < c.bytes.size() && v == HeadVerdict::kMore;) {
        // Grows before the call, so each call sees new bytes, and min clips the last read to the
        // end.
        n = std::min(c.bytes.size(), n + step);
        v = ScanRequestHead(std::string_view(c.bytes).substr(0, n), s);
      }
      EXPECT_EQ(v, c.verdict);
      if (c.verdict == HeadVerdict::kReady) {
        EXPECT_EQ(s.need, c.need);
        EXPECT_EQ(s.buffered, c.buffered);
        // head_end is the offset just past the blank line, so the byte before it is that line's
        // feed. This relies on kReady implying a head_end above 0.
        EXPECT_EQ(c.bytes[s.head_end - 1], '\n');
        // The extra one leaves room for the request line. In the row with a 100-line trailer the
        // head has 2 lines; counting the trailer as well would give 102 and fail here.
        EXPECT_LE(s.lines, kMaxHeaderLines + 1);  // the head's lines, whatever the body holds
      }
    }
  }
}

// Feeds the bytes in reads of `step` until a verdict.
HeadVerdict Scan(std::string_view bytes, HeadScan& s, const BodyAllowance& allowance, std::size_t step = 1) {
  // The caller passes an unused HeadScan, since its offsets refer to this run's bytes. Empty input
  // returns kMore without a scan, and step must not be 0 or the loop would not advance.
  HeadVerdict v = HeadVerdict::kMore;
  for (std::size_t n = 0; n < bytes.size() && v == HeadVerdict::kMore;) {
    n = std::min(bytes.size(), n + step);
    v = ScanRequestHead(bytes.substr(0, n), s, allowance);
  }
  return v;
}

TEST(ScanRequestHeadTest, TheRoutesAllowanceBoundsTheBodyReadHere) {
  std::string asked;
  const BodyAllowance five = [&](std::string_view head) {
    // Copies the head, so that it can be compared after the scan has returned.
    asked = std::string(head);
    return std::size_t{5};
  };
  const std::string head = "POST /api/login HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  HeadScan within;
  // A body of exactly the allowance, 5 bytes, is still read.
  EXPECT_EQ(Scan(head + "abcde", within, five), HeadVerdict::kReady);
  EXPECT_TRUE(within.buffered);
  EXPECT_EQ(asked, head);  // asked with the whole head, once it is whole

  HeadScan beyond;
  // No body bytes are supplied: the declared length of 6 settles it at the end of the head.
  EXPECT_EQ(Scan("POST /api/login HTTP/1.1\r\nContent-Length: 6\r\n\r\n", beyond, five), HeadVerdict::kReady);
  EXPECT_FALSE(beyond.buffered);

  HeadScan chunked;
  // The second size line brings the total to 3 + 3 = 6, above 5, so the verdict falls before that
  // chunk's data arrives.
  EXPECT_EQ(Scan(kChunkedHead + "3\r\nabc\r\n3\r\n", chunked, five), HeadVerdict::kReady);
  EXPECT_FALSE(chunked.buffered);

  // A large allowance: a body far above the front's own size is read here whole.
  const BodyAllowance large = [](std::string_view) { return std::size_t{1} << 20; };
  const std::string body(100000, 'b');
  HeadScan upload;
  // Reads of 4096 take 25 calls for the 100043 bytes.
  EXPECT_EQ(Scan("PUT /x HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + body, upload, large, 4096), HeadVerdict::kReady);
  EXPECT_TRUE(upload.buffered);

  // Without a body there is nothing to ask.
  asked.clear();
  HeadScan get;
  EXPECT_EQ(Scan("GET / HTTP/1.1\r\n\r\n", get, five), HeadVerdict::kReady);
  // Holds only because asked was cleared first; it still had the head of the chunked request.
  EXPECT_TRUE(asked.empty());
}

TEST(ScanRequestHeadTest, AnExpectationOfContinueIsNotedAndTheBodyStillRead) {
  const Case cases[] = {
      {"lower case", "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab", HeadVerdict::kReady, 63,
       true},
      {"capitals, chunked", "POST /x HTTP/1.1\r\nEXPECT: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       HeadVerdict::kReady, 75, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadScan s;
    HeadScan awaiting;
    // Cuts the bytes right after the head's blank line and delivers them in one read, so the scan
    // stops where the client would be waiting for the go-ahead.
    EXPECT_EQ(Scan(std::string_view(c.bytes).substr(0, c.bytes.find("\r\n\r\n") + 4), awaiting, nullptr, 1000),
              HeadVerdict::kMore);
    EXPECT_TRUE(awaiting.expect_continue);
    // Starts over with its own state and no allowance, so kFrontBodyBytes applies.
    EXPECT_EQ(Scan(c.bytes, s, nullptr), c.verdict);
    EXPECT_EQ(s.need, c.need);
    EXPECT_EQ(s.buffered, c.buffered);
  }
}

}  // namespace
}  // namespace kestor::webapi
