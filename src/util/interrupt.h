// The abort flag of a running computation.  The Python layer's SIGINT
// handler sets it; every computing thread reads it and stops early when it
// is non-zero.  It is a lock-free atomic, so that a signal handler may write
// it and any thread may read it at any time (a stale read only delays the
// stop).  Nothing here installs or reinstates a signal disposition.
//
// A thread may instead follow a flag of its own (AbortFollow): computations
// that run beside the interpreter, with their own stop request, then neither
// see the process-wide flag nor disturb it.
#pragma once
#include <atomic>

namespace tsm_interrupt {
inline std::atomic<int> aborted{0};
// The flag this thread follows instead of `aborted`; none: `aborted`.
inline thread_local const std::atomic<int>* followed = nullptr;
static_assert(std::atomic<int>::is_always_lock_free, "abort flag must be lock-free");
}  // namespace tsm_interrupt

// Sets the abort flag to v.
inline void sig_abort(int v) noexcept {
  tsm_interrupt::aborted.store(v, std::memory_order_relaxed);
}

// The abort flag this thread follows.
inline int sig_aborted() noexcept {
  const std::atomic<int>* f = tsm_interrupt::followed;
  return (f ? *f : tsm_interrupt::aborted).load(std::memory_order_relaxed);
}

// While it lives, the constructing thread follows flag instead of the
// process-wide one.
class AbortFollow {
 public:
  explicit AbortFollow(const std::atomic<int>* flag) noexcept
      : prev_(tsm_interrupt::followed) {
    tsm_interrupt::followed = flag;
  }
  ~AbortFollow() { tsm_interrupt::followed = prev_; }
  AbortFollow(const AbortFollow&) = delete;
  AbortFollow& operator=(const AbortFollow&) = delete;

 private:
  const std::atomic<int>* prev_;
};
