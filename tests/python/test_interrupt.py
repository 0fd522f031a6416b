"""Ctrl-C during a long computation: every mining algorithm, tesmwox, the
blocked permutation's walk, patred's reduction and a threaded genpsp whose
standard error nobody reads end within a second with RuntimeError "user
abort", a pending KeyboardInterrupt, and the previous SIGINT handler back in
place.  Entries called from inside an entry, and a SIGINT that lands after
an entry's last look at the abort flag, leave Ctrl-C working for the calls
that follow.

Each case runs in a child process.  The signal is sent only to a call that
is known to be still running: the child reports "inside" from the end of
its input generator, which the entry iterates after it has installed its
handler, and every call here runs for minutes or cannot finish at all."""
import subprocess
import textwrap
import time

import pytest

from children import Child, child_argv, wait_for_cpu, wait_until_blocked

ABORT_LIMIT = 1.0  # seconds from SIGINT to the call's end

HARNESS = textwrap.dedent(r"""
    import os, signal, sys, time
    import tsmovl

    def inside(pairs):
        yield from pairs
        print("inside", flush=True)

    {setup}
    before = signal.getsignal(signal.SIGINT)
    # The pending KeyboardInterrupt may arrive at any point of the handler;
    # its context is the exception that was being handled.
    try:
        try:
            call()
            print("completed")
        except RuntimeError:
            for _ in range(10 ** 7):    # bytecode: the pending interrupt comes here
                pass
            print("no keyboard interrupt")
    except KeyboardInterrupt as ki:
        print("%s:%s" % (type(ki.__context__).__name__, ki.__context__), flush=True)
        print("keyboard interrupt")
    print("handler restored" if signal.getsignal(signal.SIGINT) is before else "handler lost")
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(1)
        print("ctrl-c ignored")
    except KeyboardInterrupt:
        print("ctrl-c works")
    print("next call", len(tsmovl.tesmira({{"a": [1.0], "b": [1.0]}}, "a", 0.1, 1)))
""")

# Forty identical trains without perfect extension pruning: 2**40 sets,
# counted into a spectrum, so the search runs for hours and grows nothing.
SEARCH = """
db = [(k, [i * 0.5 for i in range(50)]) for k in range(40)]
def call():
    if "{kind}" == "tesmwox":
        tsmovl.tesmwox(inside(db), "a", 1.0, 1, "j", sim=0, zmin=1, report="#", mode="x")
    else:
        tsmovl.tesmira(inside(db), "a", 1.0, 1, zmin=1, report="#", algo="{kind}", mode="x")
"""

# Events one second apart with blocks of a microsecond: every gap is
# walked block by block (fewer blocks than the skip needs), about 1e11
# blocks in all.
BLOCK_WALK = """
db = [("a", [float(k) for k in range(100000)])]
def call():
    tsmovl.genpsp(inside(db), "a", 0.001, 1, zmin=1, cnt=1, cpus=1, surr="b", delta=1e-6,
                  sigma=0, seed=1)
"""

# Random patterns over 40 items; with addis the overlapping pairs add the
# intersection step (roughly cubic), without it the pair loop alone is long.
REDUCTION = """
import random
rnd = random.Random(1)
pats = [(tuple(rnd.sample(range(40), rnd.randint(2, 6))), rnd.randint(1, 20))
        for _ in range({n})]
def call():
    tsmovl.patred(inside(pats), "S", addis={addis})
"""

# A threaded genpsp with quick data sets whose standard error is a full
# pipe: the progress count after 20 data sets can never be written.
BLOCKED_STDERR = """
os.set_blocking(2, False)
try:
    while True:
        os.write(2, b"x")
except BlockingIOError:
    pass
os.set_blocking(2, True)
db = [(k, [0.25 * i for i in range(8)]) for k in range(3)]
def call():
    tsmovl.genpsp(inside(db), "c", 0.003, 2, cnt=2000, cpus=2, surr="p", seed=1)
"""


