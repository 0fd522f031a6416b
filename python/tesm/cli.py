"""The ``tesm`` command line.

    tesm analyze INPUT [options]        spectrum, border, mining, reduction
    tesm spectrum INPUT [options]       surrogate spectrum and border only
    tesm mine INPUT --border FILE       mining and reduction with a given border
    tesm show RESULTS.json              summary of a saved analysis

With ``--max-lag`` (and ``--lag-step``) analyze and mine look for lagged
patterns, whose units fire in a fixed order with fixed delays; the text
outputs write such a pattern unit by unit with its lag (``a@0 b@+4.5ms``),
and the table of ``--table`` (.csv or .tsv) has a row per unit with its lag
and delay.

Exit codes: 0 on success, 2 for usage errors and bad input (one line on
standard error that names the flag, the bad value and what would do), 130
when interrupted with Ctrl-C.  Every option is checked before any data is
read, and every output path before any work is done.

Outputs are written as a set: each is rendered in memory once everything
has been computed, written to a temporary file beside its target
(``.NAME.tesm-PID-XXXXXXXX.part``) and synced, and only when all of them
are complete are they renamed into place.  Ctrl-C, SIGTERM, SIGHUP or an
error before the renames leaves every old file as it was and removes the
temporaries (exit code 130, 128 + the signal's number, or 2).  A run
killed outright (SIGKILL, a crash) may leave temporaries; the next run
that writes beside them removes those of dead processes and those older
than ten minutes.  Only a kill inside the loop of renames itself, a few
system calls long, can leave some outputs new and others old.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import re
import secrets
import signal
import stat
import sys
import time
import warnings

import tsmovl

from ._options import TIME_UNITS as _TIME_UNITS
from ._options import flag_names, option
from .significance import CORRECTIONS as _CORRECTIONS

EXIT_OK, EXIT_USAGE, EXIT_INTERRUPT = 0, 2, 130

FORMATS = ("auto", "nwb", "kilosort", "neo", "csv", "npz")

# The corrections of the test over pattern sizes, as the command line names
# them; the package's list is the one to extend.
CORRECTIONS = tuple("none" if c is None else c for c in _CORRECTIONS)
DEFAULT_CORRECTION = "minp"
DEFAULT_ALPHA = 0.05

# The options of the loaders (keywords of `tesm.load`) and the input formats
# each applies to.  The others refuse them: NWB files, sorter folders and
# neo trains carry their own time unit.
LOAD_OPTIONS = {
    "unit": ("csv", "npz"),
    "id_column": ("csv", "nwb"),
    "time_column": ("csv",),
    "sep": ("csv",),
    "label": ("kilosort",),
    "sample_rate": ("kilosort",),
    "segment": ("neo",),
    "annotation": ("neo",),
    "relative": ("neo",),
    "dedupe": FORMATS[1:],
}


class UsageError(Exception):
    """Bad arguments or bad input: reported on one line, exit code 2."""


# -- argument types -----------------------------------------------------------

_NUMBER_RE = re.compile(r"^\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*(.*?)\s*$")
_UNITS = ", ".join(_TIME_UNITS)


def parse_time(text):
    """Seconds from a time with its unit, such as "3ms", "0.003s" or "3 ms".

    The units are those of `tesm._options.TIME_UNITS` (s, sec, ms, us,
    \u00b5s, ns, min); a bare number is refused, since a window of "3" could
    mean seconds or milliseconds.
    """
    seconds = _seconds(text)
    if seconds <= 0:
        raise argparse.ArgumentTypeError(
            "the time must be positive, not %r (e.g. 3ms)" % text)
    return seconds


def parse_lag(text):
    """Seconds from a lag with its unit, as `parse_time`, where 0 (no lag:
    synchronous patterns only) is allowed too."""
    seconds = _seconds(text)
    if seconds < 0:
        raise argparse.ArgumentTypeError(
            "the lag must not be negative, not %r (e.g. 20ms, or 0ms for synchronous "
            "patterns only)" % text)
    return seconds


def _seconds(text):
    """Seconds of a finite time with its unit (of any sign)."""
    m = _NUMBER_RE.match(str(text))
    if not m:
        raise argparse.ArgumentTypeError(
            "invalid time %r: give a number and a unit, e.g. 3ms (units: %s)"
            % (text, _UNITS))
    value, unit = float(m.group(1)), m.group(2)
    if not unit:
        raise argparse.ArgumentTypeError(
            "%r has no unit: give a unit, e.g. 3ms (units: %s)" % (text, _UNITS))
    if unit not in _TIME_UNITS:
        raise argparse.ArgumentTypeError(
            "unknown time unit %r in %r (units: %s)" % (unit, text, _UNITS))
    seconds = value * _TIME_UNITS[unit]
    if not math.isfinite(seconds):
        raise argparse.ArgumentTypeError(
            "the time must be a finite number, not %r (e.g. 3ms)" % text)
    return seconds


def _time_unit(text):
    if text not in _TIME_UNITS:
        raise argparse.ArgumentTypeError("unknown time unit %r (units: %s)" % (text, _UNITS))
    return text


def _int_at_least(least, words, most=None):
    """An argparse type: an integer of at least `least` (and at most `most`)."""
    def parse(text):
        try:
            n = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("expected an integer, not %r" % text)
        if n < least or (most is not None and n > most):
            raise argparse.ArgumentTypeError("%s, not %r" % (words, text))
        return n
    return parse


_positive_int = _int_at_least(1, "must be at least 1")
_count = _int_at_least(0, "must not be negative")
_seed = _int_at_least(1, "must be an integer from 1 to %d" % (2 ** 32 - 1), 2 ** 32 - 1)


def _number(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a number, not %r" % text)
    if not math.isfinite(v):
        raise argparse.ArgumentTypeError("expected a finite number, not %r" % text)
    return v


def _support(text):
    v = _number(text)
    if v < 0:
        raise argparse.ArgumentTypeError("must not be negative, not %r" % text)
    return v


def _alpha(text):
    if text.strip().lower() == "none":
        return None
    try:
        a = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            "expected a level in (0, 1] or 'none', not %r" % text)
    if not 0 < a <= 1:
        raise argparse.ArgumentTypeError(
            "must be in (0, 1] or 'none', not %r" % text)
    return a


def _correction(text):
    if text not in CORRECTIONS:
        raise argparse.ArgumentTypeError("%r is not a correction; choose one of %s"
                                         % (text, ", ".join(CORRECTIONS)))
    return text


def _mix(text):
    try:
        v = float(text)
    except ValueError:
        v = math.nan
    if not 0 <= v <= 1:
        raise argparse.ArgumentTypeError(
            "must be from 0 (overlap support) to 1 (coincidence count), not %r" % text)
    return v


def _sample_rate(text):
    try:
        v = float(text)
    except ValueError:
        v = math.nan
    if not (math.isfinite(v) and v > 0):
        raise argparse.ArgumentTypeError(
            "expected a positive number of samples per second (Hz), not %r" % text)
    return v


def _separator(text):
    sep = {"\\t": "\t", "tab": "\t"}.get(text, text)
    if not sep:
        raise argparse.ArgumentTypeError("the field separator cannot be empty")
    return sep


def _column(text):
    if not text.strip():
        raise argparse.ArgumentTypeError("a column name cannot be empty")
    return text


# The codes of the extension's options, read from its own documentation: a
# line that starts with the option's name, then one line per code
# ("    p   permute    dithered event permutation").
_CODE_LINE = re.compile(r"^\s+(\S)\s{2,}(\S+)\s{2,}(\S.*?)\s*$")


def extension_codes(func, name):
    """The codes an option of an extension function takes, from its
    docstring: a list of (code, name, description)."""
    out, inside = [], False
    for line in (func.__doc__ or "").splitlines():
        if not inside:
            inside = re.match(r"^%s\s" % re.escape(name), line) is not None
            continue
        m = _CODE_LINE.match(line)
        if m is None:
            if out or not line.strip():
                break
            continue
        out.append(m.groups())
    return out


def _choices(func, name):
    return ", ".join("%s (%s)" % (code, word) for code, word, _ in extension_codes(func, name))


def _code_type(what, func, name):
    """An argparse type: a code of an extension option, or its name, as its
    documentation lists them (the extension takes some misspelt names too)."""
    def parse(text):
        if not any(text in (code, word) for code, word, _ in extension_codes(func, name)):
            raise argparse.ArgumentTypeError("%r is not %s; choose one of %s"
                                             % (text, what, _choices(func, name)))
        return text
    return parse


_surr = _code_type("a surrogate method", tsmovl.genpsp, "surr")
_rand = _code_type("a density of the displacements", tsmovl.genpsp, "rand")
_target = _code_type("a kind of item set", tsmovl.tesmira, "target")


def _reduce(text):
    from .analysis import split_reduce
    try:
        split_reduce(text)
    except (TypeError, ValueError):
        raise argparse.ArgumentTypeError(
            "%r is not a reduction; choose one of %s, or 'overlap', or a code followed "
            "by '+overlap' (e.g. S+overlap)" % (text, _choices(tsmovl.patred, "method")))
    return text


def _lagged_target(text):
    """The code of a target as the lagged search takes it (a, c or m): the
    names and the other codes of all frequent sets (f, s) as their a."""
    kinds = {}
    for code, word, what in extension_codes(tsmovl.tesmira, "target"):
        kinds[code] = kinds[word] = what
    return next((code for code in ("a", "c", "m")
                 if kinds.get(code) == kinds.get(text, text)), text)


def _same_target(a, b):
    """Whether two target codes or names mean the same kind of item set
    (a, f and s all mean all frequent sets)."""
    kinds = {}
    for code, word, what in extension_codes(tsmovl.tesmira, "target"):
        kinds[code] = kinds[word] = what
    return kinds.get(a, a) == kinds.get(b, b)


def guess_format(path):
    """Input format from a path: an .nwb file, a folder with spike_times.npy
    (a spike sorter's output folder), a .csv or an .npz file."""
    if os.path.isdir(path):
        if os.path.exists(os.path.join(path, "spike_times.npy")):
            return "kilosort"
        raise UsageError("%s: cannot tell the input format of this folder (no "
                         "spike_times.npy in it); use --format" % path)
    ext = os.path.splitext(path)[1].lower()
    fmt = {".nwb": "nwb", ".csv": "csv", ".tsv": "csv", ".npz": "npz"}.get(ext)
    if fmt is None:
        raise UsageError("%s: cannot tell the input format from the file name; "
                         "use --format (one of %s)"
                         % (path, ", ".join(FORMATS[1:])))
    return fmt


# -- files --------------------------------------------------------------------

# Temporaries of an output NAME: ".NAME.tesm-PID-XXXXXXXX.part" beside it,
# NAME cut to _PART_NAME characters so that long names still fit.
_PART_NAME = 100
_PART_RE = re.compile(r"^\.(?P<name>.*)\.tesm-(?P<pid>[0-9]+)-[0-9a-f]{8}\.part$",
                      re.DOTALL)
# A temporary whose writer still runs is left alone unless it is this old
# (seconds): the process id may have been reused since.
STALE_AGE = 600.0
_CHUNK = 1 << 20
_WRITE_SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
                       if hasattr(signal, name))


