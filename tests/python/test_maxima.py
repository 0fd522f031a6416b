"""surrogate_maxima of the tesm package's engine module.

Each row must be the border that psp2bdr draws from genpsp's spectrum of the
same single surrogate data set (same seed, one worker), bit for bit: with
target "a" always, and with target "c" when no zmax limits the sizes.  The
data sets are small random ones with planted synchronous groups, so that
sets of several sizes exist, some sizes have none and zmax cuts some off.
"""
import gc
import multiprocessing
import os
import sys
import threading
import tracemalloc

import numpy as np
import pytest

import tsmovl
from children import Child
from hostile import Boom, held_memory

from tesm import _engine

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
METHODS = ["i", "r", "d", "s", "k", "p", "b"]
DENSITIES = ["r", "t", "g"]


def planted(rng, units, duration, rate, groups):
    """Poisson trains plus `groups` synchronous groups of 3 to 6 units, each
    firing a few times within a millisecond."""
    db = {}
    for u in range(units):
        db["u%d" % u] = list(rng.uniform(0, duration, rng.poisson(rate * duration)))
    for _ in range(groups):
        members = rng.choice(units, size=int(rng.integers(3, min(6, units) + 1)), replace=False)
        for t in rng.uniform(0.1, duration - 0.1, int(rng.integers(2, 6))):
            for u in members:
                db["u%d" % u].append(t + rng.uniform(-0.0005, 0.0005))
    return db


def border_row(db, seed, target, cols, **kw):
    """psp2bdr of genpsp's spectrum of the one surrogate of seed, from
    zmin on, padded with 0.0 (the border's own value for no set) to cols;
    also whether the border has non-zero values beyond cols."""
    psp = tsmovl.genpsp(db, target=target, report="=", cnt=1, seed=seed, cpus=1, **kw)
    border = tsmovl.psp2bdr(psp)
    zmin = kw.get("zmin", 2)
    # The border puts +inf at size 1 by convention; the maxima hold the
    # largest support of a single item there.
    border[1] = max((supp for _, _, supp in psp), default=0.0)
    row = [border[z] if z < len(border) else 0.0 for z in range(zmin, zmin + cols)]
    return row, any(b != 0.0 for b in border[zmin + cols:])


@pytest.mark.parametrize("rand", DENSITIES)
@pytest.mark.parametrize("surr", METHODS)
def test_rows_are_the_borders_of_the_single_surrogates(surr, rand):
    rng = np.random.default_rng([ord(surr), ord(rand)])
    for mix in (0.0, 0.4):
        for zmax in (None, 3):
            db = planted(rng, int(rng.integers(4, 10)), 4.0, float(rng.uniform(3, 12)),
                         int(rng.integers(0, 3)))
            kw = dict(width=0.004, supp=2, zmin=int(rng.integers(1, 3)), mix=mix, surr=surr,
                      rand=rand, sigma=0.004, delta=0.05)
            if zmax is not None:
                kw["zmax"] = zmax
            seeds = [int(s) for s in rng.integers(1, 2 ** 31, 3)]
            got = _engine.surrogate_maxima(db, seeds=seeds, cpus=2, **kw)
            assert got.dtype == np.float64 and got.shape[0] == len(seeds)
            for k, seed in enumerate(seeds):
                for target in ("a", "c") if zmax is None else ("a",):
                    row, beyond = border_row(db, seed, target, got.shape[1], **kw)
                    assert got[k].tolist() == row, (target, seed, kw)
                    assert not beyond, (target, seed, kw)
            # The last column belongs to a size that has a set somewhere.
            assert got.shape[1] == 0 or got[:, -1].max() > 0


def test_zmax_and_sizes_without_sets():
    rng = np.random.default_rng(7)
    db = planted(rng, 8, 4.0, 5.0, 0)
    for t in np.linspace(0.2, 3.8, 10):  # four units fire together ten times
        for u in ("u0", "u1", "u2", "u3"):
            db[u].append(t)
    seeds = [11, 12, 13]
    full = _engine.surrogate_maxima(db, width=0.004, surr="d", sigma=0.0, seeds=seeds)
    assert full.shape[1] == 3  # the planted group survives a zero dither
    cut = _engine.surrogate_maxima(db, width=0.004, surr="d", sigma=0.0, zmax=3, seeds=seeds)
    assert cut.shape[1] == 2
    # Without the larger sets, size 3 holds the largest support of size 3 alone.
    assert np.all(cut <= full[:, :2])
    late = _engine.surrogate_maxima(db, width=0.004, surr="d", sigma=0.0, zmin=full.shape[1] + 2,
                                    seeds=seeds)
    assert late.shape == (3, 0)
    assert _engine.surrogate_maxima(db, seeds=[]).shape == (0, 0)
    none = _engine.surrogate_maxima(db, width=0.004, supp=10 ** 6, seeds=seeds)
    assert none.shape == (3, 0)


