"""Leak checks: each of the five functions is called many times over its
success paths and over every error path (each exception it raises itself,
errors of the interpreter that it passes on, out of memory, and the user
abort), and afterwards

- the reference counts of the objects passed in are exactly what they were,
- the memory held by Python objects (traced by tracemalloc) has grown by
  less than 3.5 kB: a case taking under 0.5 ms runs 200 times (8 rounds of
  25 calls), so one object (24 bytes or more) leaked per call would add at
  least 4.8 kB; the slower cases run 8 times each and are covered by the
  reference counts and the memory bound only,
- the bytes malloc has handed out and not got back (the resident memory,
  RSS, where the C library cannot tell) have grown by less than 2 MB, while
  the train database has 4 trains of 50000 events (400 kB each): one train,
  train set or search buffer leaked per call would add at least 3.2 MB
  (slow cases) or 80 MB (fast ones).  The resident memory itself can grow
  by 3 MB without a leak, when the worker threads of a call land on fresh
  thread arenas or stacks,
- the SIGINT disposition in force is the one before the call: after every
  call a real SIGINT reaches the Python handler.

Under AddressSanitizer the memory figures say nothing (freed blocks are
held back in a quarantine); there the memory bound is not checked, the rounds
are fewer, and the sanitizer's leak detection looks at every block instead.
"""
import gc
import os
import signal
import sys
import time
import tracemalloc

import pytest

import tsmovl
from hostile import (Boom, Huge, Interrupter, Label, NoIter, RaisingEq, RaisingHash, RaisingItem,
                     RaisingIter, RefusingIter, held_memory)

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
ROUNDS = 2 if SANITIZED else 8
CHEAP, CHEAP_REPEAT = 0.0005, 25
MEMORY_BOUND = 2 * 2 ** 20
TRACED_BOUND = 3500
ABORT = "user abort"


def make_big():
    """4 trains of 50000 events in [0, 100), ascending (deterministic)."""
    ids = [Label(f"n{i}") for i in range(4)]
    x, trains = 12345, []
    for _ in ids:
        t = []
        for _ in range(50000):
            x = (1103515245 * x + 12345) % 2 ** 31
            t.append(x / 2 ** 31 * 100.0)
        trains.append(sorted(t))
    return ids, trains


BIG_IDS, BIG_TIMES = make_big()
BIG = dict(zip(BIG_IDS, BIG_TIMES))
BIG_PAIRS = list(zip(BIG_IDS, BIG_TIMES))
# A small database with results: three items that fire together at 1, 2, 3.
SMALL_IDS = [Label(s) for s in "abc"]
SMALL_TIMES = [[1.0, 2.0, 3.0, 4.5], [1.0005, 2.0, 3.0, 5.5], [1.0, 2.0005, 3.0, 7.0]]
SMALL = dict(zip(SMALL_IDS, SMALL_TIMES))
BORDER = [0, 0, 1.5, 1.25]
SIMPS = [1.5, 0.0, 0.0, 0.0, 0.0, -1.0, 1.0, 0.0]
EXTRA = Label("extra")
WATCHED = [*BIG_IDS, *BIG_TIMES, *BIG_PAIRS, BIG, BIG_PAIRS, *SMALL_IDS, *SMALL_TIMES, SMALL,
           BORDER, SIMPS, EXTRA, *(t[0] for t in BIG_TIMES), *(t[-1] for t in SMALL_TIMES)]


def err(exc, msg=None):
    return (exc, msg)


