"""Spike data in, one checked form out.

Every loader returns a dictionary that maps unit identifiers to sorted,
C-contiguous float64 arrays of spike times in seconds.  After that nothing
deeper checks the data again.

Times are kept relative to the start that the source defines: a neo train's
``t_start`` (the earliest one when several trains are given), sample 0 of a
sorter's output, the session start of an NWB file (its times are stored that
way).  Plain numbers and pynapple objects are taken as they are.

Times that are probably not seconds (see `check_time_scale`) give a
UserWarning that says what they look like and how to load them, and so does
a time that a unit has more than once (``dedupe=True`` removes the repeats).

Files are data, never trusted: a sorter's ``params.py`` is parsed within
bounds of size and nesting, never run; ``.npy`` and ``.npz`` headers are
checked against the bytes that hold them before anything is allocated, and
pickles are never loaded; an NWB file's ragged index is checked as stored.
Every file is read in one pass, so a pipe works, except NWB (HDF5 seeks),
which names a file it cannot seek.
"""
from __future__ import annotations

import ast
import csv
import inspect
import io
import keyword
import math
import numbers
import os
import re
import stat
import sys
import tokenize
import warnings
import zipfile
import zlib
from collections.abc import Hashable, Iterable, Iterator, Mapping
from contextlib import contextmanager
from pathlib import Path
from types import FrameType
from typing import Any, Callable, Optional, Union

import numpy as np

from ._optional import require
from ._options import TIME_UNITS, option

Trains = dict[Hashable, np.ndarray]
Unit = Union[str, float, None]

# The files of a sorter's folder that `load_kilosort` reads.
KILOSORT_FILES = ("spike_times.npy", "spike_clusters.npy", "spike_templates.npy",
                  "params.py", "cluster_group.tsv", "cluster_KSLabel.tsv")

FORMATS = ("array", "neo", "pandas", "nwb", "kilosort", "spikeinterface", "pynapple",
           "csv", "npz")

# Seconds per unit of time, for plain numbers.
_SCALES = TIME_UNITS


def load(source: Any, *, format: Optional[str] = None, unit: Unit = None,
         **options: Any) -> Trains:
    """Read spike trains from any supported source.

    Parameters
    ----------
    source : object
        The data, in one of these formats:

        - ``"array"``: a mapping of unit identifiers to times, a sequence of
          trains or of ``(identifier, times)`` pairs, or a NumPy array (one
          train); quantities arrays carry their units;
        - ``"neo"``: neo ``SpikeTrain`` objects (one, a list, a ``Segment``
          or a ``Block``);
        - ``"pandas"``: a DataFrame in long form (one row per spike);
        - ``"nwb"``: an NWB file (``.nwb``), a ``pynwb.NWBFile`` or its
          Units table;
        - ``"kilosort"``: a Kilosort/phy output folder;
        - ``"spikeinterface"``: a SpikeInterface sorting (or any object with
          the same methods);
        - ``"pynapple"``: a pynapple ``TsGroup`` (its keys are the unit
          identifiers), ``Ts`` or ``Tsd`` (one train, unit 0);
        - ``"csv"``: a CSV/TSV file (``.csv``, ``.tsv``, ``.txt``) with a
          unit column and a time column;
        - ``"npz"``: a NumPy ``.npz`` file, one array per unit.
    format : str, optional
        Force one of the formats above; by default the format follows from
        the type of `source` or its path.
    unit : str or float, optional
        Unit of plain numbers: ``"s"`` (the default), ``"ms"``, ``"us"``,
        ``"ns"``, ``"min"``, or the number of seconds per unit.  Sources that
        carry their own units (neo, quantities, NWB, pynapple, sample counts
        with a sampling rate) refuse it.
    **options
        ``dedupe=True`` removes the repeats of a spike time within a unit
        (by default they are kept, with a warning).  Options of the chosen
        loader (see `load_neo`, `load_pandas`, `load_nwb`, `load_kilosort`,
        `load_spikeinterface`, `load_pynapple`, `load_csv`).  For neo, ``relative=True`` (the default) gives times
        from the earliest ``t_start`` of the trains and ``relative=False``
        keeps neo's absolute times.

    Returns
    -------
    dict
        Unit identifier -> sorted C-contiguous float64 array of seconds.

    Raises
    ------
    ValueError
        For NaN or infinite times, ambiguous or unknown units, duplicate
        identifiers, an empty recording, an unknown format or a file that
        cannot be read as its format; the message names the unit or the file
        and the problem.
    TypeError
        For times that are not numbers or a source of an unknown kind.

    Warns
    -----
    UserWarning
        When times were not sorted (they are sorted), when a unit has a time
        more than once (see ``dedupe``), and when they are probably not
        seconds (see `check_time_scale`).

    Examples
    --------
    >>> trains = load({"a": [0.2, 0.1], "b": [150.0]}, unit="ms")  # doctest: +SKIP
    """
    if format is None:
        format = _guess_format(source)
    loaders: dict[str, Callable[..., Trains]] = {
        "array": load_array, "neo": load_neo, "pandas": load_pandas, "nwb": load_nwb,
        "kilosort": load_kilosort, "spikeinterface": load_spikeinterface,
        "pynapple": load_pynapple, "csv": load_csv, "npz": load_npz}
    if format not in loaders:
        raise ValueError(f"{_given('format', format)}: unknown format; "
                         f"choose one of {', '.join(FORMATS)}")
    accepted = {f: set(inspect.signature(fn).parameters) - {"source", "unit"}
                for f, fn in loaders.items()}
    for given in options:
        if given not in accepted[format]:
            takers = [f for f in FORMATS if given in accepted[f]]
            if not takers:
                raise TypeError(f"unknown option {option(given)}")
            raise TypeError(f"{option(given)} does not apply to {format} data; it "
                            f"applies to {', '.join(takers)} data")
    return loaders[format](source, unit=unit, **options)


def _guess_format(source: Any) -> str:
    if isinstance(source, (str, os.PathLike)):
        path = Path(source)
        if path.is_dir():
            if (path / "spike_times.npy").exists():
                return "kilosort"
            raise ValueError(f"{source}: a folder without spike_times.npy; "
                             f"pass {option('format')} to say what it holds")
        suffix = path.suffix.lower()
        for fmt, suffixes in (("nwb", (".nwb",)), ("csv", (".csv", ".tsv", ".txt")),
                              ("npz", (".npz",))):
            if suffix in suffixes:
                return fmt
        raise ValueError(f"{source}: cannot tell the format from the name; "
                         f"pass {option('format')}")
    if _is_neo(source) or (isinstance(source, (list, tuple)) and source
                           and all(_is_neo(s) for s in source)):
        return "neo"
    if _is_pynapple(source):
        return "pynapple"
    if _module_has(source, "pandas", "DataFrame"):
        return "pandas"
    if _module_has(source, "pynwb", "NWBFile") or _module_has(source, "pynwb.misc", "Units"):
        return "nwb"
    if all(hasattr(source, a) for a in ("get_unit_ids", "get_unit_spike_train",
                                          "get_sampling_frequency")):
        return "spikeinterface"
    return "array"


def _module_has(obj: Any, module: str, name: str) -> bool:
    # An object can only be an instance of a class of a module already imported.
    mod = sys.modules.get(module)
    cls = getattr(mod, name, None) if mod is not None else None
    return isinstance(cls, type) and isinstance(obj, cls)


def _is_neo(obj: Any) -> bool:
    return any(_module_has(obj, "neo", n) for n in ("SpikeTrain", "Segment", "Block"))


def _is_pynapple(obj: Any) -> bool:
    return any(_module_has(obj, "pynapple", n) for n in ("TsGroup", "Ts", "Tsd"))


def _is_pynapple_series(obj: Any) -> bool:
    return _module_has(obj, "pynapple", "Ts") or _module_has(obj, "pynapple", "Tsd")


def _given(keyword: str, value: Any) -> str:
    """An option with its value, as the caller wrote it: ``unit='ms'`` or
    ``--time-unit ms``."""
    name = option(keyword)
    return f"{name}{value!r}" if name.endswith("=") else f"{name} {value}"


