#include "modbus/tcp_server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "metrics/metrics.hpp"
#include "modbus/holding_registers.hpp"
#include "modbus/line_counters.hpp"
#include "modbus/mbap.hpp"
#include "util/client_net.hpp"
#include "util/listen_addr.hpp"
#include "util/log.hpp"

namespace kestor::modbus {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 64;
// Replies waiting for a peer that does not read: past this, its further requests wait in the
// kernel (TCP flow control) instead of in our memory.
constexpr std::size_t kMaxPendingOut = 16 * 1024;
constexpr std::size_t kReadChunk = 4096;
// After an accept failure other than "none waiting" (out of descriptors): the listener stays
// readable, so it is left alone for a while instead of spinning on it.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

struct Counters {
  metrics::Gauge& open = metrics::NewGauge("modbus_tcp_connections", "Modbus TCP connections open.");
  metrics::Counter& refused =
      metrics::NewCounter("modbus_tcp_connections_refused_total",
                          "Modbus TCP connections closed at once: their address held its share, or every place "
                          "was taken in the same moment.");
  metrics::Counter& evicted = metrics::NewCounter(
      "modbus_tcp_connections_evicted_total",
      "Modbus TCP connections closed to make room: every place was taken and they were idle longest.");
  metrics::Counter& timed_out = metrics::NewCounter(
      "modbus_tcp_requests_timed_out_total",
      "Modbus TCP connections closed because a request was not whole in time after its first byte.");
  metrics::Counter& requests = metrics::NewCounter("modbus_tcp_requests_total", "Modbus TCP requests answered.");
  metrics::Counter& exceptions =
      metrics::NewCounter("modbus_tcp_exceptions_total", "Modbus TCP requests answered with an exception.");
};

struct Connection {
  int fd = -1;
  std::string peer;
  std::string source;  // the client's address as the per-address cap counts it
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> out;
  std::size_t out_sent = 0;
  Clock::time_point last_activity;
  // When the first byte of the request not yet whole arrived; unset while there is none.
  std::optional<Clock::time_point> request_since;
  bool closing = false;  // close once `out` is flushed as far as the socket takes it
  bool dead = false;
  bool master_gone = false;  // the peer closed its side: downlinks of its requests are dropped
  // A write whose downlinks are still being sent, and its reply as the handler gave it. Its later
  // requests wait in `in` (and the kernel) until it is answered.
  std::shared_ptr<WriteOutcome> parked;
  std::vector<std::uint8_t> parked_reply;
};

void CloseConnection(Connection& c, Counters& counters, std::string_view why) {
  if (c.dead) return;
  if (c.parked) {
    // Nobody will read the write's reply: what is not sent yet is dropped.
    c.parked->Forget();
    c.parked->Abandon();
    c.parked.reset();
  }
  ::close(c.fd);
  c.dead = true;
  counters.open.Dec();
  if (log::Enabled(Level::kDebug))
    log::With("remote", c.peer).With("reason", why).Debug("Modbus TCP connection closed");
}

// Sends what the socket takes; closes on a send error, or when `closing` and all is sent.
void Flush(Connection& c, Counters& counters, Clock::time_point now) {
  while (c.out_sent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_sent += static_cast<std::size_t>(n);
      c.last_activity = now;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    CloseConnection(c, counters, "send failed");
    return;
  }
  c.out.clear();
  c.out_sent = 0;
  if (c.closing) CloseConnection(c, counters, "closing");
}

// Turns the reply ADU at `at` of `adu` into the exception `code` for its function.
void MakeException(std::vector<std::uint8_t>& adu, std::size_t at, std::uint8_t code) {
  if (adu.size() < at + kMbapHeaderSize + 1) return;
  adu.resize(at + kMbapHeaderSize + 2);
  adu[at + 4] = 0;
  adu[at + 5] = 3;  // unit id, function code, exception code
  adu[at + kMbapHeaderSize] |= 0x80;
  adu[at + kMbapHeaderSize + 1] = code;
}

bool IsExceptionReply(const std::vector<std::uint8_t>& adu) {
  return adu.size() > kMbapHeaderSize && (adu[kMbapHeaderSize] & 0x80) != 0;
}

// Answers the complete requests collected, in order, while the replies waiting stay bounded and
// no write waits for its downlinks (`ready_fd`, an eventfd, is written when a parked write's
// outcome is ready). Gives whether it answered any.
bool Answer(Connection& c, Counters& counters, SlaveUnits& units, int ready_fd) {
  std::size_t used = 0;
  bool answered = false;
  while (!c.parked && c.out.size() - c.out_sent < kMaxPendingOut) {
    const auto parse = ParseMbap(std::span(c.in).subspan(used));
    if (parse.kind == MbapParse::Kind::kIncomplete) break;
    if (parse.kind == MbapParse::Kind::kMalformed) {
      if (log::Enabled(Level::kDebug)) {
        log::With("remote", c.peer).With("reason", parse.reason).Debug("Modbus TCP header malformed");
      }
      c.in.clear();
      c.closing = true;  // the replies before it still go out
      return answered;
    }
    counters.requests.Inc();
    if (units.Size() > 1 && HandlerOfUnit(units, parse.frame.unit_id) != nullptr) {
      const std::uint8_t unit = parse.frame.unit_id;
      LineCounters::Get().UnitRequest(unit == 0 || unit == 255 ? units.DefaultUnit() : unit);
    }
    units.SetMasterGone(c.master_gone);
    const std::size_t at = c.out.size();
    bool exception = AppendMbapReply(c.out, parse.frame, units);
    used += parse.frame.size;
    answered = true;
    if (auto outcome = units.TakePending()) {
      if (!outcome->Ready()) {
        c.parked_reply.assign(c.out.begin() + static_cast<long>(at), c.out.end());
        c.out.resize(at);
        c.parked = std::move(outcome);
        c.parked->OnReady([fd = ready_fd] {
          const std::uint64_t one = 1;
          (void)!::write(fd, &one, sizeof one);
        });
        break;
      }
      if (outcome->Failed() && !exception) {
        MakeException(c.out, at, kServerDeviceFailure);
        exception = true;
      }
    }
    if (exception) counters.exceptions.Inc();
  }
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(used));
  return answered;
}

