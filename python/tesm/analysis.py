"""The significance analysis in one call and its result."""
from __future__ import annotations

import json
import math
import os
import secrets
import time
import warnings
from collections.abc import Hashable, Iterable, Sequence
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

import numpy as np
# At import, not at the start of a run: numpy loads its random module on
# first use, and a Ctrl-C that lands in the middle of that import can be lost.
from numpy.random import SeedSequence

import tsmovl

from . import _engine
from ._options import naming_flags, option
from .intervals import delays, occurrences  # noqa: F401  (tesm.analysis.occurrences stays)
from .loading import Trains, load

# A pattern's items are listed in the order of the units in the data.
_COLUMNS = ("items", "size", "support")
_DTYPES = {"size": "int64", "support": "float64", "pvalue": "float64",
           "occurrences": "int64", "pvalue_adjusted": "float64"}
_FLOATS = ("support", "pvalue", "pvalue_adjusted")
# Columns of lagged patterns: a tuple of floats per row.
_TUPLES = ("lags", "delays")
STEPS = ("spectrum", "border", "mining", "reduction")


def _version() -> str:
    from . import __version__
    return __version__


@dataclass(eq=False)
class Analysis:
    """Result of `analyze`: parameters, spectrum, border and patterns.

    Attributes
    ----------
    params : dict
        Every parameter of the run, with the seed and the number of worker
        threads actually used.
    version : str
        Version of the package that made it.
    spectrum : list of (int, float, float)
        Spectrum of the surrogates' largest supports (`maxima_spectrum`):
        (size, smallest and largest of the per-surrogate maxima m_k(z)) for
        every size found, where m_k(z) is surrogate k's largest support of a
        set of z or more items.
    border : list of float
        Decision border indexed by pattern size (+inf for sizes 0 and 1), as
        `tsmovl.tesmira` takes it: a pattern is significant when its support
        reaches its size's entry.  Without ``alpha`` it is the largest m_k(z)
        of all surrogates; with ``alpha`` the smallest support that passes
        the test of its size (+inf where none does).  Sizes from 2 to below
        ``zmin`` take the entry of ``zmin`` either way.
    significant : pandas.DataFrame
        All significant patterns: columns ``items`` (tuple of unit
        identifiers), ``size``, ``support``, ``occurrences`` (the number of
        intervals of `occurrences`: how often all its units were active
        together) and ``pvalue`` (the raw p-value), and with correction
        ``"minp"`` ``pvalue_adjusted``.
    patterns : pandas.DataFrame
        The significant patterns left after the reduction, same columns.
    thresholds : dict
        Size -> p-value threshold t(z) of the sizes the test rejects (empty
        without ``alpha``); with ``"minp"`` every tested size, each with the
        largest raw p-value that passes.
    seeds : list of int
        The surrogates' seeds, in the order of the rows of `maxima`.
    maxima : numpy.ndarray
        Shape (surrogates, sizes): m_k(z) with column j for size
        ``params["zmin"] + j`` (0.0 where surrogate k has no such set), as
        `tesm._engine.surrogate_maxima` returns it.  Every p-value can be
        re-derived from it: p(z, c) = (1 + #{k : m_k(z) >= c}) / (n + 1).
    timings : dict
        Seconds taken by each step: ``spectrum``, ``border``, ``mining``,
        ``reduction``.
    data : dict
        Summary of the input: ``units``, ``spikes``, ``t_start`` and
        ``t_stop`` (first and last spike, s), ``duration`` (s) and
        ``rates`` (unit identifier -> spikes per second of `duration`).
    """

    params: dict[str, Any]
    version: str
    spectrum: list[tuple[int, float, float]]
    border: list[float]
    significant: Any
    patterns: Any
    timings: dict[str, float] = field(default_factory=dict)
    data: dict[str, Any] = field(default_factory=dict)
    thresholds: dict[int, float] = field(default_factory=dict)
    seeds: list[int] = field(default_factory=list)
    maxima: Any = field(default_factory=lambda: np.zeros((0, 0)))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Analysis):
            return NotImplemented
        return (self.params == other.params and self.version == other.version
                and self.spectrum == other.spectrum
                and _same_floats(self.border, other.border)
                and self.significant.equals(other.significant)
                and self.patterns.equals(other.patterns)
                and self.timings == other.timings and self.data == other.data
                and self.thresholds == other.thresholds and self.seeds == other.seeds
                and np.array_equal(self.maxima, other.maxima)
                and np.shape(self.maxima) == np.shape(other.maxima))

    def to_json(self) -> str:
        """The whole result as JSON text (non-finite numbers as strings).

        Unit identifiers must be strings, integers, floats or booleans.
        """
        doc = {
            "version": self.version,
            "params": self.params,
            "spectrum": [list(row) for row in self.spectrum],
            "border": [_enc(b) for b in self.border],
            "significant": _frame_to_doc(self.significant),
            "patterns": _frame_to_doc(self.patterns),
            "timings": self.timings,
            "data": {**{k: v for k, v in self.data.items() if k != "rates"},
                     "rates": [[_json_id(u), r] for u, r in self.data.get("rates", {}).items()]},
            "thresholds": [[int(z), t] for z, t in sorted(self.thresholds.items())],
            "seeds": [int(s) for s in self.seeds],
            "maxima": {"shape": list(np.shape(self.maxima)),
                       "rows": np.asarray(self.maxima, dtype=float).tolist()},
        }
        return json.dumps(doc, allow_nan=False)

    @classmethod
    def from_json(cls, text: str) -> "Analysis":
        """Rebuild an `Analysis` from the text of `to_json`."""
        doc = json.loads(text)
        data = dict(doc["data"])
        data["rates"] = {_dec_id(u): r for u, r in data.get("rates", [])}
        return cls(params=doc["params"], version=doc["version"],
                   spectrum=[(int(z), float(lo), float(hi)) for z, lo, hi in doc["spectrum"]],
                   border=[_dec(b) for b in doc["border"]],
                   significant=_frame_from_doc(doc["significant"]),
                   patterns=_frame_from_doc(doc["patterns"]),
                   timings=doc["timings"], data=data,
                   thresholds={int(z): float(t) for z, t in doc.get("thresholds", [])},
                   seeds=[int(s) for s in doc.get("seeds", [])],
                   maxima=_maxima_from_doc(doc.get("maxima")))

    def plot(self, trains: Any = None, **kwargs: Any) -> Any:
        """The spectrum, the membership matrix and, given the spike trains,
        the raster with the pattern occurrences, in one matplotlib Figure.

        Keyword arguments go to `tesm.plots.plot_analysis`.
        """
        from .plots import plot_analysis
        return plot_analysis(self, trains, **kwargs)

    def summary(self) -> str:
        """A short human-readable report."""
        p, d = self.params, self.data
        lines = [
            f"tesm {self.version}: {d.get('units')} units, {d.get('spikes')} spikes, "
            f"{d.get('duration', 0.0):.6g} s",
            f"window {p['width'] * 1e3:.6g} ms, target {p['target']!r}, sizes {p['zmin']}.."
            f"{p['zmax'] or 'any'}, {p['surrogates']} surrogates ({p['surr']!r}, sigma "
            f"{p['sigma'] * 1e3:.6g} ms), seed {p['seed']}, {p['cpus']} threads",
            *([f"test: alpha {p['alpha']:.6g}, correction {p['correction']!r}, "
               "thresholds " + (", ".join(f"{z}: {t:.4g}" for z, t in
                                          sorted(self.thresholds.items())) or "none")]
              if p.get("alpha") is not None else
              ["test: no error level (alpha none): a pattern passes when its support reaches "
               "the largest support of any surrogate at its size or larger"]),
            *([f"lagged patterns: lags up to {p['max_lag'] * 1e3:.6g} ms in steps of "
               f"{p['lag_step'] * 1e3:.6g} ms"] if p.get("max_lag") else []),
            "border: " + (", ".join(f"{z}: {_border_text(b)}"
                                    for z, b in enumerate(self.border) if z >= 2) or "none"),
            f"significant patterns: {len(self.significant)}, after reduction "
            f"({p['reduce']!r}): {len(self.patterns)}",
        ]
        counts = "occurrences" in self.patterns.columns
        if len(self.patterns):
            lines.append("  size     support" + ("  occurrences" if counts else "") + "  items")
        for row in self.patterns.itertuples(index=False):
            items = _items_text(row, ", ")
            occ = f"  {row.occurrences:11d}" if counts else ""
            found = getattr(row, "delays", None)
            lag = ("  delays " + ", ".join(f"{d * 1e3:.3g}" for d in found) + " ms"
                   if found is not None else "")
            lines.append(f"  {row.size:4d}  {row.support:10.4f}{occ}  ({items}){lag}")
        lines.append("time: " + ", ".join(f"{k} {v:.3g} s" for k, v in self.timings.items()))
        return "\n".join(lines)

    def __repr__(self) -> str:
        p, d = self.params, self.data
        test = "alpha=None" if p.get("alpha") is None else f"alpha={p['alpha']:.6g}"
        width = p.get("width")
        head = (f"<Analysis: {d.get('units', '?')} units, {d.get('spikes', '?')} spikes, "
                f"window {width * 1e3:.6g} ms, " if isinstance(width, (int, float)) else
                f"<Analysis: {d.get('units', '?')} units, {d.get('spikes', '?')} spikes, ")
        shown = [f"({_items_text(row, ', ')}) {row.support:.4g}"
                 for row in self.patterns.iloc[:3].itertuples(index=False)]
        more = len(self.patterns) - len(shown)
        return (head + f"{p.get('surrogates', '?')} surrogates, {test}; "
                f"{len(self.significant)} significant, {len(self.patterns)} after reduction"
                + (": " + "; ".join(shown) if shown else "")
                + (f"; ... {more} more" if more > 0 else "") + ">")

    def _repr_html_(self) -> str:
        """The test, the pattern table and the spectrum figure, for Jupyter."""
        from .report import analysis_html
        return analysis_html(self)


