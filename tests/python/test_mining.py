"""tesmira against the brute-force reference on seeded random databases.

Event times lie on a grid of quarters and the widths are powers of two, so
every interval end point and every length is exact in binary floating
point: the engine and the reference must then agree on every closedness
decision, and supports agree to rounding.
"""
import math
import random

import pytest

import tsmovl
from reference import coincidence_count, mine, overlap_support

ALGOS = ["b", "f", "r", "i"]


def random_db(rng, nitems=None, maxcnt=12, span=20):
    n = nitems or rng.randint(3, 7)
    db = {}
    for k in range(n):
        cnt = rng.randint(0, maxcnt)
        db["n%d" % k] = [rng.randint(0, span * 4) * 0.25 for _ in range(cnt)]
    # Give some trains the events of another one (plus a few), so that
    # closed sets with several items and perfect extensions are common.
    if n >= 2 and rng.random() < 0.7:
        a, b = rng.sample(list(db), 2)
        db[b] = db[a] + db[b][: rng.randint(0, 2)]
    return db


def as_dict(pats):
    out = {}
    for p in pats:
        key = frozenset(p[0])
        assert len(key) == len(p[0]), "repeated item in %r" % (p,)
        assert key not in out, "set reported twice: %r" % (p,)
        out[key] = p[1]
    return out


def assert_same(got, want, ctx):
    assert set(got) == set(want), (
        "%s\nmissing: %s\nextra: %s" % (
            ctx, sorted(map(sorted, set(want) - set(got))),
            sorted(map(sorted, set(got) - set(want)))))
    for s, v in want.items():
        assert math.isclose(got[s], v, rel_tol=1e-9, abs_tol=1e-12), (ctx, sorted(s), got[s], v)


def cases(count, seed):
    rng = random.Random(seed)
    for i in range(count):
        db = random_db(rng)
        width = rng.choice([0.5, 1.0])
        supp = rng.choice([1.0, 1.5, 2.0, 3.0])
        yield i, db, width, supp, rng


@pytest.mark.parametrize("algo", ALGOS)
@pytest.mark.parametrize("target", ["a", "c", "m"])
def test_matches_reference_without_limits(algo, target):
    for i, db, width, supp, _ in cases(150, 1000 + ord(target)):
        want = mine(db, width, supp, target, zmin=1)
        for mode in ("", "x"):
            got = as_dict(tsmovl.tesmira(db, target, width, supp, zmin=1, algo=algo, mode=mode))
            assert_same(got, want, (i, algo, target, mode, db, width, supp))


@pytest.mark.parametrize("algo", ["b", "f"])
@pytest.mark.parametrize("target", ["a", "c", "m"])
def test_matches_reference_with_size_limits(algo, target):
    for i, db, width, supp, rng in cases(150, 2000 + ord(target)):
        zmin = rng.randint(1, 3)
        zmax = rng.randint(zmin, 4)
        want = mine(db, width, supp, target, zmin=zmin, zmax=zmax)
        for mode in ("", "x"):
            got = as_dict(tsmovl.tesmira(db, target, width, supp, zmin, zmax, algo=algo,
                                         mode=mode))
            assert_same(got, want, (i, algo, target, mode, zmin, zmax, db, width, supp))


@pytest.mark.parametrize("algo", ["r", "i"])
@pytest.mark.parametrize("target", ["a", "c"])
def test_repository_searches_with_size_limits(algo, target):
    for i, db, width, supp, rng in cases(150, 3000 + ord(target)):
        zmin = rng.randint(1, 3)
        zmax = rng.randint(zmin, 4)
        want = mine(db, width, supp, target, zmin=zmin, zmax=zmax)
        got = as_dict(tsmovl.tesmira(db, target, width, supp, zmin, zmax, algo=algo))
        assert_same(got, want, (i, algo, target, zmin, zmax, db, width, supp))


@pytest.mark.parametrize("algo", ALGOS)
def test_border_filters_delivered_sets(algo):
    for i, db, width, supp, rng in cases(100, 4000):
        border = [rng.choice([0, 0, 1.0, 2.0, 3.5, 100.0]) for _ in range(rng.randint(0, 5))]
        for target in ("a", "c", "m"):
            want = mine(db, width, supp, target, zmin=1, border=border)
            got = as_dict(tsmovl.tesmira(db, target, width, supp, zmin=1, algo=algo,
                                         border=border))
            assert_same(got, want, (i, algo, target, border, db, width, supp))


