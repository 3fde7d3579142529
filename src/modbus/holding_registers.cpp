#include "modbus/holding_registers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

#include "util/log.hpp"
#include "util/mutex.hpp"

namespace kestor::modbus {
namespace {

using namespace std::chrono_literals;

// Go's %v of a list: "[1 2 3]".
template <typename T>
std::string ListText(std::span<const T> values) {
  return fmt::format("[{}]", fmt::join(values, " "));
}

// "<collected>, <what> <address>: <cause>", or without the collected part when there is none.
Error Collect(const std::optional<Error>& collected, std::string_view what, std::uint16_t address, const Error& cause) {
  const std::string prefix = collected ? collected->Message() + ", " : std::string();
  return Error::Wrap(fmt::format("{}{} {}: %w", prefix, what, address), cause);
}

void LogQueued(const DeviceDownlinkResponse& response, std::uint16_t address) {
  // A server that numbers downlinks only when it sends them answers with the queue item's id.
  auto entry = log::With("Device", response.dev_eui);
  if (response.queue_item_id.empty()) {
    entry.With("fCnt", std::to_string(response.f_cnt));
  } else {
    entry.With("queueItemId", response.queue_item_id);
  }
  entry.With("register", std::to_string(address)).Info("Downlink queuing successful.");
}

// One write at a time in the whole process, whichever slave (serial line or TCP) took it: the
// downlinks it queues are numbered by the network server in the order they arrive, and a trigger
// must read the data registers it sends as they were written before it. Without a downlink queue
// it is held across the network call; with one, only while the write is stored and its downlinks
// handed to the queue. Reads do not take it.
Mutex& WriteMutex() {
  static Mutex mu;
  return mu;
}

}  // namespace

DownlinkCounters& DownlinkMetrics() {
  static DownlinkCounters counters{
      metrics::NewCounter("downlink_sent_total", "Downlinks queued through the application server for Modbus writes."),
      metrics::NewCounter("downlink_failed_total", "Downlinks asked for by Modbus writes that could not be queued.")};
  return counters;
}

std::vector<std::uint8_t> UnpackTriggerPayload(std::span<const std::uint16_t> registers, std::uint8_t length) {
  std::vector<std::uint8_t> out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t reg = i / 2;
    const std::uint16_t v = reg < registers.size() ? registers[reg] : 0;
    out.push_back(static_cast<std::uint8_t>(i % 2 == 0 ? v >> 8 : v & 0xFF));
  }
  return out;
}

void HoldingRegisterHandler::Emit(std::function<void()> line) {
  if (defer_logs_) {
    deferred_.push_back(std::move(line));
  } else {
    line();
  }
}

void HoldingRegisterHandler::AfterReply() {
  auto lines = std::move(deferred_);
  deferred_.clear();
  for (auto& line : lines) line();
}

Result<std::vector<std::uint16_t>> HoldingRegisterHandler::ReadHoldingRegisters(std::uint16_t start,
                                                                                std::uint16_t quantity) {
  auto values = registers_.GetMany(start, quantity);
  if (log::Enabled(Level::kDebug)) {
    log::Debug(fmt::format("{} ReadHoldingRegisters from {}, quantity {}: {}\n", label_, start, quantity,
                           ListText(std::span<const std::uint16_t>(values))));
  }
  return values;
}

Status HoldingRegisterHandler::Send(PreparedDownlink downlink, std::uint16_t address,
                                    const std::shared_ptr<WriteOutcome>& outcome) {
  RegisterMap& registers = registers_;
  if (queue_ == nullptr) {
    auto reply = downlink.send();
    if (!reply) {
      DownlinkMetrics().failed.Inc();
      (void)registers.SetModbus(address, 0);
      return Fail(reply.error());
    }
    if (reply->has_value()) {
      DownlinkMetrics().sent.Inc();
      Emit([r = **reply, address] { LogQueued(r, address); });
    }
    return {};
  }
  if (master_gone_) {
    // Nobody waits for this write any more: its downlink is not sent.
    DownlinkQueueMetrics().dropped.Inc();
    (void)registers.SetModbus(address, 0);
    if (log::Enabled(Level::kDebug)) log::With("register", address).Debug("Downlink dropped: the master has gone");
    return Fail("downlink dropped: the master has gone");
  }
  // Runs on the queue's worker, after this handler may be gone: it holds only the register map.
  auto done = [&registers, address](const DownlinkResult& result) {
    if (!result) {
      (void)registers.SetModbus(address, 0);
      if (log::Enabled(Level::kDebug)) log::With("register", address).Debug("Downlink dropped: the master has gone");
    } else if (!*result) {
      DownlinkMetrics().failed.Inc();
      (void)registers.SetModbus(address, 0);
    } else if ((*result)->has_value()) {
      DownlinkMetrics().sent.Inc();
      LogQueued(***result, address);
    }
  };
  if (!queue_->Submit(DownlinkQueue::Job{std::move(downlink), std::move(done), outcome})) {
    (void)registers.SetModbus(address, 0);
    return Fail(ModbusException(kServerDeviceBusy, "too many pending downlinks"));
  }
  return {};
}

