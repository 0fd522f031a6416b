"""The ``tesm`` command line.

    tesm analyze INPUT [options]        spectrum, border, mining, reduction
    tesm spectrum INPUT [options]       surrogate spectrum and border only
    tesm mine INPUT --border FILE       mining and reduction with a given border
    tesm show RESULTS.json              summary of a saved analysis

Exit codes: 0 on success, 2 for usage errors and bad input (one line on
standard error that names the flag, the bad value and what would do), 130
when interrupted with Ctrl-C.  Every option is checked before any data is
read.  Output files are written only once everything has been computed,
each through a temporary file that is renamed into place, so an
interrupted run leaves none behind.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import re
import signal
import sys
import tempfile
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
    if not math.isfinite(seconds) or seconds <= 0:
        raise argparse.ArgumentTypeError(
            "the time must be positive, not %r (e.g. 3ms)" % text)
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

def write_atomic(path, data):
    """Write `data` (str or bytes) to `path` through a temporary file in the
    same folder, renamed into place only when complete."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".%s." % os.path.basename(path),
                               suffix=".part", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data.encode("utf-8") if isinstance(data, str) else data)
        # mkstemp makes the file private; give it the usual permissions.
        os.chmod(tmp, 0o666 & ~_umask())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _check_writable(path, what):
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UsageError("%s: folder of the %s does not exist" % (path, what))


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
    try:
        return json.loads(raw.decode("utf-8"))
    except UnicodeDecodeError:
        raise UsageError("%s: not a %s JSON file (it is not text); %s" % (path, what, hint))
    except ValueError as e:
        raise UsageError("%s: not a %s JSON file (%s); %s" % (path, what, _one_line(e), hint))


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


def _output_args(p, out_help, plot_help="save the figure (spectrum, membership, "
                 "raster); the format follows the extension (.png, .svg, .pdf)",
                 quiet_help="no progress lines and no summary", report=True):
    p.add_argument("--out", metavar="FILE.json", help=out_help)
    p.add_argument("--plot", metavar="FIGURE.png", help=plot_help)
    if report:
        p.add_argument("--report", metavar="REPORT.html",
                       help="write a self-contained HTML report")
    p.add_argument("-q", "--quiet", action="store_true", help=quiet_help)


def build_parser():
    parser = _Parser(prog="tesm", description="Find cell assemblies "
                     "(synchronous spike patterns) in parallel spike trains.")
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
    if hasattr(args, "label") and args.label is not None:
        labels = [w.strip() for text in args.label for w in text.split(",") if w.strip()]
        if not labels:
            raise UsageError("--label %r: no label; give labels such as good, or good,mua"
                             % ",".join(args.label))
        args.label = list(dict.fromkeys(labels))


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


def _check_outputs(args):
    """Refuse unusable output paths before any work is done."""
    for attr, what in (("out", "output"), ("plot", "figure"),
                       ("report", "report")):
        path = getattr(args, attr, None)
        if path is None:
            continue
        _check_writable(path, what)
        if attr == "plot":
            ext = os.path.splitext(path)[1].lower().lstrip(".")
            if ext not in ("png", "svg", "pdf"):
                raise UsageError("%s: the figure format follows the extension: "
                                 ".png, .svg or .pdf" % path)


def _figure_bytes(fig, path):
    import io
    buf = io.BytesIO()
    fig.savefig(buf, format=os.path.splitext(path)[1].lower().lstrip("."),
                dpi=110)
    return buf.getvalue()


def _write_outputs(outputs):
    for path, data in outputs:
        write_atomic(path, data)


def _pattern_lines(frame):
    from .plots import pattern_records
    recs = pattern_records(frame)
    if not recs:
        return ["  (no pattern)"]
    have_p = any(r["pvalue"] is not None for r in recs)
    lines = ["     #  size     support%s  units" % ("     p-value" if have_p else "")]
    for k, r in enumerate(recs):
        p = ""
        if have_p:
            p = "  %10.4g" % r["pvalue"] if r["pvalue"] is not None else " " * 12
        lines.append("  %4d  %4d  %10.4f%s  %s" % (k + 1, len(r["items"]),
                                                  r["support"], p,
                                                  ", ".join(map(str, r["items"]))))
    return lines


def _analysis_args(args):
    """The keywords of `tesm.analyze` from the options of tesm analyze."""
    return dict(width=args.width, surrogates=args.surrogates, surr=args.surr,
                sigma=args.sigma, target=args.target, zmin=args.zmin,
                reduce=args.reduce, seed=args.seed, cpus=args.cpus,
                supp=args.supp, zmax=args.zmax, rand=args.rand,
                delta=args.delta, addis=True if args.addis is None else args.addis,
                alpha=args.alpha,
                correction=None if args.correction == "none" else args.correction,
                chunk=args.chunk, client=args.scheduler, mix=args.mix)


