"""occurrences of the engine module against an independent NumPy sweep over
the influence regions' ends, on random trains with and without ties (times
on a grid, so that regions touch and maps meet at single points)."""
import numpy as np
import pytest

from tesm import _engine


def sweep(trains, width):
    """Intersection of the influence maps by a sweep over region ends."""
    half = width / 2
    bounds, kinds = [], []
    for t in trains:
        lo, hi = t - half, t + half
        new = np.ones(t.size, dtype=bool)  # merge overlapping or touching regions
        if t.size:
            new[1:] = lo[1:] > np.maximum.accumulate(hi)[:-1]
        bounds += [lo[new], np.maximum.reduceat(hi, np.flatnonzero(new)) if t.size else hi]
        kinds += [np.ones(new.sum(), np.int8), -np.ones(new.sum(), np.int8)]
    pos, kind = np.concatenate(bounds), np.concatenate(kinds)
    order = np.lexsort((kind, pos))  # ends first: touching maps share no length
    pos, depth = pos[order], np.cumsum(kind[order])
    at = np.flatnonzero(depth[:-1] == len(trains))
    out = np.column_stack((pos[at], pos[at + 1]))
    return out[out[:, 1] > out[:, 0]]


@pytest.mark.parametrize("grid", [None, 0.25])
def test_equals_the_sweep(grid):
    rng = np.random.default_rng(0 if grid is None else 1)
    for _ in range(200):
        trains = []
        for _ in range(int(rng.integers(1, 5))):
            t = np.sort(rng.uniform(0, 10, int(rng.integers(0, 200))))
            trains.append(np.unique(np.round(t / grid) * grid) if grid else t)
        width = float(rng.choice([0.003, 0.05, 0.25, 0.5]))
        got = _engine.occurrences(trains, width)
        assert got.dtype == np.float64 and got.shape[1:] == (2,)
        assert np.array_equal(got, sweep(trains, width)), width


@pytest.mark.parametrize("trains, width, exc, msg", [
    ([], 0.1, ValueError, "a pattern needs at least one train"),
    ([np.array([1.0])], 0.0, ValueError, "width must be positive and finite"),
    ([np.array([1.0])], float("inf"), ValueError, "width must be positive and finite"),
    ([np.array([2.0, 1.0])], 0.1, ValueError, "times must be finite and ascending"),
    ([np.array([1.0, np.nan])], 0.1, ValueError, "times must be finite and ascending"),
    ([np.array([1, 2])], 0.1, TypeError, "times must be float64 arrays"),
    ([[1.0, 2.0]], 0.1, TypeError, None),
    (5, 0.1, TypeError, "trains must be a sequence of arrays"),
])
def test_bad_arguments(trains, width, exc, msg):
    with pytest.raises(exc) as info:
        _engine.occurrences(trains, width)
    if msg is not None:
        assert str(info.value) == msg