@pytest.mark.parametrize("mix", [0.0, 0.4])
@pytest.mark.parametrize("zmin", [1, 2, 3])
def test_floors_censor_exactly_the_values_at_most_their_floor(zmin, mix):
    # Floors at quantiles of the full rows (short lists, NaN and +inf
    # included): a value above its floor is the full one, any other comes
    # back as minus its floor with the full value positive and at most it,
    # zeros and the columns stay those of the full search.
    rng = np.random.default_rng([zmin, int(10 * mix)])
    db = planted(rng, 12, 5.0, 10.0, 3)
    seeds = [int(s) for s in rng.integers(1, 2 ** 31, 25)]
    kw = dict(width=0.004, surr="d", sigma=0.003, zmin=zmin, mix=mix, cpus=3)
    full = _engine.surrogate_maxima(db, seeds=seeds, **kw)
    assert full.shape[1] >= 1
    censored = 0
    for q in (0.3, 0.7, 1.0):
        floors = [float(np.quantile(full[:, j], q)) for j in range(full.shape[1])]
        floors[-1] = np.inf
        for short in (floors, floors[:1] + [np.nan] + floors[2:], floors[:-1]):
            f = np.array((short + [-np.inf] * full.shape[1])[:full.shape[1]])
            f[np.isnan(f)] = -np.inf
            got = _engine.surrogate_maxima(db, seeds=seeds, floors=short, **kw)
            assert got.shape == full.shape
            above = full > f
            assert np.array_equal(got[above], full[above])
            assert np.array_equal(got == 0, full == 0)
            cut = ~above & (full > 0)
            assert np.array_equal(got[cut], -np.broadcast_to(f, full.shape)[cut])
            censored += int(np.count_nonzero(cut))
    assert censored > 0


def test_result_does_not_depend_on_threads():
    rng = np.random.default_rng(3)
    db = planted(rng, 12, 5.0, 10.0, 3)
    seeds = [int(s) for s in rng.integers(1, 2 ** 31, 23)]
    kw = dict(width=0.004, surr="d", sigma=0.003)
    results = [_engine.surrogate_maxima(db, seeds=seeds, cpus=c, **kw) for c in (1, 2, 7, 0)]
    for r in results[1:]:
        assert r.shape == results[0].shape and r.tobytes() == results[0].tobytes()
    # Each row is that of its seed alone.
    single = _engine.surrogate_maxima(db, seeds=[seeds[5]], cpus=1, **kw)
    assert single[0].tolist() == results[0][5, :single.shape[1]].tolist()


def test_a_process_forked_after_a_call_gets_the_same_rows():
    # The worker threads outlive a call; a child forked while they wait for
    # the next one has none of them and must start its own.
    rng = np.random.default_rng(8)
    db = planted(rng, 10, 4.0, 8.0, 2)
    seeds = [int(s) for s in rng.integers(1, 2 ** 31, 12)]
    here = _engine.surrogate_maxima(db, seeds=seeds, cpus=3, width=0.004)
    ctx = multiprocessing.get_context("fork")
    receive, send = ctx.Pipe(duplex=False)

    def child():
        send.send(_engine.surrogate_maxima(db, seeds=seeds, cpus=3, width=0.004).tobytes())

    proc = ctx.Process(target=child)
    proc.start()
    try:
        assert receive.poll(120), "the forked child did not finish its call"
        assert receive.recv() == here.tobytes()
    finally:
        proc.kill()
        proc.join()