def _border_text(b: float) -> str:
    """A border entry for people: "none" (+inf: nothing passes), "no limit"
    (the subnormal or zero entry of a size that too few surrogates reached
    for any support to be refused: anything passes) or the number."""
    if math.isinf(b):
        return "none"
    if 0 <= b < np.finfo(float).tiny:
        return "no limit"
    return f"{b:.4g}"


def _maxima_from_doc(doc: Any) -> np.ndarray:
    if not doc:
        return np.zeros((0, 0))
    return np.array(doc["rows"], dtype=float).reshape(doc["shape"])


def _same_floats(a: Sequence[float], b: Sequence[float]) -> bool:
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y))
                                    for x, y in zip(a, b))


def _enc(x: float) -> Any:
    return x if math.isfinite(x) else repr(float(x))


def _dec(x: Any) -> float:
    return float(x)


def _json_id(uid: Any) -> Any:
    if isinstance(uid, (str, int, float, bool)) or uid is None:
        return uid
    raise TypeError(f"unit identifier {uid!r} ({type(uid).__name__}) cannot be written "
                    "as JSON; use strings or integers")


def _dec_id(uid: Any) -> Hashable:
    return uid


def _frame_to_doc(frame: Any) -> dict[str, list[Any]]:
    doc: dict[str, list[Any]] = {}
    for col in frame.columns:
        values = frame[col].tolist()
        if col == "items":
            values = [[_json_id(u) for u in items] for items in values]
        elif col in _TUPLES:
            values = [[_enc(float(x)) for x in row] for row in values]
        elif col in _FLOATS:
            values = [_enc(v) for v in values]
        doc[col] = values
    return doc


def _frame_from_doc(doc: dict[str, list[Any]]) -> Any:
    import pandas as pd
    cols = {}
    for col, values in doc.items():
        if col == "items":
            cols[col] = pd.Series([tuple(v) for v in values], dtype=object)
        elif col in _TUPLES:
            cols[col] = pd.Series([tuple(_dec(x) for x in v) for v in values], dtype=object)
        elif col in _FLOATS:
            cols[col] = pd.Series([_dec(v) for v in values], dtype="float64")
        else:
            cols[col] = pd.Series(values, dtype=_DTYPES.get(col))
    return pd.DataFrame(cols)


def _occurrence_count(data: Trains, width: float) -> Callable[[tuple], int]:
    """Items -> number of intervals of `occurrences` (the pattern's occurrences)."""
    return lambda items: len(_engine.occurrences([data[u] for u in items], width))


