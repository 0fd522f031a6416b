// The abort flag of a running computation.  The Python layer's SIGINT
// handler sets it; every computing thread reads it and stops early when it
// is non-zero.  It is a lock-free atomic, so that a signal handler may write
// it and any thread may read it at any time (a stale read only delays the
// stop).  Nothing here installs or reinstates a signal disposition.
#pragma once
#include <atomic>

namespace tsm_interrupt {
inline std::atomic<int> aborted{0};
static_assert(std::atomic<int>::is_always_lock_free, "abort flag must be lock-free");
}  // namespace tsm_interrupt

// Sets the abort flag to v.
inline void sig_abort(int v) noexcept {
  tsm_interrupt::aborted.store(v, std::memory_order_relaxed);
}

// The abort flag.
inline int sig_aborted() noexcept {
  return tsm_interrupt::aborted.load(std::memory_order_relaxed);
}