class _Signalled(BaseException):
    """A signal that ends the command: exit code 128 + its number."""

    def __init__(self, signum: int, written: bool = False):
        super().__init__(signum)
        self.signum, self.written = signum, written


class _Signals:
    """The signals that reach a command: the first one is recorded.

    While `raising`, SIGINT also raises KeyboardInterrupt, which stops a
    computation; during the writes nothing is raised and the record is
    looked at between the steps.  A KeyboardInterrupt that a finalizer or
    a callback swallows is still in the record, which is checked before
    any output is renamed into place and before the command exits.
    """

    def __init__(self) -> None:
        self.signum: int | None = None
        self.raising = True
        self.written = False        # whether outputs were renamed into place

    def __call__(self, signum, frame):
        if self.signum is None:
            self.signum = signum
        if self.raising and signum == signal.SIGINT:
            raise KeyboardInterrupt

    def check(self) -> None:
        if self.signum is not None:
            raise _Signalled(self.signum, self.written)


_caught = _Signals()


def _install(handler, signums):
    """Set `handler` for those of `signums` that are not ignored (as a
    background job or under nohup); the previous handlers, to restore."""
    saved = {}
    for signum in signums:
        try:
            if signal.getsignal(signum) == signal.SIG_IGN:
                continue
            saved[signum] = signal.signal(signum, handler)
        except (ValueError, OSError):       # not the main thread
            pass
    return saved


def _restore(saved):
    for signum, handler in saved.items():
        try:
            signal.signal(signum, handler if handler is not None else signal.SIG_DFL)
        except (ValueError, OSError, TypeError):
            pass


def _part_name(path: str) -> str:
    return ".%s.tesm-%d-%s.part" % (os.path.basename(path)[:_PART_NAME], os.getpid(),
                                    secrets.token_hex(4))


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError, ValueError):
        return pid > 0
    return True


def sweep_parts(path: str, now: float | None = None) -> list[str]:
    """Remove the temporaries that runs killed while writing `path` left
    beside it: those of processes that no longer run, and those older than
    `STALE_AGE`.  Returns the paths removed."""
    folder = os.path.dirname(os.path.abspath(path))
    name = os.path.basename(path)[:_PART_NAME]
    now = time.time() if now is None else now
    gone = []
    try:
        entries = os.listdir(folder)
    except OSError:
        return gone
    for entry in entries:
        m = _PART_RE.match(entry)
        if m is None or m.group("name") != name:
            continue
        part = os.path.join(folder, entry)
        try:
            st = os.lstat(part)
            if not stat.S_ISREG(st.st_mode):
                continue
            pid = int(m.group("pid"))
            if pid == os.getpid() or (_alive(pid) and now - st.st_mtime < STALE_AGE):
                continue
            os.unlink(part)
            gone.append(part)
        except OSError:
            pass
    return gone


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _write_part(target: str, data: bytes, signals: _Signals) -> str:
    """A synced temporary beside `target` that holds `data`, with the
    permission bits (and, for root, the owner) of the file it replaces;
    a new file gets 0666 less the umask."""
    folder = os.path.dirname(target)
    try:
        old = os.stat(target)
    except FileNotFoundError:
        old = None
    while True:
        part = os.path.join(folder, _part_name(target))
        try:
            fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC,
                         0o600 if old is not None else 0o666)
            break
        except FileExistsError:
            continue
    signals.parts.append(part)
    try:
        if old is not None:
            if os.geteuid() == 0:
                os.fchown(fd, old.st_uid, old.st_gid)
            os.fchmod(fd, stat.S_IMODE(old.st_mode))
        view = memoryview(data)
        while view:
            signals.check()
            view = view[os.write(fd, view[:_CHUNK]):]
        os.fsync(fd)
    finally:
        os.close(fd)
    return part


def write_outputs(outputs, remove=(), signals: _Signals | None = None) -> None:
    """Write `outputs`, a list of (flag, path, str or bytes), as one set.

    Each is written to a synced temporary beside its target; only when all
    are complete are they renamed into place (then the folders are
    synced), and the old files of `remove` (paths) are deleted.  A signal
    (SIGINT, SIGTERM, SIGHUP: recorded in `signals`) or an error before the
    renames removes the temporaries and leaves every old file as it was:
    `_Signalled` or `UsageError` is raised.  Temporaries that killed runs
    left beside the targets are removed first (`sweep_parts`).
    """
    signals = _caught if signals is None else signals
    signals.check()
    jobs = [(flag, path, os.path.realpath(path),
             data.encode("utf-8") if isinstance(data, str) else bytes(data))
            for flag, path, data in outputs]
    remove = [os.path.realpath(p) for p in remove]
    signals.parts = []
    raising, signals.raising = signals.raising, False
    saved = _install(signals, _WRITE_SIGNALS)
    done = 0
    try:
        for _flag, _path, target, _data in jobs:
            sweep_parts(target)
        for flag, path, target, data in jobs:
            try:
                _write_part(target, data, signals)
            except OSError as e:
                raise UsageError("%s %s: cannot write it: %s; no output was changed"
                                 % (flag, path, e.strerror or _one_line(e)))
        signals.check()
        # The commit: nothing but the renames between the check and the end.
        for (flag, path, target, _data), part in zip(jobs, signals.parts):
            try:
                os.replace(part, target)
            except OSError as e:
                raise UsageError("%s %s: cannot put it in place: %s; %s" % (
                    flag, path, e.strerror or _one_line(e),
                    "no output was changed" if done == 0 else "the outputs before it "
                    "were written"))
            done += 1
            signals.written = True
        for target in remove:
            try:
                os.unlink(target)
            except FileNotFoundError:
                pass
        for folder in dict.fromkeys(os.path.dirname(t) for _f, _p, t, _d in jobs):
            try:
                fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
            except OSError:
                continue
            try:
                os.fsync(fd)
            except OSError:
                pass
            finally:
                os.close(fd)
    finally:
        for part in signals.parts[done:]:
            try:
                os.unlink(part)
            except OSError:
                pass
        signals.parts = []
        _restore(saved)
        # Once outputs are in place, a Ctrl-C no longer stops the command
        # (it only prints what it found): it is recorded for the exit code.
        signals.raising = raising and not signals.written
    signals.check()


def _read_json(path, what, hint):
    """The JSON document of a file, or a UsageError that says what the file
    is instead (with `hint`: how to make the right one)."""
    if os.path.isdir(path):
        raise UsageError("%s: not a %s JSON file but a folder; %s" % (path, what, hint))
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        raise UsageError("%s: no such file" % path)
    except OSError as e:
        raise UsageError("%s: cannot read the %s: %s" % (path, what, _one_line(e)))
    if raw.startswith(b"\x89HDF"):
        raise UsageError("%s: not a %s JSON file but an HDF5 file (such as NWB); %s"
                         % (path, what, hint))
    depth = _json_depth(raw)
    if depth > MAX_JSON_DEPTH:
        raise UsageError("%s: not a %s JSON file: nested %d levels deep (at most %d); %s"
                         % (path, what, depth, MAX_JSON_DEPTH, hint))
    try:
        return json.loads(raw.decode("utf-8"))
    except UnicodeDecodeError:
        raise UsageError("%s: not a %s JSON file (it is not text); %s" % (path, what, hint))
    except RecursionError:
        raise UsageError("%s: not a %s JSON file: nested too deep; %s" % (path, what, hint))
    except ValueError as e:
        raise UsageError("%s: not a %s JSON file (%s); %s" % (path, what, _one_line(e), hint))


# Results and borders are a few levels deep; a file nested deeper is not one.
MAX_JSON_DEPTH = 64
_JSON_STRING = re.compile(rb'"(?:[^"\\]|\\.)*"', re.DOTALL)


