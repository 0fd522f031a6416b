"""genpsp: spectra of surrogate data, observed through the public function.

The identity method and the methods that keep the data when they apply no
displacement give the spectrum of the data itself, which tesmira computes
independently.  A threaded run is compared with single-threaded runs of
each worker's share (worker i mines its data sets with seed + i).  Progress
output, Ctrl-C and the worker threads are observed in child processes.
"""
import gc
import json
import math
import os
import random
import sys
import time

import numpy as np
import pytest

import tsmovl
from children import Child, run
from hostile import rss

ALGOS = ["b", "f", "r", "i"]
SURR = {
    "i": ["ident", "identity"],
    "r": ["random", "randomize"],
    "d": ["dither", "displace", "jitter"],
    "s": ["shift"],
    "k": ["kernel", "kernest"],
    "p": ["perm", "permute"],
    "b": ["block", "blocked", "blkperm", "blockperm"],
}
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def random_db(rng, offset=0.0):
    """Times on quarters (plus offset), some trains copies of others."""
    n = rng.randint(3, 7)
    db = {}
    for k in range(n):
        cnt = rng.randint(1 if k == 0 else 0, 12)
        db["n%d" % k] = [rng.randint(0, 80) * 0.25 + offset for _ in range(cnt)]
    if rng.random() < 0.7:
        a, b = rng.sample(list(db), 2)
        db[b] = db[a] + db[b][: rng.randint(0, 2)]
    return db


def merged(spectra):
    """Sum of spectra in "=" form as {size: (min, max)}."""
    out = {}
    for psp in spectra:
        for z, lo, hi in psp:
            a, b = out.get(z, (math.inf, -math.inf))
            out[z] = (min(a, lo), max(b, hi))
    return dict(sorted(out.items()))


