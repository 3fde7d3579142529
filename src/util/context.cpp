/*
 * Builds cancellation on std::stop_source. Copies of a Context share one State, and a child's
 * State holds a callback registered on its parent's source, so a stop runs down the tree and never
 * up.
 */
#include "util/context.hpp"

#include <optional>

namespace kestor {

struct Context::State {
  std::stop_source source;
  std::shared_ptr<State> parent;  // keeps the parent's source alive while the link exists
  // Declared last so that it is destroyed first: the callback is unregistered before the parent is
  // released.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  std::stop_source src = child->source;
  // Captures the stop source rather than the child's State, which would then own itself through
  // this callback and never be freed.
  child->link.emplace(state_->source.get_token(), std::function<void()>([src]() mutable { src.request_stop(); }));
  return Context(std::move(child));
}

void Context::Cancel() const { state_->source.request_stop(); }
bool Context::Done() const { return state_->source.stop_requested(); }
std::stop_token Context::Token() const { return state_->source.get_token(); }

bool Context::SleepUntil(std::chrono::steady_clock::time_point t) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, Token(), t, [] { return false; });
  return !Done();
}

bool Context::SleepFor(std::chrono::nanoseconds d) const { return SleepUntil(std::chrono::steady_clock::now() + d); }

void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, Token(), [] { return false; });
}

}  // namespace kestor