def _figures(result, trains, args):
    outputs = []
    if getattr(args, "plot", None):
        outputs.append((args.plot, _figure_bytes(result.plot(trains), args.plot)))
    if getattr(args, "report", None):
        from .report import render_report
        path = getattr(args, "input", None)
        source = None
        if path is not None:
            fmt = guess_format(path) if args.format == "auto" else args.format
            source = {"path": os.path.abspath(path), "format": fmt}
        outputs.append((args.report, render_report(
            result, trains, source=source, command=getattr(args, "argv", None))))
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
    outputs = [(args.out, result.to_json())] if args.out else []
    outputs += _figures(result, trains, args)
    _write_outputs(outputs)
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
    outputs = [(args.out, json.dumps(doc, allow_nan=False))] if args.out else []
    if args.plot:
        from .plots import plot_spectrum
        outputs.append((args.plot, _figure_bytes(
            plot_spectrum(psp, border).figure, args.plot)))
    _write_outputs(outputs)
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
    made = {"alpha": False}
    if isinstance(doc, dict):
        params = doc.get("params")
        if isinstance(params, dict):
            made["alpha"] = params.get("alpha") is not None or params.get("subsets") is True
            z = params.get("zmin")
            if isinstance(z, int) and not isinstance(z, bool) and z >= 1:
                made["zmin"] = z
            # Files made before the support measure could be mixed hold
            # overlap supports.
            made["mix"] = 0.0
            for name in ("width", "supp", "mix"):
                v = params.get(name)
                if isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v):
                    made[name] = float(v)
            if isinstance(params.get("target"), str):
                made["target"] = params["target"]
            if isinstance(params.get("addis"), bool):
                made["addis"] = params["addis"]
        doc = doc.get("border")
    if not isinstance(doc, list):
        raise UsageError("%s: expected a list of numbers, or an object with a "
                         "\"border\" list" % path)
    border = []
    for z, b in enumerate(doc):
        try:
            v = float(b)
        except (TypeError, ValueError):
            v = math.nan
        if math.isnan(v) or isinstance(b, bool):
            raise UsageError("%s: border entry %d is not a number: %r"
                             % (path, z, b))
        border.append(v)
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
    if args.zmax is not None and args.zmax < args.zmin:
        raise UsageError("--zmax %d is below --zmin %d" % (args.zmax, args.zmin))
    trains = _load_input(args.input, _input_source(args, args.input))
    with flag_names():
        analysis.check_precision(trains, args.width)
    params = dict(width=args.width, supp=float(args.supp), zmin=args.zmin,
                  zmax=args.zmax, target=args.target, mix=args.mix, reduce=args.reduce,
                  addis=args.addis, subsets=at_alpha, border_file=os.path.abspath(args.border))
    t0 = time.perf_counter()
    pats = tsmovl.tesmira(trains, target=args.target, width=args.width,
                          supp=params["supp"], zmin=args.zmin,
                          zmax=-1 if args.zmax is None else args.zmax,
                          report="a", mix=args.mix, border=border)
    t1 = time.perf_counter()
    # The reduction of the analysis the border comes from, so that mining
    # with a saved border finds what that analysis found.
    reduced = analysis.reduce_patterns(pats, args.reduce, border, args.addis,
                                       subsets=at_alpha)
    t2 = time.perf_counter()
    order = {u: i for i, u in enumerate(trains)}
    result = analysis.Analysis(
        params=params, version=__version__, spectrum=[], border=border,
        significant=analysis._pattern_frame(pats, order,
                                            count=analysis._occurrence_count(trains, args.width)),
        patterns=analysis._pattern_frame(reduced, order,
                                         count=analysis._occurrence_count(trains, args.width)),
        timings={"mining": t1 - t0, "reduction": t2 - t1},
        data=analysis._summary(trains))
    outputs = [(args.out, result.to_json())] if args.out else []
    outputs += _figures(result, trains, args)
    _write_outputs(outputs)
    if not args.quiet:
        print("significant patterns: %d, after reduction (%r): %d"
              % (len(result.significant), args.reduce, len(result.patterns)))
        print("\n".join(_pattern_lines(result.patterns)))


def cmd_show(args):
    from .analysis import Analysis
    source = _input_source(args, args.input)
    doc = _read_json(args.results, "results", "to analyse spike trains run: tesm analyze "
                     "%s --out RESULTS.json" % args.results)
    if not isinstance(doc, dict) or "patterns" not in doc:
        what = (" (a border, for tesm mine --border)"
                if isinstance(doc, list) or (isinstance(doc, dict) and "border" in doc) else "")
        raise UsageError("%s: not the results of tesm analyze or tesm mine%s"
                         % (args.results, what))
    try:
        result = Analysis.from_json(json.dumps(doc))
    except (KeyError, TypeError, ValueError) as e:
        raise UsageError("%s: damaged results: %s" % (args.results, _one_line(e)))
    _check_outputs(args)
    trains = None
    if source is not None:
        trains = _load_input(args.input, source)
        _check_same_input(result, trains, args.input, args.results)
    _write_outputs(_figures(result, trains, args))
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


def _interrupted(args=None):
    # Ignore SIGINT from here on: an interrupt the engine left pending (and a
    # second Ctrl-C) must not turn the clean exit into a traceback.
    try:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    except (ValueError, OSError):       # not the main thread
        pass
    steps = getattr(args, "steps", None)
    try:
        sys.stderr.write("%stesm: interrupted\n"
                         % ("\n" if steps is not None and steps.open else ""))
        sys.stderr.flush()
    except KeyboardInterrupt:
        pass
    return EXIT_INTERRUPT


def main(argv=None):
    """Run the command line; returns the exit code."""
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
            except UsageError as e:
                sys.stderr.write("%s: error: %s\n" % (prog, _one_line(e)))
                return EXIT_USAGE
            except (ValueError, TypeError, ImportError, OSError) as e:
                # Parameter values the analysis rejects (a bad code, a zero
                # width), an extra that is not installed, or a cluster that
                # cannot be reached or has no workers: the message names the
                # problem.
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
    except KeyboardInterrupt:
        return _interrupted(args)


if __name__ == "__main__":
    sys.exit(main())
