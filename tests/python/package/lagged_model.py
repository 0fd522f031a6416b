"""A brute-force model of lagged pattern mining, for tiny data sets.

It enumerates every canonical lagged pattern (distinct units, steps 0 ..
lag_steps, smallest step 0), takes its support from `tsmovl.tesmira` on the
member trains shifted back by their lags (a member with lag L: times - L),
and decides closed and maximal up to shift among all frequent lagged
patterns (supports equal to a relative 1e-9).  Sizes and the border only
filter what is delivered.  Its cost
grows as (lag_steps + 1) ** units: a handful of units only.
"""
from __future__ import annotations

import itertools
from collections.abc import Hashable, Sequence
from typing import Any, Optional

import numpy as np

import tsmovl


def _support(trains: dict[Hashable, np.ndarray], members: Sequence[tuple[Hashable, int]],
             width: float, supp: float, mix: float, lag_step: float) -> Optional[float]:
    """Support of the lagged pattern, None when it is below `supp`."""
    shifted = [(f"m{i}", trains[u] - k * lag_step if k else trains[u])
               for i, (u, k) in enumerate(members)]
    z = len(members)
    found = tsmovl.tesmira(shifted, "a", width, supp, z, z, mix=mix)
    full = [s for items, s in found if len(items) == z]
    return float(full[0]) if full else None


def frequent(trains: Any, width: float, supp: float, mix: float, lag_steps: int,
             lag_step: float) -> dict[frozenset, float]:
    """Every frequent canonical lagged pattern: frozenset of (unit, step) ->
    support."""
    data = {u: np.asarray(t, dtype=float) for u, t in dict(trains).items()}
    units = list(data)
    out: dict[frozenset, float] = {}
    for z in range(1, len(units) + 1):
        for group in itertools.combinations(units, z):
            for steps in itertools.product(range(lag_steps + 1), repeat=z):
                if min(steps) != 0:
                    continue
                members = tuple(zip(group, steps))
                s = _support(data, members, width, supp, mix, lag_step)
                if s is not None:
                    out[frozenset(members)] = s
    return out


def under(a: frozenset, b: frozenset) -> bool:
    """Whether some shift of `a` is a subset of `b` (both (unit, step) sets)."""
    da, db = dict(a), dict(b)
    if not set(da) <= set(db):
        return False
    return len({db[u] - k for u, k in da.items()}) <= 1


def mine(trains: Any, width: float = 0.003, supp: float = 2, zmin: int = 2, zmax: int = -1,
         mix: float = 0.0, target: str = "c", lag_steps: int = 0, lag_step: float = 0.0,
         border: Optional[Sequence[float]] = None, report: str = "a") -> list[tuple]:
    """The patterns that `tesm._engine.lagged_mine` delivers with the same
    arguments, in its report forms ``"a"`` and ``"="``."""
    units = list(dict(trains))
    pos = {u: i for i, u in enumerate(units)}
    freq = frequent(trains, width, supp, mix, lag_steps, lag_step)
    keep = []
    for p, s in freq.items():
        bigger = [q for q in freq if len(q) > len(p) and under(p, q)]
        # Supports of a pattern and its extensions are compared to a
        # relative 1e-9, as the engine does: the same overlap may come out
        # of intersections in different orders.
        if target == "c" and any(freq[q] >= s * (1 - 1e-9) for q in bigger):
            continue
        if target == "m" and bigger:
            continue
        z = len(p)
        if z < zmin or (zmax > 0 and z > zmax):
            continue
        if border is not None and z < len(border) and s < border[z]:
            continue
        members = sorted(p, key=lambda m: (m[1], pos[m[0]]))
        keep.append((tuple(u for u, _ in members), tuple(k for _, k in members), s))
    keep.sort(key=lambda r: (len(r[0]), [(k, pos[u]) for u, k in zip(r[0], r[1])]))
    if report == "=":
        sizes: dict[int, list[float]] = {}
        for items, _steps, s in keep:
            sizes.setdefault(len(items), []).append(s)
        return [(z, min(v), max(v)) for z, v in sorted(sizes.items())]
    return keep


def maxima(trains: Any, width: float, supp: float, zmin: int, zmax: int, mix: float,
           lag_steps: int, lag_step: float) -> np.ndarray:
    """The maxima row of the data itself (identity surrogate): column j the
    largest support of a frequent lagged pattern of zmin + j or more members
    (within `zmax`), up to the largest size found."""
    freq = frequent(trains, width, supp, mix, lag_steps, lag_step)
    sizes = [len(p) for p in freq if len(p) >= zmin and (zmax <= 0 or len(p) <= zmax)]
    top = max(sizes, default=zmin - 1)
    row = np.zeros(max(top - zmin + 1, 0))
    for p, s in freq.items():
        z = len(p)
        if z < zmin or (zmax > 0 and z > zmax):
            continue
        row[:z - zmin + 1] = np.maximum(row[:z - zmin + 1], s)
    return row
