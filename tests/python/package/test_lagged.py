"""Lagged (spatio-temporal) patterns: the lag options, the reductions up to
shift, occurrences with lags, the result tables and, with the engine's
lagged search, the whole analysis against a brute-force model."""
import json
import math
import random
import warnings

import numpy as np
import pytest

import tsmovl

import tesm
from tesm import _engine, analysis, runs, significance as sg
from tesm.analysis import Analysis, check_lags

import lagged_model as model

needs_engine = pytest.mark.skipif(not hasattr(_engine, "lagged_mine"),
                                  reason="the engine has no lagged search (tesm._engine."
                                         "lagged_mine) in this build")


def _members(units, steps=None):
    return tuple(zip(units, steps if steps is not None else [0] * len(units)))


# -- options ------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, fragment", [
    (dict(max_lag=-0.001), "max_lag must be a finite number of seconds >= 0"),
    (dict(max_lag=math.nan), "max_lag must be"),
    (dict(max_lag=math.inf), "max_lag must be"),
    (dict(max_lag="5ms"), "max_lag must be"),
    (dict(max_lag=0.01, lag_step=0.0), "lag_step must be a finite number of seconds > 0"),
    (dict(max_lag=0.01, lag_step=-0.001), "lag_step must be"),
    (dict(max_lag=0.01, lag_step=math.inf), "lag_step must be"),
    (dict(max_lag=0.01, lag_step=0.02), "lag_step (0.02 s) is larger than max_lag"),
])
def test_bad_lag_options_are_refused_before_any_work(small_trains, monkeypatch, kwargs,
                                                    fragment):
    def ran(*args, **kw):
        raise AssertionError("the surrogates ran before the options were checked")
    monkeypatch.setattr(runs, "surrogate_maxima", ran)
    with pytest.raises(ValueError) as err:
        tesm.analyze(small_trains, surrogates=10, seed=1, **kwargs)
    assert fragment in str(err.value)


@pytest.mark.parametrize("max_lag, lag_step, fragment", [
    (2.0, None, "max_lag=2.0 is 2000 ms"),
    (0.02, 0.005, "lag_step=0.005 is larger than the window"),
])
def test_probable_mistakes_warn(max_lag, lag_step, fragment):
    with pytest.warns(UserWarning, match=fragment):
        check_lags(max_lag, lag_step, 0.003)


def test_default_step_and_grid():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert check_lags(0.01, None, 0.003) == (0.01, 0.0015)
        assert check_lags(0.0, None, 0.003) == (0.0, None)
    # Whole numbers of steps survive rounding (0.009 / 0.0015 is 5.999...).
    assert [runs.lag_steps(m, s) for m, s in
            [(0.009, 0.0015), (0.01, 0.003), (0.003, 0.003), (0.0, 0.001), (0.0104, 0.0015)]
            ] == [6, 3, 1, 0, 6]


def test_max_lag_zero_is_the_synchronous_analysis_bit_for_bit(six_trains):
    kw = dict(width=0.004, surrogates=30, seed=11, cpus=2)
    plain = tesm.analyze(six_trains, **kw)
    for extra in (dict(max_lag=0.0), dict(max_lag=0, lag_step=0.001)):
        zero = tesm.analyze(six_trains, **kw, **extra)
        assert zero.params == plain.params and "max_lag" not in zero.params
        assert list(zero.patterns.columns) == list(plain.patterns.columns)
        a, b = json.loads(plain.to_json()), json.loads(zero.to_json())
        a.pop("timings"), b.pop("timings")
        assert a == b
        assert np.array_equal(zero.maxima, plain.maxima)
    assert len(plain.patterns) == 2


# -- reductions up to shift ---------------------------------------------------------

def _random_table(rng, lagged=False):
    units = list("abcdefg")[:rng.randint(3, 7)]
    pats = {}
    for _ in range(rng.randint(1, 12)):
        z = rng.randint(1 if rng.random() < 0.1 else 2, len(units))
        items = tuple(rng.sample(units, z))
        steps = [rng.randint(0, 2) for _ in items] if lagged else [0] * z
        steps = [k - min(steps) for k in steps]
        supp = round(rng.uniform(1, 20), 1) if rng.random() < 0.8 else float(rng.randint(1, 9))
        pats[frozenset(zip(items, steps))] = (items, tuple(steps), supp)
    border = [math.inf, math.inf] + [rng.choice([0.0, rng.uniform(0, 15), math.inf])
                                     for _ in range(rng.randint(0, 8))]
    return list(pats.values()), border