def _scale(unit: Unit) -> float:
    if unit is None:
        return 1.0
    if isinstance(unit, str):
        if unit in _SCALES:
            return _SCALES[unit]
        try:
            scale = float(unit)         # a number given as text, as on the command line
        except ValueError:
            raise ValueError(f"{_given('unit', unit)}: unknown time unit; use one of "
                             f"{', '.join(_SCALES)} or the number of seconds per unit"
                             ) from None
    else:
        try:
            scale = float(unit)
        except (TypeError, ValueError):
            raise TypeError(f"{_given('unit', unit)}: a time unit is a name or a number "
                            "of seconds") from None
    if not np.isfinite(scale) or scale <= 0:
        raise ValueError(f"{_given('unit', unit)}: a time unit must be a positive number "
                         "of seconds")
    return scale


def _no_unit(unit: Unit, what: str) -> None:
    if unit is not None:
        raise ValueError(f"ambiguous units: {what} carry their own time unit, "
                         f"so {_given('unit', unit)} cannot apply")


def _key(uid: Any) -> Hashable:
    """A plain Python identifier for NumPy scalars (np.int64 -> int, ...)."""
    if isinstance(uid, np.generic):
        uid = uid.item()
    try:
        hash(uid)
    except TypeError:
        raise TypeError(f"unit identifier {uid!r} is not hashable") from None
    return uid


def _times(uid: Hashable, values: Any, scale: float = 1.0) -> np.ndarray:
    """One train as a float64 array of seconds, checked; sorted by `finish`."""
    if _module_has(values, "quantities", "Quantity"):
        raise ValueError(f"unit {uid!r}: ambiguous units: times carry a unit of their "
                         "own; rescale them or give all trains with units")
    if _is_pynapple_series(values):
        values = values.t               # seconds; a Tsd's values are not times
    if isinstance(values, (str, bytes)):
        raise TypeError(f"unit {uid!r}: times are not numbers (got a string)")
    try:
        arr = np.asarray(values)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"unit {uid!r}: times are not numbers ({exc})") from None
    if arr.ndim == 0:
        raise TypeError(f"unit {uid!r}: times must be a sequence of numbers, "
                        f"not a single {type(values).__name__}")
    if arr.ndim != 1:
        raise ValueError(f"unit {uid!r}: times must be one-dimensional, "
                         f"got shape {arr.shape}")
    if arr.dtype.kind == "m":
        arr = arr / np.timedelta64(1, "s")
    elif arr.dtype.kind == "O":
        # astype would take None for NaN and parse strings: refuse both.
        if any(v is None or isinstance(v, (str, bytes)) for v in arr):
            raise TypeError(f"unit {uid!r}: times are not numbers")
        try:
            arr = arr.astype(np.float64)
        except (TypeError, ValueError):
            raise TypeError(f"unit {uid!r}: times are not numbers") from None
    elif arr.dtype.kind not in "iuf":
        raise TypeError(f"unit {uid!r}: times are not numbers (dtype {arr.dtype})")
    arr = np.array(arr, dtype=np.float64)
    if scale != 1.0:
        arr *= scale
    bad = ~np.isfinite(arr)
    if bad.any():
        i = int(np.argmax(bad))
        raise ValueError(f"unit {uid!r}: NaN or infinite time {arr[i]} at index {i}")
    return arr


def finish(trains: Iterable[tuple[Any, np.ndarray]], origin: float = 0.0, *,
           scale: float = 1.0, remedy: Optional[str] = None,
           dedupe: bool = False) -> Trains:
    """Assemble checked trains: unique identifiers, sorted times, not empty.

    Parameters
    ----------
    trains : iterable of (identifier, array)
        Float64 arrays as made by the loaders.
    origin : float
        Subtracted from every time (the start the source defines).
    scale : float
        Seconds per unit of the numbers read, for the advice of the
        time-scale warning (see `check_time_scale`).
    remedy : str, optional
        The advice of that warning for a source whose unit cannot be passed
        (it carries its own); by default the warning proposes a unit.
    dedupe : bool
        Remove the repeats of a time within a unit (False: keep them and
        warn).

    Returns
    -------
    dict
        Unit identifier -> sorted C-contiguous float64 array.
    """
    if not isinstance(dedupe, (bool, np.bool_)):
        raise TypeError(f"{_given('dedupe', dedupe)}: must be True or False")
    out: Trains = {}
    unsorted = []
    repeated: list[tuple[Hashable, int]] = []
    for uid, arr in trains:
        uid = _key(uid)
        if uid in out:
            raise ValueError(f"duplicate unit identifier {uid!r}")
        if origin:
            arr = arr - origin
        if arr.size > 1 and np.any(arr[1:] < arr[:-1]):
            unsorted.append(uid)
            arr = np.sort(arr, kind="stable")
        if arr.size > 1:
            again = arr[1:] == arr[:-1]
            if again.any():
                if dedupe:
                    arr = np.concatenate((arr[:1], arr[1:][~again]))
                else:
                    repeated.append((uid, int(again.sum())))
        out[uid] = np.ascontiguousarray(arr, dtype=np.float64)
    if not out or not any(a.size for a in out.values()):
        raise ValueError("empty recording: no spikes in any unit")
    if unsorted:
        shown = ", ".join(repr(u) for u in unsorted[:5])
        more = f" and {len(unsorted) - 5} more" if len(unsorted) > 5 else ""
        warnings.warn(f"spike times of unit {shown}{more} were not sorted; "
                      "they have been sorted", UserWarning, stacklevel=_outside())
    if repeated:
        warnings.warn(_repeats_message(repeated), UserWarning, stacklevel=_outside())
    message = check_time_scale(out, scale=scale, remedy=remedy)
    if message:
        warnings.warn(message, UserWarning, stacklevel=_outside())
    return out


def _repeats_message(repeated: list[tuple[Hashable, int]]) -> str:
    """The warning about times that a unit has more than once: a unit cannot
    fire twice at one time, and each repeat counts as a coincidence."""
    total = sum(n for _, n in repeated)
    shown = ", ".join(f"{uid!r} ({n})" for uid, n in repeated[:5])
    more = f" and {len(repeated) - 5} more units" if len(repeated) > 5 else ""
    flag = option("dedupe")
    remove = f"{flag}True" if flag.endswith("=") else flag
    return (f"{total} duplicate spike time{'s' if total != 1 else ''} (a time repeated "
            f"within a unit) in unit {shown}{more}; each counts as a coincidence of the "
            f"unit with itself; pass {remove} to remove them")


# -- is it seconds? -----------------------------------------------------------
#
# Three signs that the numbers are not seconds.  Each holds for data in
# milliseconds, microseconds or samples read as seconds, and hardly ever for
# real seconds:
#
# * whole numbers: at least _MIN_WHOLE spikes, all at whole numbers, over at
#   least _WHOLE_SPAN.  No recording keeps spike times to the second; sample
#   counts and timestamps in whole ms or us look just like this.
# * a span of more than a day, as any long recording in ms or us has.
# * the shortest interval between two spikes of a unit: neurons fire within a
#   few milliseconds of their last spike now and then (the refractory period
#   is 1 to 2 ms), so among _MIN_SPIKES spikes or more the shortest interval
#   is well below a second.  In milliseconds read as seconds it is 1 s or
#   more.  The typical unit (the median over the units with enough spikes)
#   decides, so a few slow units do not.  Nearly periodic units (shortest
#   interval at least half the median one) tell nothing and are left out: a
#   pacemaker at 1 Hz has no short interval in any unit.
#   Its price: a recording in seconds warns when its typical unit fires less
#   than once in about 35 s and still has 50 spikes (half an hour or more);
#   then a Poisson train's shortest interval is as likely above 0.5 s as
#   below.  Milliseconds escape it when no unit has 50 spikes.