def _json_depth(raw: bytes) -> int:
    """The deepest nesting of brackets of JSON text, outside its strings."""
    import numpy as np
    code = np.frombuffer(_JSON_STRING.sub(b'""', raw), dtype=np.uint8)
    at = np.flatnonzero((code == ord("[")) | (code == ord("{"))
                        | (code == ord("]")) | (code == ord("}")))
    if at.size == 0:
        return 0
    opening = (code[at] == ord("[")) | (code[at] == ord("{"))
    return int(np.cumsum(np.where(opening, 1, -1)).max())


# -- checks of the fields of results and border files -------------------------

class _FieldError(Exception):
    """A field of a JSON document that is not what it should be."""

    def __init__(self, where, expected, value):
        super().__init__(where)
        self.where, self.expected, self.value = where, expected, value

    def text(self, path):
        return "%s: %s: expected %s, not %s" % (path, self.where or "the document",
                                                 self.expected, _shown(self.value))


_MISSING = object()


def _shown(value):
    if value is _MISSING:
        return "missing"
    if isinstance(value, dict):
        return "an object"
    if isinstance(value, list):
        return "a list of %d entr%s" % (len(value), "y" if len(value) == 1 else "ies") \
            if value else "an empty list"
    text = "null" if value is None else json.dumps(value) if isinstance(value, bool) \
        else repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _join(where, key):
    return "%s[%d]" % (where, key) if isinstance(key, int) else (
        "%s.%s" % (where, key) if where else key)


_NONFINITE = ("inf", "-inf", "nan", "Infinity", "-Infinity", "NaN")


def _float(v, where, what="a number", saved=False, test=None):
    """A JSON number as a float (with `saved`, also the strings of the
    numbers that JSON has no token for: "inf", "nan")."""
    ok = isinstance(v, (int, float)) and not isinstance(v, bool)
    if saved and isinstance(v, str) and v in _NONFINITE:
        return float(v)
    if ok:
        try:
            x = float(v)
        except OverflowError:
            ok = False
        else:
            if (test is None and (saved or math.isfinite(x))) or (test is not None and test(x)):
                return x
    raise _FieldError(where, what, v)


def _int(v, where, least=None, what=None):
    if (isinstance(v, int) and not isinstance(v, bool) and abs(v) < 2 ** 63
            and (least is None or v >= least)):
        return v
    raise _FieldError(where, what or ("an integer" if least is None else
                                      "an integer of at least %d" % least), v)


def _typed(v, kind, where, what):
    if not isinstance(v, kind) or isinstance(v, bool) and kind is not bool:
        raise _FieldError(where, what, v)
    return v


def _list(v, where, n=None):
    if not isinstance(v, list) or (n is not None and len(v) != n):
        raise _FieldError(where, "a list" if n is None else "a list of %d entr%s"
                          % (n, "y" if n == 1 else "ies"), v)
    return v


def _obj(v, where):
    return _typed(v, dict, where, "an object")


def _unit_id(v, where):
    if v is None or isinstance(v, (str, bool)):
        return v
    if isinstance(v, int):
        return _int(v, where, what="a unit identifier")
    return _float(v, where, "a unit identifier")


_PARAM_CHECKS = {
    "width": lambda v, w: _float(v, w, "a positive number", test=lambda x: x > 0 and
                                 math.isfinite(x)),
    "sigma": lambda v, w: _float(v, w, "a positive number", test=lambda x: x > 0 and
                                 math.isfinite(x)),
    "supp": lambda v, w: _float(v, w, "a number of at least 0", test=lambda x: x >= 0 and
                                math.isfinite(x)),
    "mix": lambda v, w: _float(v, w, "a number from 0 to 1", test=lambda x: 0 <= x <= 1),
    "zmin": lambda v, w: _int(v, w, 1),
    "zmax": lambda v, w: None if v is None else _int(v, w, 1),
    "surrogates": lambda v, w: _int(v, w, 1),
    "seed": lambda v, w: _int(v, w),
    "cpus": lambda v, w: _int(v, w, 0),
    "target": lambda v, w: _typed(v, str, w, "a string"),
    "surr": lambda v, w: _typed(v, str, w, "a string"),
    "rand": lambda v, w: _typed(v, str, w, "a string"),
    "reduce": lambda v, w: _typed(v, str, w, "a string"),
    "alpha": lambda v, w: None if v is None else _float(
        v, w, "a level in (0, 1] or null", test=lambda x: 0 < x <= 1),
    "correction": lambda v, w: None if v is None else _typed(v, str, w, "a string or null"),
    "addis": lambda v, w: _typed(v, bool, w, "true or false"),
    "subsets": lambda v, w: _typed(v, bool, w, "true or false"),
    "max_lag": lambda v, w: _float(v, w, "a number of at least 0", test=lambda x: x >= 0 and
                                   math.isfinite(x)),
    "lag_step": lambda v, w: None if v is None else _float(
        v, w, "a positive number", test=lambda x: x > 0 and math.isfinite(x)),
}


def _check_params(params, where, required=()):
    _obj(params, where)
    for name in required:
        if name not in params:
            raise _FieldError(_join(where, name), "a value", _MISSING)
    for name, check in _PARAM_CHECKS.items():
        if name in params:
            check(params[name], _join(where, name))


_FRAME_COLUMNS = {
    "size": lambda v, w: _int(v, w, 1),
    "support": lambda v, w: _float(v, w, saved=True),
    "pvalue": lambda v, w: _float(v, w, saved=True),
    "occurrences": lambda v, w: _int(v, w, 0),
}


def _check_frame(frame, where):
    _obj(frame, where)
    if "items" not in frame:
        raise _FieldError(_join(where, "items"), "a list of patterns", _MISSING)
    n = None
    for col, values in frame.items():
        at = _join(where, col)
        _list(values, at, n)
        n = len(values)
        for k, v in enumerate(values):
            if col == "items":
                for j, u in enumerate(_list(v, _join(at, k))):
                    _unit_id(u, _join(_join(at, k), j))
            elif col in _FRAME_COLUMNS:
                _FRAME_COLUMNS[col](v, _join(at, k))
    # The lags and delays of lagged patterns: seconds, one per unit.
    for col in ("lags", "delays"):
        if col not in frame:
            continue
        at = _join(where, col)
        for k, (items, v) in enumerate(zip(frame["items"], frame[col])):
            for j, x in enumerate(_list(v, _join(at, k), len(items))):
                if col == "lags":
                    _float(x, _join(_join(at, k), j), "a lag in seconds of at least 0",
                           test=lambda x: x >= 0 and math.isfinite(x))
                else:
                    _float(x, _join(_join(at, k), j), saved=True)


def _check_results(doc):
    """Raise `_FieldError` for the first field of a results document that
    `tesm show` cannot use."""
    for name in ("version", "params", "spectrum", "border", "significant", "patterns",
                 "timings", "data"):
        if name not in doc:
            raise _FieldError(name, "a value", _MISSING)
    _typed(doc["version"], str, "version", "a string")
    params = doc["params"]
    required = ("width", "target", "zmin")
    if isinstance(params, dict) and "surrogates" in params:
        required += ("zmax", "surrogates", "surr", "sigma", "seed", "cpus", "reduce")
    _check_params(params, "params", required)
    for k, row in enumerate(_list(doc["spectrum"], "spectrum")):
        at = _join("spectrum", k)
        z, lo, hi = _list(row, at, 3)
        _int(z, _join(at, 0), 0)
        _float(lo, _join(at, 1), saved=True)
        _float(hi, _join(at, 2), saved=True)
    for k, b in enumerate(_list(doc["border"], "border")):
        _float(b, _join("border", k), saved=True)
    _check_frame(doc["significant"], "significant")
    _check_frame(doc["patterns"], "patterns")
    for name, v in _obj(doc["timings"], "timings").items():
        _float(v, _join("timings", name))
    data = _obj(doc["data"], "data")
    for name in ("units", "spikes"):
        if name in data:
            _int(data[name], _join("data", name), 0)
    for name in ("duration", "t_start", "t_stop"):
        if name in data:
            _float(data[name], _join("data", name))
    for k, pair in enumerate(_list(data.get("rates", []), "data.rates")):
        at = _join("data.rates", k)
        u, r = _list(pair, at, 2)
        _unit_id(u, _join(at, 0))
        _float(r, _join(at, 1))
    for k, pair in enumerate(_list(doc.get("thresholds", []), "thresholds")):
        at = _join("thresholds", k)
        z, t = _list(pair, at, 2)
        _int(z, _join(at, 0), 1)
        _float(t, _join(at, 1), saved=True)
    for k, v in enumerate(_list(doc.get("seeds", []), "seeds")):
        _int(v, _join("seeds", k))
    maxima = doc.get("maxima")
    if maxima:
        _obj(maxima, "maxima")
        shape = _list(maxima.get("shape"), "maxima.shape", 2)
        n, m = (_int(x, _join("maxima.shape", k), 0) for k, x in enumerate(shape))
        rows = _list(maxima.get("rows"), "maxima.rows", n)
        for k, row in enumerate(rows):
            for j, v in enumerate(_list(row, _join("maxima.rows", k), m)):
                _float(v, _join(_join("maxima.rows", k), j), saved=True)