// Whether bytes from the peer wait to be read.
bool HasInput(int fd) {
  std::uint8_t byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Starts or ends the time limit of the request being received: it runs from the first byte of a
// request until the request is whole. Requests that are whole but held back while the replies
// wait are bounded by the idle time instead (the peer takes nothing).
void TrackRequest(Connection& c, Clock::time_point now) {
  if (c.in.empty() || ParseMbap(c.in).kind != MbapParse::Kind::kIncomplete) {
    c.request_since.reset();
  } else if (!c.request_since) {
    c.request_since = now;
  }
}

// Answers and sends until the requests collected are done or the socket takes no more.
void AnswerAndFlush(Connection& c, Counters& counters, SlaveUnits& units, int ready_fd, Clock::time_point now) {
  for (;;) {
    const std::size_t before = c.in.size();
    const bool answered = Answer(c, counters, units, ready_fd);
    // A request answered and a part of the next left: that part came with the last bytes read.
    if (c.in.size() != before) c.request_since.reset();
    // A write waiting for its downlinks: the requests behind it are not the master's to finish yet.
    if (c.parked) {
      c.request_since.reset();
    } else {
      TrackRequest(c, now);
    }
    Flush(c, counters, now);
    units.AfterReply();
    if (!answered || c.dead || !c.out.empty() || c.parked) return;
  }
}

// Drops the closed connections from the table and from their address' count.
void Sweep(std::vector<Connection>& conns, ConnectionsPerAddress& per_source) {
  std::erase_if(conns, [&](const Connection& c) {
    if (!c.dead) return false;
    per_source.Remove(c.source);
    return true;
  });
}

}  // namespace

