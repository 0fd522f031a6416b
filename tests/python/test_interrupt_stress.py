"""Interruption stress: child processes run long calls (tesmira with every
algorithm, tesmwox, genpsp with worker threads, a large patred) while this
process sends SIGINT at random (seeded) delays.  Every interrupted call must
either complete with the right result or end with RuntimeError "user abort"
followed by a pending interrupt; no child may crash or hang, the handler in
place before a call is in place after it, and at the end, with the
interpreter's own handler, a call runs to completion and a further SIGINT
raises KeyboardInterrupt.

Protocol per call: the child writes "go K" and starts the call; the parent
waits a random time (0 to 1.3 times the child's uninterrupted duration, so
that most signals land during the computation and some after it), sends
SIGINT (sometimes twice in a row) and then writes K into a file; the child,
after the call, waits until the file says K, gives a pending interrupt the
chance to arrive and reports "res K OUTCOME HITS RESTORED" (OUTCOME: done
or abort; HITS: calls of its Python SIGINT handler since "go"; RESTORED:
that handler is in place again after the call).
"""
import concurrent.futures
import os
import random
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
ROUNDS = 8 if SANITIZED else 30       # interrupted calls per kind
LINE_TIMEOUT = 120 if SANITIZED else 30  # seconds without an answer = a hang

CHILD = textwrap.dedent(r"""
    import os, random, signal, sys, time
    import tsmovl

    def database(n_items, n_events=300, groups=60, seed=1):
        # random events plus 60 events shared (within 1 ms) by all items,
        # so that every subset of items is frequent
        rng = random.Random(seed)
        shared = [rng.uniform(0, 10) for _ in range(groups)]
        return {f"n{i}": [rng.uniform(0, 10) for _ in range(n_events)]
                         + [s + rng.uniform(0, 0.001) for s in shared]
                for i in range(n_items)}

    def patterns(n, seed=2):
        rng = random.Random(seed)
        items = list(range(60))
        return {tuple(sorted(rng.sample(items, rng.randint(2, 8)))):
                float(rng.randint(2, 50)) for _ in range(n)}

    kind, rounds, token = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if kind in "bfri":
        db = database({"b": 12, "f": 14, "r": 14, "i": 18}[kind])
        call = lambda: tsmovl.tesmira(db, "a", 0.003, 3, algo=kind, report="#")
    elif kind == "wox":
        db = database(14)
        call = lambda: tsmovl.tesmwox(db, "c", 0.003, 3, report="=")
    elif kind == "genpsp":
        db = database(16)
        call = lambda: tsmovl.genpsp(db, "c", 0.003, 3, cnt=100, cpus=2, seed=1)
    else:
        pats = patterns(1000)
        call = lambda: tsmovl.patred(pats, "S")

    def out(*words):
        sys.stdout.write(" ".join(map(str, words)) + "\n")
        sys.stdout.flush()

    def settle():
        # bytecode and a short sleep: a pending interrupt is raised here
        for _ in range(20000):
            pass
        time.sleep(0.005)

    t = time.perf_counter()
    reference = call()
    out("cal", time.perf_counter() - t)

    # During the rounds a counting handler stands in for the interpreter's:
    # the pending interrupt of an abort, and every signal that arrives
    # outside the module's handler, call it instead of raising
    # KeyboardInterrupt at an unpredictable place of this loop.
    hits = [0]
    def counter(signum, frame):
        hits[0] += 1
    signal.signal(signal.SIGINT, counter)
    for k in range(rounds):
        before = hits[0]
        out("go", k)
        try:
            result = call()
            outcome = "done" if result == reference else "wrong"
        except RuntimeError as e:
            outcome = "abort" if str(e) == "user abort" else "bad-runtime"
        except BaseException as e:
            outcome = "bad-" + type(e).__name__
        restored = signal.getsignal(signal.SIGINT) is counter
        while True:                 # until the parent has sent its signals
            with open(token) as f:
                if f.read() == str(k):
                    break
            time.sleep(0.001)
        settle()
        out("res", k, outcome, hits[0] - before, restored)

    # With the interpreter's own handler: a call without signal completes
    # (no interrupt is left over), the handler is in place afterwards and a
    # further SIGINT raises KeyboardInterrupt.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        last = "done" if call() == reference else "wrong"
    except RuntimeError as e:
        last = str(e).replace(" ", "-")
    handler_ok = signal.getsignal(signal.SIGINT) is signal.default_int_handler
    try:
        os.kill(os.getpid(), signal.SIGINT)
        settle()
        time.sleep(1)
        further = False
    except KeyboardInterrupt:
        further = True
    out("final", handler_ok, further, last)
""")


