"""Spike data in, one checked form out.

Every loader returns a dictionary that maps unit identifiers to sorted,
C-contiguous float64 arrays of spike times in seconds.  After that nothing
deeper checks the data again.

Times are kept relative to the start that the source defines: a neo train's
``t_start`` (the earliest one when several trains are given), sample 0 of a
sorter's output, the session start of an NWB file (its times are stored that
way).  Plain numbers are taken as they are.
"""
from __future__ import annotations

import ast
import os
import sys
import warnings
from collections.abc import Hashable, Iterable, Mapping
from pathlib import Path
from types import FrameType
from typing import Any, Optional, Union

import numpy as np

from ._optional import require
from ._options import TIME_UNITS

Trains = dict[Hashable, np.ndarray]
Unit = Union[str, float, None]

FORMATS = ("array", "neo", "pandas", "nwb", "kilosort", "spikeinterface", "csv", "npz")

# Seconds per unit of time, for plain numbers.
_SCALES = TIME_UNITS


def load(source: Any, *, format: Optional[str] = None, unit: Unit = None,
         **options: Any) -> Trains:
    """Read spike trains from any supported source.

    Parameters
    ----------
    source : object
        The data: a mapping of unit identifiers to times, a sequence of
        trains or of ``(identifier, times)`` pairs, a NumPy array (one
        train), neo ``SpikeTrain`` objects (one, a list, a ``Segment`` or a
        ``Block``), a pandas DataFrame in long form, a SpikeInterface-like
        sorting object, or a path: an NWB file (``.nwb``), a Kilosort/phy
        output folder, a CSV/TSV file (``.csv``, ``.tsv``, ``.txt``) or a
        NumPy ``.npz`` file.
    format : str, optional
        Force one of ``"array"``, ``"neo"``, ``"pandas"``, ``"nwb"``,
        ``"kilosort"``, ``"spikeinterface"``, ``"csv"``, ``"npz"``; by
        default the format follows from the type of `source` or its path.
    unit : str or float, optional
        Unit of plain numbers: ``"s"`` (the default), ``"ms"``, ``"us"``,
        ``"ns"``, ``"min"``, or the number of seconds per unit.  Sources that
        carry their own units (neo, quantities, NWB, sample counts with a
        sampling rate) refuse it.
    **options
        Options of the chosen loader (see `load_neo`, `load_pandas`,
        `load_nwb`, `load_kilosort`, `load_spikeinterface`, `load_csv`).

    Returns
    -------
    dict
        Unit identifier -> sorted C-contiguous float64 array of seconds.

    Raises
    ------
    ValueError
        For NaN or infinite times, ambiguous or unknown units, duplicate
        identifiers, an empty recording or an unknown format; the message
        names the unit and the problem.
    TypeError
        For times that are not numbers or a source of an unknown kind.

    Warns
    -----
    UserWarning
        When times were not sorted (they are sorted).

    Examples
    --------
    >>> trains = load({"a": [0.2, 0.1], "b": [150.0]}, unit="ms")  # doctest: +SKIP
    """
    if format is None:
        format = _guess_format(source)
    loaders = {"array": load_array, "neo": load_neo, "pandas": load_pandas,
               "nwb": load_nwb, "kilosort": load_kilosort,
               "spikeinterface": load_spikeinterface, "csv": load_csv,
               "npz": load_npz}
    if format not in loaders:
        raise ValueError(f"unknown format {format!r}; choose one of {', '.join(FORMATS)}")
    return loaders[format](source, unit=unit, **options)


def _guess_format(source: Any) -> str:
    if isinstance(source, (str, os.PathLike)):
        path = Path(source)
        if path.is_dir():
            if (path / "spike_times.npy").exists():
                return "kilosort"
            raise ValueError(f"{path}: a folder without spike_times.npy; "
                             "pass format= to say what it holds")
        suffix = path.suffix.lower()
        for fmt, suffixes in (("nwb", (".nwb",)), ("csv", (".csv", ".tsv", ".txt")),
                              ("npz", (".npz",))):
            if suffix in suffixes:
                return fmt
        raise ValueError(f"cannot tell the format of {path}; pass format=")
    if _is_neo(source) or (isinstance(source, (list, tuple)) and source
                           and all(_is_neo(s) for s in source)):
        return "neo"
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
    return cls is not None and isinstance(obj, cls)


