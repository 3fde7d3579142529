/*
 * Runs the Modbus TCP slave for the life of one context: checks the settings, binds with retries,
 * then serves on the calling thread until the server is closed. A watcher thread turns the end of
 * the context into a Close on the server. Serving has a child context of its own, so Run can also
 * release the watcher when the server stops by itself. Retrying, running and stopped are reported
 * to the status board on the way.
 */
#include "modbus/modbus_tcp_service.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <thread>

#include "modbus/holding_registers.hpp"
#include "modbus/tcp_server.hpp"
#include "util/backoff.hpp"
#include "util/listen_addr.hpp"
#include "util/log.hpp"
#include "util/status_board.hpp"

namespace kestor::modbus {
namespace {
// The service's name on the status page.
constexpr const char* kStatusName = "modbus-tcp";
}  // namespace

Status ModbusTcpService::Init(const Context&) {
  if (config_ == nullptr) return Fail("ModbusTcpService config is nil");
  if (registers_ == nullptr) return Fail("ModbusTcpService store is nil");
  return {};
}

Status ModbusTcpService::Run(const Context& ctx) {
  if (config_ == nullptr || registers_ == nullptr) return Fail("ModbusTcpService is not initialised");
  const ModbusConfig config = *config_;
  if (config.tcp.listen_addr.empty()) return {};  // off: not a word in the log, as before it existed

  TcpServerOptions options;
  options.listen_addr = config.tcp.listen_addr;
  options.max_connections = static_cast<std::size_t>(config.tcp.max_connections);
  options.max_connections_per_address = static_cast<std::size_t>(config.tcp.max_connections_per_address);
  options.idle_timeout = config.tcp.idle_timeout;
  options.request_timeout = config.tcp.request_timeout;
  options.slave_id = config.slave_id;
  // Checked ahead of the retry loop: an address that cannot be split would fail the same way at
  // every attempt.
  if (auto split = SplitListenAddr(config.tcp.listen_addr); !split) {
    return Fail(Error::Wrap("modbus.tcp.listenAddr: %w", split.error()));
  }

  std::unique_ptr<TcpServer> server;
  auto listening = Retry(
      ctx, Backoff(listen_backoff_max_),
      [&]() -> Status {
        auto s = TcpServer::Listen(options);
        if (!s) {
          ProcessStatus().SetService(kStatusName, StatusBoard::State::kRetrying, s.error().Message());
          return Fail(s.error());
        }
        server = std::move(*s);
        return {};
      },
      WarnOnRetry("failed to start Modbus TCP server"));
  // When the context ended during the waits, this is an ordinary stop: the board gets no error
  // text and Run succeeds. Otherwise the last listen error is reported and returned.
  if (!listening) {
    ProcessStatus().SetService(kStatusName, StatusBoard::State::kStopped,
                               ctx.Done() ? std::nullopt : std::optional(listening.error().Message()));
    if (ctx.Done()) return {};
    return Fail(Error::Wrap("finally failed to start Modbus TCP server: %w", listening.error()));
  }

  ProcessStatus().SetService(kStatusName, StatusBoard::State::kRunning);
  log::Info(fmt::format("Modbus TCP server running at {} ...", config.tcp.listen_addr));
  // Ends with ctx, but can be cancelled below while ctx itself goes on.
  const Context serving = ctx.WithCancel();
  std::jthread watcher([&server, serving] {
    serving.Wait();
    server->Close();
  });
  const UnitRegisterMaps own_units(*registers_, config.slave_id);
  UnitHandlers handlers(units_ != nullptr ? *units_ : own_units, config.slave_id, downlinker_, "tcp server",
                        config.input_registers, queue_);
  handlers.LeavePending(queue_ != nullptr);
  const Status served = server->Serve(handlers.Slave());
  // The cancel must come before the join: if Serve returned on an error, the watcher is still in
  // Wait, and the join would block for as long as ctx lives.
  serving.Cancel();
  watcher.join();
  if (!served) {
    ProcessStatus().SetService(kStatusName, StatusBoard::State::kStopped, served.error().Message());
    log::With("error", served.error()).Error("Modbus TCP server stopped");
    return Fail(served.error());
  }
  log::Info("Modbus TCP server stopped gracefully");
  ProcessStatus().SetService(kStatusName, StatusBoard::State::kStopped);
  return {};
}

}  // namespace kestor::modbus