# -- parser -------------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    """argparse with a one-line error and exit code 2."""

    def error(self, message):
        self.exit(EXIT_USAGE, "%s: error: %s (see %s --help)\n"
                  % (self.prog, message, self.prog))


def _format_arg(p, help="input format (default: guessed from INPUT)"):
    p.add_argument("--format", choices=FORMATS, default="auto", help=help)


def _loader_args(p):
    """The options of the loaders; each applies to some input formats only."""
    g = p.add_argument_group("input options", "each applies to the formats named")
    g.add_argument("--time-unit", metavar="UNIT", type=_time_unit,
                   help="csv, npz: unit of the times in the file, one of %s "
                        "(default s)" % _UNITS)
    g.add_argument("--id-column", metavar="NAME", type=_column,
                   help="csv: the column of unit identifiers; nwb: a column of "
                        "the Units table that holds them (default: its ids)")
    g.add_argument("--time-column", metavar="NAME", type=_column,
                   help="csv: the column of spike times (by default a file of two "
                        "columns is unit, time)")
    g.add_argument("--sep", metavar="SEP", type=_separator,
                   help="csv: field separator ('\\t' or tab for a tab; default: "
                        "tab for .tsv, else a comma)")
    g.add_argument("--label", metavar="LABEL", action="append",
                   help="kilosort: keep only the clusters with this label, e.g. "
                        "good (from cluster_group.tsv, else cluster_KSLabel.tsv); "
                        "repeat it or give a comma list for several")
    g.add_argument("--sample-rate", metavar="HZ", type=_sample_rate,
                   help="kilosort: sampling rate in Hz (default: that of params.py)")
    g.add_argument("--segment", metavar="INDEX", type=_count,
                   help="neo: use only this segment of the block (default: all)")
    g.add_argument("--annotation", metavar="NAME",
                   help="neo: take each train's identifier from this annotation "
                        "(default: its name)")
    g.add_argument("--dedupe", action="store_const", const=True, default=None,
                   help="remove repeated spike times within a unit (by default "
                        "they are kept, with a warning that counts them)")
    rel = g.add_mutually_exclusive_group()
    rel.add_argument("--relative", dest="relative", action="store_const", const=True,
                     help="neo: times from the earliest t_start of the trains "
                          "(the default)")
    rel.add_argument("--absolute", dest="relative", action="store_const", const=False,
                     help="neo: times as they are stored, not shifted to t_start")


def _input_args(p):
    p.add_argument("input", metavar="INPUT",
                   help="spike trains: an .nwb file, a spike sorter's folder "
                        "(with spike_times.npy), a .csv or an .npz file, or "
                        "with --format neo any file neo reads")
    _format_arg(p)
    _loader_args(p)


def _mining_args(p, zmin_help="smallest pattern size (default 2)", zmin=2,
                 from_border=False):
    # With a border file, the window, target, support measure and minimum
    # support default to those it was made with.
    given = ": that of the border file, else " if from_border else " "
    p.add_argument("--width", type=parse_time, default=None if from_border else 0.003,
                   help="coincidence window, with its unit, e.g. 3ms (default%s3ms)"
                        % given)
    p.add_argument("--target", type=_target, default=None if from_border else "c",
                   help="item sets: %s (default%sc)"
                        % (_choices(tsmovl.tesmira, "target"), given))
    p.add_argument("--zmin", type=_positive_int, default=zmin, help=zmin_help)
    p.add_argument("--zmax", type=_positive_int, default=None,
                   help="largest pattern size (default: no limit)")
    p.add_argument("--supp", type=_support, default=None if from_border else 2.0,
                   help="minimum support of a pattern (default%s2)" % given)


def _mix_arg(p, from_border=False):
    p.add_argument("--mix", type=_mix, default=None if from_border else 0.0,
                   help="the support measure: 0 the overlap of the spikes' "
                        "windows, 1 the number of coincidences, in between a "
                        "mix of the two (default%s0)"
                        % (": that of the border file, else " if from_border else " "))


def _lag_args(p, from_border=False):
    given = "that of the border file, else " if from_border else ""
    p.add_argument("--max-lag", type=parse_lag, default=None if from_border else 0.0,
                   help="largest delay between the units of a pattern, with its unit, "
                        "e.g. 20ms: the units of a lagged pattern fire in a fixed order "
                        "with fixed delays (default: %s0, synchronous patterns only)" % given)
    p.add_argument("--lag-step", type=parse_time, default=None,
                   help="the grid of the lags, with its unit, e.g. 1ms: every lag is a "
                        "multiple of it (default: %shalf of --width); needs --max-lag"
                        % given)


def _addis_arg(p, default_help="yes"):
    p.add_argument("--addis", action=argparse.BooleanOptionalAction, default=None,
                   help="let the reduction compare the patterns with the significant "
                        "intersections of pairs of them (default: %s)" % default_help)


def _surrogate_args(p):
    p.add_argument("--surrogates", type=_positive_int, default=1000,
                   help="number of surrogate data sets (default 1000)")
    p.add_argument("--surr", type=_surr, default="d",
                   help="surrogate method: %s (default d)" % _choices(tsmovl.genpsp, "surr"))
    p.add_argument("--sigma", type=parse_time, default=0.005,
                   help="dispersion of the random displacements of the "
                        "surrogates, with its unit, e.g. 5ms (default 5ms)")
    p.add_argument("--rand", type=_rand, default="u",
                   help="density of the displacements: %s (default u)"
                        % _choices(tsmovl.genpsp, "rand"))
    p.add_argument("--delta", type=parse_time, default=0.03,
                   help="block width of the blocked permutation (--surr b), with "
                        "its unit, e.g. 30ms (default 30ms)")
    p.add_argument("--cpus", type=_count, default=0,
                   help="worker threads (default 0: all processors)")
    p.add_argument("--seed", type=_seed, default=None,
                   help="random seed, 1 to %d (default: drawn, and saved in the "
                        "results)" % (2 ** 32 - 1))
    p.add_argument("--scheduler", metavar="ADDRESS", default=None,
                   help="run the surrogates on a Dask cluster: its scheduler "
                        "address (tcp://host:port), or 'local' for a cluster "
                        "of one process per core on this machine")
    p.add_argument("--chunk", type=_positive_int, default=None,
                   help="most surrogates per task on the cluster (default: "
                        "about eight tasks per worker; the last tasks are "
                        "smaller); the results do not depend on it")


def _test_args(p):
    p.add_argument("--alpha", type=_alpha, default=DEFAULT_ALPHA,
                   help="significance level of the test of each pattern by its "
                        "p-value among the surrogates (default %g); 'none': no "
                        "test, a pattern is significant when its support reaches "
                        "the largest support of its size in every surrogate (the "
                        "surrogate-maximum border)" % DEFAULT_ALPHA)
    p.add_argument("--correction", type=_correction, default=None,
                   help="correction for the many patterns tested, with --alpha "
                        "(minp: the family-wise error over all patterns; holm, "
                        "bonferroni: over the pattern sizes only; fdr_bh: the false "
                        "discovery rate over the sizes): "
                        "%s (default %s)" % (", ".join(CORRECTIONS), DEFAULT_CORRECTION))


def _reduce_arg(p, help):
    p.add_argument("--reduce", type=_reduce, default="overlap", help=help)


_TABLE_HELP = ("save the reduced patterns as a table, one row per unit of each pattern "
               "(pattern, size, support, ..., unit, and for lagged patterns its lag and "
               "delay in seconds); .csv, or .tsv for tab-separated")


def _output_args(p, out_help, plot_help="save the figure (spectrum, membership, "
                 "raster); the format follows the extension (.png, .svg, .pdf)",
                 quiet_help="no progress lines and no summary", report=True):
    p.add_argument("--out", metavar="FILE.json", help=out_help)
    p.add_argument("--plot", metavar="FIGURE.png", help=plot_help)
    if report:
        p.add_argument("--report", metavar="REPORT.html",
                       help="write a self-contained HTML report")
        p.add_argument("--table", metavar="PATTERNS.csv", help=_TABLE_HELP)
    p.add_argument("-q", "--quiet", action="store_true", help=quiet_help)


