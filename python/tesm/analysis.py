"""The significance analysis in one call, its result, and pattern occurrences."""
from __future__ import annotations

import json
import math
import os
import secrets
import time
from collections.abc import Hashable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

import numpy as np

import tsmovl

from . import _engine
from .loading import Trains, load

# A pattern's items are listed in the order of the units in the data.
_COLUMNS = ("items", "size", "support")
_DTYPES = {"size": "int64", "support": "float64", "pvalue": "float64"}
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
        Pattern spectrum of the surrogates: (size, minimum support,
        maximum support) for every size found.
    border : list of float
        Decision border indexed by pattern size (+inf for sizes 0 and 1):
        a pattern is significant when its support exceeds it.
    significant : pandas.DataFrame
        All significant patterns: columns ``items`` (tuple of unit
        identifiers), ``size``, ``support``.
    patterns : pandas.DataFrame
        The significant patterns left after the reduction, same columns.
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

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Analysis):
            return NotImplemented
        return (self.params == other.params and self.version == other.version
                and self.spectrum == other.spectrum
                and _same_floats(self.border, other.border)
                and self.significant.equals(other.significant)
                and self.patterns.equals(other.patterns)
                and self.timings == other.timings and self.data == other.data)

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
                   timings=doc["timings"], data=data)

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
            "border: " + (", ".join(f"{z}: {b:.4g}" for z, b in enumerate(self.border)
                                    if z >= 2) or "none"),
            f"significant patterns: {len(self.significant)}, after reduction "
            f"({p['reduce']!r}): {len(self.patterns)}",
        ]
        if len(self.patterns):
            lines.append("  size     support  items")
        for row in self.patterns.itertuples(index=False):
            items = ", ".join(str(i) for i in row.items)
            lines.append(f"  {row.size:4d}  {row.support:10.4f}  ({items})")
        lines.append("time: " + ", ".join(f"{k} {v:.3g} s" for k, v in self.timings.items()))
        return "\n".join(lines)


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
        elif col in ("support", "pvalue"):
            values = [_enc(v) for v in values]
        doc[col] = values
    return doc


def _frame_from_doc(doc: dict[str, list[Any]]) -> Any:
    import pandas as pd
    cols = {}
    for col, values in doc.items():
        if col == "items":
            cols[col] = pd.Series([tuple(v) for v in values], dtype=object)
        elif col in ("support", "pvalue"):
            cols[col] = pd.Series([_dec(v) for v in values], dtype="float64")
        else:
            cols[col] = pd.Series(values, dtype=_DTYPES.get(col))
    return pd.DataFrame(cols)


def _pattern_frame(pats: Iterable[Sequence[Any]], order: dict[Hashable, int]) -> Any:
    """Patterns (items, support) as a table, items in data order, rows by
    size, then support (both descending), then items."""
    import pandas as pd
    rows = []
    for p in pats:
        items = tuple(sorted(p[0], key=order.__getitem__))
        rows.append((items, len(items), float(p[1])))
    rows.sort(key=lambda r: (-r[1], -r[2], [order[i] for i in r[0]]))
    return pd.DataFrame({
        "items": pd.Series([r[0] for r in rows], dtype=object),
        "size": pd.Series([r[1] for r in rows], dtype="int64"),
        "support": pd.Series([r[2] for r in rows], dtype="float64"),
    })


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
            f"precision: times reach {largest:.6g} s, where a double resolves only "
            f"{ulp:.3g} s, too coarse for a window of {width:.6g} s (supports would be "
            "lost to rounding); shift the times to start near 0 (subtract the recording's "
            "start)")


