"""tesmwox against brute-force cover quantities on seeded random databases.

Event times lie on a grid of quarters and the widths are powers of two, so
every interval end point and every length (and so s, r and n) is exact in
binary floating point; the similarity formulas are then evaluated from the
same exact numbers on both sides.

The search is depth-first along a fixed item order: the node of a set P
holds the extensions P + y that passed the support and the similarity
threshold, and only those are combined further.  So the set (x1, ..., xk),
items in search order, is reached exactly when for every d the sets
{x1, ..., x(d-1), xm} with m >= d all pass.  The order is read off the
reported item tuples of a run with similarity threshold 0 (every frequent
set is reported, in search order).
"""
import gc
import math
import random
import sys
from itertools import combinations

import numpy as np
import pytest

import tsmovl
from hostile import rss
from reference import GENERIC_DEFAULT, cover_quantities, cover_similarity

ALGOS = ["b", "f", "r", "i"]
MEASURES = list("rkjdsmftnob")
WORDS = {"r": "russel_rao", "k": "kulczynski", "j": "tanimoto", "d": "czekanowski",
         "s": "sokal_sneath_1", "m": "hamming", "f": "faith", "t": "rogers_tanimoto",
         "n": "gower_legendre", "o": "sokal_sneath_3", "b": "baroni_buser"}
# Coefficient lists of the generic measure: ints and floats, 1 to 8 numbers
# (the rest keep their defaults), a list longer than 8 (the tail is ignored),
# and denominators that vanish (every set then has similarity +inf).
GENERIC = [
    None,
    [2],
    (1, 1),
    [0.5, -1, 2],
    [1, 0, 0, 1],
    [1.5, 0.25, 0, 0, 2],
    [1, 0.5, 0, 0, 1, -1, 1],
    [2, 1, 0.5, -1, 1.5, 0.25, 1, 3],
    [0.3, 0.7, 0.1, 0.9, 0.2, 1.1, 0.6, 0.4],
    [1, 1, 1, 1, 1, 1, 1, 1, 99, -99],
    [3, -2, 1, 0.5, 0, 0, 0, 0],
    [1, 0, 0, 0, 0, 0, 0],
]


def coefficients(simps):
    if simps is None:
        return GENERIC_DEFAULT
    given = list(simps)[:8]
    return tuple(given) + tuple(GENERIC_DEFAULT[len(given):])


def random_db(rng):
    n = rng.randint(3, 7)
    db = {}
    for k in range(n):
        cnt = rng.randint(1 if k == 0 else 0, 12)
        db["n%d" % k] = [rng.randint(0, 80) * 0.25 for _ in range(cnt)]
    # Copies of one train (plus a few events) make larger frequent sets and
    # equal supports of a set and its superset common.
    if rng.random() < 0.7:
        a, b = rng.sample(list(db), 2)
        db[b] = db[a] + db[b][: rng.randint(0, 2)]
    # Shared events of a group (some a quarter apart) make sets of three and
    # more items frequent.
    if rng.random() < 0.6:
        group = rng.sample(list(db), rng.randint(2, min(4, n)))
        for _ in range(rng.randint(3, 6)):
            t = rng.randint(0, 80) * 0.25
            for m in group:
                db[m].append(t + rng.choice([0, 0, 0.25]))
    return db