_DAY = 86400.0
_MIN_WHOLE = 20
_WHOLE_SPAN = 1000.0
_MIN_SPIKES = 50
_SHORTEST = 0.5             # s: the shortest interval of a typical unit stays below
_GUESSES = (1e-3, 1e-6, 1e-9)
_WORDS = {"s": "seconds", "ms": "milliseconds", "us": "microseconds", "ns": "nanoseconds",
          "min": "minutes"}


def _shortest_interval(trains: Trains) -> tuple[Optional[float], int]:
    """Median over the units with enough spikes (not nearly periodic) of the
    shortest positive inter-spike interval, and the number of those units."""
    shortest = []
    for arr in trains.values():
        if arr.size < _MIN_SPIKES:
            continue
        gaps = np.diff(arr)
        gaps = gaps[gaps > 0]
        if gaps.size < _MIN_SPIKES - 1:
            continue
        low = float(gaps.min())
        if low >= 0.5 * float(np.median(gaps)):
            continue
        shortest.append(low)
    if not shortest:
        return None, 0
    return float(np.median(shortest)), len(shortest)


def check_time_scale(trains: Trains, *, scale: float = 1.0,
                     remedy: Optional[str] = None) -> Optional[str]:
    """Why the times of `trains` are probably not seconds, or None.

    The signs: every time a whole number (at least 20 spikes over 1000 or
    more), a span of more than a day, or a shortest inter-spike interval of
    0.5 s or more in the typical unit with at least 50 spikes (spikes in
    milliseconds read as seconds).

    Parameters
    ----------
    trains : dict
        Unit identifier -> sorted float64 array, as `finish` makes it.
    scale : float
        Seconds per unit of the numbers that were read; the advice proposes
        a unit relative to it.
    remedy : str, optional
        The advice, for sources whose unit cannot be passed; by default it
        proposes a unit.

    Returns
    -------
    str or None
        The message of the warning, naming what the times look like and the
        remedy, or None when they look like seconds.
    """
    full = [a for a in trains.values() if a.size]
    if not full:
        return None
    first = min(float(a[0]) for a in full)
    last = max(float(a[-1]) for a in full)
    span = last - first
    count = sum(a.size for a in full)
    shortest, units = _shortest_interval(trains)
    whole = (count >= _MIN_WHOLE and span >= _WHOLE_SPAN
             and all(np.array_equal(a, np.floor(a)) for a in full))
    if not (whole or span > _DAY or (shortest is not None and shortest >= _SHORTEST)):
        return None
    factor = next((f for f in _GUESSES
                   if span * f <= _DAY and (shortest is None or shortest * f < _SHORTEST)),
                  None)
    words = _words(scale * factor) if factor is not None else "another unit"
    if whole:
        sign = (f"every time is a whole number ({count} spikes from {first:.6g} to "
                f"{last:.6g})")
        looks = f"sample counts or whole {words}" if factor is not None else "sample counts"
    elif span > _DAY:
        sign = f"the times span {span:.4g} s ({span / _DAY:.3g} days)"
        looks = words
    else:
        which = (f"the median over the {units} units" if units > 1 else "the one unit")
        sign = (f"the shortest interval between spikes of a typical unit is "
                f"{shortest:.3g} s ({which} with {_MIN_SPIKES} spikes or more)")
        looks = words
    if remedy is None:
        proposal = _unit_name(scale * factor) if factor is not None else None
        remedy = (f"pass {_given('unit', proposal)}" if proposal is not None
                  else f"pass {option('unit')} the seconds per unit of the numbers")
        if whole:
            remedy += (f", or for sample counts the sampling period in seconds "
                       f"to {option('unit')}")
    return f"times look like {looks}, not {_words(scale)}: {sign}; {remedy}"


def _words(seconds: float) -> str:
    name = _unit_name(seconds)
    return _WORDS.get(name, f"units of {seconds:g} s") if isinstance(name, str) \
        else f"units of {seconds:g} s"


def _unit_name(seconds: float) -> Union[str, float]:
    for name, value in _SCALES.items():
        if np.isclose(value, seconds, rtol=1e-9, atol=0):
            return name
    return float(f"{seconds:.6g}")


def _outside() -> int:
    """Stack level of the first caller outside this package, for warnings."""
    here = os.path.dirname(os.path.abspath(__file__))
    frame: Optional[FrameType] = sys._getframe(2)
    level = 2
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(here):
        frame, level = frame.f_back, level + 1
    return level


# -- Python containers ----------------------------------------------------------

def load_array(source: Any, *, unit: Unit = None,
               dedupe: bool = False) -> Trains:
    """Trains from Python or NumPy containers.

    Accepts a mapping ``{identifier: times}``, a sequence of
    ``(identifier, times)`` pairs, a sequence of trains (identified by their
    position) or a single one-dimensional sequence of times (unit 0).
    Quantities arrays (with units) are rescaled to seconds; then every train
    must carry units.  Pynapple ``Ts``/``Tsd`` values are seconds.

    Parameters
    ----------
    source : mapping, sequence or array
        The trains.
    unit : str or float, optional
        Unit of plain numbers (see `load`).
    dedupe : bool
        Remove repeated times within a unit (see `load`).
    """
    if isinstance(source, Mapping):
        pairs = list(source.items())
    elif isinstance(source, np.ndarray) and source.dtype.kind != "O":
        if source.ndim != 1:
            raise ValueError(f"ambiguous array of shape {source.shape}: pass a mapping "
                             "{unit: times} or a DataFrame with unit and time columns")
        pairs = [(0, source)]
    else:
        try:
            items = list(source)
        except TypeError:
            raise TypeError(f"cannot read spike trains from a {type(source).__name__}") from None
        if items and all(isinstance(x, (int, float, np.number)) for x in items):
            pairs = [(0, items)]
        elif items and all(_is_pair(x) for x in items):
            pairs = [(x[0], x[1]) for x in items]
        else:
            pairs = list(enumerate(items))
    with_units = [_module_has(t, "quantities", "Quantity") for _, t in pairs]
    if any(with_units):
        _no_unit(unit, "quantities arrays")
        if not all(with_units):
            uid = pairs[with_units.index(False)][0]
            raise ValueError(f"unit {uid!r}: ambiguous units: plain numbers beside "
                             "trains that carry units")
        return finish(((uid, _times(uid, t.rescale("s").magnitude)) for uid, t in pairs),
                      remedy="check the units of the quantities arrays", dedupe=dedupe)
    if any(_is_pynapple_series(t) for _, t in pairs):
        _no_unit(unit, "pynapple objects")
    scale = _scale(unit)
    return finish(((uid, _times(uid, t, scale)) for uid, t in pairs), scale=scale,
                  dedupe=dedupe)


def _is_pair(x: Any) -> bool:
    if not isinstance(x, (tuple, list)) or len(x) != 2:
        return False
    ident, times = x
    if isinstance(times, (str, bytes)) or isinstance(ident, (list, np.ndarray)):
        return False
    try:
        return np.ndim(times) == 1
    except ValueError:                  # ragged: not a train
        return False


def load_pynapple(source: Any, *, unit: Unit = None,
                  dedupe: bool = False) -> Trains:
    """Trains from pynapple objects, whose times are seconds.

    Parameters
    ----------
    source : pynapple.TsGroup, Ts or Tsd
        A TsGroup gives one train per key (the unit identifiers); a ``Ts`` or
        ``Tsd`` is one train, unit 0 (a Tsd's timestamps are the spikes, its
        values are not read).
    unit : None
        Must be left out: pynapple times are seconds.
    dedupe : bool
        Remove repeated times within a unit (see `load`).
    """
    _no_unit(unit, "pynapple objects")
    remedy = "pynapple times are seconds: check the times the object was made with"
    if _module_has(source, "pynapple", "TsGroup"):
        pairs = [(uid, source[uid]) for uid in source.keys()]
    elif _is_pynapple_series(source):
        pairs = [(0, source)]
    else:
        raise TypeError(f"expected a pynapple TsGroup, Ts or Tsd, got a "
                        f"{type(source).__name__}")
    return finish(((uid, _times(_key(uid), ts)) for uid, ts in pairs), remedy=remedy,
                  dedupe=dedupe)


