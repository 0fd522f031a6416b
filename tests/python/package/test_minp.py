"""The single-step minP correction, re-derived by hand from the kept maxima."""
import math

import numpy as np
import pytest

import tesm
import tsmovl
from tesm import significance as sg

# Five surrogates, zmin 3: columns are m_k(3), m_k(4), m_k(5).  Ties in
# every column; surrogate 3 has no set of 4 or more items; no surrogate
# has a column for size 6.
MAXIMA = np.array([[6.0, 3.0, 0.0],
                   [6.0, 2.0, 2.0],
                   [5.0, 4.0, 0.0],
                   [4.0, 0.0, 0.0],
                   [7.0, 3.0, 2.0]])


@pytest.mark.parametrize("tested, q", [
    # p_3(m_k(3)) = 4/6 4/6 5/6 6/6 2/6; p_4(m_k(4)) = 4/6 5/6 2/6 1 4/6
    # (surrogate 3 has no set there: 1); size 6 has no column: 1 for all.
    ([3, 4, 6], [4, 4, 2, 6, 2]),
    # p_5(m_k(5)) = 1 3/6 1 1 3/6: surrogate 1 drops to 3/6 once 5 is tested.
    ([3, 4, 5, 6], [4, 3, 2, 6, 2]),
    ([6], [6, 6, 6, 6, 6]),
])
def test_surrogate_minp_by_hand(tested, q):
    # As r_k with q_k = (1 + r_k) / 6.
    np.testing.assert_array_equal(1 + sg.surrogate_minp(MAXIMA, 3, tested), q)


@pytest.mark.parametrize("tested, sizes, supports, expected", [
    # (3, 6.5): p = 2/6, two q_k <= 2/6: P = 3/6.  (4, 4.0): the tie
    # m_2(4) = 4 counts, p = 2/6, P = 3/6.  (3, 8): p = 1/6, P = 1/6.
    # (6, 2): no surrogate set, p = 1/6, P = 1/6.  (4, 3): p = 4/6, P = 5/6.
    ([3, 4, 6], [3, 4, 3, 6, 4], [6.5, 4.0, 8.0, 2.0, 3.0], [3, 3, 1, 1, 5]),
    # (5, 2): p = 3/6; q has three values <= 3/6: P = 4/6.
    ([3, 4, 5, 6], [5, 3], [2.0, 6.5], [4, 3]),
])
def test_adjusted_pvalues_by_hand(tested, sizes, supports, expected):
    got = sg.minp_adjusted(MAXIMA, 3, tested, sizes, supports)
    np.testing.assert_array_equal(got * 6, expected)
    raw = sg.pvalues(MAXIMA, 3, sizes, supports)
    assert (got >= raw).all()


@pytest.mark.parametrize("tested, alpha, t", [
    # P(1/6) = 1/6, P(2/6) = 3/6 (a tie with alpha passes), P(3/6) = 3/6,
    # P(4/6) = 5/6.
    ([3, 4, 6], 0.5, 3 / 6),
    ([3, 4, 5, 6], 0.5, 2 / 6),      # P(3/6) = 4/6 once size 5 is tested
    ([3, 4, 6], 0.2, 1 / 6),
    ([3, 4, 6], 0.1, None),          # even 1/6 does not pass
])
def test_minp_threshold(tested, alpha, t):
    assert sg.minp_threshold(MAXIMA, 3, tested, alpha) == t
    levels = sg.size_levels(MAXIMA, 3, {z: 1.0 for z in tested}, alpha, "minp")
    assert levels == ({} if t is None else {z: t for z in tested})


@pytest.mark.parametrize("call", [
    lambda: sg.surrogate_minp(MAXIMA, 3, [2, 3]),
    lambda: sg.minp_adjusted(MAXIMA, 3, [3], [2], [5.0]),
])
def test_sizes_below_zmin_are_refused(call):
    with pytest.raises(ValueError, match="below zmin"):
        call()


def test_corrections_are_checked():
    with pytest.raises(ValueError, match="'minp', 'bonferroni'"):
        sg.check_correction("sidak")
    with pytest.raises(ValueError, match="surrogates' maxima"):
        sg.thresholds({2: 0.01}, 0.05, "minp")


def by_hand(result, trains, alpha):
    """(tested sizes, p, P, threshold) from the result's maxima with plain
    loops."""
    zmin, width = result.params["zmin"], result.params["width"]
    m = result.maxima.tolist()
    n = len(m)

    def col(k, z):
        j = z - zmin
        return m[k][j] if j < len(m[k]) else 0.0

    def p(z, c):
        return (1 + sum(1 for k in range(n) if col(k, z) >= c)) / (n + 1)

    tested = sorted({len(i) for i, _ in tsmovl.tesmira(trains, "c", width, 2, zmin=zmin)
                     if len(i) >= 2})
    q = [min((p(z, col(k, z)) if col(k, z) > 0 else 1.0) for z in tested) for k in range(n)]

    def adjusted(z, c):
        return (1 + sum(1 for qk in q if qk <= p(z, c))) / (n + 1)

    grid = [(1 + r) / (n + 1) for r in range(n + 1)]
    passing = [g for g in grid if (1 + sum(1 for qk in q if qk <= g)) / (n + 1) <= alpha]
    return tested, p, adjusted, max(passing, default=None)


@pytest.mark.parametrize("zmin", [2, 3])
def test_analysis_with_minp_matches_the_hand_derivation(six_trains, zmin):
    alpha = 0.05
    res = tesm.analyze(six_trains, width=0.004, surrogates=40, seed=9, cpus=2, alpha=alpha,
                       correction="minp", reduce="x", zmin=zmin)
    tested, p, adjusted, t = by_hand(res, six_trains, alpha)
    # Surrogates without a set of some tested size are part of the case.
    assert (res.maxima[:, -1] == 0).any() and min(tested) == zmin
    assert t is not None and res.thresholds == {z: t for z in tested}
    everything = tsmovl.tesmira(six_trains, "c", 0.004, 2, zmin=zmin)
    want = {(frozenset(i), c) for i, c in everything if adjusted(len(i), c) <= alpha}
    sig = res.significant
    assert want and {(frozenset(i), c) for i, c in zip(sig["items"], sig["support"])} == want
    for items, c, pv, pa in zip(sig["items"], sig["support"], sig["pvalue"],
                                sig["pvalue_adjusted"]):
        assert pv == p(len(items), c) and pa == adjusted(len(items), c)
    # The border is the smallest passing support of every tested size, and
    # the sizes below zmin (not tested) take zmin's entry.
    for z in tested:
        b = res.border[z]
        assert adjusted(z, b) <= alpha < adjusted(z, np.nextafter(b, -math.inf))
    assert res.border[2:zmin] == [res.border[zmin]] * (zmin - 2)
    back = tesm.Analysis.from_json(res.to_json())
    assert back == res and list(back.patterns.columns)[-1] == "pvalue_adjusted"


def test_minp_holds_where_holm_lets_chance_patterns_through(assembly_of_three):
    # Holm rejects the size of the assembly and then passes every pattern of
    # that size with p <= t(z); minP bounds the chance of any false pattern.
    trains, members, seed = assembly_of_three
    kw = dict(surrogates=199, seed=seed, cpus=2, alpha=0.05, reduce="overlap")
    held = tesm.analyze(trains, correction="minp", **kw)
    assert members in set(held.patterns["items"])
    assert (held.significant["pvalue_adjusted"] <= 0.05).all()
    holm = tesm.analyze(trains, correction="holm", **kw)
    assert "pvalue_adjusted" not in holm.significant.columns
    assert len(held.significant) <= len(holm.significant)