def _units(pats):
    return sorted((tuple(sorted(u for u, _k in p[0])), p[1]) for p in pats)


@pytest.mark.parametrize("code", list("xcCisSlLtT") + ["cover1", "strict"])
def test_patred_up_to_shift_equals_patred_on_synchronous_tables(code):
    # Random tables of synchronous patterns, some borders None, through
    # every relation, with and without the intersections.
    rng = random.Random(code)
    for _ in range(300):
        table, border = _random_table(rng)
        if rng.random() < 0.2:
            border = None
        plain = [(items, s) for items, _st, s in table]
        lagged = [(_members(items), s) for items, _st, s in table]
        for addis in (True, False):
            want = (tsmovl.patred(plain, code, border, addis) if border is not None
                    else tsmovl.patred(plain, code, addis=addis))
            got = sg.lagged_patred(lagged, code, border, addis)
            assert _units(got) == sorted((tuple(sorted(i)), s) for i, s in want), \
                (code, addis, plain, border)


def test_subset_and_overlap_steps_up_to_shift_equal_the_synchronous_ones():
    rng = random.Random(5)
    for _ in range(400):
        table, border = _random_table(rng)
        plain = [(items, s) for items, _st, s in table]
        lagged = [(_members(items), s) for items, _st, s in table]
        for sync, shifted in ((sg.reduce_subsets, sg.lagged_reduce_subsets),
                              (sg.reduce_overlap, sg.lagged_reduce_overlap)):
            assert _units(shifted(lagged, border)) == \
                sorted((tuple(sorted(i)), s) for i, s in sync(plain, border))


# A = (a@0, b@1) lies under B = (c@0, a@1, b@2) shifted by one step; C = (a@0,
# b@2) does not (its two units would need different shifts).
A = (_members("ab", [0, 1]), 10.0)
B = (_members("cab", [0, 1, 2]), 9.8)
C = (_members("ab", [0, 2]), 10.0)


def test_a_shifted_subset_is_reduced_and_a_mere_unit_overlap_is_not():
    border = [math.inf, math.inf, 3.0, 3.0]
    # cover1: (2 - 1) * 10 < (3 - 1) * 9.8, the superset stays.
    assert sg.lagged_patred([A, B, C], "S", border, False) == [C, B]
    # Plain patred on (unit, step) items sees no subset at all.
    assert len(tsmovl.patred([A, B, C], "S", border, False)) == 3
    # The subsets' step: A's support beyond B (0.2) is not significant at
    # size 2, and B's would be for a pattern of its one extra unit plus two.
    assert sg.lagged_reduce_subsets([A, B, C], border) == [B, C]
    assert sg.lagged_reduce_subsets([C, B], border) == [C, B]
    assert sg.lies_under(dict(A[0]), dict(B[0])) and not sg.lies_under(dict(C[0]), dict(B[0]))


def test_the_overlap_step_uses_the_shift_that_shares_most():
    # P = (a@0, b@1, c@2) and Q = (b@0, c@1, a@3, d@4) share b and c at
    # shift -1 and only a at shift +3.  At shift -1, P's own part is one unit
    # (never significant) while Q's own part of two is: P is explained by Q.
    # Read at shift +3, P's own part would be two units and significant.
    P = (_members("abc", [0, 1, 2]), 5.0)
    Q = (_members("bcad", [0, 1, 3, 4]), 4.0)
    border = [math.inf, math.inf, 3.0, 3.0, 3.0]
    assert sg.best_overlap(dict(P[0]), dict(Q[0])) == (-1, 2)
    assert sg.lagged_reduce_overlap([P, Q], border) == [Q]
    # Two equal parts: the smaller |shift| wins.
    assert sg.best_overlap({"a": 0, "b": 3}, {"a": 2, "b": 2}) == (-1, 1)