# -- neo ----------------------------------------------------------------------------

def load_neo(source: Any, *, unit: Unit = None, annotation: Optional[str] = None,
             segment: Optional[int] = None, relative: bool = True,
             dedupe: bool = False) -> Trains:
    """Trains from neo objects, rescaled to seconds with their own units.

    Parameters
    ----------
    source : neo.SpikeTrain, list of them, neo.Segment or neo.Block
        The trains; a Block contributes the trains of all its segments
        (or of the one chosen with `segment`).
    unit : None
        Must be left out: neo trains carry their units.
    annotation : str, optional
        Take each train's identifier from this annotation instead of its
        ``name``; a train without a name (and no annotation chosen) is
        identified by its position.
    segment : int, optional
        Index of the segment of a Block to use.
    relative : bool
        True (the default): subtract the earliest ``t_start`` of the trains,
        so that times start at the recording's start.  False: keep neo's
        absolute times.
    dedupe : bool
        Remove repeated times within a unit (see `load`).

    Raises
    ------
    ValueError
        When two trains have the same identifier, or an annotation is missing.
    """
    neo = require("neo", "neo")
    _no_unit(unit, "neo trains")
    if isinstance(source, neo.Block):
        if segment is None:
            segs = source.segments
        else:
            n = len(source.segments)
            if not isinstance(segment, (int, np.integer)) or not -n <= segment < n:
                raise ValueError(f"{_given('segment', segment)}: the Block has {n} "
                                 f"segments (0 to {n - 1})")
            segs = [source.segments[segment]]
        trains = [st for seg in segs for st in seg.spiketrains]
    elif isinstance(source, neo.Segment):
        trains = list(source.spiketrains)
    elif isinstance(source, neo.SpikeTrain):
        trains = [source]
    else:
        trains = list(source)
    if not trains:
        raise ValueError("empty recording: no spike trains")
    pairs = []
    for i, st in enumerate(trains):
        if not isinstance(st, neo.SpikeTrain):
            raise TypeError(f"element {i} is a {type(st).__name__}, not a neo SpikeTrain")
        if annotation is not None:
            if annotation not in st.annotations:
                raise ValueError(f"{_given('annotation', annotation)}: spike train {i} "
                                 f"({st.name!r}) has no such annotation")
            uid = st.annotations[annotation]
        else:
            uid = st.name if st.name is not None else i
        pairs.append((uid, st))
    seen: dict[Any, int] = {}
    for i, (uid, _) in enumerate(pairs):
        uid = _key(uid)
        if uid in seen:
            how = f"annotation {annotation!r}" if annotation else "name"
            raise ValueError(f"duplicate unit identifier {uid!r}: spike trains {seen[uid]} "
                             f"and {i} share their {how}; choose another "
                             f"{option('annotation')} or a single {option('segment')}")
        seen[uid] = i
    origin = min(float(st.t_start.rescale("s").magnitude) for _, st in pairs) if relative else 0.0
    return finish(((uid, _times(uid, st.times.rescale("s").magnitude)) for uid, st in pairs),
                  origin, remedy="check the units the neo trains were made with",
                  dedupe=dedupe)


# -- tables -------------------------------------------------------------------------

# Column names recognised for the unit and the time, in order of preference
# (compared in lower case, with spaces and dashes read as underscores).
UNIT_COLUMNS = ("unit", "units", "unit_id", "unit_ids", "unitid", "cluster", "clusters",
                "cluster_id", "clu", "spike_clusters", "spike_cluster", "neuron",
                "neurons", "neuron_id", "cell", "cell_id", "id", "ids", "label",
                "template", "spike_templates", "channel", "channel_id", "electrode")
TIME_COLUMNS = ("time", "times", "t", "spike_time", "spike_times", "spiketime",
                "spiketimes", "timestamp", "timestamps", "ts", "time_s", "times_s",
                "t_s", "seconds", "sec", "spike_time_s", "event_time", "event_times")


def _normal(name: Any) -> str:
    return re.sub(r"[\s\-]+", "_", str(name).strip().strip("\"'").lower())


def _pick_columns(columns: list, id_column: Any, time_column: Any,
                  positional: bool, where: str = "") -> tuple[Any, Any]:
    """The unit and time columns: those named, else recognised names, else
    (with `positional`, for exactly two columns) the first and the second.
    `where` begins the messages (the file)."""
    def named(keyword: str, wanted: Any) -> Any:
        if wanted in columns:
            return wanted
        matches = [c for c in columns if _normal(c) == _normal(wanted)]
        if len(matches) == 1:
            return matches[0]
        raise ValueError(f"{where}{_given(keyword, wanted)}: no such column; the columns "
                         f"are {columns}")

    def recognised(names: tuple, other: Any) -> Any:
        ranked = sorted((names.index(_normal(c)), i) for i, c in enumerate(columns)
                        if _normal(c) in names and c != other)
        return columns[ranked[0][1]] if ranked else None

    ids = named("id_column", id_column) if id_column is not None else None
    times = named("time_column", time_column) if time_column is not None else None
    if ids is None and times is None and positional and len(columns) == 2 \
            and recognised(UNIT_COLUMNS, None) is None and recognised(TIME_COLUMNS, None) is None:
        return columns[0], columns[1]
    if times is None:
        times = recognised(TIME_COLUMNS, ids)
    if ids is None:
        ids = recognised(UNIT_COLUMNS, times)
    if len(columns) == 2:               # one column known: the other is the other
        if ids is None and times is not None:
            ids = next(c for c in columns if c != times)
        elif times is None and ids is not None:
            times = next(c for c in columns if c != ids)
    if ids is None or times is None:
        missing = " and ".join(f"the {what} column" for what, c in
                               (("unit", ids), ("time", times)) if c is None)
        raise ValueError(
            f"{where}cannot tell {missing} among the columns {columns}: name them with "
            f"{option('id_column')} and {option('time_column')} (known names include "
            "unit, cluster, neuron, cell, channel, id for the units and time, t, "
            "spike_times, timestamp for the times)")
    if ids == times:
        raise ValueError(f"{where}the column {ids!r} cannot hold both the units and the "
                         "times; "
                         f"name them with {option('id_column')} and {option('time_column')}")
    return ids, times


def load_pandas(source: Any, *, unit: Unit = None, id_column: Optional[str] = None,
                time_column: Optional[str] = None,
                dedupe: bool = False) -> Trains:
    """Trains from a long-form DataFrame: one row per spike.

    Parameters
    ----------
    source : pandas.DataFrame
        One column of unit identifiers, one of spike times.
    unit : str or float, optional
        Unit of the times (see `load`); timedelta columns need none.
    id_column, time_column : str, optional
        The two columns; by default those with a known name (such as
        ``unit``, ``cluster``, ``neuron`` and ``time``, ``t``,
        ``spike_times``; see `UNIT_COLUMNS` and `TIME_COLUMNS`), else the
        first and second of a frame with exactly two columns.
    dedupe : bool
        Remove repeated times within a unit (see `load`).
    """
    import pandas as pd
    if not isinstance(source, pd.DataFrame):
        raise TypeError(f"expected a pandas DataFrame, got a {type(source).__name__}")
    id_column, time_column = _pick_columns(list(source.columns), id_column, time_column,
                                           positional=True)
    return _frame_trains(source, unit, id_column, time_column, dedupe)


def _frame_trains(source: Any, unit: Unit, id_column: Any, time_column: Any,
                  dedupe: bool = False) -> Trains:
    import pandas as pd
    ids = source[id_column]
    if ids.isna().any():
        raise ValueError(f"column {id_column!r}: missing unit identifier in row "
                         f"{ids.index[ids.isna().to_numpy()][0]!r}")
    times = source[time_column]
    if times.dtype.kind not in "iufm":
        num = pd.to_numeric(times, errors="coerce")
        bad = num.isna() & times.notna()
        if bad.any():
            row = bad.to_numpy().argmax()
            raise TypeError(f"unit {_key(ids.iloc[row])!r}: time {times.iloc[row]!r} "
                            "is not a number")
        times = num
    scale = 1.0 if times.dtype.kind == "m" else _scale(unit)
    groups = pd.Series(times.to_numpy()).groupby(ids.to_numpy(), sort=False)
    return finish(((uid, _times(_key(uid), g.to_numpy(), scale)) for uid, g in groups),
                  scale=scale, dedupe=dedupe)


