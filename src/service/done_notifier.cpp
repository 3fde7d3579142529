#include "service/done_notifier.hpp"

namespace kestor {

DoneSignal::DoneSignal() : state_(std::make_shared<State>()) {}

bool DoneSignal::IsClosed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

void DoneSignal::Close() const {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

void DoneSignal::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->closed; });
}

bool DoneSignal::Wait(const Context& ctx) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait(lock, ctx.Token(), [&] { return state_->closed; });
}

bool DoneSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->closed; });
}

DoneSignal DoneSignal::Closed() {
  static const DoneSignal closed = [] {
    DoneSignal s;
    s.Close();
    return s;
  }();
  return closed;
}

std::pair<DoneNotifier, NotifyDoneFunc> NewDoneNotifier() {
  DoneSignal signal;
  auto once = std::make_shared<std::once_flag>();
  NotifyDoneFunc notify = [signal, once] { std::call_once(*once, [&] { signal.Close(); }); };
  return {DoneNotifier(signal), std::move(notify)};
}

}  // namespace kestor
