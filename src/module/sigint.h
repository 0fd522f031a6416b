// Interruption by SIGINT.  sig_install replaces the SIGINT disposition by a
// handler that sets the abort flag and saves the previous one; sig_remove
// reinstates it.  The flag is a lock-free atomic that every thread may read.
// sig_install and sig_remove are called only by the thread that holds the
// interpreter lock.
#pragma once

int sig_install() noexcept;     // result of the sigaction call
int sig_remove() noexcept;      // result of the sigaction call
void sig_abort(int v) noexcept; // set the abort flag
int sig_aborted() noexcept;     // read the abort flag