_WHITESPACE = r"\s+"
# In the order tried: a semicolon before a comma, for files with decimal commas.
_SEPARATORS = ((";", "semicolon"), (",", "comma"), ("|", "pipe"), ("\t", "tab"),
               (_WHITESPACE, "whitespace"))
# Separators by name, and as typed on a command line.
_SEPARATOR_NAMES = {**{w: s for s, w in _SEPARATORS}, "\\t": "\t", " ": _WHITESPACE,
                    "space": _WHITESPACE}
_DECIMAL_COMMA = re.compile(r"^[-+]?\d+,\d+([eE][-+]?\d+)?$")


def _split(line: str, sep: str) -> list[str]:
    if sep == _WHITESPACE:
        return line.split()
    if len(sep) == 1:
        return next(csv.reader([line], delimiter=sep, skipinitialspace=True), [])
    return re.split(sep, line)          # as the reader takes it: a regular expression


def _sep_name(sep: str) -> str:
    return "whitespace" if sep == _WHITESPACE else repr(sep)


def _separator(lines: list[str], sep: Optional[str], suffix: str, name: str) -> str:
    """The separator of `lines`: the one given, or the first that splits them."""
    if sep is not None:
        sep = _SEPARATOR_NAMES.get(sep, sep)
        if len(_split(lines[0], sep)) >= 2:
            return sep
        raise ValueError(f"{name}: cannot split line 1 ({lines[0][:80]!r}) into columns "
                         f"with the separator {_sep_name(sep)}; pass another "
                         f"{option('sep')}")
    order = [s for s, _ in _SEPARATORS]
    if suffix == ".tsv":
        order.insert(0, "\t")
    splitting = [s for s in order if len(_split(lines[0], s)) >= 2]
    for s in splitting:
        if len({len(_split(line, s)) for line in lines}) == 1:
            return s
    if splitting:                       # ragged: the reader names the line
        return splitting[0]
    tried = ", ".join(w for _, w in _SEPARATORS)
    raise ValueError(f"{name}: cannot split line 1 ({lines[0][:80]!r}) into two or more "
                     f"columns: tried {tried}; pass {option('sep')}")


def load_csv(source: Union[str, os.PathLike], *, unit: Unit = None,
             sep: Optional[str] = None, id_column: Optional[str] = None,
             time_column: Optional[str] = None,
             dedupe: bool = False) -> Trains:
    """Trains from a CSV or TSV file: a unit column and a time column.

    The file is read in one pass, so a pipe (``/dev/stdin``) works.  A first
    line without any number is a header: its names choose the columns (see
    `load_pandas` for the names known).  Without a header the file must have
    two columns, the unit and the time, in that order.

    Parameters
    ----------
    source : path
        The file.
    unit : str or float, optional
        Unit of the times (see `load`).
    sep : str, optional
        Field separator: a character, a regular expression, or one of the
        names ``"tab"`` (also ``"\\t"`` as typed), ``"comma"``,
        ``"semicolon"``, ``"pipe"``, ``"whitespace"`` (also ``" "``: runs of
        blanks).  By default the first of tab (for ``.tsv`` files),
        semicolon, comma, pipe, tab and whitespace that splits the first
        lines alike.  With a separator other than the comma, a decimal comma
        (``0,25``) is read.
    id_column, time_column : str, optional
        Header names of the columns to use.
    dedupe : bool
        Remove repeated times within a unit (see `load`).
    """
    import pandas as pd
    name = str(source)
    path = Path(source)
    if path.is_dir():
        raise ValueError(f"{name}: a folder, expected a CSV file")
    with open(path, "rb") as f:         # once: a pipe cannot be read again
        data = f.read()
    head = data[:1 << 16].decode("utf-8-sig", errors="replace").splitlines()
    if len(data) > 1 << 16 and len(head) > 1:
        head = head[:-1]                # the last line may be cut
    lines = [line for line in head if line.strip()][:50]
    if not lines:
        raise ValueError(f"empty recording: {name} is empty")
    sep = _separator(lines, sep, path.suffix.lower(), name)
    first = _split(lines[0], sep)
    header = not any(_is_number(x) for x in first)
    data_fields = [x for line in lines[int(header):] for x in _split(line, sep)]
    decimal = "," if (sep != "," and any(_DECIMAL_COMMA.match(x.strip()) for x in data_fields)
                      and not any("." in x for x in data_fields if _is_number(x))) else "."
    try:
        frame = pd.read_csv(io.BytesIO(data), sep=sep, header=0 if header else None,
                            encoding="utf-8-sig", decimal=decimal,
                            skipinitialspace=sep != _WHITESPACE,
                            engine="python" if len(sep) > 1 and sep != _WHITESPACE else "c")
    except (pd.errors.ParserError, UnicodeDecodeError) as exc:
        raise ValueError(f"{name}: cannot read the file with the separator "
                         f"{_sep_name(sep)}: {_one_line(exc)}") from None
    if header:
        frame.columns = [str(c).strip() for c in frame.columns]
        ids, times = _pick_columns(list(frame.columns), id_column, time_column,
                                   positional=False, where=f"{name}: ")
    else:
        if id_column is not None or time_column is not None:
            raise ValueError(f"{name}: no header line, so there are no column names for "
                             f"{option('id_column')} or {option('time_column')}")
        if frame.shape[1] != 2:
            raise ValueError(f"{name}: {frame.shape[1]} columns and no header line; "
                             "a file without a header has two columns, the unit and the "
                             "time: add a header line that names them")
        ids, times = frame.columns
    return _frame_trains(frame, unit, ids, times, dedupe)


def _one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split())


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def load_npz(source: Union[str, os.PathLike], *, unit: Unit = None,
             dedupe: bool = False) -> Trains:
    """Trains from a NumPy ``.npz`` file: one array per unit, named by its key.

    The file is read in one pass where it cannot seek (a pipe).  Every
    member's header is checked against the member's size before anything is
    allocated (see `_read_npy`); members that expand more than
    `NPZ_MAX_RATIO` times (beyond `NPZ_RATIO_FREE` bytes), or that add up to
    more than `MAX_BYTES`, are refused; so are pickled objects.

    Parameters
    ----------
    source : path
        The file, as written by ``numpy.savez(path, **{name: times})``.
    unit : str or float, optional
        Unit of the times (see `load`).
    dedupe : bool
        Remove repeated times within a unit (see `load`).
    """
    scale = _scale(unit)
    name = str(source)
    with _binary(source, name, "an .npz file") as (f, size):
        if size == 0:
            raise ValueError(f"{name}: empty file, expected an .npz (zip) file")
        try:
            archive = zipfile.ZipFile(f)
        except (zipfile.BadZipFile, zlib.error, EOFError, OSError, ValueError) as exc:
            raise ValueError(f"{name}: not a readable .npz (zip) file, truncated or "
                             f"corrupt ({_one_line(exc)})") from None
        with archive:
            members = archive.infolist()
            _check_members(members, name)
            arrays = ((m.filename[:-4] if m.filename.endswith(".npy") else m.filename,
                       _member(archive, m, name)) for m in members)
            return finish(((k, _times(k, a, scale)) for k, a in arrays), scale=scale,
                          dedupe=dedupe)


# -- NumPy files, read without trusting their headers ---------------------------------

# The most bytes of array data read from one .npy or .npz file (also the
# most read from a pipe).  A module attribute, to be raised where needed.
MAX_BYTES = 8 << 30
# An .npz member may expand at most this many times, once it is larger than
# NPZ_RATIO_FREE bytes: deflate gains 2 to 4 times on spike times, up to
# about 1000 times on runs of one value (a zip bomb).
NPZ_MAX_RATIO = 100
NPZ_RATIO_FREE = 16 << 20
_NPY_MAGIC = b"\x93NUMPY"