def _pattern_frame(pats: Iterable[Sequence[Any]], order: dict[Hashable, int],
                   pvalue: Optional[Callable[[list[int], list[float]], Any]] = None,
                   count: Optional[Callable[[tuple], int]] = None,
                   adjusted: Optional[Callable[[list[int], list[float]], Any]] = None
                   ) -> Any:
    """Patterns (items, support) as a table, items in data order, rows by
    size, then support (both descending), then items; with an
    ``occurrences`` column (after ``support``) when `count` (items -> number
    of occurrences) is given, a ``pvalue`` column when `pvalue` (sizes,
    supports -> p-values) is, and a ``pvalue_adjusted`` column when
    `adjusted` is."""
    import pandas as pd
    rows = []
    for p in pats:
        items = tuple(sorted(p[0], key=order.__getitem__))
        rows.append((items, len(items), float(p[1])))
    rows.sort(key=lambda r: (-r[1], -r[2], [order[i] for i in r[0]]))
    cols = {
        "items": pd.Series([r[0] for r in rows], dtype=object),
        "size": pd.Series([r[1] for r in rows], dtype="int64"),
        "support": pd.Series([r[2] for r in rows], dtype="float64"),
    }
    if count is not None:
        cols["occurrences"] = pd.Series([count(r[0]) for r in rows], dtype="int64")
    if pvalue is not None:
        cols["pvalue"] = pd.Series(pvalue([r[1] for r in rows], [r[2] for r in rows]),
                                   dtype="float64")
    if adjusted is not None:
        cols["pvalue_adjusted"] = pd.Series(
            adjusted([r[1] for r in rows], [r[2] for r in rows]), dtype="float64")
    return pd.DataFrame(cols)


def _lagged_frame(pats: Iterable[Sequence[Any]], data: Trains, width: float,
                  lag_step: float,
                  pvalue: Optional[Callable[[list[int], list[float]], Any]] = None,
                  adjusted: Optional[Callable[[list[int], list[float]], Any]] = None
                  ) -> Any:
    """Lagged patterns (members, support), members (unit, step) pairs, as a
    table: columns ``items`` (ordered by lag, then data order), ``lags``
    (step * `lag_step`, seconds), ``delays`` (`intervals.delays`), ``size``,
    ``support``, ``occurrences`` (the intervals of `occurrences` with the
    lags) and the p-value columns as in `_pattern_frame`; rows by size, then
    support (both descending), then members."""
    import pandas as pd
    order = {u: i for i, u in enumerate(data)}
    rows = []
    for p in pats:
        members = sorted(((u, int(k)) for u, k in p[0]), key=lambda m: (m[1], order[m[0]]))
        rows.append((members, float(p[1])))
    rows.sort(key=lambda r: (-len(r[0]), -r[1], [(k, order[u]) for u, k in r[0]]))
    items, lags, found, counts = [], [], [], []
    for members, _supp in rows:
        units = [u for u, _k in members]
        shifts = [k * lag_step for _u, k in members]
        intervals = _engine.occurrences(
            [data[u] - lag if lag else data[u] for u, lag in zip(units, shifts)], width)
        items.append(tuple(units))
        lags.append(tuple(shifts))
        found.append(delays(data, units, shifts, intervals))
        counts.append(len(intervals))
    sizes = [len(r[0]) for r in rows]
    supports = [r[1] for r in rows]
    cols = {
        "items": pd.Series(items, dtype=object),
        "lags": pd.Series(lags, dtype=object),
        "delays": pd.Series(found, dtype=object),
        "size": pd.Series(sizes, dtype="int64"),
        "support": pd.Series(supports, dtype="float64"),
        "occurrences": pd.Series(counts, dtype="int64"),
    }
    if pvalue is not None:
        cols["pvalue"] = pd.Series(pvalue(sizes, supports), dtype="float64")
    if adjusted is not None:
        cols["pvalue_adjusted"] = pd.Series(adjusted(sizes, supports), dtype="float64")
    return pd.DataFrame(cols)


def _lag_text(lag: float) -> str:
    return "0" if lag == 0 else f"{lag * 1e3:+.6g}ms"


def _items_text(row: Any, sep: str) -> str:
    """A pattern's items for people; a lagged one as ``a@0 b@+4.5ms``."""
    lags = getattr(row, "lags", None)
    if lags is None:
        return sep.join(str(i) for i in row.items)
    return " ".join(f"{i}@{_lag_text(lag)}" for i, lag in zip(row.items, lags))


def check_lags(max_lag: Any, lag_step: Any, width: float) -> tuple[float, Optional[float]]:
    """The largest lag and the lag grid's step in seconds, checked.

    `max_lag` must be finite and >= 0; `lag_step` (None: ``width / 2``)
    finite and > 0 and, when `max_lag` is positive, not larger than it.

    Parameters
    ----------
    max_lag : float
        Largest lag of a pattern in seconds (0: synchronous patterns only).
    lag_step : float, optional
        Step of the lag grid in seconds.
    width : float
        The coincidence window in seconds (checked already).

    Returns
    -------
    (float, float or None)
        `max_lag` and the step (None when `max_lag` is 0 and no step was
        given).

    Warns
    -----
    UserWarning
        For a `max_lag` of 1 s or more (probably milliseconds given as
        seconds) and for a `lag_step` larger than `width`: a true delay then
        may lie more than half a window from the grid, and its occurrences
        lose more than half their overlap.
    """
    lag = _real(max_lag)
    if not (math.isfinite(lag) and lag >= 0):
        raise ValueError(f"max_lag must be a finite number of seconds >= 0, not {max_lag!r}")
    if lag >= 1.0:
        warnings.warn(_long_time("max_lag", max_lag, lag), UserWarning, stacklevel=3)
    if lag_step is None:
        return lag, (width / 2 if lag > 0 else None)
    step = _real(lag_step)
    if not (math.isfinite(step) and step > 0):
        raise ValueError(f"lag_step must be a finite number of seconds > 0, not {lag_step!r}")
    if lag > 0 and step > lag:
        raise ValueError(f"lag_step ({step:.6g} s) is larger than max_lag ({lag:.6g} s): "
                         "the grid would hold no lag but 0")
    if lag > 0 and step > width:
        warnings.warn(f"lag_step={lag_step!r} is larger than the window ({width:.6g} s): "
                      "a delay between two grid points may then be more than half a window "
                      "off, and its occurrences lose more than half their overlap; a step of "
                      f"width / 2 ({width / 2:.6g} s) keeps at least three quarters",
                      UserWarning, stacklevel=3)
    return lag, step


# The targets of `tsmovl.tesmira`, by code and name, as the lagged search
# takes them (it knows the codes a, c and m).
_LAGGED_TARGETS = {"a": "a", "f": "a", "s": "a", "all": "a", "frequent": "a", "sets": "a",
                   "c": "c", "closed": "c", "m": "m", "maximal": "m"}


def lagged_target(target: Any) -> str:
    """The code (a, c or m) of a target of `tsmovl.tesmira` for the lagged
    search; ValueError for what is no target."""
    code = _LAGGED_TARGETS.get(target) if isinstance(target, str) else None
    if code is None:
        raise ValueError(f"target must be 'c' (closed), 'm' (maximal) or 'a' (all frequent "
                         f"patterns), not {target!r}")
    return code