def conversion_errors(fn, **kw):
    """The conversion's error paths, each reached after the big trains were
    converted, as (label, call, expected)."""
    extra = EXTRA
    cases = [
        ("not iterable", lambda: fn(12345, **kw),
         err(TypeError, "train database must be iterable")),
        ("not a pair", lambda: fn(BIG_PAIRS + [(extra,)], **kw),
         err(TypeError, "trains in non-dictionary must be pairs (sequences with length >= 2)")),
        ("unhashable", lambda: fn(BIG_PAIRS + [([1], [1.0])], **kw),
         err(TypeError, "items must be hashable")),
        ("raising hash", lambda: fn(BIG_PAIRS + [(RaisingHash(), [1.0])], **kw),
         err(TypeError, "items must be hashable")),
        ("raising eq", lambda: fn(BIG_PAIRS + [(RaisingEq(), [1.0]), (RaisingEq(), [2.0])], **kw),
         err(Boom)),
        ("duplicate", lambda: fn(BIG_PAIRS + [(BIG_IDS[0], [1.0])], **kw),
         err(ValueError, "duplicate item identifier")),
        ("times not iterable", lambda: fn({**BIG, extra: 5}, **kw),
         err(TypeError, "event/spike time list must be iterable")),
        ("time not a number", lambda: fn({**BIG, extra: [1.0, "x"]}, **kw),
         err(TypeError, "event/spike times must be numbers")),
        ("time overflows", lambda: fn({**BIG, extra: [1.0, 2 ** 70]}, **kw),
         err(OverflowError)),
        ("times iteration raises", lambda: fn({**BIG, extra: RaisingIter()}, **kw),
         err(Boom)),
        ("times refuse iteration", lambda: fn({**BIG, extra: RefusingIter()}, **kw),
         err(TypeError, "event/spike time list must be iterable")),
        ("database iteration raises", lambda: fn(RaisingIter(BIG_PAIRS[0]), **kw), err(Boom)),
        ("times element raises", lambda: fn({**BIG, extra: RaisingItem()}, **kw),
         err(Boom)),
        ("too many times", lambda: fn({**BIG, extra: Huge()}, **kw),
         err(MemoryError, "not enough memory")),
        # (pairs: a dictionary display would hash the identifier already)
        ("interrupted", lambda: fn(BIG_PAIRS + [(Interrupter(), [1.0])], **kw), ABORT),
    ]
    return cases


def border_errors(fn, **kw):
    return [
        ("border not a sequence", lambda: fn(BIG, border=5, **kw),
         err(TypeError, "border must be a sequence of numbers")),
        ("border None", lambda: fn(BIG, border=None, **kw),
         err(TypeError, "border must be a sequence of numbers")),
        ("border element", lambda: fn(BIG, border=[0, 0, "x"], **kw),
         err(TypeError, "border elements must be numbers")),
        ("border element raises", lambda: fn(BIG, border=RaisingItem(), **kw), err(Boom)),
        ("border element overflows", lambda: fn(BIG, border=[0, 0, 2 ** 70], **kw),
         err(OverflowError)),
        ("border too long", lambda: fn(BIG, border=Huge(), **kw),
         err(MemoryError, "not enough memory")),
    ]


class SigintRecorder:
    """A Python SIGINT handler that counts its calls: the pending interrupt
    of a user abort lands here instead of raising KeyboardInterrupt."""
    def __init__(self):
        self.hits = 0

    def __call__(self, signum, frame):
        self.hits += 1


def drain():
    """Runs bytecode, so that a pending signal reaches its Python handler."""
    for _ in range(1000):
        pass


def run_case(label, call, expected, recorder):
    hits = recorder.hits
    if expected is None:
        result = call()
        assert result is not None, label
        del result
    elif expected == ABORT:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == ABORT, label
        drain()
        assert recorder.hits == hits + 1, f"{label}: no pending interrupt after the abort"
        hits += 1
    else:
        exc, msg = expected
        with pytest.raises(exc) as info:
            call()
        assert info.type is exc, (label, info.value)
        if msg is not None:
            assert str(info.value) == msg, label
    del call
    # The disposition before the call is back in force: a real SIGINT
    # reaches the Python handler (not the module's, which would only set
    # its abort flag).
    os.kill(os.getpid(), signal.SIGINT)
    drain()
    assert recorder.hits == hits + 1, f"{label}: SIGINT disposition not reinstated"