def _size(nbytes: int) -> str:
    for word, unit in (("GiB", 1 << 30), ("MiB", 1 << 20), ("kiB", 1 << 10)):
        if nbytes >= unit:
            return f"{nbytes / unit:.3g} {word}"
    return f"{nbytes} bytes"


@contextmanager
def _binary(path: Union[str, os.PathLike], name: str, what: str) -> Iterator[tuple[Any, int]]:
    """A file open for reading in binary, and its size: the file itself where
    it can seek, else (a pipe, a FIFO) its bytes read in one pass, at most
    `MAX_BYTES`."""
    with open(path, "rb") as f:
        info = os.fstat(f.fileno())
        if stat.S_ISREG(info.st_mode):
            yield f, info.st_size
            return
        data = f.read(MAX_BYTES + 1)
    if len(data) > MAX_BYTES:
        raise ValueError(f"{name}: more than {_size(MAX_BYTES)} read from a pipe, too "
                         f"large for {what} (tesm.loading.MAX_BYTES)")
    yield io.BytesIO(data), len(data)


def _read_npy(f: Any, size: int, name: str) -> np.ndarray:
    """One array from an ``.npy`` stream of `size` bytes, its header checked.

    The header must be a valid ``.npy`` header of a plain (not object)
    dtype, announcing exactly as many bytes as follow it, and at most
    `MAX_BYTES`; only then is the array allocated.

    Parameters
    ----------
    f : binary file object
        Positioned at the start of the ``.npy`` data.
    size : int
        Its size in bytes (of the file, or of the ``.npz`` member).
    name : str
        The file (and member), for the messages.

    Returns
    -------
    numpy.ndarray

    Raises
    ------
    ValueError
        For an empty, truncated or oversized file, a file that is not
        ``.npy`` data, or a pickle (never loaded); the message names the file.
    """
    head = f.read(8)
    if not head:
        raise ValueError(f"{name}: empty file, expected NumPy .npy data")
    if not head.startswith(_NPY_MAGIC):
        what = ("a Python pickle, which is never loaded" if head[:1] == b"\x80"
                else "no .npy signature")
        raise ValueError(f"{name}: not NumPy .npy data ({what})")
    version = (head[6], head[7]) if len(head) == 8 else None
    if version not in ((1, 0), (2, 0)):
        raise ValueError(f"{name}: unsupported .npy format version {version}; spike "
                         "times are written as version 1.0 or 2.0")
    width = 2 if version == (1, 0) else 4
    length = f.read(width)
    header_size = int.from_bytes(length, "little") if len(length) == width else -1
    header = f.read(header_size) if 0 <= header_size <= 1 << 16 else b""
    if len(header) != header_size:
        raise ValueError(f"{name}: truncated or corrupt .npy header")
    read_header = (np.lib.format.read_array_header_1_0 if version == (1, 0)
                   else np.lib.format.read_array_header_2_0)
    try:
        shape, fortran, dtype = read_header(io.BytesIO(length + header))
    except (ValueError, TypeError, SyntaxError) as exc:
        raise ValueError(f"{name}: corrupt .npy header ({_one_line(exc)})") from None
    if dtype.hasobject:
        raise ValueError(f"{name}: holds Python objects (a pickle), which are never "
                         "loaded; save the times as numbers")
    count = math.prod(shape)
    nbytes = count * dtype.itemsize
    held = size - 8 - width - header_size
    if nbytes != held:
        what = "truncated" if nbytes > held else "corrupt"
        raise ValueError(f"{name}: {what}: its header announces shape {shape} of {dtype} "
                         f"({_size(nbytes)}) but {_size(max(held, 0))} follow the header")
    if nbytes > MAX_BYTES:
        raise ValueError(f"{name}: an array of {_size(nbytes)}, more than the "
                         f"{_size(MAX_BYTES)} read at most (tesm.loading.MAX_BYTES)")
    data = f.read(nbytes)
    if len(data) != nbytes:
        raise ValueError(f"{name}: truncated: {_size(len(data))} of the {_size(nbytes)} "
                         "its header announces")
    if dtype.itemsize == 0:
        raise ValueError(f"{name}: an array of {dtype}, not numbers")
    arr = np.frombuffer(data, dtype=dtype, count=count)
    return arr.reshape(shape, order="F" if fortran else "C")


def _check_members(members: list[zipfile.ZipInfo], name: str) -> None:
    """Refuse an .npz whose members expand to too much (a zip bomb)."""
    total = 0
    for m in members:
        total += m.file_size
        ratio = m.file_size / max(m.compress_size, 1)
        if m.file_size > NPZ_RATIO_FREE and ratio > NPZ_MAX_RATIO:
            raise ValueError(
                f"{name}: member {m.filename} expands from {_size(m.compress_size)} to "
                f"{_size(m.file_size)}, more than {NPZ_MAX_RATIO} times: refused as a "
                "probable zip bomb (spike times hardly compress)")
    if total > MAX_BYTES:
        raise ValueError(f"{name}: its members expand to {_size(total)}, more than the "
                         f"{_size(MAX_BYTES)} read at most (tesm.loading.MAX_BYTES)")


def _member(archive: zipfile.ZipFile, member: zipfile.ZipInfo, name: str) -> np.ndarray:
    where = f"{name}, member {member.filename}"
    try:
        with archive.open(member) as f:
            return _read_npy(f, member.file_size, where)
    except (zipfile.BadZipFile, zlib.error, EOFError, OSError, NotImplementedError,
            RuntimeError) as exc:
        raise ValueError(f"{where}: cannot be read, corrupt ({_one_line(exc)})") from None


def _npy_file(path: Path, name: str) -> np.ndarray:
    with _binary(path, name, "an .npy file") as (f, size):
        return _read_npy(f, size, name)


# -- NWB ------------------------------------------------------------------------------

_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


def _is_hdf5(path: Path) -> bool:
    """Whether the file has the HDF5 signature: at byte 0, or 512, 1024, 2048,
    ... (a file may start with a user block)."""
    with open(path, "rb") as f:
        if f.read(8) == _HDF5_SIGNATURE:
            return True
        try:
            size = os.fstat(f.fileno()).st_size
            offset = 512
            while offset + 8 <= size:
                f.seek(offset)
                if f.read(8) == _HDF5_SIGNATURE:
                    return True
                offset *= 2
        except OSError:                 # not seekable
            pass
    return False


def load_nwb(source: Any, *, unit: Unit = None, id_column: Optional[str] = None,
             dedupe: bool = False) -> Trains:
    """Trains from the Units table of an NWB file.

    NWB stores spike times in seconds from the session's reference time.

    Parameters
    ----------
    source : path, pynwb.NWBFile or its Units table
        The file is opened read-only and closed before returning.
    unit : None
        Must be left out: NWB times are seconds.
    id_column : str, optional
        A column of the Units table that holds the identifiers; by default
        the table's ids.
    dedupe : bool
        Remove repeated times within a unit (see `load`).

    Raises
    ------
    ValueError
        For a file that is not a regular file (HDF5 needs to seek: a pipe
        cannot be read), not NWB, or whose spike_times index, as stored, is
        not one end per unit, never decreasing, the last at the length of the
        spike times.
    """
    _no_unit(unit, "NWB files")
    if isinstance(source, (str, os.PathLike)):
        pynwb = require("pynwb", "nwb")
        name = str(source)
        path = Path(source)
        if path.is_dir():
            raise ValueError(f"{name}: a folder, expected an NWB (HDF5) file")
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise ValueError(f"{name}: not a regular file (a pipe or a device); an NWB "
                             "(HDF5) file is read where it can seek: save it to a file first")
        if not _is_hdf5(path):
            raise ValueError(f"{name}: not an HDF5 file (no HDF5 signature); expected an "
                             "NWB (HDF5) file")
        try:
            nwb_io = pynwb.NWBHDF5IO(name, "r")
        except (TypeError, ValueError, KeyError, OSError) as exc:
            raise ValueError(f"{name}: an HDF5 file but not a readable NWB file "
                             f"({_one_line(exc)})") from None
        with nwb_io:
            try:
                units = nwb_io.read().units
            except (TypeError, ValueError, KeyError, OSError) as exc:
                raise ValueError(f"{name}: an HDF5 file but not a readable NWB file "
                                 f"({_one_line(exc)})") from None
            return _nwb_units(units, id_column, name, dedupe)
    units = getattr(source, "units", source)
    return _nwb_units(units, id_column, f"the {type(source).__name__}", dedupe)