def build_parser():
    parser = _Parser(prog="tesm", description="Find cell assemblies (synchronous "
                     "spike patterns, or with --max-lag lagged ones) in parallel spike "
                     "trains.")
    from . import __version__
    parser.add_argument("--version", action="version",
                        version="tesm %s" % __version__)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND",
                                parser_class=_Parser)
    sub.required = True

    p = sub.add_parser("analyze", help="full analysis: surrogate spectrum, "
                       "border, mining and reduction")
    _input_args(p)
    _mining_args(p)
    _mix_arg(p)
    _lag_args(p)
    _surrogate_args(p)
    _test_args(p)
    _reduce_arg(p, "pattern reduction: %s; 'overlap' (the default) is S followed "
                   "by the reduction of overlapping patterns that another explains, "
                   "and a code followed by '+overlap' is that code followed by it"
                   % _choices(tsmovl.patred, "method"))
    _addis_arg(p)
    _output_args(p, "save the analysis as JSON (read back by tesm show)")
    p.set_defaults(run=cmd_analyze)

    p = sub.add_parser("spectrum", help="surrogate pattern spectrum and "
                       "decision border only")
    _input_args(p)
    _mining_args(p)
    _mix_arg(p)
    _surrogate_args(p)
    _output_args(p, "save spectrum and border as JSON (usable as tesm mine --border)",
                 plot_help="save the spectrum figure",
                 quiet_help="no progress lines and no table", report=False)
    p.set_defaults(run=cmd_spectrum)

    p = sub.add_parser("mine", help="mine and reduce with a given border")
    _input_args(p)
    p.add_argument("--border", required=True, metavar="BORDER.json",
                   help="the border: a JSON list indexed by pattern size, or "
                        "the output of tesm spectrum/analyze/mine --out")
    _mining_args(p, "smallest pattern size (default: that of the border file, else 2)",
                 zmin=None, from_border=True)
    _mix_arg(p, from_border=True)
    _lag_args(p, from_border=True)
    _reduce_arg(p, "pattern reduction (default overlap), as for analyze; with "
                   "the border of analyze --alpha the reduction is that of "
                   "the analysis")
    _addis_arg(p, "that of the border file, else yes")
    _output_args(p, "save the patterns as JSON")
    p.set_defaults(run=cmd_mine)

    p = sub.add_parser("show", help="summary (and figures) of saved results")
    p.add_argument("results", metavar="RESULTS.json")
    p.add_argument("--input", metavar="INPUT",
                   help="the spike trains analysed, for the raster; they must be "
                        "those of the results (units, spike counts, time range)")
    _format_arg(p, "format of --input (default: guessed)")
    _loader_args(p)
    p.add_argument("--plot", metavar="FIGURE.png", help="save the figure")
    p.add_argument("--report", metavar="REPORT.html",
                   help="write a self-contained HTML report")
    p.add_argument("--table", metavar="PATTERNS.csv", help=_TABLE_HELP)
    p.set_defaults(run=cmd_show)
    return parser


def _value_options(parser):
    """The long options of the parser and its subcommands that take a value."""
    names = set()
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for sub in action.choices.values():
                names |= _value_options(sub)
        elif action.nargs is None and action.option_strings:
            names.update(o for o in action.option_strings if o.startswith("--"))
    return names


def _subparser(parser, command):
    sub = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    return sub.choices[command]


_NEGATIVE = re.compile(r"^-\.?\d")


def _join_negative_values(argv, names):
    """``--width -3ms`` as ``--width=-3ms``.

    argparse takes a word that starts with "-" for an option unless it is a
    plain negative number, so that "-3ms" would leave --width without a
    value; joined, the value reaches its type and is judged there.
    """
    out, i = [], 0
    while i < len(argv):
        word = argv[i]
        if word == "--":
            return out + argv[i:]
        if (word.startswith("--") and "=" not in word and i + 1 < len(argv)
                and _NEGATIVE.match(argv[i + 1])
                and (word in names or len([n for n in names if n.startswith(word)]) == 1)):
            out.append(word + "=" + argv[i + 1])
            i += 2
            continue
        out.append(word)
        i += 1
    return out


def _check_args(args):
    """What no single option's type can judge: combinations of options."""
    zmin, zmax = getattr(args, "zmin", None), getattr(args, "zmax", None)
    if zmin is not None and zmax is not None and zmax < zmin:
        raise UsageError("--zmax %d is below --zmin %d" % (zmax, zmin))
    if hasattr(args, "alpha"):
        if args.alpha is None and args.correction is not None:
            raise UsageError("--correction %s applies to the test of --alpha; --alpha "
                             "none has no test (drop one of them)" % args.correction)
        if args.correction is None:
            args.correction = DEFAULT_CORRECTION
    if hasattr(args, "max_lag") and args.max_lag is not None and args.width is not None:
        # tesm mine may take these from its border file, and checks them there.
        _check_lag_flags(args.max_lag, args.lag_step, args.width)
    if hasattr(args, "label") and args.label is not None:
        labels = [w.strip() for text in args.label for w in text.split(",") if w.strip()]
        if not labels:
            raise UsageError("--label %r: no label; give labels such as good, or good,mua"
                             % ",".join(args.label))
        args.label = list(dict.fromkeys(labels))


def _ms(seconds):
    return "%gms" % (seconds * 1e3)


def _check_lag_flags(max_lag, lag_step, width):
    """The grid of the lags, (max_lag, lag_step) in seconds, with the lag
    step of `tesm.analyze` by default (half the window); a UsageError
    naming the flag when no lag but 0 would fit, or a lag step is given
    without lags."""
    if max_lag == 0:
        if lag_step is not None:
            raise UsageError("--lag-step %s applies to lagged patterns; give --max-lag "
                             "too (e.g. --max-lag 20ms), or drop --lag-step"
                             % _ms(lag_step))
        return max_lag, lag_step
    if lag_step is None:
        if width / 2 > max_lag * (1 + 1e-9):
            raise UsageError("--max-lag %s is below the lag step %s (by default half of "
                             "--width %s): no lag but 0 fits; give a larger --max-lag "
                             "or a smaller --lag-step" % (_ms(max_lag), _ms(width / 2),
                                                          _ms(width)))
    elif lag_step > max_lag * (1 + 1e-9):
        raise UsageError("--lag-step %s is larger than --max-lag %s: no lag but 0 fits; "
                         "give a smaller --lag-step or a larger --max-lag"
                         % (_ms(lag_step), _ms(max_lag)))
    return max_lag, lag_step


# -- commands -----------------------------------------------------------------

def _loader_options(args, fmt, path):
    """The options given for the loader of `fmt`, as keywords of `tesm.load`;
    an option that does not apply to that format is refused."""
    opts = {}
    with flag_names():
        for kw, formats in LOAD_OPTIONS.items():
            value = getattr(args, "time_unit" if kw == "unit" else kw, None)
            if value is None:
                continue
            flag = option(kw)
            if kw == "relative":
                flag = "--relative" if value else "--absolute"
            if fmt is None:
                raise UsageError("%s applies to the spike trains of --input; give "
                                 "--input or drop %s" % (flag, flag))
            if fmt not in formats:
                why = " (its times carry their own unit)" if kw == "unit" else ""
                raise UsageError("%s applies to %s input, not to %s input (%s)%s"
                                 % (flag, " and ".join(formats), fmt, path, why))
            opts[kw] = value
    return opts


def _input_source(args, path):
    """The format of the input and the loader's options, checked before the
    data are read."""
    if path is None:
        _loader_options(args, None, None)
        return None
    if not os.path.exists(path):
        raise UsageError("%s: no such file or folder" % path)
    fmt = guess_format(path) if args.format == "auto" else args.format
    return fmt, _loader_options(args, fmt, path)


def _load_input(path, source):
    from . import load
    fmt, opts = source
    with flag_names():
        try:
            if fmt == "neo":
                block = _read_neo(path)
                segment = opts.get("segment")
                if segment is not None and segment >= len(block.segments):
                    raise UsageError("%s: --segment %d, but the file has %d segment%s "
                                     "(0 to %d)" % (path, segment, len(block.segments),
                                                    "" if len(block.segments) == 1 else "s",
                                                    len(block.segments) - 1))
                return load(block, format="neo", **opts)
            return load(path, format=fmt, **opts)
        except (ValueError, TypeError, KeyError, IndexError, OSError) as e:
            raise UsageError(_naming(path, _one_line(e)))


def _naming(path, text):
    """`text` led by the file it is about, once."""
    for name in dict.fromkeys((str(path), os.path.normpath(str(path)))):
        if text.startswith(name + ": "):
            return text
    return "%s: %s" % (path, text)


def _read_neo(path):
    """The Block of a file in any format that neo reads (by its suffix)."""
    from ._optional import require
    neo = require("neo", "neo")
    try:
        reader = neo.io.get_io(path)
    except (IOError, ValueError, TypeError, AssertionError) as e:
        raise UsageError("%s: neo cannot read this file: %s" % (path, _one_line(e)))
    try:
        return reader.read_block()
    finally:
        close = getattr(reader, "close", None)
        if close is not None:
            close()


def _one_line(e):
    text = str(e).strip() or type(e).__name__
    if isinstance(e, KeyError) and text.startswith("'"):
        text = "missing " + text
    return " ".join(text.split())


class _Steps:
    """Progress of an analysis on standard error: one line per step, and on
    a terminal the surrogates' progress bar on a line of its own below the
    spectrum step."""

    def __init__(self, args, stream=None):
        self.surrogates = getattr(args, "surrogates", 0)
        self.stream = stream if stream is not None else sys.stderr
        self.open = False

    def __call__(self, name):
        text = {"spectrum": "pattern spectrum of %d surrogates ... "
                % self.surrogates,
                "border": "decision border", "mining": "mining the data",
                "reduction": "reducing the patterns"}.get(name, name)
        # On a terminal the surrogates' progress bar follows, and it
        # returns to the start of its line: the step gets a line of its own.
        own_line = name == "spectrum" and getattr(self.stream, "isatty", lambda: False)()
        # Open before the write: an interrupt right after it must still end
        # the line.
        was_open, self.open = self.open, not own_line
        self.stream.write("%stesm: %s" % ("\n" if was_open else "",
                                          text.rstrip() + "\n" if own_line else text))
        self.stream.flush()

    def close(self):
        if self.open:
            self.stream.write("\n")
            self.stream.flush()
            self.open = False


_OUTPUTS = (("out", "--out", "output"), ("plot", "--plot", "figure"),
            ("report", "--report", "report"), ("table", "--table", "table"))