def refcounts(objs):
    return [sys.getrefcount(o) for o in objs]


def check_no_growth(cases, watched=WATCHED):
    recorder = SigintRecorder()
    previous = signal.signal(signal.SIGINT, recorder)
    tracemalloc.start()
    try:
        # Warm-up (caches, interned strings); a case that takes less than
        # CHEAP seconds is repeated CHEAP_REPEAT times per round.
        repeats = []
        for case in cases:
            t = time.perf_counter()
            run_case(*case, recorder)
            repeats.append(CHEAP_REPEAT if time.perf_counter() - t < CHEAP else 1)
        gc.collect()
        refs = refcounts(watched)
        traced = tracemalloc.get_traced_memory()[0]
        start = held_memory()
        for _ in range(ROUNDS):
            for case, n in zip(cases, repeats):
                for _ in range(n):
                    run_case(*case, recorder)
        gc.collect()
        grown_held = held_memory() - start
        grown_traced = tracemalloc.get_traced_memory()[0] - traced
    finally:
        tracemalloc.stop()
        signal.signal(signal.SIGINT, previous)
    after = refcounts(watched)
    changed = [(o if len(repr(o)) < 40 else type(o).__name__, r, a)
               for o, r, a in zip(watched, refs, after) if a != r]
    assert not changed, f"reference counts changed: {changed}"
    assert grown_traced < TRACED_BOUND, f"Python objects grew by {grown_traced} bytes"
    if not SANITIZED:
        assert grown_held < MEMORY_BOUND, f"memory grew by {grown_held / 2 ** 20:.1f} MB"


def test_tesmira():
    f = tsmovl.tesmira
    cases = [
        ("big, nothing found", lambda: f(BIG, supp=1e9), None),
        ("big pairs, spectrum", lambda: f(BIG_PAIRS, supp=1e9, report="#", algo="f"), None),
        *[(f"patterns {a}", lambda a=a: f(SMALL, "c", 0.01, 1, report="[aSw", algo=a,
                                          border=BORDER), None) for a in "bfri"],
        ("spectra", lambda: [f(SMALL, "a", 0.01, 1, zmin=1, report=r) for r in "#=|"], None),
        ("mode letters", lambda: f(SMALL, "m", 0.01, 1, mode="x012", algo="r"), None),
        ("target", lambda: f(BIG, target="x"), err(ValueError, "invalid target type")),
        ("width", lambda: f(BIG, width=-1), err(ValueError, "width must be >= 0")),
        ("zmin", lambda: f(BIG, zmin=0), err(ValueError, "zmin must be > 0")),
        ("zmax", lambda: f(BIG, zmin=3, zmax=2), err(ValueError, "zmax must be >=  zmin")),
        ("algo", lambda: f(BIG, algo="I"), err(ValueError, "invalid Tesmira algorithm")),
        ("parser", lambda: f(BIG, zmin=2 ** 70), err(OverflowError)),
        *conversion_errors(f, supp=1e9),
        *border_errors(f, supp=1e9),
        ("border, patterns", lambda: f(SMALL, "c", 0.01, 1, border=[0, 0, "x"]),
         err(TypeError, "border elements must be numbers")),
    ]
    check_no_growth(cases)