def test_intersections_up_to_shift_take_part():
    # P = (a@0, b@1, c@2) and Q = (d@0, a@1, b@2) share a and b at shift +1 of
    # P: the part (a@0, b@1), significant with Q's support 3.5, which exceeds
    # P's by at least the border, so by 'c' it explains P.  Without the
    # intersections both stay.  In R = (a@1, b@1, d@0) no shift of P shares
    # more than one unit, and single units are never significant.
    border = [math.inf, math.inf, 1.0, 1.0, 1.0]
    P = (_members("abc", [0, 1, 2]), 2.0)
    Q = (_members("dab", [0, 1, 2]), 3.5)
    R = (_members("abd", [1, 1, 0]), 3.5)
    assert [p[0] for p in sg.lagged_patred([P, Q], "c", border, True)] == [Q[0]]
    assert len(sg.lagged_patred([P, Q], "c", border, False)) == 2
    assert len(sg.lagged_patred([P, R], "c", border, True)) == 2


# -- occurrences with lags ----------------------------------------------------------

def test_occurrences_with_lags_are_in_the_frame_of_the_first_member():
    trains = {"a": np.array([1.0, 2.0, 5.0]), "b": np.array([1.004, 3.0, 5.005]),
              "c": np.array([1.0089, 4.0, 5.011])}
    w = 0.003
    got = tesm.occurrences(trains, ["a", "b", "c"], w, lags=[0.0, 0.004, 0.009])
    # In the frame of a, the occurrence at 1.0 has the regions [0.9985,
    # 1.0015] (a and b) and [0.9984, 1.0014] (c); the one at 5.0 the regions
    # [4.9985, 5.0015], [4.9995, 5.0025] and [5.0005, 5.0035].
    assert got == pytest.approx(np.array([[0.9985, 1.0014], [5.0005, 5.0015]]), abs=1e-9)
    # The order of the members does not matter; without lags there is none.
    again = tesm.occurrences(trains, ["c", "a", "b"], w, lags=[0.009, 0.0, 0.004])
    assert np.array_equal(got, again)
    assert len(tesm.occurrences(trains, ["a", "b", "c"], w)) == 0
    # The delay estimate: per member the median offset from a's spike.
    found = analysis.delays(trains, ["a", "b", "c"], [0.0, 0.004, 0.009], got)
    assert found == pytest.approx((0.0, 0.0045, 0.00995), abs=1e-12)


@pytest.mark.parametrize("units, lags, kind, fragment", [
    (["a", "b"], [0.0], ValueError, "2 items and 1 lags"),
    (["a", "b"], [0.0, -0.001], ValueError, "the lag of unit 'b' must be a finite number"),
    (["a", "b"], [0.0, math.nan], ValueError, "unit 'b'"),
    (["a", "b"], [0.0, "x"], ValueError, "unit 'b'"),
    (["a", "a"], [0.0, 0.004], ValueError, "unit 'a' is given twice"),
    (["a", "z"], [0.0, 0.004], KeyError, "unit 'z' is not in the data"),
])
def test_occurrences_bad_lags(small_trains, units, lags, kind, fragment):
    with pytest.raises(kind, match=fragment):
        tesm.occurrences(small_trains, units, 0.003, lags=lags)


# -- result tables ------------------------------------------------------------------

def _lagged_result(trains):
    """An Analysis with lagged tables built from hand-made patterns."""
    pats = [(_members(["c", "a", "b"], [2, 0, 1]), 2.5), (_members("ab", [0, 1]), 3.0)]
    frame = analysis._lagged_frame(pats, tesm.load(trains), 0.003, 0.004,
                                   pvalue=lambda z, c: [0.01] * len(z))
    params = dict(width=0.003, supp=2.0, zmin=2, zmax=None, target="c", surrogates=99,
                  surr="d", rand="u", sigma=0.005, delta=0.03, reduce="overlap",
                  addis=True, seed=1, cpus=1, alpha=0.05, correction="minp", chunk=None,
                  mix=0.0, max_lag=0.01, lag_step=0.004)
    return Analysis(params=params, version="0", spectrum=[(2, 1.0, 2.0)],
                    border=[math.inf, math.inf, 2.0, 2.0], significant=frame,
                    patterns=frame.iloc[:1].reset_index(drop=True),
                    data=analysis._summary(tesm.load(trains)), seeds=[1],
                    maxima=np.ones((1, 2)))


