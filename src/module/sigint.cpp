#include "module/sigint.h"

#include <csignal>

#include "module/pytesm.h"

using namespace tsm;

namespace {

struct sigaction signew;
struct sigaction sigold;
int depth = 0;  // scopes open; guarded by the interpreter lock

void sighandler(int sig) {
  if (sig == SIGINT) sig_abort(-1);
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

InterruptScope::InterruptScope() noexcept {
  if (depth++ == 0) sig_install();
}

InterruptScope::~InterruptScope() {
  if (--depth != 0) return;
  // Reinstate first: a SIGINT from now on reaches the previous handler, and
  // one that came before is in the flag.
  sig_remove();
  if (sig_aborted()) {
    sig_abort(0);
    PyErr_SetInterrupt();
  }
}