def analyze(trains: Any, width: float = 0.003, surrogates: int = 1000, surr: str = "p",
            sigma: float = 0.005, target: str = "c", zmin: int = 2, reduce: str = "S",
            seed: Optional[int] = None, cpus: int = 0,
            progress: Optional[Callable[[str], None]] = None, *, supp: float = 2.0,
            zmax: Optional[int] = None, rand: str = "u", delta: float = 0.03,
            addis: bool = True) -> Analysis:
    """Run the whole significance analysis of synchronous spike patterns.

    The steps: a pattern spectrum of surrogate data (`tsmovl.genpsp`), the
    decision border derived from it (`tsmovl.psp2bdr`), mining of the data
    with that border (`tsmovl.tesmira`), and reduction of the significant
    patterns (`tsmovl.patred`).

    Parameters
    ----------
    trains : object
        Spike data: anything `load` accepts (with its default options; call
        `load` first for others).
    width : float
        Coincidence window in seconds (default 3 ms).
    surrogates : int
        Number of surrogate data sets.
    surr : str
        Surrogate method: ``"p"`` dithered permutation, ``"d"`` dithering,
        ``"r"`` randomisation, ``"s"`` train shifting, ``"k"`` kernel
        estimate, ``"b"`` blocked permutation, ``"i"`` identity.
    sigma : float
        Dispersion of the random displacements in seconds.
    target : str
        ``"c"`` closed, ``"m"`` maximal, ``"a"`` all frequent item sets.
    zmin : int
        Minimum pattern size.
    reduce : str
        Reduction method of `tsmovl.patred` (``"x"``: no reduction).
    seed : int, optional
        Seed of the surrogate generation, 1 .. 2**32 - 1; by default one is
        drawn and recorded in ``params["seed"]``.
    cpus : int
        Worker threads for the surrogates; 0 means the number of online
        processors (the number used is recorded in ``params["cpus"]``).
    progress : callable, optional
        Called with the name of each step (``"spectrum"``, ``"border"``,
        ``"mining"``, ``"reduction"``) when it starts.  The surrogate step
        also prints its own counter on standard error.
    supp : float
        Minimum support of a pattern (raised to a whole number for the
        surrogates).
    zmax : int, optional
        Maximum pattern size (default: no limit).
    rand : str
        Density of the displacements: ``"u"`` uniform, ``"t"`` triangular,
        ``"g"`` Gaussian.
    delta : float
        Block width of the blocked permutation in seconds.
    addis : bool
        Let the reduction compare with significant intersections of pairs.

    Returns
    -------
    Analysis
        The result, with ``params``, ``spectrum``, ``border``,
        ``significant``, ``patterns``, ``timings`` and ``data``.

    Raises
    ------
    ValueError
        For bad data (see `load`), a seed out of range, or times too large
        for the window's precision (see `check_precision`).

    Notes
    -----
    Reproducibility: the surrogates are split among worker threads, and
    worker ``i`` draws from its own generator seeded with ``seed + i``, so
    the spectrum (and with it the border and the patterns) is a function of
    the data, the parameters, the seed and the split.  A fixed seed gives
    identical results for the same ``cpus`` (``params["cpus"]`` reproduces a
    run made with ``cpus=0`` on another machine), and for any two ``cpus``
    values that split the surrogates alike: each of ``k`` workers takes
    ``ceil(surrogates / k)`` of them, so e.g. 3 and 4 threads share out 5
    surrogates as 2, 2, 1, and every ``cpus >= surrogates`` runs one per
    worker.  Different splits draw different surrogates: ``cpus=1`` and
    ``cpus=8`` give spectra that differ by chance.  Mining and reduction are
    deterministic.

    Examples
    --------
    >>> result = analyze(trains, surrogates=300, seed=1)   # doctest: +SKIP
    >>> print(result.summary())                             # doctest: +SKIP
    """
    data = load(trains)
    check_precision(data, width)
    if seed is None:
        seed = secrets.randbelow(2 ** 31 - 1) + 1
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) \
            or not 1 <= int(seed) < 2 ** 32:
        raise ValueError(f"seed must be an integer from 1 to 2**32 - 1, not {seed!r}")
    if cpus <= 0:
        cpus = os.sysconf("SC_NPROCESSORS_ONLN")
    params: dict[str, Any] = dict(width=float(width), supp=float(supp), zmin=int(zmin),
                  zmax=None if zmax is None else int(zmax), target=target,
                  surrogates=int(surrogates), surr=surr, rand=rand, sigma=float(sigma),
                  delta=float(delta), reduce=reduce, addis=bool(addis), seed=int(seed),
                  cpus=int(cpus))
    width, supp, zmin = params["width"], params["supp"], params["zmin"]
    limit = -1 if zmax is None else int(zmax)
    timings: dict[str, float] = {}

    def step(name: str) -> float:
        if progress is not None:
            progress(name)
        return time.perf_counter()

    t = step("spectrum")
    spectrum = tsmovl.genpsp(data, target, width, supp, zmin, limit, report="=",
                             cnt=params["surrogates"], surr=surr, rand=rand,
                             sigma=params["sigma"], delta=params["delta"],
                             seed=params["seed"], cpus=params["cpus"])
    timings["spectrum"] = time.perf_counter() - t
    t = step("border")
    border = tsmovl.psp2bdr(spectrum)
    timings["border"] = time.perf_counter() - t
    t = step("mining")
    pats = tsmovl.tesmira(data, target, width, supp, zmin, limit, report="a", border=border)
    timings["mining"] = time.perf_counter() - t
    t = step("reduction")
    reduced = tsmovl.patred(pats, reduce, border, params["addis"])
    timings["reduction"] = time.perf_counter() - t

    order = {u: i for i, u in enumerate(data)}
    return Analysis(params=params, version=_version(),
                    spectrum=[(int(z), float(lo), float(hi)) for z, lo, hi in spectrum],
                    border=[float(b) for b in border],
                    significant=_pattern_frame(pats, order),
                    patterns=_pattern_frame(reduced, order),
                    timings=timings, data=_summary(data))


def _summary(data: Trains) -> dict[str, Any]:
    spikes = int(sum(t.size for t in data.values()))
    t_start = min(float(t[0]) for t in data.values() if t.size)
    t_stop = max(float(t[-1]) for t in data.values() if t.size)
    duration = t_stop - t_start
    rates = {u: (t.size / duration if duration > 0 else 0.0) for u, t in data.items()}
    return dict(units=len(data), spikes=spikes, t_start=t_start, t_stop=t_stop,
                duration=duration, rates=rates)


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

