"""Helpers for the tests that run a child process and read what it writes."""
import os
import select
import signal
import time


def read_into(fds, done, deadline):
    """Read from the descriptors of `fds` (fd -> bytearray) until done():
    "done", "eof" (all closed) or "timeout" at time.monotonic() `deadline`."""
    fds = dict(fds)
    while not done():
        if not fds:
            return "eof"
        left = deadline - time.monotonic()
        if left <= 0:
            return "timeout"
        for fd in select.select(list(fds), [], [], left)[0]:
            chunk = os.read(fd, 65536)
            if chunk:
                fds[fd] += chunk
            else:
                del fds[fd]
    return "done"


def reap(proc):
    """Kill `proc` if it still runs, wait for it and close its pipes."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        if pipe is not None:
            pipe.close()


def default_signals():
    """For preexec_fn: the child starts with Ctrl-C, SIGTERM and SIGHUP at
    their defaults, whatever this process inherited (a background job
    ignores SIGINT, nohup ignores SIGHUP), since an ignored signal stays
    ignored in the program under test."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)
