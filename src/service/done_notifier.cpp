/*
 * Implements a one-shot signal: copies of a DoneSignal share one mutex-guarded flag, which Close
 * sets before it wakes the waiters.
 */
#include "service/done_notifier.hpp"

namespace kestor {

DoneSignal::DoneSignal() : state_(std::make_shared<State>()) {}

bool DoneSignal::IsClosed() const {
  MutexLock lock(state_->mu);
  return state_->closed;
}

void DoneSignal::Close() const {
  {
    MutexLock lock(state_->mu);
    // Set under the mutex, so a waiter that has just seen false is already asleep when the notify
    // comes and can't miss it.
    state_->closed = true;
  }
  state_->cv.notify_all();
}

void DoneSignal::Wait() const {
  MutexLock lock(state_->mu);
  state_->cv.wait(lock, [&]() REQUIRES(state_->mu) { return state_->closed; });
}

bool DoneSignal::Wait(const Context& ctx) const {
  MutexLock lock(state_->mu);
  return state_->cv.wait(lock, ctx.Token(), [&]() REQUIRES(state_->mu) { return state_->closed; });
}

bool DoneSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [&]() REQUIRES(state_->mu) { return state_->closed; });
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
  // A once_flag can't be copied, but a std::function can; holding it by shared_ptr makes copies of
  // notify share one flag.
  NotifyDoneFunc notify = [signal, once] { std::call_once(*once, [&] { signal.Close(); }); };
  return {DoneNotifier(signal), std::move(notify)};
}

}  // namespace kestor
