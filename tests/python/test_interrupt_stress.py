"""Interruption stress: child processes run long calls (tesmira with every
algorithm, tesmwox, genpsp with worker threads, genpsp with worker threads
and a standard error that takes nothing, a large patred, patred with
intersections) while this process sends SIGINT at random (seeded) delays.  Every interrupted call must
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
that handler is in place again after the call).  Every signal is seen
exactly once: by the call (an abort, or a signal after the call's last look
at the abort flag, both passed on as the pending interrupt) or by the
Python handler, so every round counts at least one hit.

The child whose standard error is blocked fills the pipe before its rounds,
so that none of its calls can write the progress count and finish: each
must end by the signal.  For its last call it points standard error at
/dev/null.
"""
import ast
import concurrent.futures
import os
import random
import time

import pytest

from children import LINE_TIMEOUT, SANITIZED, Child

ROUNDS = 8 if SANITIZED else 30       # interrupted calls per kind

def send(token, k):
    tmp = f"{token}.tmp"
    with open(tmp, "w") as f:
        f.write(str(k))
    os.replace(tmp, token)


def drive(kind, seed, tmp):
    """Runs one child; returns (outcomes, signals sent, final line)."""
    rng = random.Random(seed)
    token = tmp / f"token-{kind}"
    send(token, -1)
    child = Child("stress_rounds", kind, ROUNDS, token)
    outcomes, sent = [], 0
    try:
        tag, cal = child.line().split()
        assert tag == "cal"
        cal = float(cal)
        for k in range(ROUNDS):
            assert child.line().split() == ["go", str(k)]
            time.sleep(rng.uniform(0, 1.3 * cal))
            child.interrupt()
            sent += 1
            if rng.random() < 0.2:
                time.sleep(rng.uniform(0, 0.002))
                child.interrupt()
                sent += 1
            send(token, k)
            tag, kk, outcome, hits, restored = child.line().split()
            assert (tag, kk, restored) == ("res", str(k), "True"), (kind, k, outcome)
            outcomes.append((outcome, int(hits)))
        final = child.line().split()
        child.proc.wait(timeout=LINE_TIMEOUT)
        code = child.proc.returncode
    except BaseException as e:
        err = child.close()
        raise AssertionError(f"{kind}: {e!r} after {outcomes}\n{err}") from e
    err = child.close()
    assert code == 0, f"{kind}: exit code {code}\n{err}"
    return outcomes, sent, final


KINDS = ["b", "f", "r", "i", "wox", "genpsp", "genpsp-stderr", "patred", "patred-isect"]


def test_random_interrupts_never_crash_hang_or_lose_the_handler(tmp_path):
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = dict(zip(KINDS, pool.map(drive, KINDS, range(101, 101 + len(KINDS)),
                                        [tmp_path] * len(KINDS))))
    summary = {}
    for kind, (outcomes, sent, final) in runs.items():
        for outcome, hits in outcomes:
            assert outcome in ("done", "abort"), (kind, outcomes)
            # no signal is lost: an abort is followed by its pending
            # interrupt, and a completed call's signal reached a handler
            assert hits >= 1, (kind, outcomes)
        if kind == "genpsp-stderr":    # no call can finish while stderr is full
            assert all(o == "abort" for o, _ in outcomes), (kind, outcomes)
        assert final == ["final", "True", "True", "done"], (kind, final, outcomes)
        summary[kind] = dict(signals=sent, aborted=sum(o == "abort" for o, _ in outcomes),
                             completed=sum(o == "done" for o, _ in outcomes))
    print("per kind:", summary)
    # The delays are chosen so that most signals land during the call.
    assert sum(s["aborted"] for s in summary.values()) >= len(KINDS) * ROUNDS // 3


@pytest.mark.parametrize("db, delta", [
    # one event far away: the 3e13 empty blocks before it are skipped at once
    ({"a": [0.0, 0.2, 1e12], "b": [0.1, 0.25]}, 0.03),
    # subnormal and tiny block widths near 0: the number of empty blocks
    # before the next event does not fit into a double, or the width has
    # too few digits to land a skip in the gap
    ({"a": [0.0, 0.2], "b": [0.1]}, 5e-324),
    ({"a": [0.0, 0.2], "b": [0.1]}, 1e-311),
    ({"a": [0.0, 0.2], "b": [0.1]}, 4e-310),
    ({"a": [0.0, 0.2], "b": [0.1]}, 1e-300),
])
def test_blocked_permutation_ends_for_any_block_width(db, delta):
    child = Child("blocked_permutation", repr(db), repr(delta))
    try:
        lines = child.rest()
    finally:
        err = child.close()
    assert child.proc.returncode == 0, err
    # every train keeps its number of events: the single items' supports
    # (about one per event, with dithered events overlapping a little) range
    # from the smallest to the largest count
    counts = sorted(len(times) for times in db.values())
    spectrum = ast.literal_eval(lines[0])
    assert spectrum.keys() == {1}, lines
    assert spectrum[1] == pytest.approx((counts[0], counts[-1]), abs=0.05), lines