Status HoldingRegisterHandler::WriteHoldingRegisters(std::uint16_t start, std::span<const std::uint16_t> values) {
  bool illegal_address = false;
  bool busy = false;
  std::optional<Error> collected;
  auto outcome = queue_ != nullptr ? std::make_shared<WriteOutcome>() : nullptr;
  {
    // Values stored and downlinks handed on in the order of writes, whichever slave took them.
    MutexLock write_lock(WriteMutex());
    if (log::Enabled(Level::kDebug)) {
      log::Debug(fmt::format("{} WriteHoldingRegisters from {}, quantity {} - try write {}\n", label_, start,
                             values.size(), ListText(values)));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto address = static_cast<std::uint16_t>(start + i);
      const std::uint16_t value = values[i];

      const Status stored = registers_.SetModbus(address, value);
      if (!stored) {
        Emit([address, err = stored.error()] {
          log::With("register", address).With("error", err).Error("Modbus write failed!");
        });
        illegal_address = true;
      }

      // The outcome of this register's downlink, when it has one.
      Status sent;
      std::string_view what;
      if (registers_.IsDownlinkReg(address)) {
        what = "dl reg";
        auto downlink =
            unit_ ? downlinker_.PrepareDownlinkInUnit(*unit_, address) : downlinker_.PrepareDownlink(address);
        sent = downlink ? Send(std::move(*downlink), address, outcome) : Status(Fail(downlink.error()));
        if (!downlink) {
          DownlinkMetrics().failed.Inc();
          (void)registers_.SetModbus(address, 0);
        }
      } else if (registers_.IsDownlinkVarTrigger(address) && (value >> 8) != 0) {
        what = "dl-var reg";
        const auto port = static_cast<std::uint8_t>(value >> 8);
        const auto length = static_cast<std::uint8_t>(value & 0xFF);
        const auto data =
            registers_.GetMany(static_cast<std::uint16_t>(address + 1), static_cast<std::uint16_t>((length + 1) / 2));
        const auto payload = UnpackTriggerPayload(data, length);
        auto downlink = unit_ ? downlinker_.PrepareVarDownlinkInUnit(*unit_, address, port, payload)
                              : downlinker_.PrepareVarDownlink(address, port, payload);
        if (!downlink) {
          DownlinkMetrics().failed.Inc();
          (void)registers_.SetModbus(address, 0);
          sent = Fail(downlink.error());
        } else if (downlink->has_value()) {
          sent = Send(std::move(**downlink), address, outcome);
        }
      } else if (log::Enabled(Level::kDebug)) {
        log::With("error", stored ? std::string("<nil>") : stored.error().Message())
            .With("register", address)
            .With("data", value)
            .Debug("Data write attempt to modbus register");
      }
      if (!sent) {
        if (const Error* e = sent.error().Find(ErrorKind::kModbusException); e && e->Code() == kServerDeviceBusy) {
          busy = true;
        } else {
          collected = Collect(collected, what, address, sent.error());
        }
      }
    }
  }
  if (illegal_address) {
    return Fail(ModbusException(kIllegalDataAddress, std::string(kErrorModbusWrite)));
  }
  if (busy) return Fail(ModbusException(kServerDeviceBusy, "too many pending downlinks"));
  if (collected) return Fail(*collected);
  if (outcome && !outcome->Ready()) {
    if (leave_pending_) {
      pending_ = std::move(outcome);
      return {};
    }
    // "Without end" is a day: far beyond any downlink's time limits.
    const auto deadline = std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(reply_wait_, 24h);
    // Past the wait the master has given up on this reply: the write is answered as taken.
    if (!outcome->WaitUntil(deadline)) return {};
  }
  if (outcome && outcome->Failed()) return Fail("downlink failed");
  return {};
}

namespace {

HoldingRegisterHandler UnitHandler(RegisterMap& registers, Downlinker& downlinker, DownlinkQueue* queue,
                                   std::string label, std::optional<std::uint8_t> unit) {
  if (queue != nullptr) return HoldingRegisterHandler(registers, downlinker, *queue, std::move(label), unit);
  return HoldingRegisterHandler(registers, downlinker, std::move(label), unit);
}

}  // namespace

UnitHandlers::UnitHandlers(const UnitRegisterMaps& units, std::uint8_t default_unit, Downlinker& downlinker,
                           const std::string& label, bool input_registers, DownlinkQueue* queue)
    : handlers_(1, UnitHandler(units.Default(), downlinker, queue, label, std::nullopt)),
      slave_(default_unit, handlers_.front(), input_registers) {
  for (const auto& [unit, registers] : units.Others()) {
    if (unit == default_unit) continue;
    handlers_.push_back(UnitHandler(*registers, downlinker, queue, fmt::format("{} unit {}", label, unit), unit));
    slave_.Add(unit, handlers_.back());
  }
}

void UnitHandlers::DeferLogs(bool on) {
  for (auto& h : handlers_) h.DeferLogs(on);
}

void UnitHandlers::LeavePending(bool on) {
  for (auto& h : handlers_) h.LeavePending(on);
}

}  // namespace kestor::modbus