class Case:
    """A database with its parameters and the brute-force (s, r, n) of every
    set that reaches the minimum support."""

    def __init__(self, rng):
        self.db = random_db(rng)
        self.width = rng.choice([0.5, 1.0])
        self.supp = rng.choice([1.0, 1.5, 2.0, 3.0])
        times = [t for ts in self.db.values() for t in ts]
        lo, hi = math.floor(min(times)), math.ceil(max(times))
        if rng.random() < 0.5:
            self.range = {}                  # defaults: floor/ceil of the data
            self.beg, self.end = lo, hi
        else:                                # narrower than the data
            self.beg = lo + rng.randint(1, 12) * 0.25
            self.end = max(hi - rng.randint(1, 12) * 0.25, self.beg + 2)
            self.range = dict(beg=self.beg, end=self.end)
        self.quant = {}
        items = list(self.db)
        for k in range(1, len(items) + 1):
            for c in combinations(items, k):
                q = cover_quantities([self.db[i] for i in c], self.width, self.beg, self.end)
                if q[0] >= self.supp:
                    self.quant[frozenset(c)] = q

    def run(self, **kw):
        args = dict(self.range, zmin=1, report="aw")
        args.update(kw)
        if args.get("simps", 0) is None:
            del args["simps"]                # omitted: the default coefficients
        return tsmovl.tesmwox(self.db, width=self.width, supp=self.supp, **args)

    def ctx(self):
        return dict(db=self.db, width=self.width, supp=self.supp, beg=self.beg, end=self.end)


_CASES = []


def cases():
    if not _CASES:
        rng = random.Random(20240611)
        _CASES.extend(Case(rng) for _ in range(40))
    return _CASES


def as_dict(pats):
    out = {}
    for p in pats:
        key = frozenset(p[0])
        assert len(key) == len(p[0]), "repeated item in %r" % (p,)
        assert key not in out, "set reported twice: %r" % (p,)
        out[key] = p
    return out


def close(a, b):
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12) or a == b


def passes(v, thr):
    """Threshold test of a brute-force value; None when rounding could
    decide it either way (such sets are left out of the comparison)."""
    if math.isfinite(v) and abs(v - thr) <= 1e-9 * max(1.0, abs(thr)):
        return None
    return v >= thr


def search_order(case, algo):
    """Reported tuple of every frequent set, from a run with sim 0."""
    got = as_dict(case.run(target="a", simcov="j", sim=0.0, algo=algo))
    assert set(got) == set(case.quant), (algo, case.ctx())
    for key, (items, s, w) in got.items():
        qs, qr, _ = case.quant[key]
        assert close(s, qs) and close(w, qs / qr), (algo, items, s, w, qs, qr, case.ctx())
    return {k: p[0] for k, p in got.items()}


def expected_family(case, order, measure, coeffs, thr):
    """{set: (s, sim)} of the sets the search reaches, and the sets too close
    to the threshold to call."""
    sims = {k: cover_similarity(measure, *q, coeffs) for k, q in case.quant.items()}
    want, unsure = {}, set()
    for key, items in order.items():
        verdicts = [passes(sims[frozenset(items[:d] + (items[m],))], thr)
                    for d in range(len(items)) for m in range(d, len(items))]
        if False in verdicts:
            continue
        if None in verdicts:
            unsure.add(key)
        else:
            want[key] = (case.quant[key][0], sims[key])
    return want, unsure, sims


def thresholds(sims):
    """sim 0 and, when possible, a percentage between two distinct values."""
    vals = sorted({v for v in sims.values() if math.isfinite(v) and v > 0})
    out = [0.0]
    if len(vals) >= 2:
        k = len(vals) // 2
        out.append((vals[k - 1] + vals[k]) / 2 * 100)
    return out


def check_measure(simcov, measure, simps, coeffs):
    for ci, case in enumerate(cases()):
        for algo in ALGOS:
            order = search_order(case, algo)
            sims = {k: cover_similarity(measure, *q, coeffs) for k, q in case.quant.items()}
            for sim in thresholds(sims):
                thr = sim * 0.01
                want, unsure, _ = expected_family(case, order, measure, coeffs, thr)
                ctx = (ci, simcov, simps, algo, sim, case.ctx())
                got = as_dict(case.run(target="a", simcov=simcov, simps=simps, sim=sim,
                                       algo=algo))
                assert set(got) - unsure == set(want), (
                    ctx, sorted(map(sorted, set(want) - set(got))),
                    sorted(map(sorted, set(got) - set(want) - unsure)))
                for key, (items, s, w) in got.items():
                    qs, qr, qn = case.quant[key]
                    assert close(s, qs), (ctx, items, s, qs)
                    assert close(w, sims[key]), (ctx, items, w, sims[key], (qs, qr, qn))
                    assert s >= case.supp and (w >= thr or key in unsure), (ctx, items)
                    for k in range(1, len(items)):   # every prefix passes, too
                        assert sims[frozenset(items[:k])] >= thr or key in unsure, (ctx, items)
                if sim == 0 and measure != "g":
                    # no named measure is negative: all frequent sets
                    assert set(got) == set(case.quant), ctx
                check_closed_and_maximal(case, algo, simcov, simps, sim, got, ctx)


