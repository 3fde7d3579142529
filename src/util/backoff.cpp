/*
 * Retry runs an operation until it succeeds or is stopped, sleeping between attempts for the
 * growing waits that Backoff hands out. It takes the Backoff by value, so the caller's own
 * schedule does not advance.
 */
#include "util/backoff.hpp"

#include "util/duration.hpp"
#include "util/log.hpp"

namespace kestor {

std::chrono::nanoseconds Backoff::Next() {
  const auto wait = current_;
  // Tested before multiplying, so the product cannot pass max_: with factor 1.5 and a maximum of 2
  // s, a wait of 1.5 s is above 1.33 s and is followed by 2 s.
  if (static_cast<double>(current_.count()) >= static_cast<double>(max_.count()) / multiplier_) {
    current_ = max_;
  } else {
    current_ = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(current_.count()) * multiplier_));
  }
  return wait;
}

[[nodiscard]] Status Retry(const Context& ctx, Backoff backoff, const std::function<Status()>& op,
                           const RetryNotify& notify) {
  for (;;) {
    if (ctx.Done()) return Fail(StoppedError());
    auto st = op();
    if (st) return st;
    if (st.error().Has(ErrorKind::kStopped)) return st;
    const auto wait = backoff.Next();
    if (notify) notify(st.error(), wait);
    if (!ctx.SleepFor(wait)) return Fail(StoppedError());
  }
}

RetryNotify WarnOnRetry(std::string message) {
  return [message = std::move(message)](const Error& err, std::chrono::nanoseconds wait) {
    log::With("error", err).With("retry", DurationText(wait)).Warn(message);
  };
}

}  // namespace kestor