def test_tesmwox():
    f = tsmovl.tesmwox
    cases = [
        ("big, nothing found", lambda: f(BIG, supp=1e9), None),
        ("big, generic, spectrum",
         lambda: f(BIG, supp=1e9, simcov="g", simps=SIMPS, report="="), None),
        *[(f"patterns {m}", lambda m=m: f(SMALL, "c", 0.01, 1, simcov=m, sim=10, report="(aw",
                                          border=BORDER, mode="e"), None) for m in "xjg"],
        ("target", lambda: f(BIG, target=""), err(ValueError, "invalid target type")),
        ("width", lambda: f(BIG, width=-1), err(ValueError, "width must be >= 0")),
        ("simcov", lambda: f(BIG, simcov="q"), err(ValueError, "invalid similarity measure")),
        ("simps", lambda: f(BIG, simcov="g", simps=5),
         err(TypeError, "similarity parameters must be a sequence of numbers")),
        ("simps element", lambda: f(BIG, simcov="g", simps=[1.0, "x"]),
         err(TypeError, "similarity parameters must be numbers")),
        ("simps element raises", lambda: f(BIG, simcov="g", simps=RaisingItem()), err(Boom)),
        ("sim", lambda: f(BIG, sim=-1), err(ValueError, "sim must be >= 0")),
        ("zmin", lambda: f(BIG, zmin=0), err(ValueError, "zmin must be > 0")),
        ("zmax", lambda: f(BIG, zmin=5, zmax=4), err(ValueError, "zmax must be >=  zmin")),
        ("algo", lambda: f(BIG, algo="z"), err(ValueError, "invalid Tesmira algorithm")),
        *conversion_errors(f, supp=1e9),
        *border_errors(f, supp=1e9),
    ]
    check_no_growth(cases)


def test_genpsp():
    f = tsmovl.genpsp
    cases = [
        ("big, two threads", lambda: f(BIG, supp=1e9, cnt=2, seed=1, cpus=2), None),
        *[(f"surrogates {s}", lambda s=s: f(SMALL, "a", 0.01, 1, cnt=3, seed=5, cpus=2, surr=s,
                                            report=r), None)
          for s, r in zip("irdskpb", "#=|#=|#")],
        ("target", lambda: f(BIG, target="y"), err(ValueError, "invalid target type")),
        ("width", lambda: f(BIG, width=-1), err(ValueError, "width must be >= 0")),
        ("zmin", lambda: f(BIG, zmin=0), err(ValueError, "zmin must be > 0")),
        ("zmax", lambda: f(BIG, zmin=5, zmax=4), err(ValueError, "zmax must be >= zmin")),
        ("algo", lambda: f(BIG, algo="I"), err(ValueError, "invalid Tesmira algorithm")),
        ("surr", lambda: f(BIG, surr="P"), err(ValueError, "invalid surrogate generation method")),
        ("rand", lambda: f(BIG, rand="Normal"),
         err(ValueError, "invalid probability density function")),
        ("sigma", lambda: f(BIG, sigma=-1), err(ValueError, "sigma must not be negative")),
        ("delta", lambda: f(BIG, delta=0), err(ValueError, "delta must be positive")),
        ("parser", lambda: f(BIG, cpus=2 ** 40), err(OverflowError)),
        *conversion_errors(f, supp=1e9, cnt=2, seed=1),
    ]
    check_no_growth(cases)


class Row:
    """A spectrum row whose support (element 2, read only in the second
    traversal, after the working array exists) raises."""
    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i == 0:
            return 50000
        raise Boom("support")


def test_psp2bdr():
    f = tsmovl.psp2bdr
    # A largest size of 50000: a working array of 400 kB per call.
    psp = [(2, 1.0, 5.0), (3, 2.0, 3.0), (50000, 1.0, 2.0)]
    watched = [psp, *psp]
    cases = [
        ("list", lambda: f(psp), None),
        ("one-shot", lambda: f(iter(psp)), None),
        ("not iterable", lambda: f(5), err(TypeError, "pattern spectrum must be iterable")),
        ("short element", lambda: f(psp + [(2, 1.0)]),
         err(TypeError, "pattern spectrum elements must have length >= 3")),
        ("dictionary", lambda: f({2: (1.0, 5.0)}),
         err(TypeError, "pattern spectrum elements must have length >= 3")),
        ("iteration raises", lambda: f(RaisingIter((2, 1.0, 5.0))), err(Boom)),
        ("refuses iteration", lambda: f(RefusingIter()),
         err(TypeError, "pattern spectrum must be iterable")),
        ("element raises", lambda: f(psp + [RaisingItem()]), err(Boom)),
        ("support raises", lambda: f(psp + [Row()]), err(Boom)),
        ("size overflows", lambda: f(psp + [(2 ** 70, 0, 1)]), err(OverflowError)),
    ]
    check_no_growth(cases, watched)


