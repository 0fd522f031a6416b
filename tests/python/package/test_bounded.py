"""Decision-bounded surrogate runs: the same decisions and reported p-values
as the full run, on many small data sets, and the check that guards them."""
import math

import numpy as np
import pytest

import tesm
import tsmovl
from tesm import _engine, runs
from tesm import significance as sg


def random_trains(seed: int, assemblies: bool, units: int = 12, duration: float = 5.0,
                  rate: float = 8.0) -> dict[str, np.ndarray]:
    """Poisson background; with `assemblies`, (u0, u1, u2, u3) firing together
    7 times and (u4, u5, u6) 6 times, within a millisecond."""
    rng = np.random.default_rng(seed)
    trains = {f"u{i}": list(rng.uniform(0, duration, rng.poisson(rate * duration)))
              for i in range(units)}
    if assemblies:
        for members, times in (((0, 1, 2, 3), 7), ((4, 5, 6), 6)):
            for t in rng.uniform(0.1, duration - 0.1, times):
                for i in members:
                    trains[f"u{i}"].append(t + rng.uniform(-0.0005, 0.0005))
    return {u: np.sort(np.array(t)) for u, t in trains.items()}



def analyze(trains, bounded: bool, **kw) -> tesm.Analysis:
    """tesm.analyze with bounded surrogate runs switched on or off."""
    saved = sg.BOUNDED_RUNS
    sg.BOUNDED_RUNS = bounded
    try:
        return tesm.analyze(trains, **kw)
    finally:
        sg.BOUNDED_RUNS = saved


def same_decisions(a: tesm.Analysis, b: tesm.Analysis) -> None:
    assert a.significant.equals(b.significant)
    assert a.patterns.equals(b.patterns)
    assert a.thresholds == b.thresholds
    assert a.border == b.border
    assert a.maxima.shape == b.maxima.shape


CASES = [(None, "minp"), (0.05, "minp"), (0.01, "minp"), (0.05, "holm"), (0.01, "holm")]


@pytest.mark.parametrize("alpha,correction", CASES)
@pytest.mark.parametrize("zmin", [2, 3])
@pytest.mark.parametrize("assemblies", [False, True])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_bounded_run_decides_as_the_full_run(seed, assemblies, zmin, alpha, correction):
    trains = random_trains(seed, assemblies)
    kw = dict(surrogates=160, seed=seed + 10, cpus=2, zmin=zmin, alpha=alpha,
              correction=correction)
    full = analyze(trains, False, **kw)
    bounded = analyze(trains, True, **kw)
    same_decisions(bounded, full)
    # Entries above their floor are the full run's; the others are marked
    # by a negative value and the full value is at most its magnitude.
    cut = bounded.maxima < 0
    assert np.array_equal(bounded.maxima[~cut], full.maxima[~cut])
    assert np.all((full.maxima[cut] > 0) & (full.maxima[cut] <= -bounded.maxima[cut]))
    assert not np.any(full.maxima < 0)


def test_bounded_runs_censor_and_keep_assemblies():
    # The default analysis with an assembly in the data: the bounded run does
    # censor (else the tests above would prove nothing) and finds the same.
    trains = random_trains(5, True, units=16)
    kw = dict(surrogates=300, seed=4, cpus=2)
    full = analyze(trains, False, **kw)
    bounded = analyze(trains, True, **kw)
    same_decisions(bounded, full)
    assert len(full.patterns) >= 1
    assert np.count_nonzero(bounded.maxima < 0) > bounded.maxima.size // 4


def test_bounded_run_does_not_depend_on_threads_or_chunks():
    trains = random_trains(6, True)
    kw = dict(surrogates=220, seed=9)
    a = analyze(trains, True, cpus=1, **kw)
    b = analyze(trains, True, cpus=3, chunk=37, **kw)
    assert np.array_equal(a.maxima, b.maxima)
    same_decisions(a, b)