def check_closed_and_maximal(case, algo, simcov, simps, sim, every, ctx):
    for target in ("c", "m"):
        got = as_dict(case.run(target=target, simcov=simcov, simps=simps, sim=sim, algo=algo))
        if algo in ("b", "f"):
            # no repository: the target does not filter
            assert got == every, (target, ctx)
            continue
        assert set(got) <= set(every), (target, ctx)
        for key, p in got.items():
            assert p == every[key], (target, ctx, p, every[key])
            for other, q in got.items():
                if key < other:
                    assert target == "c" and q[1] != p[1], (
                        "%s reported with its superset %s" % (p, q), target, ctx)


@pytest.mark.parametrize("measure", MEASURES)
def test_named_measures_match_brute_force(measure):
    check_measure(measure, measure, [5, "ignored"], GENERIC_DEFAULT)


@pytest.mark.parametrize("simps", GENERIC, ids=str)
def test_generic_measure_matches_brute_force(simps):
    check_measure("g", "g", simps, coefficients(simps))


def test_measure_words_equal_letters():
    case = cases()[3]
    for letter, word in WORDS.items():
        assert case.run(simcov=word, sim=1) == case.run(simcov=letter, sim=1), word
    assert case.run(simcov="generic", simps=[1, 1], sim=1) == \
        case.run(simcov="g", simps=[1, 1], sim=1)


def test_size_limits_filter_reported_sets_only():
    for ci, case in enumerate(cases()[:15]):
        for algo in ALGOS:
            every = as_dict(case.run(target="a", simcov="d", sim=60, algo=algo))
            for zmin, zmax in ((2, 0), (1, 2), (2, 3), (3, 3)):
                got = as_dict(case.run(target="a", simcov="d", sim=60, algo=algo, zmin=zmin,
                                       zmax=zmax))
                want = {k: p for k, p in every.items()
                        if zmin <= len(k) and (zmax <= 0 or len(k) <= zmax)}
                assert got == want, (ci, algo, zmin, zmax, case.ctx())


def test_none_measure_equals_tesmira():
    rng = random.Random(99)
    for case in cases():
        for algo in ALGOS:
            for target in ("a", "c", "m"):
                mode = rng.choice(["", "x", "e", "0", "xe"])
                border = rng.choice([None, [0, 0, 2.5, 1.5]])
                extra = {} if border is None else dict(border=border)
                for report in ("a", "#"):
                    want = tsmovl.tesmira(case.db, target, case.width, case.supp, zmin=1,
                                          report=report, algo=algo, mode=mode.replace("e", ""),
                                          **extra)
                    for simcov in ("x", "none"):
                        got = tsmovl.tesmwox(case.db, target, case.width, case.supp,
                                             simcov=simcov, sim=90, zmin=1, report=report,
                                             algo=algo, mode=mode, **case.range, **extra)
                        assert got == want, (simcov, algo, target, mode, report, case.ctx())


def spectrum_of(pats):
    out = {}
    for p in pats:
        lo, hi = out.get(len(p[0]), (math.inf, -math.inf))
        out[len(p[0])] = (min(lo, p[1]), max(hi, p[1]))
    return out


