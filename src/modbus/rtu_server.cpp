#include "modbus/rtu_server.hpp"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "modbus/holding_registers.hpp"
#include "modbus/line_counters.hpp"
#include "util/heartbeat.hpp"
#include "util/log.hpp"
#include "util/status_board.hpp"

namespace kestor::modbus {
namespace {

// The longest a wait for a request lasts before the loop turns and beats, on a silent line too.
constexpr std::chrono::seconds kIdleTurn{1};

}  // namespace

RtuServer::RtuServer(std::unique_ptr<SerialLine> port, std::int64_t baud, std::uint8_t unit_id,
                     RtuServerOptions options)
    : port_(std::move(port)),
      silent_interval_(SilentInterval(baud)),
      char_time_(CharacterTime(baud)),
      unit_id_(unit_id),
      options_(std::move(options)) {}

Error RtuServer::Serve(RegisterHandler& handler) {
  SlaveUnits units(unit_id_, handler);
  return Serve(units);
}

Error RtuServer::Serve(SlaveUnits& units) {
  // The wait before a reply ends in a sleep of a few milliseconds; the default timer slack of this
  // thread (50 us) would add to each one.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // On a busy box the thread, woken by a request or by the end of its wait, would otherwise wait
  // until the running task has used up its slice (milliseconds) before it gets the CPU. With the
  // least slice the kernel takes it preempts at once, and takes no more CPU share than before.
  SetTimeSlice(std::chrono::microseconds(100));
  FrameAssembler assembler(char_time_);
  std::array<std::uint8_t, kMaxAduSize> buf{};
  auto fail = [this](const Error& e) {
    port_->Close();
    return e;
  };
  Heartbeat& heartbeat = ModbusLoopHeartbeat();
  for (;;) {
    heartbeat.Beat(kIdleTurn);
    // Never more than the 256-byte buffer holds; the rest waits in the kernel for the next read.
    const std::span<std::uint8_t> room(buf.data(), kMaxAduSize - assembler.Collected());
    Result<std::size_t> n;
    if (assembler.AwaitsSilence()) {
      // A request of unknown length ends when the line has been silent for the silent interval.
      n = port_->ReadFor(room, *assembler.LastRead() + silent_interval_ - port_->Now());
    } else {
      // A poll with a timeout, not a blocking read: the terminal wakes its pollers and its readers
      // from the same queue, so a blocking read would wake no sooner, and could not be cut short by
      // Close() nor let the heartbeat beat.
      n = port_->ReadFor(room, kIdleTurn);
      if (n && *n == 0) continue;  // nothing arrived: only the heartbeat moves
    }
    if (!n) return fail(n.error());
    if (*n > 0) {
      // The arrival time of the request that these bytes complete: the reply is due one silent
      // interval after it, however long handling takes.
      const auto now = port_->Now();
      if (assembler.Collected() == 0) first_read_ = now;
      assembler.Feed(std::span(buf.data(), *n), now);
      LineCounters::Get().BytesIn(*n);
    }

    for (;;) {
      auto frame = assembler.TakeFrame();
      if (!frame && *n == 0) frame = assembler.TakeAtSilence();
      if (!frame) break;
      if (auto st = Answer(*frame, *assembler.LastRead(), units, assembler); !st) return fail(st.error());
    }
    // Bytes still missing are read as soon as they come, never after a sleep for their line
    // time: the time-stamp of the read that completes the frame is its arrival, and a driver that
    // hands over a frame in pieces (a pty, a USB adapter's transfers) delivers the rest earlier
    // than that line time; a stamp taken after such a sleep put the reply up to the line time of
    // the missing bytes late. The cost is a wake-up per piece the driver hands over.
  }
}

Status RtuServer::Answer(const std::vector<std::uint8_t>& frame, Clock::time_point arrived, SlaveUnits& units,
                         FrameAssembler& assembler) {
  auto& counters = LineCounters::Get();
  auto outcome = HandleFrame(frame, units);
  // The downlinks of a write go on whatever the reply; only a reply that is due waits for them.
  const std::shared_ptr<WriteOutcome> downlinks = units.TakePending();
  if (downlinks && outcome.kind == FrameOutcome::Kind::kHandled) AwaitDownlinks(*downlinks, arrived, outcome.reply);
  switch (outcome.kind) {
    case FrameOutcome::Kind::kDropped:
      if (outcome.dropped == FrameOutcome::Drop::kOtherUnit) {
        counters.OtherUnit();
      } else {
        counters.BadFrame();
      }
      return {};
    case FrameOutcome::Kind::kBroadcast:
      counters.Request(frame[1]);
      counters.Broadcast();
      units.AfterReply();
      return {};
    case FrameOutcome::Kind::kHandled: break;
  }
  counters.Request(frame[1]);
  if (units.Size() > 1) counters.UnitRequest(frame[0]);
  if (options_.master_timeout.count() > 0 && port_->Now() - arrived > options_.master_timeout) {
    auto dropped = DropPiledUp(assembler);
    if (!dropped) return Fail(dropped.error());
    counters.StaleDropped(*dropped + 1);
    units.AfterReply();
    log::With("function", frame[1])
        .With("piledUp", *dropped)
        .Warn("Modbus request took longer than the master waits: no reply, requests that arrived meanwhile dropped");
    return {};
  }
  const auto& reply = outcome.reply;
  // Each reply keeps the silent interval after its request. A request that arrived before our
  // previous reply went out (two requests in one burst) also waits for that reply to leave the
  // line plus a silent interval; one that arrived later came after it on a half-duplex line.
  auto due = arrived + silent_interval_;
  if (arrived < last_start_) due = std::max(due, line_free_);
  if (auto st = port_->WaitUntil(due); !st) return st;
  const auto start = port_->Now();
  if (auto st = port_->Write(reply); !st) return st;
  if (options_.on_reply) options_.on_reply(ReplyTiming{first_read_, arrived, due, start});
  last_start_ = start;
  line_free_ = start + char_time_ * static_cast<long>(reply.size()) + silent_interval_;
  counters.ReplyDelay(start - due);
  counters.BytesOut(reply.size());
  if (reply.size() > 2 && (reply[1] & 0x80)) counters.Exception(reply[2]);
  ProcessStatus().ModbusAnswered();
  if (options_.echo) {
    if (auto st = DropEcho(reply.size()); !st) return st;
  }
  units.AfterReply();
  return {};
}

void RtuServer::AwaitDownlinks(const WriteOutcome& downlinks, Clock::time_point arrived,
                               std::vector<std::uint8_t>& reply) {
  // "Without end" (a master that waits for ever) is a day: far beyond any downlink's time limits.
  const auto wait = options_.master_timeout.count() > 0 ? options_.master_timeout / 2 : std::chrono::hours(24);
  const auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait - (port_->Now() - arrived));
  if (!downlinks.WaitUntil(std::chrono::steady_clock::now() + left)) return;  // answered as taken
  const bool exception = reply.size() > 2 && (reply[1] & 0x80) != 0;
  if (!downlinks.Failed() || exception || reply.size() < 2) return;
  reply = {reply[0], static_cast<std::uint8_t>(reply[1] | 0x80), kServerDeviceFailure};
  AppendCrc(reply);
}