def make_patterns(n, size):
    """n patterns of `size` items each over 100 labels, supports 1 .. n."""
    items = [Label(f"i{k}") for k in range(100)]
    pats = {tuple(items[(p * 7 + j * 13) % 100] for j in range(size)): float(p + 1)
            for p in range(n)}
    return items, pats


def test_patred():
    f = tsmovl.patred
    items, pats = make_patterns(5000, 10)    # a reducer of about 1 MB
    pairs = [(s, v, "x") for s, v in pats.items()]
    small_items, small = make_patterns(60, 4)
    small_pairs = [(list(s), v) for s, v in small.items()]
    border = [0, 0, 2.0, "skip", 4.0]
    watched = [*items, *small_items, pats, pairs, small, small_pairs, border, EXTRA,
               *list(pats)[:5], *pairs[:5], *small_pairs[:5]]
    extra = EXTRA
    cases = [
        ("dictionary, none", lambda: f(pats, "x"), None),
        ("pairs, none", lambda: f(pairs, "x"), None),
        *[(f"method {m}", lambda m=m: f(small, m, border=border), None) for m in "xcCisSlLtT"],
        ("pairs, no intersection", lambda: f(small_pairs, "S", addis=0), None),
        ("generator", lambda: f((p for p in small_pairs), "l"), None),
        ("method", lambda: f(pats, "Q"), err(ValueError, "invalid pattern set reduction method")),
        ("method type", lambda: f(pats, 3), err(TypeError)),
        ("not iterable", lambda: f(5), err(TypeError, "pattern set must be iterable")),
        ("not a pair", lambda: f(pairs + [(extra,)]),
         err(TypeError, "patterns in non-dictionary must be pairs (sequences with length >= 2)")),
        ("item set not iterable", lambda: f(pairs + [(5, 3)]),
         err(TypeError, "item set of a pattern must be iterable")),
        ("item set refuses the second iteration", lambda: f(pairs + [(NoIter(extra), 3)]),
         err(TypeError, "item set of a pattern must be an iterable")),
        ("support", lambda: f(pairs + [((extra,), "5")]),
         err(TypeError, "pattern support must be a number")),
        ("support overflows", lambda: f(pairs + [((extra,), 2 ** 70)]), err(OverflowError)),
        ("border", lambda: f(pats, border=5), err(TypeError, "border must be a sequence")),
        ("border element raises", lambda: f(pats, border=RaisingItem()), err(Boom)),
        ("iteration raises", lambda: f(RaisingIter(pairs[0])), err(Boom)),
        ("refuses iteration", lambda: f(RefusingIter()),
         err(TypeError, "pattern set must be iterable")),
        ("item set raises", lambda: f(pairs + [(RaisingIter(extra), 3)]), err(Boom)),
        ("item set refuses iteration", lambda: f(pairs + [(RefusingIter(), 3)]),
         err(TypeError, "item set of a pattern must be iterable")),
        ("item hash raises", lambda: f(pairs + [((RaisingHash(),), 3)]), err(Boom)),
        ("item eq raises", lambda: f(pairs + [((RaisingEq(), RaisingEq()), 3)]), err(Boom)),
        ("huge item set", lambda: f(pairs + [(Huge(), 3)]), err(MemoryError, "not enough memory")),
        ("interrupted", lambda: f(pairs + [((Interrupter(),), 3)]), ABORT),
    ]
    check_no_growth(cases, watched)