def _nwb_units(units: Any, id_column: Optional[str], name: str,
               dedupe: bool = False) -> Trains:
    if units is None or "spike_times" not in units.colnames:
        raise ValueError(f"{name}: no Units table with spike_times")
    if id_column is None:
        ids = units.id[:]
    elif id_column in units.colnames:
        ids = units[id_column][:]
    else:
        raise ValueError(f"{name}: {_given('id_column', id_column)}: no such column in "
                         f"the Units table; its columns are {list(units.colnames)}")
    # spike_times is a ragged column: an index (the end of each row) into
    # one flat vector of times.
    index = units["spike_times"]
    ends = _ragged_ends(index, len(ids), name)
    flat = np.asarray(index.target.data[:])
    rows = np.split(flat, ends[:-1]) if len(ends) else []
    return finish(((uid, _times(_key(uid), t)) for uid, t in zip(ids, rows)),
                  remedy="NWB files hold seconds: the file was probably written in "
                         "another unit", dedupe=dedupe)


def _ragged_ends(index: Any, rows: int, name: str) -> np.ndarray:
    """The ends of the rows of a ragged column, checked: one per row, never
    decreasing, the last at the length of the data (as stored, not as a
    reader may repair it)."""
    what = f"{name}: the Units table's {index.name}"
    ends = np.asarray(index.data[:])
    length = len(index.target.data)
    if ends.ndim != 1 or (ends.size and ends.dtype.kind not in "iu"):
        raise ValueError(f"{what} is corrupt: {ends.dtype} values of shape {ends.shape}, "
                         "expected one whole number per unit")
    if ends.dtype.kind == "u" and ends.size and int(ends.max()) > np.iinfo(np.int64).max:
        raise ValueError(f"{what} is corrupt: an end beyond any data ({int(ends.max())})")
    ends = ends.astype(np.int64)
    if len(ends) != rows:
        raise ValueError(f"{what} is corrupt: {len(ends)} rows for {rows} units")
    if len(ends):
        down = np.flatnonzero(np.diff(ends) < 0)
        if ends[0] < 0:
            raise ValueError(f"{what} is corrupt: it starts at {ends[0]}, below 0")
        if down.size:
            k = int(down[0])
            raise ValueError(f"{what} is corrupt: it decreases from {ends[k]} (row {k}) to "
                             f"{ends[k + 1]} (row {k + 1}); the ends of the rows never "
                             "decrease")
    last = int(ends[-1]) if len(ends) else 0
    if last != length:
        raise ValueError(f"{what} is corrupt: it ends at {last} but {index.target.name} "
                         f"holds {length} values")
    return ends


# -- spike sorters ------------------------------------------------------------------

def load_kilosort(source: Union[str, os.PathLike], *, unit: Unit = None,
                  label: Union[str, Iterable[str], None] = None,
                  sample_rate: Optional[float] = None,
                  dedupe: bool = False) -> Trains:
    """Trains from a Kilosort/phy output folder.

    Reads ``spike_times.npy`` (sample numbers), ``spike_clusters.npy`` (or
    ``spike_templates.npy``) and the sampling rate from ``params.py``, whose
    literal assignments are parsed (it is never run).  Times are seconds
    from sample 0.

    Parameters
    ----------
    source : path
        The folder.
    unit : None
        Must be left out: the sampling rate gives the unit.
    label : str or iterable of str, optional
        Keep only clusters with these labels (e.g. ``"good"``), read from
        ``cluster_group.tsv`` (curated) or else ``cluster_KSLabel.tsv``.
    sample_rate : float, optional
        Sampling rate in Hz, when ``params.py`` is missing or to override it.
    dedupe : bool
        Remove repeated times within a unit (see `load`).

    Raises
    ------
    ValueError
        For a missing file (named), a ``params.py`` that is not plain
        assignments of literals (its line named; it is refused unread beyond
        `PARAMS_MAX_BYTES`, or with a NUL byte or deeper nesting than a
        literal has), no sampling rate or one that is not a finite positive
        number, an ``.npy`` file whose header does not match its size (see
        `load_npz`) or that holds pickled objects, and columns not of shape
        ``(N,)`` or ``(N, 1)``.
    TypeError
        For a `sample_rate` that is not a number (a bool is not).
    """
    _no_unit(unit, "sample numbers with a sampling rate")
    name = str(source)
    folder = Path(source)
    if not folder.is_dir():
        raise ValueError(f"{name}: not a folder; a spike sorter's output is a folder")
    if not (folder / "spike_times.npy").exists():
        raise ValueError(f"{name}: no spike_times.npy in the folder")
    for clusters_name in ("spike_clusters.npy", "spike_templates.npy"):
        if (folder / clusters_name).exists():
            break
    else:
        raise ValueError(f"{name}: neither spike_clusters.npy nor spike_templates.npy in "
                         "the folder: nothing tells the unit of each spike")
    if sample_rate is None:
        rate = _params_rate(folder, name)
    else:
        rate = _rate(sample_rate, _given("sample_rate", sample_rate), text=True)
    samples = _column(folder, "spike_times.npy", name, "iuf", "sample numbers")
    clusters = _column(folder, clusters_name, name, "iu", "cluster numbers")
    if len(clusters) != len(samples):
        raise ValueError(f"{name}: {len(samples)} spike times but "
                         f"{len(clusters)} entries in {clusters_name}")
    ids = np.unique(clusters)
    if label is not None:
        wanted = {label} if isinstance(label, str) else set(label)
        labels, labels_file = _labels(folder, name)
        ids = np.array([c for c in ids if labels.get(int(c)) in wanted], dtype=ids.dtype)
        if not len(ids):
            raise ValueError(f"empty recording: no cluster labelled {sorted(wanted)} "
                             f"({option('label')}); the labels in {labels_file} are "
                             f"{sorted(set(labels.values()))}")
    order = np.argsort(clusters, kind="stable")
    sorted_clusters = clusters[order]
    lo = np.searchsorted(sorted_clusters, ids, "left")
    hi = np.searchsorted(sorted_clusters, ids, "right")
    seconds = samples.astype(np.float64) / rate
    return finish(((int(c), _times(int(c), seconds[order[a:b]]))
                   for c, a, b in zip(ids, lo, hi)),
                  remedy=f"check the sampling rate ({rate:g} Hz; {option('sample_rate')})",
                  dedupe=dedupe)


def _column(folder: Path, file: str, name: str, kinds: str, what: str) -> np.ndarray:
    """One value per spike from a sorter's .npy file: shape (N,), or (N, 1) as
    Kilosort writes it."""
    where = f"{name}{os.sep}{file}"
    arr = _npy_file(folder / file, where)
    if not (arr.ndim == 1 or (arr.ndim == 2 and arr.shape[1] == 1)):
        raise ValueError(f"{where}: an array of shape {arr.shape}; expected one value "
                         "per spike, of shape (N,) or (N, 1)")
    if arr.dtype.kind not in kinds:
        raise ValueError(f"{where}: {arr.dtype} values, expected {what}")
    return arr.ravel()