@pytest.mark.parametrize("simcov", ["j", "d", "r"])
def test_exchange_swaps_support_and_similarity(simcov):
    for ci, case in enumerate(cases()):
        for algo in ALGOS:
            plain = case.run(target="a", simcov=simcov, sim=30, algo=algo)
            swapped = case.run(target="a", simcov=simcov, sim=30, algo=algo, mode="e")
            # Every similarity here is at most 1 and the minimum support is at
            # least 1: sets only survive when the reporter's minimum is the
            # minimum similarity.
            assert swapped == [(p[0], p[2], p[1]) for p in plain], (ci, algo, case.ctx())
            assert case.run(target="a", simcov=simcov, sim=30, algo=algo, mode="e",
                            report="Sw") == [(p[0], p[2] * 100, p[1]) for p in plain]


def test_spectrum_counts_the_reported_supports():
    for ci, case in enumerate(cases()):
        for algo in ALGOS:
            pats = case.run(target="a", simcov="j", sim=30, algo=algo)
            assert case.run(target="a", simcov="j", sim=30, algo=algo, report="#") == \
                spectrum_of(pats), (ci, algo, case.ctx())


def test_exchange_spectrum_counts_the_similarities():
    # With the exchange the reporter receives the similarities as supports,
    # so its spectrum must count them, also where they lie below the
    # minimum support (here all of them: Jaccard <= 1 < 1.5).
    db = {"a": [1.0, 2.0, 3.0, 4.0], "b": [1.0, 2.0, 3.0, 4.5], "c": [1.5, 3.0, 9.0]}
    kw = dict(simcov="j", sim=10, zmin=1, mode="e")
    pats = tsmovl.tesmwox(db, "a", 1.0, 1.5, report="a", **kw)
    assert spectrum_of(pats) == {1: (1.0, 1.0), 2: (0.5, 0.75), 3: (4 / 9, 4 / 9)}
    assert tsmovl.tesmwox(db, "a", 1.0, 1.5, report="#", **kw) == spectrum_of(pats)


def test_sim_is_a_percentage():
    # a and b: s = 1, r = 2, Jaccard exactly 0.5; c only widens the range.
    db = {"a": [1.0, 3.0], "b": [1.0], "c": [0.0, 5.0]}

    def pairs(sim):
        return [p for p in tsmovl.tesmwox(db, "a", 1.0, 1.0, "j", sim=sim, zmin=2,
                                          report="aw")]
    assert pairs(50) == [(("b", "a"), 1.0, 0.5)] or pairs(50) == [(("a", "b"), 1.0, 0.5)]
    assert pairs(50.001) == []
    assert pairs(0.6) == pairs(50)      # 0.006, not 0.6
    with_e = tsmovl.tesmwox(db, "a", 1.0, 1.0, "j", sim=50, zmin=2, report="aw", mode="e")
    assert [(p[0], p[2], p[1]) for p in with_e] == pairs(50)
    assert tsmovl.tesmwox(db, "a", 1.0, 1.0, "j", sim=50.001, zmin=2, mode="e") == []


def test_range_is_clipped_and_sets_n():
    # One train with events at 2 and 4 (width 1): [1.5, 2.5] and [3.5, 4.5].
    db = {"a": [2.0, 4.0]}

    def one(**kw):
        (p,) = tsmovl.tesmwox(db, "a", 1.0, 0.1, "r", sim=0, zmin=1, report="aw", **kw)
        return p[1], p[2]
    assert one() == (1.0, 0.5)                            # range [2, 4]
    assert one(beg=0.0, end=10.0) == (2.0, 0.2)
    assert one(beg=2.25, end=4.0) == (0.75, 0.75 / 1.75)
    assert one(beg=2.0, end=3.0) == (0.5, 0.5)            # the event at 4 lies outside