@pytest.mark.parametrize("algo", ["b", "f", "r", "i"])
def test_mixed_support_all_sets(algo):
    # With mix > 0 the interval-list intersection runs as the repository search.
    for i, db, width, supp, _ in cases(100, 5000):
        want = mine(db, width, supp, "a", zmin=1, mix=0.5)
        got = as_dict(tsmovl.tesmira(db, "a", width, supp, zmin=1, algo=algo, mix=0.5,
                                     mode="x"))
        assert_same(got, want, (i, algo, db, width, supp))


@pytest.mark.parametrize("algo", ["b", "f", "r"])
@pytest.mark.parametrize("target", ["c", "m"])
def test_mixed_support_closed_and_maximal(algo, target):
    for i, db, width, supp, _ in cases(100, 6000 + ord(target)):
        want = mine(db, width, supp, target, zmin=1, mix=0.5)
        got = as_dict(tsmovl.tesmira(db, target, width, supp, zmin=1, algo=algo, mix=0.5,
                                     mode="x"))
        assert_same(got, want, (i, algo, target, db, width, supp))


def test_more_than_fourteen_trains_agree_with_reference():
    # 16 nearly identical trains: the support computation of the whole set
    # takes the heap path, the reference has no such distinction.
    rng = random.Random(7)
    base = sorted(rng.randint(0, 200) * 0.25 for _ in range(30))
    db = {k: [t + rng.choice([0, 0, 0.25]) for t in base] for k in range(16)}
    want = {frozenset(db): overlap_support(list(db.values()), 1.0)}
    for algo in ALGOS:
        got = as_dict(tsmovl.tesmira(db, "m", 1.0, 2, zmin=15, algo=algo))
        assert_same(got, want, algo)
    cnt = coincidence_count(list(db.values()), 1.0)
    for algo in ("b", "f", "r"):
        got = as_dict(tsmovl.tesmira(db, "m", 1.0, 2, zmin=15, algo=algo, mix=1.0))
        assert got == {frozenset(db): cnt}, algo


# Worked examples of the support definitions, through the public function.
@pytest.mark.parametrize("trains, width, overlap, count", [
    ([[0, 0.5, 4]], 1.0, 2.5, 3),
    ([[4], [4.5]], 1.0, 0.5, 1),
    ([[4], [5]], 1.0, 0.0, 1),
    ([[4, 4.5], [4.25]], 1.0, 1.0, 1),
])
def test_worked_support_examples(trains, width, overlap, count):
    db = dict(enumerate(trains))
    z = len(trains)
    full = frozenset(db)
    for algo in ALGOS:
        got = as_dict(tsmovl.tesmira(db, "a", width, 1e-9, zmin=z, zmax=z, algo=algo))
        assert got == ({full: pytest.approx(overlap)} if overlap > 0 else {}), algo
    for mix, want in ((1.0, float(count)), (0.5, 0.5 * overlap + 0.5 * count)):
        got = as_dict(tsmovl.tesmira(db, "a", width, 1e-9, zmin=z, zmax=z, algo="b", mix=mix))
        assert got == {full: pytest.approx(want)}, mix


def test_width_zero_never_gives_nan():
    db = {"a": [1.0, 2.0, 3.0], "b": [1.0, 2.0, 3.5], "c": [1.0, 2.5]}
    for algo in ALGOS:
        for target in ("a", "c", "m"):
            assert tsmovl.tesmira(db, target, 0.0, 1, zmin=1, algo=algo) == []
    # Only the coincidence count can find sets: events at exactly equal times.
    for algo in ("b", "f", "r"):
        got = as_dict(tsmovl.tesmira(db, "a", 0.0, 2, zmin=1, algo=algo, mix=1.0))
        assert got == {frozenset("a"): 3.0, frozenset("b"): 3.0, frozenset("c"): 2.0,
                       frozenset("ab"): 2.0}, algo
        assert got == mine(db, 0.0, 2, "a", zmin=1, mix=1.0)