Result<std::unique_ptr<TcpServer>> TcpServer::Listen(const TcpServerOptions& options) {
  const std::string& addr = options.listen_addr;
  auto split = SplitListenAddr(addr);
  if (!split) return Fail(split.error());
  const auto& [host, port_number] = *split;
  const std::string port = std::to_string(port_number);
  auto fd = ListenSocket(host.empty() ? "::" : host, port, kListenBacklog);
  if (!fd && host.empty()) fd = ListenSocket("0.0.0.0", port, kListenBacklog);  // a box without IPv6
  if (!fd) return Fail(fmt::format("listen tcp {}: {}", addr, fd.error()));

  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const int bound_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(*fd);
    return Fail(fmt::format("listen tcp {}: eventfd: {}", addr, ErrnoText(errno)));
  }
  return std::unique_ptr<TcpServer>(new TcpServer(options, *fd, wake, bound_port));
}

TcpServer::~TcpServer() {
  if (listener_ >= 0) ::close(listener_);
  ::close(wake_);
}

// Not const although it only reads a descriptor: it ends Serve, a change of the server's state.
void TcpServer::Close() {  // NOLINT(readability-make-member-function-const)
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

Status TcpServer::Serve(RegisterHandler& handler) {
  SlaveUnits units(options_.slave_id, handler);
  return Serve(units);
}

Status TcpServer::Serve(SlaveUnits& units) {
  const int ready_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ready_fd < 0) return Fail(fmt::format("eventfd: {}", ErrnoText(errno)));
  Counters counters;
  std::vector<Connection> conns;
  ConnectionsPerAddress per_source(options_.max_connections_per_address);
  std::vector<pollfd> fds;
  std::array<std::uint8_t, kReadChunk> buf{};
  const auto idle = options_.idle_timeout;
  const auto request_limit = options_.request_timeout;
  Status result;
  Clock::time_point accept_paused_until{};

  for (;;) {
    auto now = Clock::now();
    int timeout_ms = -1;
    auto wake_in = [&](Clock::duration left) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = static_cast<int>(std::min<long>(ms, 60'000));
    };
    for (auto& c : conns) {
      if (c.parked) continue;  // waits for the network server, not for its master
      if (request_limit.count() > 0 && c.request_since) {
        const auto left = *c.request_since + request_limit - now;
        // Bytes waiting unread (the thread was held by a downlink, say) may finish the request:
        // they are read first, and the limit is looked at again after them.
        if (left <= Clock::duration::zero() && !HasInput(c.fd)) {
          counters.timed_out.Inc();
          CloseConnection(c, counters, "request not whole in time");
          continue;
        }
        wake_in(std::max<Clock::duration>(left, std::chrono::milliseconds(1)));
      }
      if (idle.count() > 0) {
        const auto left = c.last_activity + idle - now;
        if (left <= Clock::duration::zero()) {
          CloseConnection(c, counters, "idle");
          continue;
        }
        wake_in(left);
      }
    }
    Sweep(conns, per_source);

    const bool accepting = now >= accept_paused_until;
    if (!accepting) {
      const auto ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(accept_paused_until - now).count());
      if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = ms;
    }
    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    fds.push_back({listener_, static_cast<short>(accepting ? POLLIN : 0), 0});
    fds.push_back({ready_fd, POLLIN, 0});
    constexpr std::size_t kFirstConnection = 3;
    for (const auto& c : conns) {
      const bool sending = c.out_sent < c.out.size();
      // A parked connection reads nothing more, but its master going away is seen at once.
      const short events = c.parked ? static_cast<short>(POLLRDHUP | (sending ? POLLOUT : 0))
                                    : static_cast<short>(sending ? POLLOUT : POLLIN);
      fds.push_back({c.fd, events, 0});
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      result = Fail(fmt::format("poll: {}", ErrnoText(errno)));
      break;
    }
    if (fds[0].revents != 0) break;
    now = Clock::now();

    if (fds[2].revents != 0) {
      std::uint64_t n = 0;
      (void)!::read(ready_fd, &n, sizeof n);
      for (auto& c : conns) {
        if (c.dead || !c.parked || !c.parked->Ready()) continue;
        bool exception = IsExceptionReply(c.parked_reply);
        if (!exception && c.parked->Failed()) {
          MakeException(c.parked_reply, 0, kServerDeviceFailure);
          exception = true;
        }
        if (exception) counters.exceptions.Inc();
        c.out.insert(c.out.end(), c.parked_reply.begin(), c.parked_reply.end());
        c.parked_reply.clear();
        c.parked.reset();
        c.last_activity = now;
        AnswerAndFlush(c, counters, units, ready_fd, now);
      }
    }

    for (std::size_t i = 0; i < conns.size() && kFirstConnection + i < fds.size(); ++i) {
      Connection& c = conns[i];
      const short revents = fds[kFirstConnection + i].revents;
      if (revents == 0 || c.dead) continue;
      if (c.parked && (revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        CloseConnection(c, counters, "master gone while its write's downlinks were pending");
        continue;
      }
      if (revents & POLLOUT) {
        Flush(c, counters, now);
        // Requests held back while the replies waited.
        if (!c.dead && c.out.empty()) AnswerAndFlush(c, counters, units, ready_fd, now);
        continue;
      }
      if (c.parked) continue;
      if (revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) {
          // The peer closed (or reset): answer what it sent before, as far as it still takes it;
          // the downlinks of its writes are no longer sent.
          c.closing = true;
          c.master_gone = true;
        } else {
          c.last_activity = now;
          c.in.insert(c.in.end(), buf.data(), buf.data() + n);
        }
        AnswerAndFlush(c, counters, units, ready_fd, now);
      }
    }
    Sweep(conns, per_source);

    if (fds[1].revents & POLLIN) {
      for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) {
            log::With("error", ErrnoText(errno)).Warn("Modbus TCP accept failed");
            accept_paused_until = now + kAcceptPause;
          }
          break;
        }
        auto refuse = [&] {
          counters.refused.Inc();
          if (log::Enabled(Level::kDebug)) {
            log::With("remote", PeerText(peer)).Debug("Modbus TCP connection refused: limit reached");
          }
          ::close(fd);
        };
        std::string source = NetworkKey(peer, 32, 64);
        if (!per_source.Fits(source)) {
          refuse();
          continue;
        }
        if (conns.size() >= options_.max_connections) {
          // Every place is taken: the connection idle longest makes room (a master that polls keeps
          // its place; one that holds a place without using it loses it to the newcomer). One that
          // was accepted or heard in this round is never idle longest: a burst of connections
          // cannot push out one accepted just before them, before its first request was read.
          // A connection whose write waits for its downlinks is not idle.
          auto idlest = std::min_element(conns.begin(), conns.end(), [](const Connection& a, const Connection& b) {
            if (static_cast<bool>(a.parked) != static_cast<bool>(b.parked)) return !a.parked;
            return a.last_activity < b.last_activity;
          });
          if (idlest->parked || idlest->last_activity >= now) {
            refuse();
            continue;
          }
          counters.evicted.Inc();
          CloseConnection(*idlest, counters, "evicted: idle longest while every place was taken");
          Sweep(conns, per_source);
        }
        // Replies are one small write each: do not hold them back for the peer's delayed ACK.
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        Connection c;
        c.fd = fd;
        c.peer = PeerText(peer);
        c.last_activity = now;
        per_source.Add(source);
        c.source = std::move(source);
        counters.open.Inc();
        if (log::Enabled(Level::kDebug)) log::With("remote", c.peer).Debug("Modbus TCP connection opened");
        conns.push_back(std::move(c));
      }
    }
  }

  for (auto& c : conns) CloseConnection(c, counters, "server closed");
  ::close(ready_fd);
  ::close(listener_);
  listener_ = -1;
  return result;
}

}  // namespace kestor::modbus