def shares(cnt, cpus):
    per = -(-cnt // cpus)
    out = []
    while cnt > 0 and len(out) < cpus:
        out.append(min(per, cnt))
        cnt -= per
    return out


@pytest.mark.parametrize("algo", ALGOS)
def test_identity_gives_the_spectrum_of_the_data(algo):
    rng = random.Random(100 + ord(algo))
    for i in range(60):
        db = random_db(rng)
        width = rng.choice([0.5, 1.0])
        supp = rng.choice([1, 2, 3])
        target = rng.choice(["a", "c", "m"])
        zmin = rng.randint(1, 2)
        zmax = rng.choice([-1, 0, zmin, zmin + 1])
        mix = rng.choice([0.0, 0.0, 0.5])
        mode = rng.choice(["", "x", "0", "ax", "1e"])   # only "x" has an effect
        report = rng.choice(["#", "=", "-", "|", "a", ""])
        want = tsmovl.tesmira(db, target, width, supp, zmin, zmax, algo=algo, mix=mix,
                              mode="x" if "x" in mode else "",
                              report=report if report in "#=-|" and report else "|")
        got = tsmovl.genpsp(db, target, width, supp, zmin, zmax, report, algo, mode, mix,
                            cnt=rng.choice([1000, 7, 1, 0, -5]), surr=rng.choice(["i"] + SURR["i"]),
                            seed=rng.randint(1, 99), cpus=rng.choice([1, 4, 0]))
        assert got == want, (i, target, zmin, zmax, mix, mode, report, db, width, supp)


def test_identity_with_a_range_removes_the_events_outside():
    rng = random.Random(7)
    for i in range(40):
        db = random_db(rng)
        beg = rng.randint(0, 40) * 0.25
        end = beg + rng.randint(0, 60) * 0.25
        inside = {k: [t for t in ts if beg <= t <= end] for k, ts in db.items()}
        for target in ("a", "c"):
            want = tsmovl.tesmira(inside, target, 1.0, 1, zmin=1, report="=")
            got = tsmovl.genpsp(db, target, 1.0, 1, zmin=1, report="=", surr="i",
                                beg=beg, end=end)
            assert got == want, (i, beg, end, db)


def test_minimum_support_is_rounded_up():
    # Train a alone has support 2.75 (width 1), b 2.0, together 2.0.
    db = {"a": [0.0, 1.0, 1.75], "b": [0.0, 1.0]}

    def spectrum(supp, **kw):
        return tsmovl.genpsp(db, "a", 1.0, supp, zmin=1, **kw)
    assert tsmovl.tesmira(db, "a", 1.0, 2.5, zmin=1, report="#") == {1: (2.75, 2.75)}
    assert spectrum(2.5, surr="i") == tsmovl.tesmira(db, "a", 1.0, 3, zmin=1, report="#") == {}
    assert spectrum(-2.5, surr="i") == {}
    assert spectrum(2, surr="i") == {1: (2.0, 2.75), 2: (2.0, 2.0)}
    assert spectrum(1.2, surr="i") == spectrum(2, surr="i")
    kw = dict(surr="d", sigma=0.3, cnt=30, seed=3, cpus=1)
    assert spectrum(1.5, **kw) == spectrum(2, **kw)
    assert spectrum(2.5, **kw) == spectrum(3, **kw)


@pytest.mark.parametrize("surr, delta", [("d", 0.03), ("dither", 0.03), ("s", 0.03),
                                          ("shift", 0.03), ("b", 0.25), ("blkperm", 0.25)])
def test_zero_dispersion_surrogates_keep_the_data(surr, delta):
    # No event lies on a whole number, so none sits on the upper end of the
    # range (which a zero displacement wraps to the lower end).  With blocks
    # of a quarter every block holds one distinct time, and permuting equal
    # times among the trains that hold them changes nothing.
    rng = random.Random(31)
    for i in range(25):
        db = random_db(rng, offset=0.125)
        target = rng.choice(["a", "c", "m"])
        want = tsmovl.tesmira(db, target, 0.5, 1, zmin=1, report="=")
        for cpus in (1, 3):
            got = tsmovl.genpsp(db, target, 0.5, 1, zmin=1, report="=", cnt=5, surr=surr,
                                rand=rng.choice("rtg"), sigma=0, delta=delta, seed=i + 1,
                                cpus=cpus)
            assert got == want, (i, surr, cpus, target, db)


@pytest.mark.parametrize("surr", ["p", "k"])
def test_zero_dispersion_resampling_of_equal_times_keeps_the_data(surr):
    db = {"a": [5.125, 5.125, 5.125], "b": [5.125, 5.125], "c": [5.125], "d": []}
    want = tsmovl.tesmira(db, "a", 1.0, 1, zmin=1, report="=")
    assert want == [(1, 1.0, 1.0), (2, 1.0, 1.0), (3, 1.0, 1.0)]
    assert tsmovl.genpsp(db, "a", 1.0, 1, zmin=1, report="=", cnt=20, surr=surr, sigma=0,
                         seed=4, cpus=2) == want


def spike_db(seed):
    rng = random.Random(seed)
    db = {"n%d" % k: [rng.uniform(0, 20) for _ in range(30)] for k in range(6)}
    for g in range(4):
        members = rng.sample(sorted(db), 2 + g % 3)
        for _ in range(8):
            t = rng.uniform(0, 20)
            for m in members:
                db[m].append(t + rng.uniform(-0.01, 0.01))
    return db


DB = spike_db(1)
W = 0.05


def test_fixed_seed_repeats_and_the_seed_matters():
    for surr in "rdskpb":
        for cpus in (1, 3):
            kw = dict(cnt=12, surr=surr, sigma=0.02, delta=0.5, seed=7, cpus=cpus, report="=")
            first = tsmovl.genpsp(DB, "a", W, 1, zmin=1, **kw)
            assert first, (surr, cpus)
            for _ in range(3):
                assert tsmovl.genpsp(DB, "a", W, 1, zmin=1, **kw) == first, (surr, cpus)
        seeded = [tsmovl.genpsp(DB, "a", W, 1, zmin=1, cnt=3, surr=surr, sigma=0.02, delta=0.5,
                                seed=s, cpus=1, report="=") for s in range(1, 6)]
        assert len({repr(x) for x in seeded}) > 1, surr


@pytest.mark.parametrize("cnt, cpus, surr", [
    (10, 4, "p"),   # shares 3, 3, 3, 1
    (5, 4, "d"),    # 2, 2, 1: three workers
    (3, 8, "b"),    # more processors than data sets: 1, 1, 1
    (7, 2, "k"),
    (2, 2, "r"),
    (6, 3, "s"),
])
def test_threaded_run_is_the_sum_of_the_worker_shares(cnt, cpus, surr):
    for target, seed in (("a", 11), ("c", 12345)):
        kw = dict(surr=surr, sigma=0.02, delta=0.5)
        got = tsmovl.genpsp(DB, target, W, 1, zmin=1, report="=", cnt=cnt, seed=seed,
                            cpus=cpus, **kw)
        parts = [tsmovl.genpsp(DB, target, W, 1, zmin=1, report="=", cnt=share, seed=seed + i,
                               cpus=1, **kw)
                 for i, share in enumerate(shares(cnt, cpus))]
        assert merged([got]) == merged(parts), (target, seed)


@pytest.mark.parametrize("surr", sorted(set(SURR) - {"i"}))
def test_every_method_gives_a_well_formed_spectrum(surr):
    top = max(len(ts) for ts in DB.values())
    for target, supp, zmin, zmax in (("a", 1, 1, 3), ("c", 2.5, 2, -1), ("m", 1, 2, 4)):
        kw = dict(cnt=8, surr=surr, sigma=0.02, delta=0.5, seed=5, cpus=2)
        d = tsmovl.genpsp(DB, target, W, supp, zmin, zmax, "#", **kw)
        assert d, (surr, target)
        for z, pair in d.items():
            assert type(z) is int and zmin <= z <= (zmax if zmax > 0 else len(DB))
            lo, hi = pair
            assert type(lo) is float and type(hi) is float
            # every method keeps the number of events of each train, and a
            # set's support never exceeds the size of its smallest train
            assert math.ceil(supp) <= lo <= hi <= top, (surr, target, z, pair)
        rows = [(z, lo, hi) for z, (lo, hi) in d.items()]
        assert rows == sorted(rows)
        assert tsmovl.genpsp(DB, target, W, supp, zmin, zmax, "=", **kw) == rows
        assert tsmovl.genpsp(DB, target, W, supp, zmin, zmax, "-", **kw) == rows
        assert tsmovl.genpsp(DB, target, W, supp, zmin, zmax, "|", **kw) == \
            [list(c) for c in zip(*rows)]
        assert tsmovl.genpsp(DB, target, W, supp, zmin, zmax, "", **kw) == \
            [list(c) for c in zip(*rows)]
        for word in SURR[surr]:
            assert tsmovl.genpsp(DB, target, W, supp, zmin, zmax, "#",
                                 **dict(kw, surr=word)) == d, word


@pytest.mark.parametrize("cnt, surr, cpus, counts", [
    (100, "p", 1, [20, 40, 60, 80, 100]),
    (100, "p", 4, [20, 40, 60, 80, 100]),
    (100, "r", 3, [20, 40, 60, 80, 100]),
    (99, "d", 2, [20, 40, 60, 80]),
    (19, "p", 4, []),
    (100, "i", 4, []),     # the identity runs once
])
def test_progress_counts_on_stderr(cnt, surr, cpus, counts):
    out = run("genpsp_progress", cnt, surr, cpus, timeout=120, env=ENV)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    assert out.stderr == "".join("%10d" % n + "\b" * 10 for n in counts)


def run_long(cpus, cnt, n, interrupt, workers):
    """Runs the child, samples its thread count while genpsp runs, and
    interrupts it (a call of hours) once all expected workers were seen.
    Returns the child's report and the largest thread count seen."""
    child = Child("genpsp_long_run", cpus, cnt, n, env=ENV)
    try:
        assert child.line() == "inside"
        seen = 0
        give_up = time.monotonic() + 30
        while child.proc.poll() is None:
            try:
                seen = max(seen, len(os.listdir("/proc/%d/task" % child.proc.pid)))
            except FileNotFoundError:
                break
            if interrupt and (seen >= 1 + workers or time.monotonic() > give_up):
                child.interrupt()
                break
            time.sleep(0.005)
        lines = child.rest(timeout=90)
    finally:
        err = child.close()
    assert child.proc.returncode == 0, err
    return json.loads(lines[-1]), seen, err


@pytest.mark.parametrize("cpus, cnt, workers", [
    (1, 4, 0),      # one processor: the calling thread mines
    (4, 1, 0),      # one data set: likewise
    (8, 3, 3),      # no more workers than data sets
    (2, 2, 2),
])
def test_worker_threads_started_and_ended(cpus, cnt, workers):
    rep, seen, err = run_long(cpus, cnt, 22, False, workers)
    assert rep["tasks_before"] == 1
    assert seen == 1 + workers
    assert rep["tasks_after"] == 1
    assert rep["error"] is None and not rep["keyboard_interrupt"]
    assert rep["sizes"] == list(range(1, 23))
    assert rep["handler_restored"] and rep["next_call_ok"]


@pytest.mark.parametrize("cpus", [1, 4, 0])
def test_ctrl_c_stops_every_worker(cpus):
    # One data set of 34 trains takes hours: the call only ends this soon
    # when the searches themselves stop on the interrupt.
    workers = 0 if cpus == 1 else (cpus or os.sysconf("SC_NPROCESSORS_ONLN"))
    rep, seen, err = run_long(cpus, 10 ** 6, 34, True, workers)
    assert seen == 1 + workers
    assert rep["error"] == "user abort"
    assert rep["keyboard_interrupt"]
    assert rep["handler_restored"]
    assert rep["tasks_after"] == 1
    assert rep["sizes"] is None
    assert rep["next_call_ok"]


def test_reference_counts_are_unchanged():
    key = "".join(["ke", "y"])
    big = 12345.678
    times = [1.0, 2.0, 3.0, big]
    db = {key: times, "b": [1.0, 2.0, 3.5]}
    objs = [key, big, times, db]
    gc.collect()
    before = [sys.getrefcount(o) for o in objs]
    for _ in range(100):
        tsmovl.genpsp(db, "a", 1.0, 1, zmin=1, cnt=4, seed=2, cpus=2)
        tsmovl.genpsp(db, "c", 1.0, 1, zmin=1, cnt=3, seed=2, cpus=1, report="|", surr="k")
        tsmovl.genpsp([(key, iter(times))], "a", 1.0, 1, zmin=1, report="=", surr="i")
        with pytest.raises(ValueError):
            tsmovl.genpsp(db, surr="Q")
        with pytest.raises(TypeError):
            tsmovl.genpsp({key: [big, "x"]})
        with pytest.raises(ValueError):
            tsmovl.genpsp([(key, times), (key, times)])
    gc.collect()
    assert [sys.getrefcount(o) for o in objs] == before


def test_repeated_runs_do_not_grow_memory():
    # 5 x 20000 events: every surrogate buffer and pool is about 800 kB, so
    # leaking one per call would add far more than the bound.
    rng = np.random.default_rng(3)
    db = {k: rng.uniform(0, 1000, 20000) for k in range(5)}
    failing = dict(db, bad=[1.0, "x"])
    calls = [dict(surr=s, cpus=c) for s in ("p", "k", "b", "s") for c in (1, 2)]
    for kw in calls:
        tsmovl.genpsp(db, supp=1e9, cnt=2, seed=1, **kw)
    start = rss()
    for _ in range(8):
        for kw in calls:
            assert tsmovl.genpsp(db, supp=1e9, cnt=2, seed=1, **kw) == {}
        with pytest.raises(TypeError):
            tsmovl.genpsp(failing)
    assert rss() - start < 16 * 2 ** 20


def test_no_python_objects_left_behind():
    import tracemalloc
    for _ in range(10):
        tsmovl.genpsp(DB, "a", W, 1, zmin=1, cnt=2, seed=1, cpus=1)
    tracemalloc.start()
    snap = tracemalloc.take_snapshot()
    for i in range(300):
        tsmovl.genpsp(DB, "a", W, 1, zmin=1, cnt=2, seed=1, cpus=2, report="#=|"[i % 3])
    grown = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(snap, "filename"))
    tracemalloc.stop()
    # one leaked spectrum (a container with a few numbers per size) per call
    # would exceed this
    assert grown < 50_000