Result<std::size_t> RtuServer::DropPiledUp(FrameAssembler& assembler) {
  std::size_t requests = 0;
  auto count = [&requests](FrameAssembler& a, bool at_silence) {
    for (;;) {
      auto f = a.TakeFrame();
      if (!f && at_silence) f = a.TakeAtSilence();
      if (!f) return;
      requests += HasValidCrc(*f);
    }
  };
  std::array<std::uint8_t, kMaxAduSize> buf{};
  for (;;) {
    auto n = port_->ReadFor(std::span(buf.data(), kMaxAduSize - assembler.Collected()), std::chrono::nanoseconds(0));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    LineCounters::Get().BytesIn(*n);
    assembler.Feed(std::span(buf.data(), *n), port_->Now());
    count(assembler, false);
  }
  count(assembler, true);
  // What is left is the start of a request still being sent: it belongs to the stale ones too.
  requests += assembler.Collected() > 0;
  assembler = FrameAssembler(char_time_);
  return requests;
}

Status RtuServer::DropEcho(std::size_t n) {
  // The echo comes back as the reply goes out: its line time, plus a margin for the adapter.
  const auto deadline = port_->Now() + char_time_ * static_cast<long>(n) + options_.echo_margin;
  std::array<std::uint8_t, kMaxAduSize> buf{};
  while (n > 0) {
    const auto left = deadline - port_->Now();
    if (left.count() <= 0) break;
    auto got = port_->ReadFor(std::span(buf.data(), std::min(n, buf.size())), left);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    n -= *got;
  }
  return {};
}

// The kernel's struct sched_attr has no declaration in glibc, and its own header clashes with
// <sched.h>: hence the local copy of its first version (48 bytes).
void SetTimeSlice(std::chrono::nanoseconds slice) {
  if (::sched_getscheduler(0) != SCHED_OTHER) return;
  struct {
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime;
    std::uint64_t sched_deadline;
    std::uint64_t sched_period;
  } attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);  // of this thread
  attr.sched_nice = errno == 0 ? nice : 0;
  attr.sched_runtime = static_cast<std::uint64_t>(std::max<std::int64_t>(slice.count(), 0));
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

Status RtuServer::Close() {
  port_->Close();
  return {};
}

}  // namespace kestor::modbus