def _kind(mode):
    for test, what in ((stat.S_ISDIR, "a folder"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a FIFO (named pipe)"),
                       (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return what
    return "not a regular file"


def _inputs(args):
    """The files a command reads: (what, path)."""
    out = []
    if getattr(args, "results", None) is not None:
        out.append(("the results %s" % args.results, args.results))
    if getattr(args, "input", None) is not None:
        out.append(("the input %s" % args.input if getattr(args, "results", None) is None
                    else "--input %s" % args.input, args.input))
    if getattr(args, "border", None) is not None:
        out.append(("--border %s" % args.border, args.border))
    return out


def _check_outputs(args):
    """Refuse unusable output paths before any work is done: a missing
    folder, a figure format that is not known, a path that is not a
    regular file (a device, a FIFO, a folder), a file that the command
    reads, or two outputs that are one file."""
    seen = {}
    inputs = []
    for what, path in _inputs(args):
        try:
            st = os.stat(path)
        except OSError:
            continue
        inputs.append((what + ", which this command reads", (st.st_dev, st.st_ino)))
        if stat.S_ISDIR(st.st_mode):
            # A sorter's folder: the files in it that the loader reads.
            from .loading import KILOSORT_FILES
            for name in KILOSORT_FILES:
                try:
                    inner = os.stat(os.path.join(path, name))
                except OSError:
                    continue
                inputs.append(("%s of %s, which this command reads" % (name, what),
                               (inner.st_dev, inner.st_ino)))
    # Standard output and error: a file they are redirected to is being
    # written, and replacing it would cut the redirection.
    for fd, what in ((1, "standard output"), (2, "standard error")):
        try:
            st = os.fstat(fd)
        except OSError:
            continue
        if stat.S_ISREG(st.st_mode):
            inputs.append(("the file that %s goes to" % what, (st.st_dev, st.st_ino)))
    for attr, flag, what in _OUTPUTS:
        path = getattr(args, attr, None)
        if path is None:
            continue
        if not path or path.endswith(os.sep):
            raise UsageError("%s %r: not a file name; give one such as r.json" % (flag, path))
        real = os.path.realpath(path)
        for system in ("/dev/", "/proc/"):
            if os.path.abspath(path).startswith(system) or real.startswith(system):
                raise UsageError("%s %s: is in %s, not a file to replace; give a file "
                                 "name" % (flag, path, system.rstrip("/")))
        if not os.path.isdir(os.path.dirname(real)):
            raise UsageError("%s %s: folder of the %s does not exist" % (flag, path, what))
        if attr == "plot":
            ext = os.path.splitext(path)[1].lower().lstrip(".")
            if ext not in ("png", "svg", "pdf"):
                raise UsageError("%s %s: the figure format follows the extension: "
                                 ".png, .svg or .pdf" % (flag, path))
        if attr == "table" and os.path.splitext(path)[1].lower() not in (".csv", ".tsv"):
            raise UsageError("%s %s: the table is comma-separated (.csv) or tab-separated "
                             "(.tsv), by its extension" % (flag, path))
        try:
            st = os.stat(path)
        except FileNotFoundError:
            key = ("path", real)
        except OSError as e:
            raise UsageError("%s %s: cannot use it: %s" % (flag, path, e.strerror or e))
        else:
            if not stat.S_ISREG(st.st_mode):
                raise UsageError("%s %s: is %s, not a regular file; give a file name"
                                 % (flag, path, _kind(st.st_mode)))
            key = (st.st_dev, st.st_ino)
            for name, ident in inputs:
                if ident == key:
                    raise UsageError("%s %s: is %s; give another file name"
                                     % (flag, path, name))
        if key in seen:
            raise UsageError("%s %s: is the same file as %s; give each output its "
                             "own file" % (flag, path, seen[key]))
        seen[key] = "%s %s" % (flag, path)


def _figure_bytes(fig, path):
    import io
    buf = io.BytesIO()
    fig.savefig(buf, format=os.path.splitext(path)[1].lower().lstrip("."),
                dpi=110)
    return buf.getvalue()


def _drawn(draw, path):
    """The bytes of the figure that `draw()` returns, with the text of
    the labels taken literally (no TeX)."""
    import matplotlib
    with matplotlib.rc_context({"text.usetex": False}):
        return _figure_bytes(draw(), path)


class _Outputs:
    """The outputs of a command, rendered in memory before any is written;
    a figure or report that fails is left out and named in the error."""

    def __init__(self):
        self.ready, self.failed = [], []

    def add(self, flag, path, make, what):
        try:
            self.ready.append((flag, path, make()))
        except (KeyboardInterrupt, _Signalled, UsageError):
            raise
        except Exception as e:
            self.failed.append((flag, path, what, "%s: %s" % (type(e).__name__, _one_line(e))))

    def write(self):
        # A figure or report that failed is removed rather than left,
        # from an earlier run, beside the new results.
        old = [path for _f, path, _w, _e in self.failed if os.path.isfile(path)]
        write_outputs(self.ready, remove=old)
        if self.failed:
            raise UsageError("; ".join(
                "%s %s: the %s failed (%s), so it was not written%s" % (
                    flag, path, what, err, " and the old file was removed"
                    if path in old else "") for flag, path, what, err in self.failed)
                + ("; the other outputs were written" if self.ready else ""))


def _pattern_lines(frame):
    from .plots import pattern_records, pattern_text
    recs = pattern_records(frame)
    if not recs:
        return ["  (no pattern)"]
    have_p = any(r["pvalue"] is not None for r in recs)
    lagged = any(r["lags"] is not None for r in recs)
    lines = ["     #  size     support%s  units%s" % ("     p-value" if have_p else "",
                                                    " @ lag" if lagged else "")]
    for k, r in enumerate(recs):
        p = ""
        if have_p:
            p = "  %10.4g" % r["pvalue"] if r["pvalue"] is not None else " " * 12
        lines.append("  %4d  %4d  %10.4f%s  %s" % (k + 1, len(r["items"]),
                                                  r["support"], p,
                                                  pattern_text(r["items"], r["lags"])))
    return lines


def _analysis_args(args):
    """The keywords of `tesm.analyze` from the options of tesm analyze."""
    kw = dict(width=args.width, surrogates=args.surrogates, surr=args.surr,
              sigma=args.sigma, target=args.target, zmin=args.zmin,
              reduce=args.reduce, seed=args.seed, cpus=args.cpus,
              supp=args.supp, zmax=args.zmax, rand=args.rand,
              delta=args.delta, addis=True if args.addis is None else args.addis,
              alpha=args.alpha,
              correction=None if args.correction == "none" else args.correction,
              chunk=args.chunk, client=args.scheduler, mix=args.mix)
    # A synchronous analysis is called as it always was.
    if args.max_lag > 0:
        kw.update(max_lag=args.max_lag, lag_step=args.lag_step,
                  target=_lagged_target(args.target))
    return kw


def pattern_table(frame, sep=","):
    """The text of ``--table``: one row per unit of each pattern, with the
    pattern's number (from 1), size, support and the other numbers of the
    table, then the unit, and for a lagged analysis the unit's lag and delay
    (seconds)."""
    import csv
    import io
    from .plots import pattern_records
    recs = pattern_records(frame)
    numbers = [c for c in ("support", "occurrences", "pvalue", "pvalue_adjusted")
               if c in frame.columns]
    lagged = "lags" in frame.columns
    delays = "delays" in frame.columns
    buf = io.StringIO()
    out = csv.writer(buf, delimiter=sep, lineterminator="\n")
    out.writerow(["pattern", "size", *numbers, "unit"] + (["lag"] if lagged else [])
                 + (["delay"] if delays else []))
    for k, (rec, row) in enumerate(zip(recs, frame.itertuples(index=False))):
        values = [repr(float(v)) if isinstance(v, float) else v
                  for v in (getattr(row, c) for c in numbers)]
        for j, unit in enumerate(rec["items"]):
            out.writerow([k + 1, len(rec["items"]), *values, unit]
                         + ([repr(rec["lags"][j])] if lagged else [])
                         + ([repr(rec["delays"][j])] if delays else []))
    return buf.getvalue()


def _figures(result, trains, args, outputs):
    if getattr(args, "table", None):
        sep = "\t" if args.table.lower().endswith(".tsv") else ","
        outputs.add("--table", args.table, lambda: pattern_table(result.patterns, sep),
                    "table")
    if getattr(args, "plot", None):
        outputs.add("--plot", args.plot, lambda: _drawn(lambda: result.plot(trains),
                                                        args.plot), "figure")
    if getattr(args, "report", None):
        from .report import render_report
        path = getattr(args, "input", None)
        source = None
        if path is not None:
            fmt = guess_format(path) if args.format == "auto" else args.format
            source = {"path": os.path.abspath(path), "format": fmt}
        outputs.add("--report", args.report, lambda: render_report(
            result, trains, source=source, command=getattr(args, "argv", None)), "report")
    return outputs


def cmd_analyze(args):
    from . import analyze
    _check_outputs(args)
    trains = _load_input(args.input, _input_source(args, args.input))
    steps = args.steps = None if args.quiet else _Steps(args)
    try:
        with flag_names():
            result = analyze(trains, progress=False if steps is None else steps,
                             **_analysis_args(args))
    finally:
        if steps is not None:
            steps.close()
    outputs = _Outputs()
    if args.out:
        outputs.ready.append(("--out", args.out, result.to_json()))
    _figures(result, trains, args, outputs).write()
    if not args.quiet:
        print(result.summary())


def cmd_spectrum(args):
    import time

    from . import __version__, spectrum
    _check_outputs(args)
    trains = _load_input(args.input, _input_source(args, args.input))
    seed = args.seed if args.seed is not None else _draw_seed()
    cpus = args.cpus or os.sysconf("SC_NPROCESSORS_ONLN")
    params = dict(width=args.width, supp=float(args.supp), zmin=args.zmin,
                  zmax=args.zmax, target=args.target,
                  surrogates=args.surrogates, surr=args.surr, rand=args.rand,
                  sigma=args.sigma, delta=args.delta, seed=seed, cpus=cpus, mix=args.mix)
    steps = args.steps = None if args.quiet else _Steps(args)
    t0 = time.perf_counter()
    try:
        if steps is not None:
            steps("spectrum")
        with flag_names():
            psp = spectrum(
                trains, target=args.target, width=args.width, supp=params["supp"],
                zmin=args.zmin, zmax=args.zmax, surrogates=args.surrogates,
                surr=args.surr, rand=args.rand, sigma=args.sigma, delta=args.delta,
                seed=seed, cpus=cpus, chunk=args.chunk, client=args.scheduler,
                progress=False if args.quiet else None, mix=args.mix)
    finally:
        if steps is not None:
            steps.close()
    t1 = time.perf_counter()
    border = tsmovl.psp2bdr(psp)
    t2 = time.perf_counter()
    doc = {"version": __version__, "params": params,
           "spectrum": [list(r) for r in psp],
           "border": [b if math.isfinite(b) else repr(float(b)) for b in border],
           "timings": {"spectrum": t1 - t0, "border": t2 - t1}}
    outputs = _Outputs()
    if args.out:
        outputs.ready.append(("--out", args.out, json.dumps(doc, allow_nan=False)))
    if args.plot:
        from .plots import plot_spectrum
        outputs.add("--plot", args.plot, lambda: _drawn(
            lambda: plot_spectrum(psp, border).figure, args.plot), "figure")
    outputs.write()
    if not args.quiet:
        print("size   min support   max support   border")
        for z, lo, hi in psp:
            b = border[z] if z < len(border) else float("nan")
            print("%4d  %12.4f  %12.4f  %7.4g" % (z, lo, hi, b))


def _draw_seed():
    import secrets
    return secrets.randbelow(2 ** 31 - 1) + 1


def _read_border(path):
    """The border of a file, and what the file says of how it was made:
    ``alpha`` whether it is the alpha-level border of an analysis (which
    `analyze` reduces with an extra subset step, and so does `mine` with
    it); ``zmin`` the smallest size its surrogates were mined for;
    ``width``, ``target``, ``supp`` and ``mix`` those of that mining, and
    ``addis`` that of its reduction.  A bare list says nothing."""
    doc = _read_json(path, "border", "make one with tesm spectrum INPUT --out "
                     "BORDER.json, or use the --out of tesm analyze")
    try:
        return _border_of(doc, path)
    except _FieldError as e:
        raise UsageError(e.text(path))


def _border_of(doc, path):
    made = {"alpha": False}
    if isinstance(doc, dict):
        if "border" not in doc:
            raise UsageError("%s: expected a list of numbers, or an object with a "
                             "\"border\" list" % path)
        params = doc.get("params")
        if params is not None:
            _check_params(params, "params")
            made["alpha"] = params.get("alpha") is not None or params.get("subsets") is True
            if "zmin" in params:
                made["zmin"] = params["zmin"]
            # Files made before the support measure could be mixed hold
            # overlap supports.
            made["mix"] = 0.0
            for name in ("width", "supp", "mix"):
                if name in params:
                    made[name] = float(params[name])
            if "target" in params:
                made["target"] = params["target"]
            if "addis" in params:
                made["addis"] = params["addis"]
            # A border of lagged patterns comes from lagged surrogates; one
            # made before lags were known is synchronous.
            made["max_lag"] = float(params.get("max_lag", 0.0))
            if made["max_lag"] > 0 and params.get("lag_step") is not None:
                made["lag_step"] = float(params["lag_step"])
        doc, where = doc["border"], "border"
    else:
        where = ""
    if not isinstance(doc, list):
        raise UsageError("%s: expected a list of numbers, or an object with a "
                         "\"border\" list" % path)
    border = []
    for z, b in enumerate(doc):
        v = math.nan
        if isinstance(b, str):
            try:
                v = float(b)
            except ValueError:
                pass
        elif isinstance(b, (int, float)) and not isinstance(b, bool):
            try:
                v = float(b)
            except OverflowError:
                v = math.inf if b > 0 else -math.inf
        if math.isnan(v):
            raise UsageError("%s: border entry %d is not a number: %s"
                             % (path, z, _shown(b)))
        border.append(v)
    if not any(math.isfinite(b) for b in border[2:]):
        raise UsageError("%s: %s%s; a border needs a finite support for some pattern "
                         "size of 2 or more (the index is the size): make one with tesm "
                         "spectrum INPUT --out BORDER.json" % (
                             path, where + ": " if where else "",
                             "the border is empty" if not border else
                             "no finite entry for sizes of 2 or more"))
    return border, made


def cmd_mine(args):
    import time

    from . import __version__, analysis
    _check_outputs(args)
    border, made = _read_border(args.border)
    at_alpha, tested = made["alpha"], made.get("zmin")
    # Entries below the sizes the border's surrogates were mined for are
    # copies, kept for the reductions: no pattern of such a size was tested.
    if args.zmin is None:
        args.zmin = tested or 2
    elif tested is not None and args.zmin < tested:
        raise UsageError("%s: the border holds for patterns of %d or more units; "
                         "--zmin %d is below that" % (args.border, tested, args.zmin))
    # Supports depend on the window and on the kind of set mined: a border
    # holds for the mining its surrogates had, and no other.
    if args.width is None:
        args.width = made.get("width", 0.003)
    elif "width" in made and not math.isclose(args.width, made["width"], rel_tol=1e-9):
        raise UsageError("%s: the border holds for a window (--width) of %g ms, not %g ms"
                         % (args.border, made["width"] * 1e3, args.width * 1e3))
    if args.target is None:
        args.target = made.get("target", "c")
    elif "target" in made and not _same_target(args.target, made["target"]):
        raise UsageError("%s: the border holds for --target %s, not %s"
                         % (args.border, made["target"], args.target))
    # Sizes that no surrogate reached have no entry: there the border is
    # the support the surrogates were mined at, and a smaller one would
    # admit what they could not have shown.
    if args.supp is None:
        args.supp = made.get("supp", 2.0)
    elif "supp" in made and args.supp < made["supp"]:
        raise UsageError("%s: the border holds for supports of %g or more; --supp %g "
                         "is below that" % (args.border, made["supp"], args.supp))
    if args.mix is None:
        args.mix = made.get("mix", 0.0)
    elif "mix" in made and not math.isclose(args.mix, made["mix"], rel_tol=1e-12,
                                            abs_tol=1e-12):
        raise UsageError("%s: the border holds for the support measure --mix %g, not %g"
                         % (args.border, made["mix"], args.mix))
    if args.addis is None:
        args.addis = made.get("addis", True)
    # The lags: a border holds for the grid of lags its surrogates had.
    if args.max_lag is None:
        args.max_lag = made.get("max_lag", 0.0)
        if args.lag_step is None:
            args.lag_step = made.get("lag_step")
    elif "max_lag" in made and not math.isclose(args.max_lag, made["max_lag"],
                                                 rel_tol=1e-9, abs_tol=1e-12):
        raise UsageError("%s: the border holds for %s, not --max-lag %s"
                         % (args.border, "--max-lag %s" % _ms(made["max_lag"])
                            if made["max_lag"] > 0 else "synchronous patterns (no "
                            "--max-lag)", _ms(args.max_lag)))
    if args.max_lag > 0:
        step = made.get("lag_step", args.width / 2)
        if args.lag_step is None and "max_lag" in made:
            args.lag_step = step
        elif "max_lag" in made and not math.isclose(args.lag_step, step, rel_tol=1e-9):
            raise UsageError("%s: the border holds for a lag step (--lag-step) of %s, "
                             "not %s" % (args.border, _ms(step), _ms(args.lag_step)))
    _check_lag_flags(args.max_lag, args.lag_step, args.width)
    if args.zmax is not None and args.zmax < args.zmin:
        raise UsageError("--zmax %d is below --zmin %d" % (args.zmax, args.zmin))
    trains = _load_input(args.input, _input_source(args, args.input))
    with flag_names():
        analysis.check_precision(trains, args.width)
    params = dict(width=args.width, supp=float(args.supp), zmin=args.zmin,
                  zmax=args.zmax, target=args.target, mix=args.mix, reduce=args.reduce,
                  addis=args.addis, subsets=at_alpha, border_file=os.path.abspath(args.border))
    zmax = -1 if args.zmax is None else args.zmax
    if args.max_lag > 0:
        from . import _engine, runs
        step = args.width / 2 if args.lag_step is None else args.lag_step
        params.update(max_lag=args.max_lag, lag_step=step)
        t0 = time.perf_counter()
        # Members (unit, step), as the lagged reductions and tables take them.
        pats = [(tuple(zip(items, steps)), supp) for items, steps, supp in
                _engine.lagged_mine(trains, width=args.width, supp=params["supp"],
                                    zmin=args.zmin, zmax=zmax, mix=args.mix,
                                    target=_lagged_target(args.target),
                                    lag_steps=runs.lag_steps(args.max_lag, step),
                                    lag_step=step, border=border, report="a")]
        t1 = time.perf_counter()
        reduced = analysis.reduce_lagged(pats, args.reduce, border, args.addis,
                                         subsets=at_alpha)
        t2 = time.perf_counter()
        significant = analysis._lagged_frame(pats, trains, args.width, step)
        patterns = analysis._lagged_frame(reduced, trains, args.width, step)
    else:
        t0 = time.perf_counter()
        pats = tsmovl.tesmira(trains, target=args.target, width=args.width,
                              supp=params["supp"], zmin=args.zmin, zmax=zmax,
                              report="a", mix=args.mix, border=border)
        t1 = time.perf_counter()
        # The reduction of the analysis the border comes from, so that mining
        # with a saved border finds what that analysis found.
        reduced = analysis.reduce_patterns(pats, args.reduce, border, args.addis,
                                           subsets=at_alpha)
        t2 = time.perf_counter()
        order = {u: i for i, u in enumerate(trains)}
        count = analysis._occurrence_count(trains, args.width)
        significant = analysis._pattern_frame(pats, order, count=count)
        patterns = analysis._pattern_frame(reduced, order, count=count)
    result = analysis.Analysis(
        params=params, version=__version__, spectrum=[], border=border,
        significant=significant, patterns=patterns,
        timings={"mining": t1 - t0, "reduction": t2 - t1},
        data=analysis._summary(trains))
    outputs = _Outputs()
    if args.out:
        outputs.ready.append(("--out", args.out, result.to_json()))
    _figures(result, trains, args, outputs).write()
    if not args.quiet:
        print("significant patterns: %d, after reduction (%r): %d"
              % (len(result.significant), args.reduce, len(result.patterns)))
        print("\n".join(_pattern_lines(result.patterns)))


def cmd_show(args):
    from .analysis import Analysis
    source = _input_source(args, args.input)
    _check_outputs(args)
    doc = _read_json(args.results, "results", "to analyse spike trains run: tesm analyze "
                     "%s --out RESULTS.json" % args.results)
    if not isinstance(doc, dict) or "patterns" not in doc:
        what = (" (a border, for tesm mine --border)"
                if isinstance(doc, list) or (isinstance(doc, dict) and "border" in doc) else "")
        raise UsageError("%s: not the results of tesm analyze or tesm mine%s"
                         % (args.results, what))
    try:
        _check_results(doc)
    except _FieldError as e:
        raise UsageError(e.text(args.results))
    try:
        result = Analysis.from_json(json.dumps(doc))
    except (KeyError, TypeError, ValueError, OverflowError) as e:
        raise UsageError("%s: damaged results: %s" % (args.results, _one_line(e)))
    trains = None
    if source is not None:
        trains = _load_input(args.input, source)
        _check_same_input(result, trains, args.input, args.results)
    _figures(result, trains, args, _Outputs()).write()
    if "surrogates" in result.params:
        print(result.summary())
    else:
        print("significant patterns: %d, after reduction: %d"
              % (len(result.significant), len(result.patterns)))
        print("\n".join(_pattern_lines(result.patterns)))


def _check_same_input(result, trains, path, results):
    """Refuse spike trains other than those the results were computed from:
    the units, their spike counts and the time range must be those of the
    results' summary of its input."""
    from .analysis import _summary
    data = result.data or {}

    def differ(what):
        raise UsageError("--input %s does not match %s: %s" % (path, results, what))

    if not data:
        warnings.warn("%s has no summary of its input; --input %s cannot be checked "
                      "against it" % (results, path), UserWarning)
        return
    rates = data.get("rates") or {}
    if rates:
        gone = [u for u in rates if u not in trains]
        new = [u for u in trains if u not in rates]
        for units, where, other in ((gone, "the results", "--input"),
                                    (new, "--input", "the results")):
            if units:
                more = " (and %d more)" % (len(units) - 1) if len(units) > 1 else ""
                differ("unit %r is in %s but not in %s%s" % (units[0], where, other, more))
    if data.get("units") is not None and data["units"] != len(trains):
        differ("%d units in --input but %d in the results" % (len(trains), data["units"]))
    duration = data.get("duration")
    if rates and isinstance(duration, (int, float)) and duration > 0:
        for u, rate in rates.items():
            want, have = int(round(rate * duration)), int(trains[u].size)
            if want != have:
                differ("unit %r has %d spikes in --input but %d in the results"
                       % (u, have, want))
    have = _summary(trains)
    if data.get("spikes") is not None and data["spikes"] != have["spikes"]:
        differ("%d spikes in --input but %d in the results" % (have["spikes"], data["spikes"]))
    for key, what in (("t_start", "first"), ("t_stop", "last")):
        want = data.get(key)
        if isinstance(want, (int, float)) and not math.isclose(
                have[key], want, rel_tol=1e-9, abs_tol=1e-9):
            differ("the %s spike is at %.9g s in --input but at %.9g s in the results "
                   "(times shifted? see --relative/--absolute)" % (what, have[key], want))


# -- entry point --------------------------------------------------------------

def _warning_line(prog, args):
    """A `warnings.showwarning` that writes one line, without the source
    line, below a step line that is still open."""
    def show(message, category, filename, lineno, file=None, line=None):
        stream = sys.stderr if file is None else file
        steps = getattr(args, "steps", None)
        start = ""
        if steps is not None and steps.open and stream is steps.stream:
            start, steps.open = "\n", False
        try:
            stream.write("%s%s: warning: %s\n" % (start, prog, _one_line(message)))
            stream.flush()
        except (OSError, ValueError):
            pass
    return show


def _interrupted(args=None, signum=signal.SIGINT, written=False):
    # Ignore SIGINT from here on: an interrupt the engine left pending (and a
    # second Ctrl-C) must not turn the clean exit into a traceback.
    for sig in dict.fromkeys((signal.SIGINT, signum)):
        try:
            signal.signal(sig, signal.SIG_IGN)
        except (ValueError, OSError):       # not the main thread
            pass
    steps = getattr(args, "steps", None)
    if signum == signal.SIGINT:
        text = "interrupted"
    else:
        text = "stopped by %s" % signal.Signals(signum).name
    if written:
        text += " after the outputs were written"
    try:
        sys.stderr.write("%stesm: %s\n"
                         % ("\n" if steps is not None and steps.open else "", text))
        sys.stderr.flush()
    except (KeyboardInterrupt, OSError, ValueError):
        pass
    return EXIT_INTERRUPT if signum == signal.SIGINT else 128 + signum


def main(argv=None):
    """Run the command line; returns the exit code.

    For the duration of the command SIGINT is recorded as well as raised
    as KeyboardInterrupt: an interrupt that some finalizer swallowed still
    ends the run with exit code 130 and no output renamed into place.  The
    previous handler is restored when `argv` is given (a call from Python)
    and the run was not ended by a signal.  Run as the program (no `argv`),
    SIGINT is ignored once the command is over: a Ctrl-C while Python
    shuts down would otherwise kill the process (with the default handler
    Python puts back then) after a run that ended well.
    """
    global _caught
    signals = _caught = _Signals()
    saved = _install(signals, (signal.SIGINT,))
    code = None
    try:
        code = _main(argv, signals)
        if code == EXIT_OK and signals.signum is not None:
            code = _interrupted(None, signals.signum, signals.written)
        return code
    finally:
        # Handlers that a signal arriving now runs are this command's.
        signals.raising = False
        (lambda: None)()
        if argv is None:
            _install(signal.SIG_IGN, (signal.SIGINT,))
        elif code is not None and code < 128:
            _restore(saved)


def _main(argv, signals):
    args = None
    try:
        try:
            parser = build_parser()
            argv = list(sys.argv[1:] if argv is None else argv)
            args, extra = parser.parse_known_args(
                _join_negative_values(argv, _value_options(parser)))
            if extra:
                # Said by the command, whose --help lists what it takes.
                _subparser(parser, args.command).error(
                    "unrecognized arguments: %s" % " ".join(extra))
            prog = "tesm %s" % args.command
            args.argv = ["tesm"] + argv
            try:
                with warnings.catch_warnings():
                    warnings.showwarning = _warning_line(prog, args)
                    _check_args(args)
                    args.run(args)
                    signals.check()
            except UsageError as e:
                if signals.signum is not None:
                    return _interrupted(args, signals.signum, signals.written)
                sys.stderr.write("%s: error: %s\n" % (prog, _one_line(e)))
                return EXIT_USAGE
            except (ValueError, TypeError, ImportError, OSError) as e:
                # Parameter values the analysis rejects (a bad code, a zero
                # width), an extra that is not installed, or a cluster that
                # cannot be reached or has no workers: the message names the
                # problem.
                if signals.signum is not None:
                    return _interrupted(args, signals.signum, signals.written)
                sys.stderr.write("%s: error: %s\n" % (prog, _one_line(e)))
                return EXIT_USAGE
            except RuntimeError as e:
                # The engine ends an interrupted call with RuntimeError("user
                # abort") and leaves the KeyboardInterrupt pending, which may
                # be raised anywhere in this handler: both mean Ctrl-C.
                if str(e) == "user abort":
                    return _interrupted(args)
                raise
            return EXIT_OK
        except SystemExit as e:
            return e.code if isinstance(e.code, int) else (
                EXIT_OK if e.code is None else EXIT_USAGE)
    except _Signalled as e:
        return _interrupted(args, e.signum, e.written)
    except KeyboardInterrupt:
        return _interrupted(args)


if __name__ == "__main__":
    sys.exit(main())
