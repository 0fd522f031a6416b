"""The time intervals in which a pattern is active.

Below both `tesm.analysis` and `tesm.plots`, which take it from here.
"""
from __future__ import annotations

from collections.abc import Hashable, Iterable
from typing import Any

import numpy as np

from . import _engine
from .loading import load


def occurrences(trains: Any, items: Iterable[Hashable], width: float) -> np.ndarray:
    """Time intervals in which all items' influence regions overlap.

    Each spike at time t influences [t - width/2, t + width/2]; a unit's
    influence map is the union of its regions, and the result is the
    intersection of the maps of `items`.  The total length of the intervals
    divided by `width` is the overlap support of the pattern.

    Parameters
    ----------
    trains : object
        Spike data: anything `load` accepts.
    items : iterable
        Unit identifiers of the pattern.
    width : float
        Window width in seconds (> 0).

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
        For no items or a width that is not positive.
    """
    data = load(trains)
    items = list(items)
    if not items:
        raise ValueError("a pattern needs at least one item")
    if not width > 0:
        raise ValueError(f"width must be > 0, not {width!r}")
    missing = [i for i in items if i not in data]
    if missing:
        raise KeyError(f"unit {missing[0]!r} is not in the data")
    return _engine.occurrences([data[item] for item in dict.fromkeys(items)], width)