def _is_neo(obj: Any) -> bool:
    return any(_module_has(obj, "neo", n) for n in ("SpikeTrain", "Segment", "Block"))


def _scale(unit: Unit) -> float:
    if unit is None:
        return 1.0
    if isinstance(unit, str):
        if unit not in _SCALES:
            raise ValueError(f"unknown time unit {unit!r}; use one of "
                             f"{', '.join(_SCALES)} or the number of seconds per unit")
        return _SCALES[unit]
    scale = float(unit)
    if not np.isfinite(scale) or scale <= 0:
        raise ValueError(f"unit must be a positive number of seconds, not {unit!r}")
    return scale


def _no_unit(unit: Unit, what: str) -> None:
    if unit is not None:
        raise ValueError(f"ambiguous units: {what} carry their own time unit, "
                         f"so unit={unit!r} cannot apply")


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


def finish(trains: Iterable[tuple[Any, np.ndarray]], origin: float = 0.0) -> Trains:
    """Assemble checked trains: unique identifiers, sorted times, not empty.

    Parameters
    ----------
    trains : iterable of (identifier, array)
        Float64 arrays as made by the loaders.
    origin : float
        Subtracted from every time (the start the source defines).

    Returns
    -------
    dict
        Unit identifier -> sorted C-contiguous float64 array.
    """
    out: Trains = {}
    unsorted = []
    for uid, arr in trains:
        uid = _key(uid)
        if uid in out:
            raise ValueError(f"duplicate unit identifier {uid!r}")
        if origin:
            arr = arr - origin
        if arr.size > 1 and np.any(arr[1:] < arr[:-1]):
            unsorted.append(uid)
            arr = np.sort(arr, kind="stable")
        out[uid] = np.ascontiguousarray(arr, dtype=np.float64)
    if not out or not any(a.size for a in out.values()):
        raise ValueError("empty recording: no spikes in any unit")
    if unsorted:
        shown = ", ".join(repr(u) for u in unsorted[:5])
        more = f" and {len(unsorted) - 5} more" if len(unsorted) > 5 else ""
        warnings.warn(f"spike times of unit {shown}{more} were not sorted; "
                      "they have been sorted", UserWarning, stacklevel=_outside())
    return out


def _outside() -> int:
    """Stack level of the first caller outside this package, for warnings."""
    here = os.path.dirname(os.path.abspath(__file__))
    frame: Optional[FrameType] = sys._getframe(2)
    level = 2
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(here):
        frame, level = frame.f_back, level + 1
    return level


def load_array(source: Any, *, unit: Unit = None) -> Trains:
    """Trains from Python or NumPy containers.

    Accepts a mapping ``{identifier: times}``, a sequence of
    ``(identifier, times)`` pairs, a sequence of trains (identified by their
    position) or a single one-dimensional sequence of times (unit 0).
    Quantities arrays (with units) are rescaled to seconds; then every train
    must carry units.

    Parameters
    ----------
    source : mapping, sequence or array
        The trains.
    unit : str or float, optional
        Unit of plain numbers (see `load`).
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
        return finish((uid, _times(uid, t.rescale("s").magnitude)) for uid, t in pairs)
    scale = _scale(unit)
    return finish((uid, _times(uid, t, scale)) for uid, t in pairs)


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


def load_neo(source: Any, *, unit: Unit = None, annotation: Optional[str] = None,
             segment: Optional[int] = None, relative: bool = True) -> Trains:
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
        Subtract the earliest ``t_start`` of the trains, so that times start
        at the recording's start (default True).

    Raises
    ------
    ValueError
        When two trains have the same identifier, or an annotation is missing.
    """
    neo = require("neo", "neo")
    _no_unit(unit, "neo trains")
    if isinstance(source, neo.Block):
        segs = source.segments if segment is None else [source.segments[segment]]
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
                raise ValueError(f"spike train {i} ({st.name!r}) has no annotation "
                                 f"{annotation!r}")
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
                             f"and {i} share their {how}; choose another annotation= "
                             "or a single segment=")
        seen[uid] = i
    origin = min(float(st.t_start.rescale("s").magnitude) for _, st in pairs) if relative else 0.0
    return finish(((uid, _times(uid, st.times.rescale("s").magnitude)) for uid, st in pairs),
                  origin)