def in_thread(fn):
    """fn() run on a thread of its own; its result, or its exception raised."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            out["error"] = e
    t = threading.Thread(target=run)
    t.start()
    t.join(120)
    assert not t.is_alive(), "the call on the thread did not end"
    if "error" in out:
        raise out["error"]
    return out["value"]


@pytest.mark.parametrize("where", ["main thread", "other thread"])
def test_progress_reports_from_the_calling_thread(where):
    db = planted(np.random.default_rng(4), 8, 4.0, 6.0, 1)
    seeds = list(range(1, 41))
    calls = []

    def call():
        caller = threading.get_ident()
        rows = _engine.surrogate_maxima(db, seeds=seeds, cpus=3, progress=lambda d, t: calls.append(
            (d, t, threading.get_ident() == caller)))
        return rows
    rows = call() if where == "main thread" else in_thread(call)
    assert calls and calls[-1][:2] == (40, 40)
    assert all(t == 40 and same for _, t, same in calls)
    done = [d for d, _, _ in calls]
    assert done == sorted(set(done))
    # Off the main thread without progress the waiting thread has nothing
    # to poll; the rows are the same.
    assert in_thread(lambda: _engine.surrogate_maxima(db, seeds=seeds, cpus=3)).tobytes() \
        == rows.tobytes()


def test_progress_exception_ends_the_call():
    db = planted(np.random.default_rng(5), 8, 4.0, 6.0, 1)

    def progress(done, total):
        raise Boom("progress")
    with pytest.raises(Boom):
        _engine.surrogate_maxima(db, seeds=list(range(1, 10 ** 4)), progress=progress)


@pytest.mark.parametrize("kw, exc, msg", [
    (dict(), TypeError, "seeds is required"),
    (dict(seeds=[1, 0]), ValueError, "seeds must not be 0"),
    (dict(seeds=[1, "2"]), TypeError, "seeds must be a sequence of ints"),
    (dict(seeds=5), TypeError, "seeds must be a sequence of ints"),
    (dict(seeds=[2 ** 70]), OverflowError, None),
    (dict(seeds=[1], surr="q"), ValueError, "invalid surrogate generation method"),
    (dict(seeds=[1], rand="q"), ValueError, "invalid probability density function"),
    (dict(seeds=[1], zmin=0), ValueError, "zmin must be > 0"),
    (dict(seeds=[1], zmin=4, zmax=3), ValueError, "zmax must be >= zmin"),
    (dict(seeds=[1], width=-1.0), ValueError, "width must be >= 0"),
    (dict(seeds=[1], sigma=-1.0), ValueError, "sigma must not be negative"),
    (dict(seeds=[1], delta=0.0), ValueError, "delta must be positive"),
    (dict(seeds=[1], progress=3), TypeError, "progress must be callable or None"),
    (dict(seeds=[1], floors=2.0), TypeError, "floors must be a sequence of floats"),
    (dict(seeds=[1], floors=["x"]), TypeError, None),
])
def test_bad_arguments(kw, exc, msg):
    with pytest.raises(exc) as info:
        _engine.surrogate_maxima({"a": [1.0, 2.0], "b": [1.0, 2.0]}, **kw)
    if msg is not None:
        assert str(info.value) == msg


def leak_cases(db, seeds):
    def stop(done, total):
        raise Boom("stop")
    return [
        lambda: _engine.surrogate_maxima(db, width=0.004, seeds=seeds, cpus=2),
        lambda: _engine.surrogate_maxima(db, width=0.004, mix=0.5, seeds=seeds, surr="k",
                                         progress=lambda d, t: None),
        lambda: _engine.surrogate_maxima(db, width=0.004, seeds=seeds, progress=stop),
        lambda: _engine.surrogate_maxima(db, seeds=seeds + [0]),
        lambda: _engine.surrogate_maxima(db, seeds=[]),
    ]


def run_all(cases):
    for call in cases:
        try:
            call()
        except (Boom, ValueError):
            pass


def grown(cases, watched, rounds, batches=3):
    """Runs the cases (warm-up first), returns the least growth over
    `batches` batches of `rounds` rounds of the memory traced for Python
    objects, after checking that the reference counts of the watched
    objects are back.  A leak grows every batch; a cache of the interpreter
    filled on the way grows one."""
    for _ in range(max(rounds // 4, 2)):  # warm-up: the interpreter's and NumPy's caches
        run_all(cases)
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        growth = least_growth(cases, batches, rounds,
                              lambda: tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == refs
    return growth


def least_growth(cases, batches, rounds, measure=None):
    """The smallest growth of `measure()` over `batches` batches of `rounds`
    rounds each; by default the bytes malloc holds for the process (its
    resident memory where the C library cannot tell).  A leak grows it in
    every batch; a one-off growth (a cache filled, or with the resident
    memory a fresh arena for a worker thread) shows in one batch only."""
    if measure is None:
        measure = held_memory
    growth = []
    for _ in range(batches):
        gc.collect()
        before = measure()
        for _ in range(rounds):
            run_all(cases)
        gc.collect()
        growth.append(measure() - before)
    return min(growth)


def test_repeated_calls_leave_nothing_behind():
    # Cheap calls on three tiny trains, batches of 5 x 200 of them: one
    # object kept by one of the five cases (24 bytes with its reference)
    # would add 4.8 kB to every batch.
    tiny = {"a": [1.0, 2.0, 3.0], "b": [1.001, 2.0, 3.5], "c": [1.0, 2.0015, 3.0]}
    seeds = [1, 2, 3]
    traced = grown(leak_cases(tiny, seeds), [tiny, seeds, *tiny.values()],
                   10 if SANITIZED else 200)
    if not SANITIZED:  # there the sanitizer's leak detection looks at every block
        assert traced < 4000
    # Slower calls on 4 trains of 50000 events (400 kB each): one train set
    # or search buffer leaked per call would add at least 2 x 1.6 MB to
    # every batch of two rounds.
    rng = np.random.default_rng(6)
    big = {u: np.sort(rng.uniform(0, 100, 50000)) for u in range(4)}
    grown(leak_cases(big, seeds), [big, seeds, *big.values()], 1, batches=1)
    if not SANITIZED:  # freed blocks sit in the sanitizer's quarantine
        assert least_growth(leak_cases(big, seeds), 4, 2) < 1.5 * 2 ** 20


def test_ctrl_c_raises_keyboard_interrupt():
    with Child("maxima_ctrl_c", env=ENV) as child:
        assert child.line() == "start"
        child.interrupt()
        lines = child.rest()
    assert child.proc.returncode == 0, child.err
    assert lines[0] == "keyboard interrupt NoneType", lines
    assert float(lines[1].split()[1]) < 300  # stopped long before the end
    assert lines[2] == "handler kept"
    assert lines[3] == "next call 2"
