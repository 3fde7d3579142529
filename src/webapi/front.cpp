#include "webapi/front.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/ascii.hpp"
#include "util/client_net.hpp"
#include "util/mutex.hpp"

namespace kestor::webapi {

struct Conn;

namespace {

using Clock = std::chrono::steady_clock;

thread_local bool tl_body_buffered = false;
thread_local bool tl_close_after = false;
thread_local Conn* tl_conn = nullptr;  // the connection whose request this worker handles

// A request that read this much from its connection in a handler is followed by a heap trim: the
// allocator keeps freed pages of a large body otherwise.
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;
// How long an answered-and-refused connection is drained before it is closed (closing with unread
// input resets the connection, and the client may lose the answer).
constexpr auto kDrainTime = std::chrono::seconds(2);

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool CurrentBodyBuffered() { return tl_body_buffered; }

void CloseAfterReply() { tl_close_after = true; }

struct Conn {
  int fd = -1;
  std::string buf;      // received, not yet consumed
  std::size_t pos = 0;  // consumed by the handler side
  HeadScan head;
  bool started = false;  // first byte of the current request seen
  bool draining = false;
  bool busy = false;         // with a handler; not watched by the loop
  bool close_after = false;  // the handler ended the connection
  std::size_t requests = 0;
  Clock::time_point deadline;
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;
  std::string source;  // the client's address as the per-address cap counts it