def load_pandas(source: Any, *, unit: Unit = None, id_column: Optional[str] = None,
                time_column: Optional[str] = None) -> Trains:
    """Trains from a long-form DataFrame: one row per spike.

    Parameters
    ----------
    source : pandas.DataFrame
        One column of unit identifiers, one of spike times.
    unit : str or float, optional
        Unit of the times (see `load`); timedelta columns need none.
    id_column, time_column : str, optional
        The two columns; by default the first and second of a frame with
        exactly two columns.
    """
    import pandas as pd
    if not isinstance(source, pd.DataFrame):
        raise TypeError(f"expected a pandas DataFrame, got a {type(source).__name__}")
    if id_column is None or time_column is None:
        if source.shape[1] != 2:
            raise ValueError(f"the frame has the columns {list(source.columns)}; "
                             "name them with id_column= and time_column=")
        id_column = source.columns[0] if id_column is None else id_column
        time_column = source.columns[1] if time_column is None else time_column
    for col in (id_column, time_column):
        if col not in source.columns:
            raise ValueError(f"no column {col!r} in {list(source.columns)}")
    ids = source[id_column]
    if ids.isna().any():
        raise ValueError(f"column {id_column!r}: missing unit identifier in row "
                         f"{ids.index[ids.isna().to_numpy()][0]!r}")
    times = source[time_column]
    if times.dtype.kind == "O":
        num = pd.to_numeric(times, errors="coerce")
        bad = num.isna() & times.notna()
        if bad.any():
            row = bad.to_numpy().argmax()
            raise TypeError(f"unit {_key(ids.iloc[row])!r}: time {times.iloc[row]!r} "
                            "is not a number")
        times = num
    scale = 1.0 if times.dtype.kind == "m" else _scale(unit)
    groups = pd.Series(times.to_numpy()).groupby(ids.to_numpy(), sort=False)
    return finish((uid, _times(_key(uid), g.to_numpy(), scale)) for uid, g in groups)


def load_csv(source: Union[str, os.PathLike], *, unit: Unit = None,
             sep: Optional[str] = None, id_column: Optional[str] = None,
             time_column: Optional[str] = None) -> Trains:
    """Trains from a CSV or TSV file: a unit column and a time column.

    A header line is recognised by a time field that is not a number.

    Parameters
    ----------
    source : path
        The file.
    unit : str or float, optional
        Unit of the times (see `load`).
    sep : str, optional
        Field separator; by default a tab for ``.tsv`` files and a comma
        otherwise.
    id_column, time_column : str, optional
        Columns to use when the file has a header and more than two columns.
    """
    import pandas as pd
    path = Path(source)
    if sep is None:
        sep = "\t" if path.suffix.lower() == ".tsv" else ","
    with open(path, newline="") as f:
        first = f.readline().rstrip("\r\n").split(sep)
    header = len(first) < 2 or not _is_number(first[1])
    frame = pd.read_csv(path, sep=sep, header=0 if header else None)
    if not header:
        frame = frame.rename(columns={0: "unit", 1: "time"})
    return load_pandas(frame, unit=unit, id_column=id_column, time_column=time_column)


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def load_npz(source: Union[str, os.PathLike], *, unit: Unit = None) -> Trains:
    """Trains from a NumPy ``.npz`` file: one array per unit, named by its key.

    Parameters
    ----------
    source : path
        The file, as written by ``numpy.savez(path, **{name: times})``.
    unit : str or float, optional
        Unit of the times (see `load`).
    """
    scale = _scale(unit)
    with np.load(source, allow_pickle=False) as npz:
        return finish((k, _times(k, npz[k], scale)) for k in npz.files)