def engine_maxima(trains, seeds, zmin, floors=None):
    return _engine.surrogate_maxima(trains, seeds=seeds, width=0.003, supp=2.0, zmin=zmin,
                                    surr="d", rand="u", sigma=0.005, cpus=2, floors=floors)


def levels_border(maxima, zmin, tops, alpha, correction):
    if alpha is None:
        return {}, sg.max_border(maxima, zmin)
    levels = sg.size_levels(maxima, zmin, tops, alpha, correction)
    length = max([zmin + maxima.shape[1], 3] + [z + 1 for z in tops])
    return levels, sg.alpha_border(maxima, zmin, levels, length)


@pytest.mark.parametrize("alpha,correction", [
    (None, "minp"), (0.05, "minp"), (0.01, "minp"), (0.05, "holm"), (0.05, "bonferroni"),
    (0.05, "fdr_bh"), (0.05, None)])
def test_the_check_passes_only_where_the_decisions_are_the_full_runs(alpha, correction):
    # Floors at many quantiles of the full maxima, most of them too high:
    # wherever bounded_exact accepts the censored maxima, the thresholds,
    # the border and every p-value at or past the border are the full run's.
    trains = random_trains(8, True)
    zmin = 2
    full = engine_maxima(trains, list(range(1, 151)), zmin)
    found = tsmovl.tesmira(trains, "c", 0.003, 2.0, zmin, -1, report="=")
    tops = {int(z): float(hi) for z, _lo, hi in found if z >= 2}
    want_levels, want_border = levels_border(full, zmin, tops, alpha, correction)
    accepted = rejected = 0
    for q in (0.0, 0.5, 0.8, 0.9, 0.95, 0.97, 0.99, 1.0):
        floors = [float(np.quantile(full[:, j], q)) for j in range(full.shape[1])]
        if q == 0.0:
            floors = [-math.inf] * len(floors)
        cut = engine_maxima(trains, list(range(1, 151)), zmin, floors)
        if not sg.bounded_exact(cut, zmin, floors, tops, alpha, correction):
            rejected += 1
            continue
        accepted += 1
        levels, border = levels_border(cut, zmin, tops, alpha, correction)
        assert (levels, border) == (want_levels, want_border), q
        for z in tops:
            if z >= len(border) or not math.isfinite(border[z]) or z - zmin >= full.shape[1]:
                continue
            supports = [border[z], border[z] + 0.5, tops[z]]
            supports = [c for c in supports if c >= border[z]]
            sizes = [z] * len(supports)
            assert np.array_equal(sg.pvalues(cut, zmin, sizes, supports),
                                  sg.pvalues(full, zmin, sizes, supports))
            if alpha is not None and correction == "minp":
                assert np.array_equal(
                    sg.minp_adjusted(cut, zmin, list(tops), sizes, supports),
                    sg.minp_adjusted(full, zmin, list(tops), sizes, supports))
    assert accepted >= 1 and rejected >= 1


def test_too_high_floors_fall_back_to_the_full_search(monkeypatch):
    # Floors that censor nearly everything fail the check; the censored rows
    # then run again in full, and the result is the full run's.
    trains = random_trains(2, True)
    kw = dict(surrogates=160, seed=3, cpus=2)
    full = analyze(trains, False, **kw)

    def greedy(batch, zmin, tops, alpha, correction, length, ceiling, margin=2.0):
        return [ceiling] * length

    monkeypatch.setattr(sg, "bounded_floors", greedy)
    monkeypatch.setattr(sg, "BOUNDED_RUNS", True)
    calls = []
    real = runs.surrogate_maxima

    def counted(trains, seeds, params, **k):
        calls.append((len(seeds), params.get("floors") is not None))
        return real(trains, seeds, params, **k)

    monkeypatch.setattr(runs, "surrogate_maxima", counted)
    again = tesm.analyze(trains, **kw)
    assert calls[:2] == [(50, False), (110, True)] and len(calls) == 3 and not calls[2][1]
    same_decisions(again, full)
    assert np.array_equal(again.maxima, full.maxima)
