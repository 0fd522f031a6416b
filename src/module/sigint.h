// Interruption by SIGINT, for the Python layer only (the engine reads the
// abort flag of util/interrupt.h and nothing else).
//
// An entry that computes holds an InterruptScope from the moment it starts
// converting input until it returns.  The outermost scope replaces the
// SIGINT disposition by a handler that sets the abort flag, and reinstates
// the previous disposition when it ends, on every path out; scopes of
// entries called from inside another entry (through Python code run by the
// conversion) change nothing, so the saved disposition is always the one
// from before the outermost entry.  A SIGINT that set the flag after the
// entry's last look at it is not left behind for the next call: the
// outermost scope clears the flag and passes the interrupt on to the
// interpreter (KeyboardInterrupt at its next check).
//
// Used only by the thread that holds the interpreter lock.
#pragma once
#include "util/interrupt.h"

int sig_install() noexcept;     // result of the sigaction call
int sig_remove() noexcept;      // result of the sigaction call

class InterruptScope {
 public:
  InterruptScope() noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};
