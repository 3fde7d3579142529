#pragma once
// A mutex that clang's -Wthread-safety can reason about, and the annotation macros for the data
// it guards. libstdc++'s std::mutex carries no capability attributes, so members guarded by one
// cannot be checked; these wrappers add the attributes and nothing else. The macros expand to
// nothing under GCC. scripts/thread-safety runs the check.
//
// Waiting: std::condition_variable_any takes a MutexLock (it is BasicLockable), so a guarded
// wait reads `MutexLock lock(mu_); cv_.wait(lock, [&]() REQUIRES(mu_) { return ready_; });`.
#include <mutex>

#if defined(__clang__)
#define KESTOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTOR_THREAD_ANNOTATION(x)
#endif

// Other libraries (abseil's internal header) may have defined the same names with the same
// meaning: keep theirs.
#ifndef CAPABILITY
#define CAPABILITY(x) KESTOR_THREAD_ANNOTATION(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY KESTOR_THREAD_ANNOTATION(scoped_lockable)
#endif
#ifndef GUARDED_BY
#define GUARDED_BY(x) KESTOR_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) KESTOR_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef REQUIRES
#define REQUIRES(...) KESTOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) KESTOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) KESTOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) KESTOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) KESTOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) KESTOR_THREAD_ANNOTATION(lock_returned(x))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS KESTOR_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

namespace kestor {

// std::mutex with capability attributes. Not recursive.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope. lock()/unlock() exist for std::condition_variable_any, which
// releases the mutex while it waits and holds it again when it returns.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace kestor