def _rate(value: Any, what: str, text: bool = False) -> float:
    """A sampling rate: a finite positive real number (not a bool); with
    `text`, also a number written as text, as on the command line."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what}: a sampling rate is a number of Hz, not a bool")
    if isinstance(value, str) and text:
        try:
            value = float(value)
        except ValueError:
            pass
    if not isinstance(value, numbers.Real):
        raise TypeError(f"{what}: a sampling rate is a number of Hz, not a "
                        f"{type(value).__name__}")
    rate = float(value)
    if not np.isfinite(rate) or rate <= 0:
        raise ValueError(f"{what}: a sampling rate must be a finite positive number of Hz")
    return rate


def _params_rate(folder: Path, name: str) -> float:
    path = folder / "params.py"
    if not path.exists():
        raise ValueError(f"{name}: no params.py, so no sampling rate; pass "
                         f"{option('sample_rate')}")
    values, lines = _params(path, f"{name}{os.sep}params.py")
    if "sample_rate" not in lines:
        raise ValueError(f"{name}: params.py has no sample_rate; pass "
                         f"{option('sample_rate')}")
    where = f"{name}{os.sep}params.py, line {lines['sample_rate']}"
    if "sample_rate" not in values:
        raise ValueError(f"{where}: sample_rate is not a literal number; pass "
                         f"{option('sample_rate')}")
    value = values["sample_rate"]
    try:
        return _rate(value, f"{where}: sample_rate = {value!r}")
    except TypeError as exc:            # a file's content: a bad value, not a bad call
        raise ValueError(str(exc)) from None


# params.py is data, read with bounds: a sorter writes a few short lines.
PARAMS_MAX_BYTES = 1 << 20
_PARAMS_MAX_DEPTH = 100             # brackets within brackets, or unary signs in a row
_PARAMS_MAX_OPERATORS = 500         # binary operators in one statement
_BINARY_AFTER = {tokenize.NUMBER, tokenize.STRING, tokenize.NAME}


def _params(path: Path, name: str) -> tuple[dict[str, Any], dict[str, int]]:
    """The literal assignments of params.py, and the line of every assignment.

    The file is parsed, never run: values other than literals are left out
    (their line is still given).  A file larger than `PARAMS_MAX_BYTES`, with
    a NUL byte, or nested deeper than a literal needs is refused before it
    is parsed.
    """
    with open(path, "rb") as f:
        data = f.read(PARAMS_MAX_BYTES + 1)
    if len(data) > PARAMS_MAX_BYTES:
        raise ValueError(f"{name}: larger than {_size(PARAMS_MAX_BYTES)}; a params.py "
                         "holds a few assignments, such as sample_rate = 30000.0")
    nul = data.find(b"\0")
    if nul >= 0:
        line = data.count(b"\n", 0, nul) + 1
        raise ValueError(f"{name}, line {line}: a NUL byte; not a text file")
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        line = data.count(b"\n", 0, exc.start) + 1
        raise ValueError(f"{name}, line {line}: not a text file ({exc.reason})") from None
    _check_nesting(text, name)
    try:
        tree = ast.parse(text, filename=name)
    except SyntaxError as exc:
        raise ValueError(f"{name}, line {exc.lineno}: cannot parse the file ({exc.msg}); "
                         "it should hold assignments of literal values, such as "
                         "sample_rate = 30000.0") from None
    except (ValueError, MemoryError, RecursionError) as exc:
        why = _one_line(exc) or type(exc).__name__
        raise ValueError(f"{name}: cannot parse the file ({why}); it should hold "
                         "assignments of literal values, such as sample_rate = 30000.0"
                         ) from None
    values: dict[str, Any] = {}
    lines: dict[str, int] = {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1:
            target, value = node.targets[0], node.value
        elif isinstance(node, ast.AnnAssign) and node.value is not None:
            target, value = node.target, node.value
        else:
            continue
        if isinstance(target, ast.Name):
            key = target.id
            lines[key] = node.lineno
            try:
                values[key] = ast.literal_eval(value)
            except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
                values.pop(key, None)
    return values, lines


def _check_nesting(text: str, name: str) -> None:
    """Refuse text nested deeper than any literal is before the parser (which
    recurses) sees it; syntax errors are left to the parser to report."""
    depth = run = operators = 0
    previous: Optional[tokenize.TokenInfo] = None
    try:
        for tok in tokenize.generate_tokens(io.StringIO(text).readline):
            if tok.type == tokenize.NEWLINE:
                operators = 0
            if tok.type == tokenize.OP and tok.string in "([{":
                depth += 1
            elif tok.type == tokenize.OP and tok.string in ")]}":
                depth -= 1
            binary = previous is not None and (
                previous.type in _BINARY_AFTER and not keyword.iskeyword(previous.string)
                or previous.type == tokenize.OP and previous.string in ")]}")
            if tok.type == tokenize.OP and tok.string in ("-", "+", "~") and not binary \
                    or tok.type == tokenize.NAME and tok.string == "not":
                run += 1
            elif tok.type not in (tokenize.NL, tokenize.COMMENT):
                run = 0
            if tok.type == tokenize.OP and binary and tok.string not in ",:;=)]}.":
                operators += 1
            if depth > _PARAMS_MAX_DEPTH or run > _PARAMS_MAX_DEPTH \
                    or operators > _PARAMS_MAX_OPERATORS:
                why = ("brackets nested" if depth > _PARAMS_MAX_DEPTH else "signs in a row"
                       if run > _PARAMS_MAX_DEPTH else "operators in one statement")
                limit = _PARAMS_MAX_OPERATORS if operators > _PARAMS_MAX_OPERATORS \
                    else _PARAMS_MAX_DEPTH
                raise ValueError(f"{name}, line {tok.start[0]}: more than {limit} {why}; "
                                 "it should hold assignments of literal values, such as "
                                 "sample_rate = 30000.0")
            if tok.type not in (tokenize.NL, tokenize.COMMENT):
                previous = tok
    except (tokenize.TokenError, SyntaxError):
        return


def _labels(folder: Path, name: str) -> tuple[dict[int, str], str]:
    import pandas as pd
    for labels_file in ("cluster_group.tsv", "cluster_KSLabel.tsv"):
        path = folder / labels_file
        if path.exists():
            frame = pd.read_csv(path, sep="\t")
            return (dict(zip(frame.iloc[:, 0].astype(int), frame.iloc[:, 1].astype(str))),
                    labels_file)
    raise ValueError(f"{name}: {option('label')} needs cluster_group.tsv or "
                     "cluster_KSLabel.tsv in the folder")


def load_spikeinterface(source: Any, *, unit: Unit = None,
                        segment: Optional[int] = None,
                        dedupe: bool = False) -> Trains:
    """Trains from a SpikeInterface sorting, or any object like it.

    Any object with ``get_unit_ids()``, ``get_unit_spike_train(unit_id,
    segment_index=...)`` (sample numbers) and ``get_sampling_frequency()``
    works, such as ``spikeinterface.core.NumpySorting``; times are seconds
    from the segment's sample 0.

    Parameters
    ----------
    source : sorting object
        The sorting.
    unit : None
        Must be left out: the sampling frequency gives the unit.
    segment : int, optional
        Segment to read; required when the sorting has several.
    dedupe : bool
        Remove repeated times within a unit (see `load`).
    """
    _no_unit(unit, "sample numbers with a sampling frequency")
    nseg = int(source.get_num_segments()) if hasattr(source, "get_num_segments") else 1
    if segment is None:
        if nseg > 1:
            raise ValueError(f"the sorting has {nseg} segments; choose one with "
                             f"{option('segment')}")
        segment = 0
    elif not isinstance(segment, (int, np.integer)) or not 0 <= segment < nseg:
        raise ValueError(f"{_given('segment', segment)}: the sorting has {nseg} "
                         f"segments (0 to {nseg - 1})")
    rate = _rate(source.get_sampling_frequency(), "the sorting's sampling frequency")
    return finish(((uid, _times(_key(uid), np.asarray(
        source.get_unit_spike_train(uid, segment_index=segment)) / rate))
        for uid in source.get_unit_ids()),
        remedy=f"check the sorting's sampling frequency ({rate:g} Hz)", dedupe=dedupe)
