#include "modbus/holding_registers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>

#include "util/log.hpp"
#include "util/mutex.hpp"

namespace kestor::modbus {
namespace {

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
// must read the data registers it sends as they were written before it. Held across the REST
// call on purpose; reads do not take it.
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

Status HoldingRegisterHandler::WriteHoldingRegisters(std::uint16_t start, std::span<const std::uint16_t> values) {
  MutexLock write_lock(WriteMutex());
  if (log::Enabled(Level::kDebug)) {
    log::Debug(fmt::format("{} WriteHoldingRegisters from {}, quantity {} - try write {}\n", label_, start,
                           values.size(), ListText(values)));
  }
  bool illegal_address = false;
  std::optional<Error> collected;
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

    if (registers_.IsDownlinkReg(address)) {
      auto response = unit_ ? downlinker_.AddDownlinkInUnit(*unit_, address) : downlinker_.AddDownlink(address);
      (response ? DownlinkMetrics().sent : DownlinkMetrics().failed).Inc();
      if (response) {
        Emit([r = *response, address] { LogQueued(r, address); });
      } else {
        (void)registers_.SetModbus(address, 0);
        collected = Collect(collected, "dl reg", address, response.error());
      }
    } else if (registers_.IsDownlinkVarTrigger(address) && (value >> 8) != 0) {
      const auto port = static_cast<std::uint8_t>(value >> 8);
      const auto length = static_cast<std::uint8_t>(value & 0xFF);
      const auto data =
          registers_.GetMany(static_cast<std::uint16_t>(address + 1), static_cast<std::uint16_t>((length + 1) / 2));
      const auto payload = UnpackTriggerPayload(data, length);
      auto response = unit_ ? downlinker_.AddVarDownlinkInUnit(*unit_, address, port, payload)
                            : downlinker_.AddVarDownlink(address, port, payload);
      if (!response) {
        DownlinkMetrics().failed.Inc();
        (void)registers_.SetModbus(address, 0);
        collected = Collect(collected, "dl-var reg", address, response.error());
      } else if (response->has_value()) {
        DownlinkMetrics().sent.Inc();
        Emit([r = **response, address] { LogQueued(r, address); });
      }
    } else if (log::Enabled(Level::kDebug)) {
      log::With("error", stored ? std::string("<nil>") : stored.error().Message())
          .With("register", address)
          .With("data", value)
          .Debug("Data write attempt to modbus register");
    }
  }
  if (illegal_address) {
    return Fail(ModbusException(kIllegalDataAddress, std::string(kErrorModbusWrite)));
  }
  if (collected) return Fail(*collected);
  return {};
}

UnitHandlers::UnitHandlers(const UnitRegisterMaps& units, std::uint8_t default_unit, Downlinker& downlinker,
                           const std::string& label, bool input_registers)
    : handlers_(1, HoldingRegisterHandler(units.Default(), downlinker, label)),
      slave_(default_unit, handlers_.front(), input_registers) {
  for (const auto& [unit, registers] : units.Others()) {
    if (unit == default_unit) continue;
    handlers_.emplace_back(*registers, downlinker, fmt::format("{} unit {}", label, unit), unit);
    slave_.Add(unit, handlers_.back());
  }
}

void UnitHandlers::DeferLogs(bool on) {
  for (auto& h : handlers_) h.DeferLogs(on);
}

}  // namespace kestor::modbus