def test_lagged_tables_json_summary_and_repr():
    trains = {"a": np.array([1.0, 2.0, 5.0]), "b": np.array([1.004, 2.0045, 5.0041]),
              "c": np.array([1.008, 3.0, 5.0081])}
    res = _lagged_result(trains)
    t = res.significant
    assert list(t.columns[:5]) == ["items", "lags", "delays", "size", "support"]
    assert t["items"].tolist() == [("a", "b", "c"), ("a", "b")]
    assert t["lags"].iloc[0] == (0.0, 0.004, 0.008)
    assert t["delays"].iloc[0] == pytest.approx((0.0, 0.00405, 0.00805), abs=1e-12)
    assert t["occurrences"].tolist() == [2, 3]
    back = Analysis.from_json(res.to_json())
    assert back == res
    assert isinstance(back.patterns["lags"].iloc[0], tuple)
    assert "(a@0 b@+4ms c@+8ms)" in res.summary()
    assert "lags up to 10 ms in steps of 4 ms" in res.summary()
    assert "(a@0 b@+4ms c@+8ms) 2.5" in repr(res)


def test_a_pattern_without_occurrences_has_no_delays_and_survives_json():
    trains = {"a": np.array([1.0]), "b": np.array([2.0])}
    pats = [(_members("ab", [0, 1]), 2.0)]
    frame = analysis._lagged_frame(pats, tesm.load(trains), 0.003, 0.004)
    assert frame["occurrences"].tolist() == [0]
    assert all(math.isnan(d) for d in frame["delays"].iloc[0])
    doc = analysis._frame_to_doc(frame)
    json.dumps(doc, allow_nan=False)
    assert analysis._frame_from_doc(doc)["lags"].iloc[0] == (0.0, 0.004)


# -- with the engine's lagged search ------------------------------------------------

def _tiny(seed):
    """Four units over 3 s, with (a, b, c) firing at delays 0, 4 and 8 ms."""
    rng = np.random.default_rng(seed)
    base = rng.uniform(0, 3, 12)
    trains = {u: list(rng.uniform(0, 3, 12)) for u in "abcd"}
    for u, d in zip("abc", (0.0, 0.004, 0.008)):
        trains[u] += list(base + d + rng.uniform(-0.0003, 0.0003, base.size))
    return {u: np.sort(np.array(t)) for u, t in trains.items()}


def _rows(pats):
    return sorted(sorted(zip(items, steps)) for items, steps, _s in pats)


@needs_engine
@pytest.mark.parametrize("target", ["a", "c", "m"])
@pytest.mark.parametrize("mix, zmax, border", [
    (0.0, -1, None), (0.5, -1, None), (0.0, 2, None), (0.0, -1, [math.inf, 0, 0, 4.0]),
])
def test_lagged_mine_equals_the_model(target, mix, zmax, border):
    trains = _tiny(1)
    kw = dict(width=0.003, supp=1.0, zmin=2, zmax=zmax, mix=mix, target=target,
              lag_steps=3, lag_step=0.003, border=border)
    got = _engine.lagged_mine(trains, **kw)
    want = model.mine(trains, **kw)
    assert want and _rows(got) == _rows(want)
    supp = {frozenset(zip(i, s)): c for i, s, c in want}
    for i, s, c in got:
        assert c == pytest.approx(supp[frozenset(zip(i, s))], rel=1e-9, abs=1e-9)
    spectrum = _engine.lagged_mine(trains, **dict(kw, report="="))
    assert [z for z, _lo, _hi in spectrum] == [z for z, _lo, _hi in model.mine(
        trains, **dict(kw, report="="))]


@needs_engine
def test_lagged_mine_without_lags_is_tesmira():
    trains = _tiny(2)
    got = _engine.lagged_mine(trains, width=0.003, supp=1.0, target="c")
    want = tsmovl.tesmira(trains, "c", 0.003, 1.0)
    assert all(set(s) == {0} for _i, s, _c in got)
    assert sorted((frozenset(i), c) for i, _s, c in got) == \
        sorted((frozenset(i), c) for i, c in want)


