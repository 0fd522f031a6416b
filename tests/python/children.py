"""Child interpreters for the tests that send signals.

A child starts with the interpreter's own SIGINT handler whatever the
disposition this process was started with (a background job inherits SIGINT
ignored, and an interpreter keeps it ignored).  Its standard output is read
through one unbuffered reader, line by line with a deadline, and its
standard error is either collected at the end or, for the tests that need
it, left to fill up unread.
"""
import os
import select
import signal
import subprocess
import sys
import time

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
LINE_TIMEOUT = 120 if SANITIZED else 30  # seconds without an answer = a hang

PRELUDE = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"


def child_argv(code, *args):
    """Command line of a child interpreter that runs code."""
    return [sys.executable, "-c", PRELUDE + code, *map(str, args)]


class Child:
    def __init__(self, code, *args, stderr=subprocess.PIPE, env=None):
        self.proc = subprocess.Popen(
            child_argv(code, *args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr, env=env)
        self.buf = b""

    def _read(self, timeout):
        """More of standard output into the buffer; False at its end."""
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            return True
        chunk = os.read(self.proc.stdout.fileno(), 4096)
        self.buf += chunk
        return bool(chunk)

    def line(self, timeout=LINE_TIMEOUT):
        """The next line of standard output, without its end."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("child hangs")
            if not self._read(left):
                raise EOFError("child ended early: %r" % self.buf)
        text, self.buf = self.buf.split(b"\n", 1)
        return text.decode()

    def rest(self, timeout=LINE_TIMEOUT):
        """The remaining lines of standard output, once the child has ended."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("child hangs")
            if not self._read(left):
                break
        self.proc.wait(timeout=max(deadline - time.monotonic(), 1))
        text, self.buf = self.buf.decode(), b""
        return text.splitlines()

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def close(self):
        """Ends the child if it still runs; returns its standard error."""
        if self.proc.poll() is None:
            self.proc.kill()
        err = b""
        if self.proc.stderr is not None:
            err = self.proc.stderr.read()
            self.proc.stderr.close()
        self.proc.wait()
        self.proc.stdout.close()
        return err.decode(errors="replace")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.err = self.close()


def cpu_seconds(pid):
    """User plus system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for_cpu(pid, seconds, timeout=LINE_TIMEOUT):
    """Waits until the process has used `seconds` more processor time."""
    start = cpu_seconds(pid)
    deadline = time.monotonic() + timeout
    while cpu_seconds(pid) - start < seconds:
        if time.monotonic() > deadline:
            raise TimeoutError("child does not compute")
        time.sleep(0.01)


def wait_until_blocked(pid, timeout=LINE_TIMEOUT):
    """Waits until every thread of the process sleeps and its processor time
    has stopped growing (it waits for something that does not come)."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        states = []
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except FileNotFoundError:   # a thread that just ended
                pass
        now = cpu_seconds(pid)
        if all(s == "S" for s in states) and now == last:
            return
        last = now if all(s == "S" for s in states) else None
        time.sleep(0.1)
    raise TimeoutError("child does not block")
