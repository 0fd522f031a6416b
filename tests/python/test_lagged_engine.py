"""Lagged patterns of the tesm engine module against a brute-force model.

The model enumerates every canonical lagged set (distinct units, lags on the
grid, smallest lag 0) of tiny data, takes each support from tsmovl.tesmira
on the member trains shifted back by their lags, and decides closedness and
maximality among the frequent ones by their one-member extensions up to
shift.  Times, widths and lag steps are multiples of 1/1024 s, so that every
support is exact and ties are ties.
"""
import itertools
import math

import numpy as np
import pytest

import tsmovl

from tesm import _engine

Q = 1 / 1024


def shifted(db, units, steps, step):
    return {u: [t - k * step for t in db[u]] for u, k in zip(units, steps)}


def support(db, units, steps, step, width, mix):
    trains = shifted(db, units, steps, step)
    if len(units) == 1:
        found = tsmovl.tesmira(trains, "a", width, 1e-12, 1, 1, mix=mix)
    else:
        found = tsmovl.tesmira(trains, "a", width, 1e-12, len(units), len(units), mix=mix)
    return max((s for items, s in found if len(items) == len(units)), default=0.0)


def canonical(pairs):
    low = min(k for _, k in pairs)
    return frozenset((u, k - low) for u, k in pairs)


def model(db, width, smin, steps, step, target="c", zmin=1, zmax=None, mix=0.0, border=None):
    """{frozenset of (unit, step): support} of the patterns to report."""
    units = list(db)
    supp = {}
    for z in range(1, len(units) + 1):
        for members in itertools.combinations(units, z):
            for lags in itertools.product(range(steps + 1), repeat=z):
                if min(lags) != 0:
                    continue
                supp[frozenset(zip(members, lags))] = support(db, members, lags, step, width, mix)
    freq = {p: s for p, s in supp.items() if s >= smin}
    out = {}
    for p, s in freq.items():
        lags = [k for _, k in p]
        have = {u for u, _ in p}
        exts = [canonical(set(p) | {(u, l)}) for u in units if u not in have
                for l in range(max(lags) - steps, steps + 1)]
        if target == "c" and any(e in freq and freq[e] >= s for e in exts):
            continue
        if target == "m" and any(e in freq for e in exts):
            continue
        z = len(p)
        if z < zmin or (zmax is not None and z > zmax):
            continue
        if border is not None and z < len(border) and border[z] > s:
            continue
        out[p] = s
    return out


def engine(db, width, smin, steps, step, **kw):
    found = _engine.lagged_mine(db, width, smin, lag_steps=steps, lag_step=step, **kw)
    out = {}
    for items, ks, s in found:
        assert min(ks) == 0 and len(set(items)) == len(items)
        assert list(ks) == sorted(ks)
        p = frozenset(zip(items, ks))
        assert p not in out, "a pattern was found twice"
        out[p] = s
    return out


def tiny(seed, units=4, events=7, steps=2, step=4 * Q):
    """Random grid times with a lagged group planted a few times."""
    rng = np.random.default_rng(seed)
    db = {f"u{i}": set(int(x) * Q for x in rng.integers(0, 1024, events)) for i in range(units)}
    members = rng.choice(units, size=3, replace=False)
    lags = rng.integers(0, steps + 1, size=3)
    lags -= lags.min()
    for t in rng.integers(16, 1000, 3):
        for u, k in zip(members, lags):
            db[f"u{u}"].add(int(t) * Q + int(k) * step + int(rng.integers(-1, 2)) * Q)
    return {u: sorted(v) for u, v in db.items()}


CASES = [  # seed, target, zmin, zmax, mix, border
    (1, "a", 1, None, 0.0, None),
    (2, "c", 1, None, 0.0, None),
    (3, "m", 1, None, 0.0, None),
    (4, "c", 2, 2, 0.0, None),
    (5, "m", 2, 3, 0.0, None),
    (6, "c", 2, None, 0.5, None),
    (7, "a", 2, None, 1.0, None),
    (8, "m", 1, None, 0.5, None),
    (9, "c", 2, None, 0.0, [0, 0, 2.5, 1.5]),
]


@pytest.mark.parametrize("seed,target,zmin,zmax,mix,border", CASES)
def test_mining_equals_the_model(seed, target, zmin, zmax, mix, border):
    db = tiny(seed)
    width, smin, steps, step = 8 * Q, 1.0, 2, 4 * Q
    want = model(db, width, smin, steps, step, target, zmin, zmax, mix, border)
    got = engine(db, width, smin, steps, step, target=target, zmin=zmin, zmax=zmax, mix=mix,
                 border=border)
    assert set(got) == set(want)
    for p in want:
        assert got[p] == pytest.approx(want[p], rel=1e-12, abs=1e-12)
    assert any(len({k for _, k in p}) > 1 for p in want), "the case has no lagged pattern"