@pytest.mark.parametrize("simcov", MEASURES + ["g"])
def test_width_zero_gives_empty_results(simcov):
    db = {"a": [1.0, 2.0, 3.0], "b": [1.0, 2.0, 3.0], "c": [1.0, 2.5]}
    for target in ("a", "c", "m"):
        for mode in ("", "e"):
            for algo in ALGOS:
                kw = dict(simcov=simcov, sim=0, zmin=1, algo=algo, mode=mode)
                assert tsmovl.tesmwox(db, target, 0.0, 1e-9, report="aw", **kw) == []
                assert tsmovl.tesmwox(db, target, 0.0, 1e-9, report="#", **kw) == {}
                assert tsmovl.tesmwox(db, target, 0.0, 1e-9, report="aw", beg=0, end=4,
                                      **kw) == []


def test_reference_counts_are_unchanged():
    key = "".join(["ke", "y"])
    big = 12345.678
    times = [1.0, 2.0, 3.0, big]
    simps = [1, big, 0.5]
    bad = ["x", big]
    border = [0, 0, big]
    objs = [key, big, times, simps, bad, border]
    db = {key: times, "b": [1.0, 2.0, 3.0]}
    gc.collect()
    before = [sys.getrefcount(o) for o in objs]
    for _ in range(200):
        tsmovl.tesmwox(db, "a", 1.0, 1.0, "g", simps=simps, sim=0, zmin=1, border=border)
        tsmovl.tesmwox(db, "c", 1.0, 1.0, "g", simps=simps, sim=0, zmin=1, report="#")
        tsmovl.tesmwox([(key, iter(times))], "a", 1.0, 1.0, "j", simps=bad, zmin=1)
        with pytest.raises(TypeError):
            tsmovl.tesmwox(db, simcov="g", simps=bad)
        with pytest.raises(TypeError):
            tsmovl.tesmwox({key: [big, "x"]}, simcov="g", simps=simps)
        with pytest.raises(TypeError):
            tsmovl.tesmwox(db, simcov="j", border=[0, key])
        with pytest.raises(ValueError):
            tsmovl.tesmwox(db, simcov="j", sim=-1)
    gc.collect()
    assert [sys.getrefcount(o) for o in objs] == before


def test_repeated_calls_do_not_grow_memory():
    # 4 trains of 20000 events: the interval lists of one run take several
    # MB, so a search buffer or train set leaked per call would add far more
    # than the bound over the loop.
    rng = np.random.default_rng(5)
    base = np.sort(rng.integers(0, 400000, 20000)) * 0.25
    db = {k: base + 0.25 * k for k in range(4)}
    failing = dict(db, bad=[1.0, "x"])
    for _ in range(3):
        tsmovl.tesmwox(db, "c", 1.0, 2, "j", sim=1)
    start = rss()
    for _ in range(40):
        assert tsmovl.tesmwox(db, "c", 1.0, 2, "j", sim=1, report="#")
        assert tsmovl.tesmwox(db, "a", 1.0, 2, "b", sim=1, zmin=3)
        assert tsmovl.tesmwox(db, "m", 1.0, 1e9, "g", simps=[1, 2, 3]) == []
        with pytest.raises(TypeError):
            tsmovl.tesmwox(failing)
    assert rss() - start < 16 * 2 ** 20


def test_no_python_objects_left_behind():
    import tracemalloc
    db = {"a": [1.0, 2.0, 3.0, 4.0], "b": [1.0, 2.0, 3.0, 4.5], "c": [1.5, 3.0, 9.0]}
    for _ in range(20):
        tsmovl.tesmwox(db, "a", 1.0, 1, "j", sim=0, zmin=1)
    tracemalloc.start()
    snap = tracemalloc.take_snapshot()
    for _ in range(2000):
        tsmovl.tesmwox(db, "a", 1.0, 1, "j", sim=0, zmin=1, report="[aSw")
        tsmovl.tesmwox(db, "a", 1.0, 1, "g", simps=(1, 0.5), sim=0, zmin=1, report="|")
    grown = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(snap, "filename"))
    tracemalloc.stop()
    # one leaked pattern (a few tuples and floats) per call would exceed this
    assert grown < 100_000
