#pragma once
// The connection front of the web server: one thread accepts connections and reads each request
// head (and a small body) with epoll, under limits, before a worker sees it. cpp-httplib then
// parses the buffered request, runs the handlers and writes the answer on a worker thread.
//
// cpp-httplib serves a connection on one pool thread from accept to close and reads the head line
// by line without a bound on the number of lines, so slow or idle clients held every worker and a
// long head took memory without end. Here a worker is taken only by a request whose head is
// complete and within bounds; idle and dribbling connections cost one buffer each.
//
// Limits (answered and closed): a head above kMaxHeadBytes or with more than kMaxHeaderLines lines
// gets 431; a head not complete within kHeadDeadline of its first byte, or a connection idle for
// kIdleTimeout, is closed. Connections beyond kMaxConnections in all, or beyond the cap of their
// client address, are closed as soon as they are accepted.
//
// Bodies are read here too, by Content-Length or chunked, whole, before a worker is taken: a
// handler never waits for a client's bytes. How much is read is the route's allowance (see
// SetBodyAllowance; kFrontBodyBytes without one), and such a request must be complete within
// kHeadDeadline of its first byte; a larger allowance (an authenticated upload) gives the body
// kBodyDeadline from the end of the head. A body beyond the allowance is not read: the request goes
// to its handler without it (CurrentBodyBuffered() is false), which answers and ends the connection.
// "Expect: 100-continue" is answered here once the body is wanted.
//
// Answers never make a worker wait for the client: what the socket does not take at once is kept
// for the front's thread, which sends it as the client reads, and the connection's next request
// waits until it is gone. The bytes kept per connection are bounded (kMaxUnsentBytes; an answer
// beyond it ends the connection), except bytes that live as long as the process (the embedded
// UI, see SendStaticBytes), which are sent from where they are. A client that takes nothing for
// kWriteTimeout is closed.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

namespace kestor::webapi {

inline constexpr std::size_t kMaxHeadBytes = 32 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 100;
inline constexpr std::size_t kFrontBodyBytes = 16 * 1024;
inline constexpr auto kHeadDeadline = std::chrono::seconds(10);
inline constexpr auto kIdleTimeout = std::chrono::seconds(5);
inline constexpr auto kBodyDeadline = std::chrono::seconds(60);
inline constexpr auto kWriteTimeout = std::chrono::seconds(5);
inline constexpr std::size_t kMaxConnections = 4096;
// Bytes of answers a connection may hold unsent (static bytes not counted).
inline constexpr std::size_t kMaxUnsentBytes = 1024 * 1024;
// Connections one client address (an IPv6 /64 counts as one) holds at most by default, so that one
// client cannot take the whole table from the others.
inline constexpr std::size_t kMaxConnectionsPerAddress = 512;

// Where the head scan of one request stands; kept between reads of a connection.
struct HeadScan {
  std::size_t scan = 0;        // head scanned up to here
  std::size_t line_start = 0;  // start of the line being scanned
  std::size_t lines = 0;
  std::size_t head_end = 0;      // 0 until the blank line is seen
  std::size_t need = 0;          // bytes (head + body) to have before dispatch
  bool buffered = false;         // the body, if any, is read here (with kReady)
  bool expect_continue = false;  // the client waits for "100 Continue" before it sends the body
  std::size_t allowance = 0;     // the largest body read here for this request
  // A chunked body: where its scan stands.
  bool chunked = false;
  bool trailer = false;           // past the last chunk, in the trailer lines
  std::size_t chunk_left = 0;     // data bytes and CRLF of the current chunk still to come
  std::size_t body_bytes = 0;     // decoded body so far
  std::size_t trailer_lines = 0;  // header lines after the last chunk (`lines` counts the head's)
};

// The largest body the front reads for a request, given its head (request line and header lines).
using BodyAllowance = std::function<std::size_t(std::string_view head)>;

enum class HeadVerdict {
  kMore,             // not complete yet
  kReady,            // head complete and, when buffered, the body too
  kTooLarge,         // 431
  kRefuse,           // a body the front does not read on a method without body routes: 413
  kLongRequestLine,  // 414
  kLongHeaderLine,   // 400
  kBadFraming,       // a Content-Length that is not one number, or it and Transfer-Encoding: 400
  kUnknownCoding,    // a transfer coding other than chunked alone: 501
};

// Scans `buf`, the bytes of one request received so far from its first byte (a longer buf than in
// the last call: more bytes arrived), from where `c` stopped. Pure: the front's own head scanner.
// `allowance` is asked once, when the head of a request with a body is whole (none:
// kFrontBodyBytes). kReady with `buffered` false: the body is beyond the allowance and not read.
HeadVerdict ScanRequestHead(std::string_view buf, HeadScan& c, const BodyAllowance& allowance = nullptr);

// Whether the request being handled on this thread has its whole body buffered already (reading
// it cannot block). False outside a handler.
bool CurrentBodyBuffered();

// Ends the connection after the reply to the request being handled on this thread: for a reply
// that leaves the request's body unread, whose bytes must never be taken for the next request.
// cpp-httplib writes "Connection: close" when a handler sets it, but would go on reading.
void CloseAfterReply();

// Inside a handler's content provider on a front worker: `bytes`, which must live as long as the
// process, are to be sent next without being copied. The provider then writes the same bytes to
// its sink, which takes them as sent. False (nothing done: write them as usual) elsewhere.
bool SendStaticBytes(std::string_view bytes);

// A cpp-httplib server whose connections are fed by the front. Call Bind* of httplib, then Serve().
class FrontServer : public httplib::Server {
 public:
  FrontServer();
  ~FrontServer();

  // Serves until Stop(); returns false when the listener fails. `workers` threads run handlers.
  bool Serve(std::size_t workers);
  // Closes the listener and idle connections; requests in handlers finish (Serve returns then).
  void Stop();
  // Sets how many connections one client address (IPv4 address, IPv6 /64) holds at most; further
  // ones are closed as soon as they are accepted. 0: no cap but the table's size.
  void SetMaxConnectionsPerAddress(std::size_t max);
  // Sets the accept queue length of the bound socket.
  void SetBacklog(int backlog);
  // Sets how large a body the front reads for a request (called on the front's thread with the
  // method, path, decoded as cpp-httplib does, and headers of the request); unset: kFrontBodyBytes.
  void SetBodyAllowance(std::function<std::size_t(const httplib::Request&)> allowance);

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace kestor::webapi