def test_spectrum_report_summarises_the_patterns():
    db = tiny(11)
    kw = dict(target="c", zmin=1, lag_steps=2, lag_step=4 * Q)
    pats = _engine.lagged_mine(db, 8 * Q, 1.0, **kw)
    psp = _engine.lagged_mine(db, 8 * Q, 1.0, report="=", **kw)
    sizes = sorted({len(p[0]) for p in pats})
    assert [row[0] for row in psp] == sizes
    for z, lo, hi in psp:
        s = [p[2] for p in pats if len(p[0]) == z]
        assert (lo, hi) == (min(s), max(s))


@pytest.mark.parametrize("target", ["a", "c", "m"])
@pytest.mark.parametrize("mix", [0.0, 0.5])
def test_no_lags_gives_the_plain_sets(target, mix):
    rng = np.random.default_rng(5)
    db = {f"n{i}": np.sort(rng.uniform(0, 4, 30)).tolist() for i in range(6)}
    for t in (0.5, 1.5, 2.5, 3.5):
        for i in range(4):
            db[f"n{i}"].append(t + 0.0003 * i)
    db = {u: sorted(v) for u, v in db.items()}
    plain = {frozenset(items): s for items, s in tsmovl.tesmira(db, target, 0.003, 1.5, 1,
                                                                mix=mix)}
    got = {frozenset(items): s for items, ks, s in _engine.lagged_mine(
        db, 0.003, 1.5, zmin=1, mix=mix, target=target)}
    assert set(got) == set(plain)
    for p in plain:
        assert got[p] == pytest.approx(plain[p], rel=1e-12)


def model_maxima(db, width, steps, step, zmin=2, zmax=None, mix=0.0):
    """Largest support per size z and larger among all lagged patterns of at
    least the minimum support 1 (surrogate_maxima's default supp is 2; the
    tests pass 1)."""
    pats = model(db, width, 1.0, steps, step, "a", 1, zmax, mix)
    top = max((len(p) for p in pats), default=0)
    row = []
    for z in range(zmin, top + 1):
        row.append(max(s for p, s in pats.items() if len(p) >= z))
    return row


@pytest.mark.parametrize("seed,zmax,mix", [(21, None, 0.0), (22, 2, 0.0), (23, None, 0.5)])
def test_maxima_of_the_identity_surrogate_equal_the_model(seed, zmax, mix):
    db = tiny(seed)
    width, steps, step = 8 * Q, 2, 4 * Q
    want = model_maxima(db, width, steps, step, 1, zmax, mix)
    got = _engine.surrogate_maxima(db, width, 1, 1, zmax, mix, surr="i", seeds=[1, 2],
                                   cpus=1, lag_steps=steps, lag_step=step)
    for row in got:
        np.testing.assert_allclose(row[:len(want)], want, rtol=1e-12)
        assert not np.any(row[len(want):])


def test_maxima_do_not_depend_on_threads_and_no_lags_change_nothing():
    rng = np.random.default_rng(9)
    db = {f"n{i}": np.sort(rng.uniform(0, 5, 40)).tolist() for i in range(8)}
    kw = dict(width=0.004, supp=2, zmin=2, surr="d", seeds=list(range(1, 13)))
    one = _engine.surrogate_maxima(db, cpus=1, lag_steps=3, lag_step=0.002, **kw)
    many = _engine.surrogate_maxima(db, cpus=4, lag_steps=3, lag_step=0.002, **kw)
    np.testing.assert_array_equal(one, many)
    plain = _engine.surrogate_maxima(db, cpus=2, **kw)
    np.testing.assert_array_equal(_engine.surrogate_maxima(db, cpus=2, lag_steps=0, **kw), plain)
    # Lags only add patterns: every maximum is at least the plain one.
    assert one.shape[1] >= plain.shape[1]
    assert np.all(one[:, :plain.shape[1]] >= plain)


@pytest.mark.parametrize("kw,message", [
    (dict(lag_steps=-1), "lag_steps must not be negative"),
    (dict(lag_steps=2, lag_step=0.0), "lag_step must be positive"),
    (dict(lag_steps=2, lag_step=math.inf), "lag_step must be positive"),
    (dict(target="x"), "target must be"),
    (dict(report="#"), "report must be"),
    (dict(mix=1.5), "mix must lie in"),
])
def test_bad_arguments(kw, message):
    with pytest.raises(ValueError, match=message):
        _engine.lagged_mine({"a": [0.1], "b": [0.2]}, **kw)
    if "lag_steps" in kw:
        with pytest.raises(ValueError, match=message):
            _engine.surrogate_maxima({"a": [0.1], "b": [0.2]}, seeds=[1], **kw)