def reduce_lagged(pats: Any, reduce: str, border: Sequence[float], addis: bool = True,
                  subsets: bool = False) -> list[tuple[Any, float]]:
    """`reduce_patterns` for lagged patterns (members, support), members
    (unit, step) pairs, up to shift: `significance.lagged_reduce_subsets`,
    `significance.lagged_patred` and `significance.lagged_reduce_overlap`,
    in the same order and on the same conditions."""
    from . import significance as sg
    return _reduction_chain(pats, reduce, border, addis, subsets, sg.lagged_reduce_subsets,
                            sg.lagged_patred, sg.lagged_reduce_overlap)


def check_precision(trains: Trains, width: float) -> None:
    """Raise ValueError when the window is too small for the times' precision.

    Supports are computed from absolute window ends (t +- width/2) in double
    precision; when width/2 comes within about 2**20 units in the last place
    of the largest |time|, the influence regions lose their length.

    Parameters
    ----------
    trains : dict
        Trains as returned by `load`.
    width : float
        Window width in seconds.
    """
    largest = max((float(np.abs(t).max()) for t in trains.values() if t.size), default=0.0)
    ulp = float(np.spacing(largest))
    if width > 0 and width / 2 <= 2.0 ** 20 * ulp:
        raise ValueError(
            f"precision: times reach {largest:.6g} s, where a double moves in steps of "
            f"{ulp:.3g} s; the window ends t +- width/2 need half a window of at least "
            f"2**20 such steps ({2.0 ** 20 * ulp:.3g} s) to keep supports exact, and a "
            f"window of {width:.6g} s has {width / 2:.3g} s; shift the times to start near "
            "0 (subtract the recording's start)")


# What a time option is, for the warning about a value that is probably a
# mistake.
_TIME_MEANINGS = {"width": "coincidence window (a few ms is usual)",
                  "sigma": "displacement of the surrogates (a few ms is usual)",
                  "max_lag": "lag within a pattern (tens of ms are usual)"}


def _long_time(name: str, value: Any, seconds: float) -> str:
    """The warning for a time option that is probably not what was meant:
    from Python, a value in milliseconds given as seconds; on the command
    line, where the unit is written out, a wrong unit."""
    if naming_flags():
        return (f"{option(name)} {seconds * 1e3:.6g}ms is a long "
                f"{_TIME_MEANINGS[name]}: check its unit")
    return (f"{name}={value!r} is {seconds * 1e3:.6g} ms: times are in seconds, "
            f"so a {name} of {seconds:.6g} ms would be {name}={seconds * 1e-3:.6g}")


def check_times(width: Any, sigma: Any = None) -> tuple[float, Optional[float]]:
    """The window and the dispersion in seconds, checked.

    Both must be finite and positive.  Values that are probably meant in
    milliseconds (a window of 0.1 s or more, a dispersion of 1 s or more)
    give a UserWarning that says what they mean as given.

    Parameters
    ----------
    width : float
        Window width in seconds.
    sigma : float, optional
        Dispersion of the surrogates' displacements in seconds.

    Returns
    -------
    (float, float or None)
    """
    out = []
    for name, value, large in (("width", width, 0.1), ("sigma", sigma, 1.0)):
        if name == "sigma" and value is None:
            out.append(None)
            continue
        v = _real(value)
        if not (math.isfinite(v) and v > 0):
            raise ValueError(f"{name} must be a finite number of seconds > 0, not {value!r}")
        if v >= large:
            warnings.warn(_long_time(name, value, v), UserWarning, stacklevel=3)
        out.append(v)
    return out[0], out[1]


def _check_mix(mix: Any) -> float:
    value = _real(mix)
    if not 0 <= value <= 1:
        raise ValueError(f"mix must be a number from 0 (overlap support) to 1 "
                         f"(coincidence count), not {mix!r}")
    return value


def _check_seed(seed: Any) -> int:
    if seed is None:
        seed = secrets.randbelow(2 ** 31 - 1) + 1
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) \
            or not 1 <= int(seed) < 2 ** 32:
        raise ValueError(f"seed must be an integer from 1 to 2**32 - 1, not {seed!r}")
    return int(seed)


def _check_surrogates(count: Any) -> int:
    from .runs import check_count
    return check_count(count, "surrogates")


def _real(value: Any) -> float:
    """`value` as a float; NaN for a bool or what is no number."""
    try:
        return math.nan if isinstance(value, bool) else float(value)
    except (TypeError, ValueError):
        return math.nan


def _check_alpha(alpha: Any) -> Optional[float]:
    if alpha is None:
        return None
    level = _real(alpha)
    if not 0 < level <= 1:
        raise ValueError(f"alpha must be in (0, 1], not {alpha!r}")
    return level


def _check_cpus(cpus: Any) -> int:
    from .runs import check_count
    return check_count(cpus, "cpus", least=0, note=" (0: one per processor)")


def _check_supp(supp: Any) -> float:
    value = _real(supp)
    if not math.isfinite(value):
        raise ValueError(f"supp must be a finite number, not {supp!r}")
    return value


_NO_REDUCTION = ("x", "none")


def split_reduce(reduce: str) -> tuple[str, bool]:
    """The `tsmovl.patred` code of a ``reduce`` option and whether the
    overlap reduction follows it; checked before any work is done."""
    if not isinstance(reduce, str):
        raise TypeError(f"reduce must be a string, not {type(reduce).__name__}")
    code, overlap = reduce, False
    if reduce == "overlap":
        code, overlap = "S", True
    elif reduce.endswith("+overlap"):
        code, overlap = reduce[:-len("+overlap")] or "S", True
    try:
        tsmovl.patred({}, code, [])
    except ValueError:
        raise ValueError(
            f"reduce must be a reduction code of tsmovl.patred (x c C i s S l L t T, "
            f"or its name such as 'cover1'), optionally followed by '+overlap', or "
            f"'overlap'; not {reduce!r}") from None
    return code, overlap


def reduce_patterns(pats: Any, reduce: str, border: Sequence[float], addis: bool = True,
                    subsets: bool = False) -> Any:
    """Reduce significant patterns as `analyze` does: with `subsets` (an
    alpha-level border) first `significance.reduce_subsets` (unless the code
    is ``"x"``), then `tsmovl.patred`, then the overlap reduction when
    ``reduce`` asks for it."""
    from . import significance as sg
    return _reduction_chain(pats, reduce, border, addis, subsets, sg.reduce_subsets,
                            tsmovl.patred, sg.reduce_overlap)


