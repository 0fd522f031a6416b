"""Child interpreters for the tests that send signals or need a fresh
process; each runs one of the scripts in this directory.

A child starts with the interpreter's own SIGINT handler whatever the
disposition this process was started with (a background job inherits SIGINT
ignored, and an interpreter keeps it ignored).  Its standard output is read
through one unbuffered reader, line by line with a deadline, and its
standard error is either collected at the end or, for the tests that need
it, left to fill up unread.  A child that runs to its end without being
read on the way is run with run(); interrupted() starts one, waits until
its call is known to be running and sends it SIGINT.
"""
import os
import select
import signal
import subprocess
import sys
import time

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
LINE_TIMEOUT = 120 if SANITIZED else 30  # seconds without an answer = a hang

HERE = os.path.dirname(os.path.abspath(__file__))
# Runs the script named by the first argument with the remaining ones as its
# sys.argv[1:], with this folder on the path (for selfsig).
PRELUDE = ("import os, runpy, signal, sys\n"
           "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
           "sys.argv[0] = sys.argv.pop(1)\n"
           "sys.path.insert(0, os.path.dirname(sys.argv[0]))\n"
           "runpy.run_path(sys.argv[0], run_name='__main__')\n")


def child_argv(script, *args):
    """Command line of a child interpreter that runs the script of this
    directory named `script` (without .py)."""
    return [sys.executable, "-c", PRELUDE, os.path.join(HERE, script + ".py"), *map(str, args)]


def run(script, *args, timeout=60, env=None):
    """Runs the script to its end; its output, as text."""
    return subprocess.run(child_argv(script, *args), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout, env=env)


class Child:
    def __init__(self, script, *args, stderr=subprocess.PIPE, env=None):
        self.proc = subprocess.Popen(
            child_argv(script, *args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=stderr, env=env)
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


def interrupted(script, *args, ready=None, env=None):
    """Runs the script, which prints "inside" once its call runs (from the
    end of its input, read after the entry has installed its handler), waits
    for ready(child) if given, sends SIGINT and reads the rest.  Returns the
    lines printed after the signal and the seconds to the first of them;
    the child must exit with status 0."""
    child = Child(script, *args, env=env)
    try:
        assert child.line() == "inside"
        if ready is not None:
            ready(child)
        start = time.monotonic()
        child.interrupt()
        first = child.line()
        took = time.monotonic() - start
        lines = [first] + child.rest()
    finally:
        err = child.close()
    assert child.proc.returncode == 0, err
    return lines, took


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
