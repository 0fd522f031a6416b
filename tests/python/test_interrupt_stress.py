"""Interruption stress: child processes run long calls (tesmira with every
algorithm, tesmwox, genpsp with worker threads, a large patred) while this
process sends SIGINT at random (seeded) delays.  Every interrupted call must
either complete normally or end with RuntimeError "user abort" followed by a
pending KeyboardInterrupt; no child may crash or hang, and afterwards the
interpreter's own handler is in force and a further SIGINT raises
KeyboardInterrupt.

Protocol per call: the child writes "go K" and starts the call; the parent
waits a random time (0 to 1.3 times the child's uninterrupted duration, so
that most signals land during the computation and some after it), sends
SIGINT (sometimes twice in a row) and then writes K into a file; the child,
after the call, waits until the file says K (a read that an interrupt cannot
make lose its data), gives a pending interrupt the chance to arrive and
reports "res K OUTCOME KBI" (OUTCOME: done, abort, early = the
KeyboardInterrupt came before the call started; KBI: how many
KeyboardInterrupts it caught).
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

    for k in range(rounds):
        phase, outcome, kbi = 0, "early", 0
        while phase < 3:
            try:
                if phase == 0:
                    phase = 1          # an interrupt from here on: no retry
                    out("go", k)
                    try:
                        result = call()
                        outcome = "done" if result == reference else "wrong"
                    except RuntimeError as e:
                        outcome = "abort" if str(e) == "user abort" else "bad-runtime"
                    except KeyboardInterrupt:
                        raise
                    except BaseException as e:
                        outcome = "bad-" + type(e).__name__
                if phase == 1:                 # until the signals are sent
                    with open(token) as f:
                        if f.read() == str(k):
                            phase = 2
                        else:
                            time.sleep(0.001)
                if phase == 2:
                    settle()
                    phase = 3
            except KeyboardInterrupt as e:
                kbi += 1
                ctx = e.__context__
                if (outcome == "early" and isinstance(ctx, RuntimeError)
                        and str(ctx) == "user abort"):
                    outcome = "abort"      # interrupted while handling the abort
        out("res", k, outcome, kbi)

    handler_ok = signal.getsignal(signal.SIGINT) is signal.default_int_handler
    try:
        os.kill(os.getpid(), signal.SIGINT)
        settle()
        time.sleep(1)
        further = False
    except KeyboardInterrupt:
        further = True
    # A last call without any signal: no interrupt is left over.
    try:
        last = "done" if call() == reference else "wrong"
    except RuntimeError as e:
        last = str(e).replace(" ", "-")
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
            tag, kk, outcome, kbi = child.line()
            assert (tag, kk) == ("res", str(k))
            outcomes.append((outcome, int(kbi)))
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
        for outcome, kbi in outcomes:
            assert outcome in ("done", "abort", "early"), (kind, outcomes)
            # an abort is always followed by its KeyboardInterrupt; an early
            # interrupt is one
            if outcome in ("abort", "early"):
                assert kbi >= 1, (kind, outcomes)
        # A signal that lands between the entry's last look at the abort
        # flag and the reinstatement of the previous handler sets the flag
        # without a KeyboardInterrupt ("done" without one); the flag then
        # stops the next call of the process.  The window is a few
        # instructions wide.
        swallowed = [i for i, (o, kbi) in enumerate(outcomes) if o == "done" and kbi == 0]
        last = "user-abort" if swallowed and swallowed[-1] == ROUNDS - 1 else "done"
        assert final == ["final", "True", "True", last], (kind, final, outcomes)
        summary[kind] = dict(signals=sent, aborted=sum(o == "abort" for o, _ in outcomes),
                             completed=sum(o == "done" for o, _ in outcomes),
                             early=sum(o == "early" for o, _ in outcomes),
                             swallowed=len(swallowed))
    print("per kind:", summary)
    # The delays are chosen so that most signals land during the call.
    assert sum(s["aborted"] for s in summary.values()) >= len(KINDS) * ROUNDS // 3