def interrupted_run(setup, ready):
    """Runs the harness around setup, sends SIGINT once ready(child) returns,
    and returns the lines printed after the signal and the time to the
    first of them."""
    child = Child(HARNESS.format(setup=setup))
    try:
        assert child.line() == "inside"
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


def check_abort(lines, took):
    assert lines[:2] == ["RuntimeError:user abort", "keyboard interrupt"], lines
    assert lines[2:5] == ["handler restored", "ctrl-c works",
                          "next call 1"], lines
    assert took < ABORT_LIMIT, f"the call ended {took:.2f} s after SIGINT"


@pytest.mark.parametrize("kind", ["b", "f", "r", "i", "tesmwox"])
def test_ctrl_c_ends_search_with_user_abort(kind):
    check_abort(*interrupted_run(SEARCH.format(kind=kind), lambda child: None))


def test_ctrl_c_ends_blocked_permutation_walk():
    check_abort(*interrupted_run(BLOCK_WALK, lambda child: None))


@pytest.mark.parametrize("n, addis", [(100000, False), (10000, True)])
def test_ctrl_c_ends_pattern_reduction(n, addis):
    # A second of computing after the input was read: the conversion of the
    # patterns is over, the reduction (minutes) is running.
    check_abort(*interrupted_run(REDUCTION.format(n=n, addis=addis),
                                 lambda child: wait_for_cpu(child.proc.pid, 1.0)))


def test_ctrl_c_ends_threaded_genpsp_with_blocked_stderr():
    check_abort(*interrupted_run(BLOCKED_STDERR,
                                 lambda child: wait_until_blocked(child.proc.pid)))


# An entry called from inside another one (here from the input generator)
# must neither take the outer entry's handler for the previous one nor leave
# the module's handler behind.
NESTED = textwrap.dedent(r"""
    import os, signal, time, tsmovl
    def gen():
        tsmovl.tesmira({{"x": [1.0]}})
        yield from PAIRS
    PAIRS = {pairs}
    tsmovl.{call}
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(1)
        print("ctrl-c ignored")
    except KeyboardInterrupt:
        print("ctrl-c works")
    try:
        print("next call", len(tsmovl.tesmira({{"a": [1.0], "b": [1.0]}}, "a", 0.1, 1)))
    except RuntimeError as e:
        print("next call", e)
""")


@pytest.mark.parametrize("call, pairs", [
    ("tesmira(gen())", [("a", [1.0]), ("b", [1.0])]),
    ("tesmwox(gen())", [("a", [1.0]), ("b", [1.0])]),
    ("genpsp(gen(), cnt=3, cpus=2)", [("a", [1.0]), ("b", [1.0])]),
    ("patred(gen())", [((1, 2), 3), ((1, 2, 3), 2)]),
])
def test_nested_entries_keep_ctrl_c(call, pairs):
    out = subprocess.run(child_argv(NESTED.format(call=call, pairs=pairs)),
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["ctrl-c works", "next call 1"]


# A SIGINT that lands after the entry's last look at the abort flag: here
# sent by the __del__ of a pattern that the reduction removed, which runs
# when the entry drops its copy of the input.  It becomes the pending
# interrupt of this call instead of aborting the next one.
LATE = textwrap.dedent(r"""
    import os, signal, time, tsmovl
    class Pattern(tuple):
        def __del__(self):
            os.kill(os.getpid(), signal.SIGINT)
    try:
        res = tsmovl.patred(Pattern(p) for p in [((1, 2), 3.0), ((1, 2, 3), 3.0)])
        time.sleep(1)
        print("no interrupt")
    except KeyboardInterrupt:
        print("interrupt passed on")
    try:
        print("next call", len(tsmovl.tesmira({"a": [1.0], "b": [1.0]}, "a", 0.1, 1)))
    except RuntimeError as e:
        print("next call", e)
    print("handler restored", signal.getsignal(signal.SIGINT) is signal.default_int_handler)
""")


def test_late_sigint_is_passed_on_not_left_for_the_next_call():
    out = subprocess.run(child_argv(LATE), capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["interrupt passed on", "next call 1",
                                       "handler restored True"]