@needs_engine
def test_surrogate_maxima_over_lagged_patterns():
    trains = _tiny(3)
    kw = dict(width=0.003, supp=1.0, zmin=2, zmax=-1, mix=0.0)
    # The identity "surrogate" is the data: its maxima are the model's.
    row = _engine.surrogate_maxima(trains, surr="i", seeds=[1], cpus=1, lag_steps=3,
                                   lag_step=0.003, **kw)
    want = model.maxima(trains, lag_steps=3, lag_step=0.003, **kw)
    assert row.shape == (1, want.size) and row[0] == pytest.approx(want, rel=1e-9)
    plain = _engine.surrogate_maxima(trains, seeds=[4, 5], cpus=1, **kw)
    assert np.array_equal(_engine.surrogate_maxima(trains, seeds=[4, 5], cpus=1,
                                                   lag_steps=0, **kw), plain)


@pytest.fixture(scope="module")
def lagged_assembly():
    """12 units at 8 Hz over 30 s; u2, u5 and u9 fire 40 times in order, with
    delays of 4 and 9 ms after u2 (jitter 0.3 ms)."""
    rng = np.random.default_rng(17)
    trains = {f"u{k}": list(rng.uniform(0, 30, rng.poisson(240))) for k in range(12)}
    starts = rng.uniform(0.1, 29.9, 40)
    for u, d in (("u2", 0.0), ("u5", 0.004), ("u9", 0.009)):
        trains[u] += list(starts + d + rng.uniform(-0.0003, 0.0003, starts.size))
    return {u: np.sort(np.array(t)) for u, t in trains.items()}


@needs_engine
@pytest.mark.parametrize("client", [None, "executor"])
def test_analysis_finds_the_lagged_assembly(lagged_assembly, client):
    from concurrent.futures import ThreadPoolExecutor
    kw = dict(width=0.003, surrogates=60, seed=5, max_lag=0.012, cpus=2)
    if client is None:
        res = tesm.analyze(lagged_assembly, **kw)
    else:
        with ThreadPoolExecutor(2) as pool:
            res = tesm.analyze(lagged_assembly, client=pool, chunk=7, **kw)
    assert res.params["lag_step"] == 0.0015 and res.params["max_lag"] == 0.012
    top = res.patterns.iloc[0]
    assert len(res.patterns) == 1 and top["items"] == ("u2", "u5", "u9")
    # The grid is 1.5 ms: 4 ms falls on 4.5 ms (or 3 ms), 9 ms on 9 ms.
    assert top["lags"][0] == 0.0 and abs(top["lags"][1] - 0.004) <= 0.00075 + 1e-12
    assert abs(top["lags"][2] - 0.009) <= 0.00075 + 1e-12
    assert top["delays"] == pytest.approx((0.0, 0.004, 0.009), abs=0.0003)
    assert top["occurrences"] >= 38
    # Synchronously the assembly is invisible.
    plain = tesm.analyze(lagged_assembly, width=0.003, surrogates=60, seed=5, cpus=2)
    assert not any(set(i) >= {"u2", "u5", "u9"} for i in plain.patterns["items"])
    if client is not None:
        alone = tesm.analyze(lagged_assembly, **kw)
        assert np.array_equal(alone.maxima, res.maxima)


@needs_engine
@pytest.mark.parametrize("target, mix", [("c", 0.0), ("a", 0.5), ("m", 0.0)])
def test_analysis_equals_the_model_on_tiny_data(target, mix):
    trains = _tiny(4)
    res = tesm.analyze(trains, width=0.003, surrogates=20, seed=2, max_lag=0.009,
                       lag_step=0.003, target=target, mix=mix, alpha=None, cpus=1,
                       supp=1.0)
    want = model.mine(trains, width=0.003, supp=1.0, zmin=2, zmax=-1, mix=mix, target=target,
                      lag_steps=3, lag_step=0.003, border=res.border)
    got = sorted(sorted(zip(i, (round(x / 0.003) for x in lag)))
                 for i, lag in zip(res.significant["items"], res.significant["lags"]))
    assert got == _rows(want)
