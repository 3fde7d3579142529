#pragma once
// The Modbus TCP slave engine: one thread polls the listening socket and every connection, takes
// MBAP requests out of what each connection received (partial and pipelined requests alike) and
// answers them in order through the same request handling as the serial line (HandlePdu).
//
// Why one thread with poll rather than a thread per connection: the box is small, a request is a
// few microseconds of work, and the register handler is already serialised for writes. A write
// whose downlinks are still being sent (RegisterHandler::TakePending) does not hold the thread: its connection
// waits (its reply and its later requests, in order) while the others are served, and gets its
// reply once they have ended. A master that closes a connection with such a write has its
// downlinks not yet sent dropped; the requests left in a closed connection are still answered as
// far as the peer takes them, but their downlinks are dropped too.
//
// When every place is taken, a new connection takes the place of the one idle longest (never of
// one accepted or heard in the same round: then the new one is closed); one client
// address (an IPv6 /64 counts as one) holds at most max_connections_per_address, further ones are
// closed as soon as they are accepted. A connection that neither sends nor takes a byte for the
// idle time is closed, and so is one whose request is not whole within request_timeout of its
// first byte; a header no request has closes that connection only.
//
// Thread-safety: Serve runs on one task; Close may be called from any thread (it wakes Serve).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "modbus/rtu.hpp"
#include "util/error.hpp"

namespace kestor::modbus {

struct TcpServerOptions {
  std::string listen_addr;  // "host:port"; an empty host listens on every address, IPv6 and IPv4
  std::size_t max_connections = 16;
  std::size_t max_connections_per_address = 8;                         // 0: no cap but max_connections
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);    // 0: no idle close
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(1);  // 0: no limit
  std::uint8_t slave_id = 1;
};

class TcpServer {
 public:
  // Binds and listens. Fails with "listen tcp <addr>: <reason>".
  [[nodiscard]] static Result<std::unique_ptr<TcpServer>> Listen(const TcpServerOptions& options);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // The port bound (useful with port 0).
  int Port() const { return port_; }
  // Serves until Close(); then closes every connection and the listener. Gives an error only when
  // polling itself fails. A write whose handler leaves its downlinks pending
  // (RegisterHandler::TakePending) parks its connection until they have ended.
  [[nodiscard]] Status Serve(SlaveUnits& units);
  // The same for the slave id of the options alone, with `handler`.
  [[nodiscard]] Status Serve(RegisterHandler& handler);
  // Makes Serve return. Idempotent.
  void Close();

 private:
  TcpServer(TcpServerOptions options, int listener, int wake, int port)
      : options_(std::move(options)), listener_(listener), wake_(wake), port_(port) {}

  TcpServerOptions options_;
  int listener_;
  int wake_;  // eventfd
  int port_;
};

}  // namespace kestor::modbus