def _reduction_chain(pats: Any, reduce: str, border: Sequence[float], addis: bool,
                     subsets: bool, explained: Callable[..., Any], patred: Callable[..., Any],
                     overlapping: Callable[..., Any]) -> Any:
    """The reductions of `reduce` in their order: with `subsets` first the
    subsets `explained` by a superset (unless the code is ``"x"``), then
    `patred` with the code, then the `overlapping` patterns when ``reduce``
    asks for it."""
    code, overlap = split_reduce(reduce)
    if subsets and code not in _NO_REDUCTION:
        pats = explained(pats, border)
    reduced = patred(pats, code, border, addis)
    if overlap:
        reduced = overlapping(reduced, border)
    return reduced


def analyze(trains: Any, width: float = 0.003, surrogates: int = 1000, surr: str = "d",
            sigma: float = 0.005, target: str = "c", zmin: int = 2, reduce: str = "overlap",
            seed: Optional[int] = None, cpus: int = 0,
            progress: Any = None, *, supp: float = 2.0,
            zmax: Optional[int] = None, rand: str = "u", delta: float = 0.03,
            addis: bool = True, alpha: Optional[float] = 0.05,
            correction: Optional[str] = "minp", chunk: Optional[int] = None,
            client: Any = None, mix: float = 0.0, max_lag: float = 0.0,
            lag_step: Optional[float] = None) -> Analysis:
    """Run the whole significance analysis of synchronous or lagged spike
    patterns.

    The steps: the largest support per pattern size in each surrogate data
    set (`tesm._engine.surrogate_maxima`, summarised by `maxima_spectrum`;
    step ``"spectrum"``), the decision border derived from it (``"border"``),
    mining of the data with that border (`tsmovl.tesmira`, ``"mining"``),
    and reduction of the significant patterns (`tsmovl.patred`,
    ``"reduction"``).  Without ``alpha`` the border is, for every size, the
    largest support that any surrogate reaches with a frequent item set of
    that size or larger (within `zmax`), whatever the target; with target
    ``"c"`` and no `zmax` this is exactly the border of the closed sets'
    spectrum from `tsmovl.genpsp` (see `spectrum` for the full spectrum).

    Parameters
    ----------
    trains : object
        Spike data: anything `load` accepts (with its default options; call
        `load` first for others).
    width : float
        Coincidence window in seconds (default 3 ms).
    surrogates : int
        Number of surrogate data sets, at least 1.
    surr : str
        Surrogate method: ``"d"`` dithering (the default), ``"p"`` dithered
        permutation, ``"r"`` randomisation, ``"s"`` train shifting, ``"k"``
        kernel estimate, ``"b"`` blocked permutation, ``"i"`` identity.
        Dithering held the level on null data with stationary,
        heterogeneous and stepping rates, where the dithered permutation
        went just past it with stepping rates, and it found as many single
        assemblies as the others (more than train shifting at strict
        levels).  Shifts of ``sigma`` not much larger than the window leave
        part of an assembly's synchrony in dithered surrogates, and more in
        shifted ones, where a train moves as a whole: where assemblies share
        units, the dithered permutation may find one that these miss.
    sigma : float
        Dispersion of the random displacements in seconds.
    target : str
        ``"c"`` closed, ``"m"`` maximal, ``"a"`` all frequent item sets.
    zmin : int
        Minimum pattern size.
    reduce : str
        ``"overlap"`` (the default): ``"S"`` followed by the reduction of
        overlapping patterns (see Notes); or a reduction method of
        `tsmovl.patred` (``"x"``: no reduction), or a code followed by
        ``"+overlap"``.  The overlap step is the default because a true
        assembly makes its members with a chance outsider significant too
        (no test against data without assemblies can reject such a mixed
        pattern), and the step removes those.
    seed : int, optional
        Master seed, 1 .. 2**32 - 1; by default one is drawn and recorded in
        ``params["seed"]``.  The surrogates' own seeds derive from it (see
        Notes).
    cpus : int
        Worker threads for the surrogates in this process; 0 means the
        number of online processors (the number used is recorded in
        ``params["cpus"]``).  The result does not depend on it.
    progress : bool or callable, optional
        A progress bar of the surrogates on standard error: shown when it is
        a terminal (None), always (True) or never (False).  A callable is
        called with the name of each step when it starts, and the bar shows
        as for None.
    supp : float
        Minimum support of a pattern.
    zmax : int, optional
        Maximum pattern size (default: no limit).
    rand : str
        Density of the displacements: ``"u"`` uniform, ``"t"`` triangular,
        ``"g"`` Gaussian.
    delta : float
        Block width of the blocked permutation in seconds.
    addis : bool
        Let the reduction compare with significant intersections of pairs.
    alpha : float or None
        Significance level of the test by p-values (default 0.05; see
        Notes).  With None a pattern is significant when its support
        reaches the largest support of its size or any larger size in all
        surrogates: a rule that gets stricter with every surrogate added
        and states no error level.
    correction : {"minp", "holm", "bonferroni", "fdr_bh", None}
        Correction for testing many patterns (with ``alpha``; see Notes for
        what each one controls).
    chunk : int, optional
        Most seeds per chunk of work.  In this process without it, one call
        runs all surrogates on ``cpus`` threads; with a `client` the default
        is about eight chunks per worker.  On a `client` the last chunks of
        a run are smaller (down to a tenth), so that no worker idles while
        others finish.  The result does not depend on it.
    client : optional
        Where the chunks run: a ``dask.distributed.Client``, a scheduler
        address (``"tcp://..."``), ``"local"`` or True for a LocalCluster of
        one single-threaded process per core (`tesm.local_cluster`, started
        and closed by the call), or a `concurrent.futures` executor (a
        ProcessPoolExecutor reads the trains once per run from a temporary
        file; other executors get them with every chunk).
        With Dask the trains are sent once to every worker, a lost worker's
        chunks are run again and counted once, and Ctrl-C cancels what is
        outstanding and leaves the cluster usable.
    mix : float
        The support measure, from 0 to 1, for the data and the surrogates
        alike: 0 the overlap support (the time all items are active
        together, divided by `width`), 1 the coincidence count (the number
        of disjoint coincidences), values between the mix (1 - mix) *
        overlap + mix * count, as `tsmovl.tesmira` computes it.
    max_lag : float
        Largest lag of a pattern in seconds (default 0: synchronous patterns
        only, exactly the analysis without lags).  With a positive value
        the analysis looks for lagged patterns, whose units fire in a fixed
        order with fixed delays (see Notes).
    lag_step : float, optional
        Step of the lag grid in seconds, at most `max_lag`; the lags are
        k * lag_step for k = 0 .. floor(max_lag / lag_step).  The default
        is width / 2: a true delay between two grid points is at most half
        a step (width / 4) from the nearest one, so each occurrence keeps at
        least three quarters of its window's overlap there.

    Returns
    -------
    Analysis
        The result, with ``params``, ``spectrum``, ``border``,
        ``significant``, ``patterns`` (both with p-values), ``thresholds``,
        ``seeds``, ``maxima``, ``timings`` and ``data``.

    Raises
    ------
    ValueError
        For bad data (see `load`), a seed out of range, a bad ``surrogates``,
        ``reduce``, ``alpha``, ``correction``, ``mix``, ``width``,
        ``sigma``, ``max_lag`` or ``lag_step`` (all checked before any
        surrogate is run, see `check_lags` for the lags), or times too
        large for the window's precision (see `check_precision`).

    Warns
    -----
    UserWarning
        For a `width` of 0.1 s or more, a `sigma` or a `max_lag` of 1 s or
        more: times are in seconds, and such values are usually
        milliseconds given as seconds; for a `lag_step` larger than `width`
        (see `check_lags`).

    Notes
    -----
    Surrogates and reproducibility: surrogate k is the data set that
    ``tsmovl.genpsp(..., cnt=1, seed=seeds[k], cpus=1)`` mines, and the
    seeds are
    ``surrogate_seeds(seed, surrogates)``, drawn from
    ``numpy.random.SeedSequence(seed)``.
    So a fixed seed gives the same result on any number of threads, in any
    chunks, in this process, a process pool or on a Dask cluster.

    P-values: let m_k(z) be surrogate k's largest support among its sets of
    z or more items (``maxima``).  A pattern of size z and support c has
    p(z, c) = (1 + #{k : m_k(z) >= c}) / (n + 1) for n surrogates.  Since
    m_k(z) is a maximum over all sets of size >= z, this p-value already
    covers the many patterns of one size.  The tested sizes are the S sizes
    that have at least one pattern in the data.

    ``correction="minp"`` (single-step minP) bounds the family-wise error
    over all patterns: the chance of even one false pattern in the
    analysis, whatever assemblies are present, is at most alpha.  Each
    surrogate k gives q_k, the smallest p_z(m_k(z)) over the tested sizes
    (1 for a size where it has no set): the distribution of the smallest
    p-value of all patterns of a data set without assemblies.  A pattern
    has the adjusted p-value P(z, c) = (1 + #{k : q_k <= p(z, c)}) / (n + 1)
    (``pvalue_adjusted``) and is significant when P <= alpha; every tested
    size shares one threshold on the raw p-value.  No other mining is
    needed: all of it comes from ``maxima``.

    The other corrections test the family of sizes, by the smallest p-value
    p_z of each; they control an error over the sizes only, which is weaker:
    once a true assembly rejects its size, the chance patterns of that size
    pass with probability about t(z) each.

    - ``correction=None``: significant when p(z, c) <= alpha (no control);
    - ``"bonferroni"``: when p(z, c) <= alpha / S (the family-wise error
      over the sizes);
    - ``"holm"`` (step-down) and ``"fdr_bh"`` (step-up, by
      `scipy.stats.false_discovery_control`) over the p_z: each rejected
      size gets a threshold t(z) (Holm: alpha / (S - i + 1) for the i-th
      smallest p_z, equal p_z sharing the strictest of their ranks; BH: k alpha / S for k
      rejected sizes), and its patterns with p(z, c) <= t(z) are
      significant.  Holm controls the family-wise error over the sizes,
      BH the false discovery rate over the sizes.

    The thresholds are in ``thresholds``, and ``border`` holds, per size, the
    smallest support that passes (usable as the border of `tsmovl.tesmira`).

    With ``alpha``, a reduction (any ``reduce`` whose `tsmovl.patred` code
    is not ``"x"``, so not ``"x+overlap"`` either) first drops
    every significant pattern B that is explained by a significant proper
    superset A (`significance.reduce_subsets`): the support B has beyond A
    would not pass at B's size, while A's support would pass for a pattern
    of A's extra items plus two.  The alpha-level border admits more of an
    assembly's subsets than the surrogate maximum does (their support is the
    assembly's occurrences plus chance coincidences), and `tsmovl.patred`'s
    default relation, which weighs (z - 1) * c, would otherwise often keep
    such a pair and drop the assembly itself.

    Overlap reduction (``reduce="overlap"``, after `tsmovl.patred`): for two
    significant patterns A and B that share items but are not nested, A is
    explained by B unless the signature of A's own part, (|A - B|,
    supp(A)), is itself significant at the same level (its support reaches
    the border of size |A - B|); likewise the other way round.  When
    neither part is significant, the pattern with the larger (z - 1) * c
    stays.  Each pattern is judged against all others at once.

    Bounded runs: with `significance.BOUNDED_RUNS` set (it is not by
    default: on the workloads measured it saved no time) and more than 100
    surrogates, a first batch of a tenth of the surrogates (at least 50) is
    searched in full, after the data, and the others search with a floor
    per size, the batch's guess of a value below which no surrogate changes
    a decision: with alpha, a value that about twice the share of the
    batch's maxima that the test reads at that size exceed (sizes without a
    data pattern only need to know whether a set of that size exists);
    without alpha, just below the batch's largest value.  An
    entry of ``maxima`` at most its floor F is censored and stored as -F (the
    true m_k(z) is positive and at most F).  The significant patterns, the
    reduced patterns, the thresholds, the border and the raw and adjusted
    p-values of every significant pattern are then those of the full run
    with the same seed, on any ``cpus``, chunking or
    cluster: the run checks the condition under which this holds
    (`significance.bounded_exact`, whose comments prove it) and runs the
    censored surrogates again in full where it fails.  ``spectrum`` counts
    only the entries that are not censored, so its smallest values may be
    larger than the full run's.

    Lagged patterns (``max_lag > 0``): a pattern is a set of (unit, lag)
    members, distinct units, lags on the grid, the smallest 0 (a pattern and
    its copy shifted in time are one pattern).  Its support is that of the
    synchronous pattern of the member trains shifted back by their lags
    (times - lag), same measure, same `mix`.  Every step above runs on the
    lagged patterns: the data's and the surrogates' maxima are over all
    lagged patterns of a size (`tesm._engine.lagged_mine`, and
    `tesm._engine.surrogate_maxima` with the lag grid; a surrogate is the
    one of the synchronous analysis, then searched for lagged patterns), and
    p-values, corrections and border follow from them as above.  Closed and
    maximal are decided up to shift.  The reductions compare patterns up to
    shift: A lies under B when some shift of A is a subset of B, and this
    takes the place of "subset" in `tsmovl.patred`'s relations, in the
    subsets' step and in the overlap step (`significance.lagged_patred`,
    `significance.lagged_reduce_subsets`,
    `significance.lagged_reduce_overlap`).  The tables gain the columns
    ``lags`` (seconds, aligned with ``items``, which are ordered by lag,
    then data order) and ``delays`` (`tesm.intervals.delays`: per member the
    median, over the pattern's occurrences, of its spike's time minus the
    first lag-0 member's spike's time), and ``occurrences`` counts the
    intervals of `occurrences` with the lags.  ``params`` gains ``max_lag``
    and ``lag_step``.

    Examples
    --------
    >>> result = analyze(trains, surrogates=300, seed=1)   # doctest: +SKIP
    >>> print(result.summary())                           # doctest: +SKIP
    >>> strict = analyze(trains, surrogates=1000, alpha=None)  # doctest: +SKIP
    """
    from . import runs, significance as sg
    width, sigma = check_times(width, sigma)
    mix = _check_mix(mix)
    data = load(trains)
    check_precision(data, width)
    seed = _check_seed(seed)
    surrogates = _check_surrogates(surrogates)
    runs.check_memory(surrogates)
    split_reduce(reduce)
    alpha = _check_alpha(alpha)
    supp = _check_supp(supp)
    cpus = _check_cpus(cpus)
    sg.check_correction(correction)
    max_lag, lag_step = check_lags(max_lag, lag_step, width)
    if alpha is not None and 1.0 / (surrogates + 1) > alpha:
        warnings.warn(f"with {surrogates} surrogates no p-value is below "
                      f"1/{surrogates + 1} = {1.0 / (surrogates + 1):.3g}, above alpha "
                      f"{alpha:.6g}: no pattern can be significant; use at least "
                      f"{math.ceil(1.0 / alpha) - 1} surrogates (many more to test "
                      "several sizes)", UserWarning, stacklevel=2)
    if cpus <= 0:
        cpus = os.sysconf("SC_NPROCESSORS_ONLN")
    params: dict[str, Any] = dict(width=float(width), supp=float(supp), zmin=int(zmin),
                  zmax=None if zmax is None else int(zmax), target=target,
                  surrogates=int(surrogates), surr=surr, rand=rand, sigma=float(sigma),
                  delta=float(delta), reduce=reduce, addis=bool(addis), seed=seed,
                  cpus=int(cpus), alpha=alpha, correction=correction,
                  chunk=runs.check_chunk(chunk), mix=mix)
    if max_lag > 0:
        # Only here: the parameters of a synchronous analysis, and so its
        # JSON, stay those of before lags existed.
        params.update(max_lag=float(max_lag), lag_step=float(lag_step))
    width, supp, zmin = params["width"], params["supp"], params["zmin"]
    limit = -1 if zmax is None else int(zmax)
    lags = ({} if max_lag == 0 else
            dict(lag_steps=runs.lag_steps(max_lag, lag_step), lag_step=float(lag_step),
                 target=lagged_target(target)))
    timings: dict[str, float] = {}
    steps = progress if callable(progress) else None
    bar = progress if isinstance(progress, bool) else None

    def step(name: str) -> float:
        if steps is not None:
            steps(name)
        return time.perf_counter()

    t = step("spectrum")
    seeds = surrogate_seeds(params["seed"], params["surrogates"])
    tops: dict[int, float] = {}
    if alpha is not None:
        found = (_engine.lagged_mine(data, width=width, supp=supp, zmin=zmin, zmax=limit,
                                     mix=mix, report="=", **lags) if lags else
                 tsmovl.tesmira(data, target, width, supp, zmin, limit, report="=", mix=mix))
        # Single units are no patterns: they are never tested (border +inf).
        tops = {int(z): float(hi) for z, _lo, hi in found if z >= 2}

    def run(part: list[int], floors: Optional[list[float]] = None) -> np.ndarray:
        return runs.surrogate_maxima(data, part, dict(params, floors=floors),
                                     cpus=params["cpus"], chunk=chunk, client=client,
                                     progress=bar)

    first = max(50, len(seeds) // 10)
    if not sg.BOUNDED_RUNS or len(seeds) <= 2 * first:
        maxima = run(seeds)
    else:
        # The first batch in full fixes the floors of the others; where the
        # check fails, the censored rows run again in full (see
        # significance.bounded_exact).
        batch = run(seeds[:first])
        units = len(data) if zmax is None else min(len(data), int(zmax))
        ceiling = max((t.size for t in data.values()), default=0) + 1.0
        floors = sg.bounded_floors(batch, zmin, tops, alpha, correction,
                                   max(units - zmin + 1, 0), ceiling)
        rest = run(seeds[first:], floors)
        maxima = runs.merge_maxima([batch, rest])
        if not sg.bounded_exact(maxima, zmin, floors, tops, alpha, correction):
            again = np.flatnonzero(np.any(maxima < 0, axis=1))
            redo = run([seeds[int(k)] for k in again])
            maxima[again] = 0.0
            maxima[again, :redo.shape[1]] = redo
    timings["spectrum"] = time.perf_counter() - t
    t = step("border")
    levels: dict[int, float] = {}
    if alpha is None:
        border = sg.max_border(maxima, zmin)
    else:
        levels = sg.size_levels(maxima, zmin, tops, alpha, correction)
        length = max([zmin + maxima.shape[1], 3] + [z + 1 for z in tops])
        border = sg.alpha_border(maxima, zmin, levels, length)
    timings["border"] = time.perf_counter() - t
    t = step("mining")
    if lags:
        pats = [(tuple(zip(items, steps)), supp_)
                for items, steps, supp_ in _engine.lagged_mine(
                    data, width=width, supp=supp, zmin=zmin, zmax=limit, mix=mix,
                    report="a", border=border, **lags)]
    else:
        pats = tsmovl.tesmira(data, target, width, supp, zmin, limit, report="a", mix=mix,
                              border=border)
    timings["mining"] = time.perf_counter() - t
    t = step("reduction")
    # With alpha, subsets explained by a significant superset go first (see
    # significance.reduce_subsets); the border route stays the plain chain.
    reduced = (reduce_lagged if lags else reduce_patterns)(
        pats, reduce, border, params["addis"], subsets=alpha is not None)
    timings["reduction"] = time.perf_counter() - t

    order = {u: i for i, u in enumerate(data)}

    def pvalue(sizes: list[int], supports: list[float]) -> Any:
        return sg.pvalues(maxima, zmin, sizes, supports)

    count = _occurrence_count(data, width)
    adjusted = None
    if alpha is not None and correction == "minp":
        def adjusted(sizes: list[int], supports: list[float]) -> Any:
            return sg.minp_adjusted(maxima, zmin, list(tops), sizes, supports)

    if lags:
        step_ = float(lag_step)
        significant = _lagged_frame(pats, data, width, step_, pvalue, adjusted)
        patterns = _lagged_frame(reduced, data, width, step_, pvalue, adjusted)
    else:
        significant = _pattern_frame(pats, order, pvalue, count, adjusted)
        patterns = _pattern_frame(reduced, order, pvalue, count, adjusted)
    return Analysis(params=params, version=_version(),
                    spectrum=maxima_spectrum(maxima, zmin),
                    border=[float(b) for b in border],
                    significant=significant, patterns=patterns,
                    timings=timings, data=_summary(data),
                    thresholds=levels, seeds=seeds, maxima=maxima)


def spectrum(trains: Any, width: float = 0.003, surrogates: int = 1000, surr: str = "d",
             sigma: float = 0.005, target: str = "c", zmin: int = 2,
             seed: Optional[int] = None, progress: Optional[bool] = None, *,
             supp: float = 2.0, zmax: Optional[int] = None, rand: str = "u",
             delta: float = 0.03, chunk: Optional[int] = None,
             client: Any = None, cpus: int = 0, mix: float = 0.0
             ) -> list[tuple[int, float, float]]:
    """The pattern spectrum of surrogate data, computed in chunks.

    Surrogate k is the data set of ``tsmovl.genpsp(..., cnt=1,
    seed=seeds[k], cpus=1)`` with the seeds of `analyze` (derived from
    `seed`); each chunk of seeds runs in one task, and the spectra merge
    exactly (per size the smallest minimum and the largest maximum), so the
    result is the same in this process, a process pool or on a Dask
    cluster, and ``tsmovl.psp2bdr`` of it is the border of `analyze`
    without ``alpha`` for the same seed.  The parameters are those of
    `analyze` (`client`, `chunk` and `progress` as there).  Without a
    `client`, the chunks run in a pool of `cpus` worker processes started and
    closed by the call (0: one per online processor; 1: one after another in
    this process, since `tsmovl.genpsp` holds the interpreter lock); Ctrl-C
    ends that pool at once (`runs.CallPool`).  Each of its processes
    imports the main script, as every process pool that starts processes
    afresh does: a script that calls `spectrum` so must run its own code
    under ``if __name__ == "__main__":``.  A callable `progress` is called
    once, with ``"spectrum"``, and no bar is shown.

    Returns
    -------
    list of (int, float, float)
        (size, minimum support, maximum support), ascending by size, as
        `tsmovl.genpsp` returns with ``report="="``.
    """
    from . import runs
    width, sigma = check_times(width, sigma)
    mix = _check_mix(mix)
    data = load(trains)
    check_precision(data, width)
    params = dict(width=float(width), supp=_check_supp(supp), zmin=int(zmin), zmax=zmax,
                  target=target, surr=surr, rand=rand, sigma=float(sigma),
                  delta=float(delta), mix=mix)
    runs.check_memory(_check_surrogates(surrogates), columns=0)
    seeds = surrogate_seeds(_check_seed(seed), _check_surrogates(surrogates))
    cpus = _check_cpus(cpus)
    runs.check_chunk(chunk)
    if callable(progress):
        progress("spectrum")
        progress = False
    if client is not None or cpus == 1 or len(seeds) < 2:
        return runs.surrogate_spectrum(data, seeds, params, chunk=chunk, client=client,
                                     progress=progress)
    procs = min(cpus if cpus > 0 else os.sysconf("SC_NPROCESSORS_ONLN"), len(seeds))
    try:
        with runs.CallPool(procs) as pool:
            return runs.surrogate_spectrum(data, seeds, params, chunk=chunk, client=pool,
                                         progress=progress)
    except BrokenProcessPool as e:
        raise RuntimeError(
            f"the worker processes of tesm.spectrum ended before their work was done ({e}). "
            "Each of them imports the main script, so a script that calls tesm.spectrum "
            "with cpus other than 1 must run its own code under "
            "'if __name__ == \"__main__\":'") from None


def surrogate_seeds(seed: int, count: int, first: int = 0) -> list[int]:
    """Seeds of surrogates ``first`` .. ``first + count - 1`` of an analysis.

    Drawn from `numpy.random.SeedSequence` of the analysis seed, each in
    1 .. 2**32 - 1 (0 would mean "the current time" to `tsmovl.genpsp`), so
    that surrogate k of an analysis is the one that
    ``tsmovl.genpsp(..., cnt=1, seed=surrogate_seeds(seed, k + 1)[k], cpus=1)``
    mines, whichever chunk of seeds it is computed in.

    Parameters
    ----------
    seed : int
        The analysis seed (``params["seed"]``).
    count : int
        Number of seeds.
    first : int
        Index of the first surrogate.

    Returns
    -------
    list of int
    """
    state = SeedSequence(int(seed)).generate_state(first + count, dtype=np.uint64)
    return [int(x) % (2 ** 32 - 1) + 1 for x in state[first:]]


def maxima_spectrum(maxima: np.ndarray, zmin: int) -> list[tuple[int, float, float]]:
    """A spectrum in "=" form from per-surrogate maxima (`surrogate_maxima`).

    For every size z that has a set in some surrogate: (z, smallest and
    largest of the surrogates' largest supports of a set of z or more items,
    among the surrogates that have one).  `tsmovl.psp2bdr` turns it into the
    border of the analysis: per size the largest support that any surrogate
    reaches with a set of that size or larger.
    """
    out = []
    for j in range(maxima.shape[1]):
        col = maxima[:, j]
        found = col[col > 0]
        if found.size:
            out.append((zmin + j, float(found.min()), float(found.max())))
    return out


def _summary(data: Trains) -> dict[str, Any]:
    spikes = int(sum(t.size for t in data.values()))
    t_start = min(float(t[0]) for t in data.values() if t.size)
    t_stop = max(float(t[-1]) for t in data.values() if t.size)
    duration = t_stop - t_start
    rates = {u: (t.size / duration if duration > 0 else 0.0) for u, t in data.items()}
    return dict(units=len(data), spikes=spikes, t_start=t_start, t_stop=t_stop,
                duration=duration, rates=rates)
