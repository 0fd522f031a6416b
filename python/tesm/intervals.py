"""The time intervals in which a pattern is active.

Below both `tesm.analysis` and `tesm.plots`, which take it from here.
"""
from __future__ import annotations

import math
from collections.abc import Hashable, Iterable, Sequence
from typing import Any, Optional

import numpy as np

from . import _engine
from .loading import Trains, load


def occurrences(trains: Any, items: Iterable[Hashable], width: float,
                lags: Optional[Iterable[float]] = None) -> np.ndarray:
    """Time intervals in which all items' influence regions overlap.

    Each spike at time t influences [t - width/2, t + width/2]; a unit's
    influence map is the union of its regions, and the result is the
    intersection of the maps of `items`.  The total length of the intervals
    divided by `width` is the overlap support of the pattern.

    For a lagged pattern, `lags` gives each item's lag: the train of an item
    with lag L is shifted back by L (times - L) before the intersection, so
    the intervals are in the frame of the members with lag 0, the times at
    which the pattern starts (a member with lag L fires about L later).

    Parameters
    ----------
    trains : object
        Spike data: anything `load` accepts.
    items : iterable
        Unit identifiers of the pattern.
    width : float
        Window width in seconds (> 0).
    lags : iterable of float, optional
        The items' lags in seconds, aligned with `items`, each finite and
        >= 0 (None: all 0, a synchronous pattern).

    Returns
    -------
    numpy.ndarray
        Shape (n, 2), float64: start and end of each interval, ascending,
        disjoint and of positive length.

    Raises
    ------
    KeyError
        For an item that is not a unit of `trains`.
    ValueError
        For no items or a width that is not positive; with `lags`, for lags
        that do not pair up with the items, a lag that is negative or not a
        finite number, or an item given twice.
    """
    data = load(trains)
    units, shifts = _pattern(data, items, width, lags)
    return _engine.occurrences(_shifted(data, units, shifts), width)


def _pattern(data: Trains, items: Iterable[Hashable], width: float,
             lags: Optional[Iterable[float]]) -> tuple[list[Hashable], Optional[list[float]]]:
    """The units of a pattern (duplicates dropped when there are no lags)
    and their lags, checked."""
    items = list(items)
    if not items:
        raise ValueError("a pattern needs at least one item")
    if not width > 0:
        raise ValueError(f"width must be > 0, not {width!r}")
    missing = [i for i in items if i not in data]
    if missing:
        raise KeyError(f"unit {missing[0]!r} is not in the data")
    if lags is None:
        return list(dict.fromkeys(items)), None
    shifts = list(lags)
    if len(shifts) != len(items):
        raise ValueError(f"lags must pair up with the items: {len(items)} items and "
                         f"{len(shifts)} lags")
    seen: set = set()
    for unit, lag in zip(items, shifts):
        if unit in seen:
            raise ValueError(f"unit {unit!r} is given twice: a lagged pattern holds each "
                             "unit once, at one lag")
        seen.add(unit)
        try:
            value = math.nan if isinstance(lag, bool) else float(lag)
        except (TypeError, ValueError):
            value = math.nan
        if not (math.isfinite(value) and value >= 0):
            raise ValueError(f"the lag of unit {unit!r} must be a finite number of "
                             f"seconds >= 0, not {lag!r}")
    return items, [float(x) for x in shifts]


def _shifted(data: Trains, units: Sequence[Hashable],
             lags: Optional[Sequence[float]]) -> list[np.ndarray]:
    if lags is None:
        return [data[u] for u in units]
    return [data[u] - lag if lag else data[u] for u, lag in zip(units, lags)]


def delays(data: Trains, units: Sequence[Hashable], lags: Sequence[float],
           intervals: np.ndarray) -> tuple[float, ...]:
    """The continuous delay estimate of each member of a lagged pattern.

    In each occurrence (an interval of `occurrences` with these lags), every
    member takes the spike whose shifted time (time - lag) is nearest to the
    interval's midpoint: its influence region covers the whole interval.
    A member's delay is the median, over the occurrences, of its spike's time
    minus the time of the reference member's spike in the same occurrence;
    the reference is the first member with the smallest lag (delay 0).
    NaN for every member when there is no occurrence.

    Parameters
    ----------
    data : dict
        Trains as returned by `load`.
    units, lags : sequences
        The members and their lags (seconds), aligned.
    intervals : numpy.ndarray
        The pattern's occurrences, shape (n, 2).

    Returns
    -------
    tuple of float
        Seconds, aligned with `units`.
    """
    if len(intervals) == 0:
        return tuple(math.nan for _ in units)
    mids = (intervals[:, 0] + intervals[:, 1]) / 2
    spikes = []
    for u, lag in zip(units, lags):
        times = data[u]
        shifted = times - lag
        at = np.clip(np.searchsorted(shifted, mids), 1, max(len(times) - 1, 1))
        before = np.maximum(at - 1, 0)
        after = np.minimum(at, len(times) - 1)
        nearer = np.where(np.abs(shifted[after] - mids) < np.abs(shifted[before] - mids),
                          after, before)
        spikes.append(times[nearer])
    ref = min(range(len(units)), key=lambda i: (lags[i], i))
    return tuple(float(np.median(s - spikes[ref])) for s in spikes)
