#include "module/sigint.h"

#include <atomic>
#include <csignal>

namespace {

std::atomic<int> aborted{0};
static_assert(std::atomic<int>::is_always_lock_free, "abort flag must be lock-free");

struct sigaction signew;
struct sigaction sigold;

void sighandler(int sig) {
  if (sig == SIGINT) aborted.store(-1, std::memory_order_relaxed);
}

}  // namespace

int sig_install() noexcept {
  signew = {};
  signew.sa_handler = sighandler;
  signew.sa_flags = 0;
  sigemptyset(&signew.sa_mask);
  return sigaction(SIGINT, &signew, &sigold);
}

int sig_remove() noexcept { return sigaction(SIGINT, &sigold, nullptr); }

void sig_abort(int v) noexcept { aborted.store(v, std::memory_order_relaxed); }

int sig_aborted() noexcept { return aborted.load(std::memory_order_relaxed); }
