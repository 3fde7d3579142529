#pragma once
// The RTU slave engine over an open serial port: collects request frames (FrameAssembler), hands
// each complete one to HandleFrame and starts the reply when the silent interval after the
// request's arrival has passed. Requests are handled one at a time, in the order received.
//
// Thread-safety: Serve runs on one task; Close may be called from any other thread while Serve
// runs (it interrupts the port's waits at once). The server must outlive both.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "modbus/rtu.hpp"
#include "modbus/serial_port.hpp"

namespace kestor::modbus {

// The times of one answered request on the line's clock: when its first bytes were read, when the
// read that completed it returned (its arrival), when its reply was due (arrival plus the silent
// interval, or later after a burst) and when the reply's write started.
struct ReplyTiming {
  std::chrono::steady_clock::time_point first_read, arrived, due, start;
};

struct RtuServerOptions {
  // How long a master waits for a reply. A request whose handling took longer gets no reply (the
  // master has moved on and would take it for the answer to a later request), and the requests
  // that arrived meanwhile are dropped. 0: every request is answered however late.
  std::chrono::nanoseconds master_timeout = std::chrono::seconds(1);
  // The adapter echoes what it sends: read the echo back and drop it after every reply.
  bool echo = false;
  // How long after the reply's line time the echo may still come back (the adapter's delay).
  std::chrono::nanoseconds echo_margin = std::chrono::milliseconds(20);
  // Called on the serving task once a reply's write is done, for benchmarks that break a
  // turnaround into its parts. Empty: nothing is recorded.
  std::function<void(const ReplyTiming&)> on_reply{};
};

// Asks the fair scheduler for a time slice of `slice` for the calling thread (its custom slice,
// Linux 6.12 on: a thread with a shorter slice than the running task preempts it when woken; the
// kernel clamps to 0.1–100 ms, 0 restores the default; older kernels ignore it). Its share of the
// CPU stays as it is. A thread at a real-time priority is left alone, since the call would reset
// it. Best effort: a refusal (a seccomp filter, say) changes nothing.
void SetTimeSlice(std::chrono::nanoseconds slice);

class WriteOutcome;

class RtuServer {
 public:
  // `baud` is the base of the timing (0 is taken as 9600); `unit_id` the slave's unit address.
  RtuServer(std::unique_ptr<SerialLine> port, std::int64_t baud, std::uint8_t unit_id, RtuServerOptions options = {});

  // Serves requests until the port fails or is closed, then closes the port and gives the reason.
  // Beats ModbusLoopHeartbeat() on every turn, at least once a second on a silent line too.
  Error Serve(SlaveUnits& units);
  // The same for the unit given at construction alone, with `handler`.
  Error Serve(RegisterHandler& handler);
  // A write whose handler leaves its downlinks pending (RegisterHandler::TakePending) is answered
  // once they have ended, waiting at most half the master's timeout from the request's arrival
  // (the master sends nothing else meanwhile); past that the write is answered as taken. A
  // broadcast never waits.
  // Closes the port, which makes Serve return. Idempotent; never fails.
  [[nodiscard]] Status Close();

 private:
  using Clock = std::chrono::steady_clock;
  // Answers one complete frame that arrived at `arrived`. Fails when the port fails.
  [[nodiscard]] Status Answer(const std::vector<std::uint8_t>& frame, Clock::time_point arrived, SlaveUnits& units,
                              FrameAssembler& assembler);
  // Reads and drops what piled up on the line while a request took too long; gives the number of
  // requests among it (those already collected included).
  [[nodiscard]] Result<std::size_t> DropPiledUp(FrameAssembler& assembler);
  // Reads back the `n` bytes an echoing adapter returns of a reply.
  [[nodiscard]] Status DropEcho(std::size_t n);
  // Waits for the downlinks of the write being answered (see Serve); a failure within the wait
  // turns a successful `reply` into exception 4.
  void AwaitDownlinks(const WriteOutcome& downlinks, Clock::time_point arrived, std::vector<std::uint8_t>& reply);

  std::unique_ptr<SerialLine> port_;
  std::chrono::nanoseconds silent_interval_;
  std::chrono::nanoseconds char_time_;
  std::uint8_t unit_id_;
  RtuServerOptions options_;
  // When our last reply started, and the end of it on the line plus the silent interval.
  Clock::time_point last_start_{};
  Clock::time_point line_free_{};
  // When the first bytes of the request being collected were read.
  Clock::time_point first_read_{};
};

}  // namespace kestor::modbus