class Child:
    def __init__(self, kind, rounds, token):
        self.token = token
        self.send(-1)
        self.proc = subprocess.Popen(
            [sys.executable, "-c", CHILD, kind, str(rounds), str(token)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.buf = b""

    def line(self):
        deadline = time.monotonic() + LINE_TIMEOUT
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("child hangs")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    raise EOFError("child ended early")
                self.buf += chunk
        text, self.buf = self.buf.split(b"\n", 1)
        return text.decode().split()

    def send(self, k):
        tmp = f"{self.token}.tmp"
        with open(tmp, "w") as f:
            f.write(str(k))
        os.replace(tmp, self.token)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        err = self.proc.stderr.read().decode(errors="replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        return err


def drive(kind, seed, tmp):
    """Runs one child; returns (outcomes, signals sent, final line)."""
    rng = random.Random(seed)
    child = Child(kind, ROUNDS, tmp / f"token-{kind}")
    outcomes, sent = [], 0
    try:
        tag, cal = child.line()
        assert tag == "cal"
        cal = float(cal)
        for k in range(ROUNDS):
            assert child.line() == ["go", str(k)]
            time.sleep(rng.uniform(0, 1.3 * cal))
            child.proc.send_signal(signal.SIGINT)
            sent += 1
            if rng.random() < 0.2:
                time.sleep(rng.uniform(0, 0.002))
                child.proc.send_signal(signal.SIGINT)
                sent += 1
            child.send(k)
            tag, kk, outcome, hits, restored = child.line()
            assert (tag, kk, restored) == ("res", str(k), "True"), (kind, k, outcome)
            outcomes.append((outcome, int(hits)))
        final = child.line()
        child.proc.wait(timeout=LINE_TIMEOUT)
        code = child.proc.returncode
    except BaseException as e:
        err = child.close()
        raise AssertionError(f"{kind}: {e!r} after {outcomes}\n{err}") from e
    err = child.close()
    assert code == 0, f"{kind}: exit code {code}\n{err}"
    return outcomes, sent, final


KINDS = ["b", "f", "r", "i", "wox", "genpsp", "patred"]


def test_random_interrupts_never_crash_hang_or_lose_the_handler(tmp_path):
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = dict(zip(KINDS, pool.map(drive, KINDS, range(101, 101 + len(KINDS)),
                                        [tmp_path] * len(KINDS))))
    summary = {}
    for kind, (outcomes, sent, final) in runs.items():
        for outcome, hits in outcomes:
            assert outcome in ("done", "abort"), (kind, outcomes)
            # an abort is always followed by its pending interrupt
            if outcome == "abort":
                assert hits >= 1, (kind, outcomes)
        # A signal that lands between the entry's last look at the abort
        # flag and the reinstatement of the previous handler sets the flag
        # without a pending interrupt ("done" and no handler call); the flag
        # then stops the next call of the process.  The window is a few
        # instructions wide.
        swallowed = [i for i, (o, hits) in enumerate(outcomes) if o == "done" and hits == 0]
        last = "user-abort" if swallowed and swallowed[-1] == ROUNDS - 1 else "done"
        assert final == ["final", "True", "True", last], (kind, final, outcomes)
        summary[kind] = dict(signals=sent, aborted=sum(o == "abort" for o, _ in outcomes),
                             completed=sum(o == "done" for o, _ in outcomes),
                             swallowed=len(swallowed))
    print("per kind:", summary)
    # The delays are chosen so that most signals land during the call.
    assert sum(s["aborted"] for s in summary.values()) >= len(KINDS) * ROUNDS // 3


def test_blocked_permutation_over_a_wide_range_ends_or_stops_on_ctrl_c():
    # Five events, one of them far away (t = 1e12): the blocked permutation
    # must not walk through the 3e13 empty blocks of width 0.03 one by one,
    # and Ctrl-C must stop the call in any case.
    code = textwrap.dedent("""
        import tsmovl
        print("go", flush=True)
        try:
            tsmovl.genpsp({"a": [0.0, 0.2, 1e12], "b": [0.1, 0.25]}, "a", 0.01, 0.5, zmin=1,
                          cnt=1, seed=1, cpus=1, surr="b")
            print("done")
        except RuntimeError as e:
            print(e)
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "go\n"
    time.sleep(1)
    child.send_signal(signal.SIGINT)
    try:
        out, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("genpsp(surr='b') neither ended nor stopped 60 s after Ctrl-C")
    assert out.split("\n")[0] in ("done", "user abort"), (out, err)
    assert child.returncode in (0, -signal.SIGINT), err  # the KeyboardInterrupt ends it