def load_nwb(source: Any, *, unit: Unit = None, id_column: Optional[str] = None) -> Trains:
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
    """
    _no_unit(unit, "NWB files")
    if isinstance(source, (str, os.PathLike)):
        pynwb = require("pynwb", "nwb")
        with pynwb.NWBHDF5IO(str(source), "r") as io:
            return _nwb_units(io.read().units, id_column, source)
    units = getattr(source, "units", source)
    return _nwb_units(units, id_column, source)


def _nwb_units(units: Any, id_column: Optional[str], source: Any) -> Trains:
    if units is None or "spike_times" not in units.colnames:
        raise ValueError(f"{source}: no Units table with spike_times")
    ids = units.id[:] if id_column is None else units[id_column][:]
    # spike_times is a ragged column: an index (the end of each row) into
    # one flat vector of times.
    index = units["spike_times"]
    ends = np.asarray(index.data[:], dtype=np.int64)
    flat = np.asarray(index.target.data[:])
    rows = np.split(flat, ends[:-1]) if len(ends) else []
    return finish((uid, _times(_key(uid), t)) for uid, t in zip(ids, rows))


def load_kilosort(source: Union[str, os.PathLike], *, unit: Unit = None,
                  label: Union[str, Iterable[str], None] = None,
                  sample_rate: Optional[float] = None) -> Trains:
    """Trains from a Kilosort/phy output folder.

    Reads ``spike_times.npy`` (sample numbers), ``spike_clusters.npy`` (or
    ``spike_templates.npy``) and the sampling rate from ``params.py``.
    Times are seconds from sample 0.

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
    """
    _no_unit(unit, "sample numbers with a sampling rate")
    folder = Path(source)
    if sample_rate is None:
        sample_rate = _params(folder).get("sample_rate")
        if sample_rate is None:
            raise ValueError(f"{folder}: no sample_rate in params.py; pass sample_rate=")
    samples = np.load(folder / "spike_times.npy").ravel()
    clusters_file = folder / "spike_clusters.npy"
    if not clusters_file.exists():
        clusters_file = folder / "spike_templates.npy"
    clusters = np.load(clusters_file).ravel()
    if len(clusters) != len(samples):
        raise ValueError(f"{folder}: {len(samples)} spike times but "
                         f"{len(clusters)} entries in {clusters_file.name}")
    ids = np.unique(clusters)
    if label is not None:
        wanted = {label} if isinstance(label, str) else set(label)
        labels = _labels(folder)
        ids = np.array([c for c in ids if labels.get(int(c)) in wanted], dtype=ids.dtype)
        if not len(ids):
            raise ValueError(f"empty recording: no cluster labelled {sorted(wanted)}")
    order = np.argsort(clusters, kind="stable")
    sorted_clusters = clusters[order]
    lo = np.searchsorted(sorted_clusters, ids, "left")
    hi = np.searchsorted(sorted_clusters, ids, "right")
    seconds = samples.astype(np.float64) / float(sample_rate)
    return finish((int(c), _times(int(c), seconds[order[a:b]]))
                  for c, a, b in zip(ids, lo, hi))


def _params(folder: Path) -> dict[str, Any]:
    """The literal assignments of params.py (the file is not executed)."""
    path = folder / "params.py"
    if not path.exists():
        return {}
    out = {}
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 \
                and isinstance(node.targets[0], ast.Name):
            try:
                out[node.targets[0].id] = ast.literal_eval(node.value)
            except ValueError:
                pass
    return out


def _labels(folder: Path) -> dict[int, str]:
    import pandas as pd
    for name in ("cluster_group.tsv", "cluster_KSLabel.tsv"):
        path = folder / name
        if path.exists():
            frame = pd.read_csv(path, sep="\t")
            return dict(zip(frame.iloc[:, 0].astype(int), frame.iloc[:, 1].astype(str)))
    raise ValueError(f"{folder}: a label filter needs cluster_group.tsv or cluster_KSLabel.tsv")


def load_spikeinterface(source: Any, *, unit: Unit = None,
                        segment: Optional[int] = None) -> Trains:
    """Trains from a SpikeInterface-like sorting object.

    Any object with ``get_unit_ids()``, ``get_unit_spike_train(unit_id,
    segment_index=...)`` (sample numbers) and ``get_sampling_frequency()``
    works; times are seconds from the segment's sample 0.

    Parameters
    ----------
    source : sorting object
        The sorting.
    unit : None
        Must be left out: the sampling frequency gives the unit.
    segment : int, optional
        Segment to read; required when the sorting has several.
    """
    _no_unit(unit, "sample numbers with a sampling frequency")
    nseg = source.get_num_segments() if hasattr(source, "get_num_segments") else 1
    if segment is None:
        if nseg > 1:
            raise ValueError(f"the sorting has {nseg} segments; choose one with segment=")
        segment = 0
    rate = float(source.get_sampling_frequency())
    return finish((uid, _times(_key(uid), np.asarray(
        source.get_unit_spike_train(uid, segment_index=segment)) / rate))
        for uid in source.get_unit_ids())