  // Answer bytes the socket has not taken yet, in order: copies, or bytes that live as long as
  // the process, sent from where they are. Written by the worker while `busy`, by the loop else.
  struct Segment {
    std::string owned;
    std::string_view fixed;  // used when `owned` is empty
    std::size_t done = 0;    // sent already
    std::string_view Left() const { return (owned.empty() ? fixed : std::string_view(owned)).substr(done); }
  };
  std::deque<Segment> out;
  std::size_t out_owned = 0;   // copied bytes among them, bounded by kMaxUnsentBytes
  std::size_t skip_fixed = 0;  // bytes the next writes hand over that SendStaticBytes queued already
  bool broken = false;         // an answer did not fit: the connection ends without the rest
};

namespace {

// Sends what the socket takes of c.out without waiting. False when the connection failed.
bool SendOut(Conn& c, bool& progress) {
  while (!c.out.empty()) {
    auto& seg = c.out.front();
    const std::string_view left = seg.Left();
    const ssize_t n = ::send(c.fd, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      progress = true;
      seg.done += static_cast<std::size_t>(n);
      if (!seg.owned.empty()) c.out_owned -= static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) == left.size()) c.out.pop_front();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace

bool SendStaticBytes(std::string_view bytes) {
  if (tl_conn == nullptr || tl_conn->broken) return false;
  if (!bytes.empty()) tl_conn->out.push_back(Conn::Segment{{}, bytes, 0});
  tl_conn->skip_fixed += bytes.size();
  return true;
}

namespace {

// A request's bytes as the front buffered them. Reads never go to the socket: the front read the
// whole request (or the handler answers without the body), so a worker never waits for a client;
// a read past the buffer is the end of the input.
class ConnStream : public httplib::Stream {
 public:
  explicit ConnStream(Conn& c) : c_(c) {}

  bool is_readable() const override { return c_.pos < c_.buf.size(); }
  // Writes never wait: what the socket does not take is kept (see write).
  bool is_writable() const override { return !c_.broken; }

  ssize_t read(char* ptr, std::size_t size) override {
    const std::size_t n = std::min(size, c_.buf.size() - c_.pos);
    std::memcpy(ptr, c_.buf.data() + c_.pos, n);
    c_.pos += n;
    return static_cast<ssize_t>(n);
  }

  // Sends what the socket takes now and keeps the rest for the loop; bytes SendStaticBytes queued
  // are taken as sent. An answer whose copied rest would pass kMaxUnsentBytes fails, and with it
  // the connection: a worker never waits for a client that does not read.
  ssize_t write(const char* ptr, std::size_t size) override {
    if (c_.broken) return -1;
    std::string_view data(ptr, size);
    const std::size_t fixed = std::min(c_.skip_fixed, data.size());
    c_.skip_fixed -= fixed;
    data.remove_prefix(fixed);
    bool progress = false;
    if (!SendOut(c_, progress)) return Break();
    while (c_.out.empty() && !data.empty()) {
      const ssize_t n = ::send(c_.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return Break();
    }
    if (data.empty()) return static_cast<ssize_t>(size);
    if (c_.out_owned + data.size() > kMaxUnsentBytes) return Break();
    if (!c_.out.empty() && !c_.out.back().owned.empty()) {
      c_.out.back().owned.append(data);
    } else {
      c_.out.push_back(Conn::Segment{std::string(data), {}, 0});
    }
    c_.out_owned += data.size();
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.remote_ip;
    port = c_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local_ip;
    port = c_.local_port;
  }
  socket_t socket() const override { return c_.fd; }

 private:
  ssize_t Break() {
    c_.broken = true;
    c_.out.clear();
    c_.out_owned = 0;
    return -1;
  }

  Conn& c_;
};

// cpp-httplib's own bound on one line of the head (its answers: 414 for the request line, 400 for
// a header line), applied here before the line is buffered whole.
constexpr std::size_t kMaxLineBytes = 8192;

}  // namespace

namespace {

// Finds the end of a chunked body from where the last call stopped (c.scan). The chunks stay as
// they are, for cpp-httplib to decode from the buffer; here they are only counted against the
// allowance. kReady: the body ends at c.need, or (buffered false) it is beyond the allowance.
HeadVerdict ScanChunkedBody(std::string_view buf, HeadScan& c) {
  auto beyond = [&c] {
    c.buffered = false;
    return HeadVerdict::kReady;
  };
  for (;;) {
    if (c.chunk_left > 0) {
      const std::size_t n = std::min(c.chunk_left, buf.size() - c.scan);
      c.scan += n;
      c.chunk_left -= n;
      if (c.chunk_left > 0) return HeadVerdict::kMore;
    }
    // Size lines with long extensions around one-byte chunks: the bytes on the wire are bounded too.
    if (c.scan - c.head_end > 2 * c.allowance + kMaxLineBytes) return beyond();
    const auto nl = buf.find('\n', c.scan);
    if (nl == std::string_view::npos) return buf.size() - c.scan > kMaxLineBytes ? beyond() : HeadVerdict::kMore;
    std::string_view line = buf.substr(c.scan, nl - c.scan);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    c.scan = nl + 1;
    if (c.trailer) {
      if (line.empty()) {
        c.need = c.scan;
        return HeadVerdict::kReady;
      }
      if (++c.trailer_lines > kMaxHeaderLines) return HeadVerdict::kTooLarge;
      continue;
    }
    std::size_t size = 0, digits = 0;
    for (char ch : line) {
      const int d = ch >= '0' && ch <= '9'   ? ch - '0'
                    : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                    : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                             : -1;
      if (d < 0) break;
      if (++digits > 15) break;
      size = size * 16 + static_cast<std::size_t>(d);
    }
    // Not a chunk size: the body ends here for the front; cpp-httplib refuses it (400) when it
    // reads this line.
    if (digits == 0 || digits > 15) {
      c.need = c.scan;
      return HeadVerdict::kReady;
    }
    if (size == 0) {
      c.trailer = true;
      continue;
    }
    c.body_bytes += size;
    if (c.body_bytes > c.allowance) return beyond();
    c.chunk_left = size + 2;  // the data and its CRLF
  }
}

}  // namespace

// Scans the newly received bytes of the head; decides once the blank line is seen.
HeadVerdict ScanRequestHead(std::string_view buf, HeadScan& c, const BodyAllowance& allowance) {
  if (c.head_end == 0) {
    while (c.scan < buf.size()) {
      const auto nl = buf.find('\n', c.scan);
      const std::size_t len = (nl == std::string_view::npos ? buf.size() : nl) - c.line_start;
      if (len > kMaxLineBytes) return c.lines == 0 ? HeadVerdict::kLongRequestLine : HeadVerdict::kLongHeaderLine;
      if (nl == std::string_view::npos) {
        c.scan = buf.size();
        break;
      }
      const bool blank = len == 0 || (len == 1 && buf[c.line_start] == '\r');
      c.scan = nl + 1;
      if (blank && c.lines > 0) {
        c.head_end = nl + 1;
        break;
      }
      c.line_start = nl + 1;
      if (!blank && ++c.lines > kMaxHeaderLines + 1) return HeadVerdict::kTooLarge;
    }
    if (c.head_end == 0) return buf.size() > kMaxHeadBytes ? HeadVerdict::kTooLarge : HeadVerdict::kMore;
    if (c.head_end > kMaxHeadBytes) return HeadVerdict::kTooLarge;

    // The head is whole: decide whether the body is read here.
    const std::string_view head = buf.substr(0, c.head_end);
    const std::string_view method = head.substr(0, head.find(' '));
    const bool body_method = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
    bool chunked = false, expect = false, bad_length = false, unknown_coding = false;
    std::optional<std::size_t> length;
    std::size_t at = head.find('\n') + 1;
    while (at < head.size()) {
      const auto nl = head.find('\n', at);
      const std::string_view line = head.substr(at, nl - at);
      at = nl + 1;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = Trim(line.substr(colon + 1));
      if (AsciiEqualFold(name, "Transfer-Encoding")) {
        // Only "chunked" is read; with anything else the body's end is not known.
        unknown_coding = unknown_coding || chunked || !AsciiEqualFold(value, "chunked");
        chunked = true;
      }
      if (AsciiEqualFold(name, "Expect")) {
        expect = true;
        c.expect_continue = c.expect_continue || AsciiEqualFold(value, "100-continue");
      }
      if (AsciiEqualFold(name, "Content-Length")) {
        std::size_t n = 0;
        const bool digits = !value.empty() && value.size() <= 12 &&
                            std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        if (digits) n = std::stoull(std::string(value));
        if (!digits || (length && *length != n)) bad_length = true;
        length = n;
      }
    }
    c.need = c.head_end;
    c.buffered = true;
    if (unknown_coding) return HeadVerdict::kUnknownCoding;
    // A length that is not one number, or two framings (a peer in between may have taken the other
    // one): where the request ends is not known, so what follows cannot be taken for the next one.
    if (bad_length || (chunked && length)) return HeadVerdict::kBadFraming;
    // Only methods with a body route take a large or announced body; for the others it is refused
    // rather than read for nothing.
    if (!body_method && (chunked || expect || (length && *length > kFrontBodyBytes))) return HeadVerdict::kRefuse;
    c.allowance = kFrontBodyBytes;
    if (body_method && (chunked || (length && *length > 0)) && allowance) c.allowance = allowance(head);
    c.chunked = chunked;
    if (length && *length > c.allowance) {
      c.buffered = false;
      return HeadVerdict::kReady;
    }
    if (length) c.need += *length;
  }
  if (c.chunked && c.need == c.head_end) return ScanChunkedBody(buf, c);
  return buf.size() >= c.need ? HeadVerdict::kReady : HeadVerdict::kMore;
}

namespace {

// The method, path and headers of a whole head, as cpp-httplib will read them.
httplib::Request HeadRequest(std::string_view head) {
  httplib::Request req;
  while (head.starts_with("\r\n") || head.starts_with("\n")) head.remove_prefix(head[0] == '\r' ? 2 : 1);
  auto nl = head.find('\n');
  const std::string_view line = Trim(head.substr(0, nl));
  const auto sp = line.find(' ');
  req.method = std::string(line.substr(0, sp));
  std::string_view target = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  req.path = httplib::detail::decode_url(std::string(target.substr(0, target.find('?'))), false);
  while (nl != std::string_view::npos) {
    const std::size_t at = nl + 1;
    nl = head.find('\n', at);
    const std::string_view h = head.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    const auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace(std::string(h.substr(0, colon)), std::string(Trim(h.substr(colon + 1))));
  }
  return req;
}

// cpp-httplib would answer "Expect: 100-continue" itself, a second time: the line is dropped from
// the buffered head once the front has answered it (or the body is whole anyway).
void DropExpectHeader(Conn& c) {
  std::string head;
  std::size_t at = 0;
  while (at < c.head.head_end) {
    const std::size_t nl = c.buf.find('\n', at);
    const std::string_view line(c.buf.data() + at, nl + 1 - at);
    at = nl + 1;
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && AsciiEqualFold(line.substr(0, colon), "Expect")) continue;
    head.append(line);
  }
  const std::size_t dropped = c.head.head_end - head.size();
  c.buf.replace(0, c.head.head_end, head);
  c.head.head_end -= dropped;
  c.head.need -= dropped;
  c.head.scan -= dropped;
}

void WriteRefusal(int fd, int status, std::string_view reason) {
  const std::string body = std::string(reason) + "\n";
  const std::string text =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

struct FrontServer::Loop {
  int epoll = -1;
  int wake = -1;
  std::atomic<bool> stopping{false};
  Mutex mu;
  std::vector<Conn*> returned GUARDED_BY(mu);
  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  ConnectionsPerAddress per_source{kMaxConnectionsPerAddress};  // open connections by Conn::source
  int backlog = 128;
  std::size_t max_conns = kMaxConnections;
  std::function<std::size_t(const httplib::Request&)> body_allowance;

  // Scans the request of c; once its head is whole, a body that is wanted gets its deadline and,
  // when the client waits for it, "100 Continue".
  HeadVerdict ScanRequest(Conn& c) const {
    const bool had_head = c.head.head_end != 0;
    BodyAllowance allowance;
    if (body_allowance) allowance = [this](std::string_view head) { return body_allowance(HeadRequest(head)); };
    const HeadVerdict v = ScanRequestHead(c.buf, c.head, allowance);
    if (had_head || c.head.head_end == 0 || v != HeadVerdict::kMore) return v;
    if (c.head.allowance > kFrontBodyBytes) c.deadline = Clock::now() + kBodyDeadline;
    if (c.head.expect_continue) {
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return v;
  }

  ~Loop() {
    if (epoll >= 0) ::close(epoll);
    if (wake >= 0) ::close(wake);
  }
  void Wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  // Watches the connection for its next request, or, while an answer is being sent, for room
  // in its socket only (its next requests wait in the kernel meanwhile).
  void Watch(Conn& c) const {
    epoll_event ev{};
    ev.events = c.out.empty() ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
    ev.data.fd = c.fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &ev);
  }
  void Rewatch(Conn& c) const {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    Watch(c);
  }
  void Close(int fd) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    const auto it = conns.find(fd);
    if (it == conns.end()) return;
    per_source.Remove(it->second->source);
    conns.erase(it);
  }
  // Counts a new connection of `source` in; false when it is one too many.
  bool Admit(const std::string& source) {
    if (conns.size() >= max_conns) return false;
    if (!per_source.Fits(source)) return false;
    per_source.Add(source);
    return true;
  }
  void StartDrain(Conn& c, int status, std::string_view reason) {
    WriteRefusal(c.fd, status, reason);
    Drain(c);
  }
  // Answers and ends a request that the head scan refused; false when it did not (kMore, kReady).
  bool Refuse(Conn& c, HeadVerdict verdict) {
    switch (verdict) {
      case HeadVerdict::kMore:
      case HeadVerdict::kReady: return false;
      case HeadVerdict::kTooLarge: StartDrain(c, 431, "Request Header Fields Too Large"); break;
      case HeadVerdict::kRefuse: StartDrain(c, 413, "Payload Too Large"); break;
      case HeadVerdict::kLongRequestLine: StartDrain(c, 414, "URI Too Long"); break;
      case HeadVerdict::kLongHeaderLine:
      case HeadVerdict::kBadFraming: StartDrain(c, 400, "Bad Request"); break;
      case HeadVerdict::kUnknownCoding: StartDrain(c, 501, "Not Implemented"); break;
    }
    return true;
  }
  // Ends the connection after the answer: input still arriving (a body not read) is read and
  // dropped for a while, so the client gets to read the answer before the connection closes.
  void Drain(Conn& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
    c.buf.clear();
    c.buf.shrink_to_fit();
    c.deadline = Clock::now() + kDrainTime;
  }
  void ResetRequest(Conn& c) {
    c.buf.erase(0, c.pos);
    c.pos = 0;
    c.head = {};
    c.started = !c.buf.empty();
    c.deadline = Clock::now() + (c.started ? std::chrono::duration_cast<Clock::duration>(kHeadDeadline)
                                           : std::chrono::duration_cast<Clock::duration>(kIdleTimeout));
  }
};

FrontServer::FrontServer() : loop_(std::make_unique<Loop>()) {
  loop_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  loop_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

FrontServer::~FrontServer() = default;

void FrontServer::SetBacklog(int backlog) {
  loop_->backlog = backlog;
  const int fd = svr_sock_;
  if (fd >= 0) ::listen(fd, backlog);
}

void FrontServer::SetMaxConnectionsPerAddress(std::size_t max) { loop_->per_source.SetCap(max); }

void FrontServer::SetBodyAllowance(std::function<std::size_t(const httplib::Request&)> allowance) {
  loop_->body_allowance = std::move(allowance);
}

void FrontServer::Stop() {
  loop_->stopping = true;
  loop_->Wake();
}

bool FrontServer::Serve(std::size_t workers) {
  Loop& L = *loop_;
  const int listener = svr_sock_;
  if (listener < 0 || L.epoll < 0 || L.wake < 0) return false;
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);

  // Idle connections cost a descriptor each: allow as many as the hard limit permits.
  rlimit lim{};
  std::size_t& max_conns = L.max_conns;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    if (lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
      ::getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur != RLIM_INFINITY) max_conns = std::min<std::size_t>(max_conns, lim.rlim_cur / 2);
  }

  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(L.epoll, EPOLL_CTL_ADD, listener, &ev);
  ev.data.fd = L.wake;
  ::epoll_ctl(L.epoll, EPOLL_CTL_ADD, L.wake, &ev);

  // glibc raises its mmap threshold to the size of the largest block freed so far (up to 32 MiB),
  // so after one large body every later one lands in a worker thread's arena, whose top the heap
  // trim cannot give back: each worker kept ~32 MiB. A fixed threshold keeps large bodies in
  // their own mappings, returned to the system when freed.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kTrimAfterBytes));
  httplib::ThreadPool pool(workers);

  auto dispatch = [&](Conn& c) {
    ::epoll_ctl(L.epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    if (c.head.expect_continue) DropExpectHeader(c);
    c.busy = true;
    pool.enqueue([this, &L, conn = &c] {
      tl_body_buffered = conn->head.buffered;
      tl_close_after = false;
      tl_conn = conn;
      ConnStream stream(*conn);
      ++conn->requests;
      const bool close = conn->requests >= keep_alive_max_count_ || L.stopping;
      bool closed = false;
      const bool ok = process_request(stream, close, closed, nullptr);
      tl_conn = nullptr;
      conn->skip_fixed = 0;
      bool progress = false;
      if (!conn->broken && !SendOut(*conn, progress)) conn->broken = true;
      tl_body_buffered = false;
      // cpp-httplib reads no body for a method without body routes (GET, HEAD, OPTIONS...), but the
      // body is still part of the request: dropped here, its bytes are never taken for the next one.
      if (conn->head.buffered) conn->pos = std::max(conn->pos, std::min(conn->head.need, conn->buf.size()));
      conn->close_after = !ok || closed || tl_close_after;
      if (conn->buf.size() >= kTrimAfterBytes) {
        std::string().swap(conn->buf);
        conn->pos = 0;
        ::malloc_trim(0);
      }
      MutexLock lock(L.mu);
      L.returned.push_back(conn);
      L.Wake();
    });
  };

  // What follows an answer once it is all sent: the end of the connection, or its next request.
  auto after_answer = [&](Conn& c) {
    if (c.close_after) {
      L.Rewatch(c);
      L.Drain(c);
      return;
    }
    L.ResetRequest(c);
    L.Rewatch(c);
    if (c.started) {
      const HeadVerdict s = L.ScanRequest(c);
      if (s == HeadVerdict::kReady) {
        dispatch(c);
      } else {
        L.Refuse(c, s);
      }
    }
  };

  // Room in the socket of a connection whose answer is being sent.
  auto on_output = [&](Conn& c, std::uint32_t events) {
    bool progress = false;
    if ((events & EPOLLERR) || !SendOut(c, progress)) {
      L.Close(c.fd);
      return;
    }
    if (progress) c.deadline = Clock::now() + kWriteTimeout;
    if (c.out.empty()) after_answer(c);
  };

  auto on_input = [&](Conn& c) {
    char chunk[16 * 1024];
    for (;;) {
      const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n == 0) {
        L.Close(c.fd);
        return;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        L.Close(c.fd);
        return;
      }
      if (c.draining) continue;
      if (!c.started) {
        c.started = true;
        c.deadline = Clock::now() + kHeadDeadline;
      }
      c.buf.append(chunk, static_cast<std::size_t>(n));
      const HeadVerdict s = L.ScanRequest(c);
      if (L.Refuse(c, s)) continue;
      if (s == HeadVerdict::kReady) {
        dispatch(c);
        return;
      }
    }
  };

  bool ok = true;
  std::vector<epoll_event> events(256);
  while (!L.stopping) {
    const int n = ::epoll_wait(L.epoll, events.data(), static_cast<int>(events.size()), 250);
    if (n < 0 && errno != EINTR) {
      ok = false;
      break;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == L.wake) {
        std::uint64_t v;
        (void)!::read(L.wake, &v, sizeof v);
        continue;
      }
      if (fd == listener) {
        for (;;) {
          sockaddr_storage peer{};
          socklen_t len = sizeof peer;
          const int cfd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (cfd < 0) break;
          std::string source = NetworkKey(peer, 32, 64);
          if (!L.Admit(source)) {
            ::close(cfd);
            continue;
          }
          int yes = 1;
          ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
          auto c = std::make_unique<Conn>();
          c->fd = cfd;
          c->source = std::move(source);
          auto remote = NumericAddress(peer);
          c->remote_ip = std::move(remote.ip);
          c->remote_port = remote.port;
          sockaddr_storage local{};
          len = sizeof local;
          if (::getsockname(cfd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
            auto here = NumericAddress(local);
            c->local_ip = std::move(here.ip);
            c->local_port = here.port;
          }
          c->deadline = Clock::now() + kIdleTimeout;
          L.Watch(*c);
          L.conns.emplace(cfd, std::move(c));
        }
        continue;
      }
      auto it = L.conns.find(fd);
      if (it == L.conns.end()) continue;
      if (!it->second->out.empty()) {
        on_output(*it->second, events[i].events);
      } else {
        on_input(*it->second);
      }
    }

    std::vector<Conn*> back;
    {
      MutexLock lock(L.mu);
      back.swap(L.returned);
    }
    for (Conn* c : back) {
      c->busy = false;
      if (L.stopping || c->broken) {
        L.Close(c->fd);
        continue;
      }
      if (!c->out.empty()) {
        // The client reads slower than the answer was made: the loop sends the rest.
        c->deadline = Clock::now() + kWriteTimeout;
        L.Watch(*c);
        continue;
      }
      after_answer(*c);
    }

    const auto now = Clock::now();
    std::vector<int> expired;
    for (const auto& [fd, c] : L.conns) {
      // A connection with a handler is bounded by its stream's deadlines instead.
      if (!c->busy && c->deadline <= now) expired.push_back(fd);
    }
    for (int fd : expired) L.Close(fd);
  }

  // Stop: no new connections; idle ones close; handlers in progress finish.
  ::epoll_ctl(L.epoll, EPOLL_CTL_DEL, listener, nullptr);
  const int sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock >= 0) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
  pool.shutdown();
  {
    MutexLock lock(L.mu);  // the workers have ended; taken for the analysis' sake
    L.returned.clear();
  }
  std::vector<int> all;
  all.reserve(L.conns.size());
  for (const auto& [fd, c] : L.conns) all.push_back(fd);
  for (int fd : all) L.Close(fd);
  return ok;
}

}  // namespace kestor::webapi
