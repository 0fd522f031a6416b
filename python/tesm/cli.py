"""The ``tesm`` command line.

    tesm analyze INPUT [options]        spectrum, border, mining, reduction
    tesm spectrum INPUT [options]       surrogate spectrum and border only
    tesm mine INPUT --border FILE       mining and reduction with a given border
    tesm show RESULTS.json              summary of a saved analysis

Exit codes: 0 on success, 2 for usage errors and bad input (one line on
standard error), 130 when interrupted with Ctrl-C. Output files are written
only once everything has been computed, each through a temporary file that
is renamed into place, so an interrupted run leaves none behind.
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

from ._options import TIME_UNITS as _TIME_UNITS

EXIT_OK, EXIT_USAGE, EXIT_INTERRUPT = 0, 2, 130

FORMATS = ("auto", "nwb", "kilosort", "neo", "csv", "npz")


class UsageError(Exception):
    """Bad arguments or bad input: reported on one line, exit code 2."""


# -- argument types -----------------------------------------------------------

_TIME_RE = re.compile(r"^\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*"
                      r"([a-z\u00b5]*)\s*$")


def parse_time(text):
    """Seconds from a time such as "3ms", "0.003s", "3 ms" or "0.003".

    A bare number is in seconds. Units: s, ms, us (or \u00b5s), ns, min.
    """
    m = _TIME_RE.match(str(text))
    if not m:
        raise argparse.ArgumentTypeError(
            "invalid time %r (expected a number with an optional unit, "
            "e.g. 3ms, 0.003s, '3 ms')" % text)
    value, unit = float(m.group(1)), m.group(2) or "s"
    if unit not in _TIME_UNITS:
        raise argparse.ArgumentTypeError(
            "unknown time unit %r in %r (use s, ms, us, ns or min)"
            % (unit, text))
    seconds = value * _TIME_UNITS[unit]
    if not math.isfinite(seconds) or seconds <= 0:
        raise argparse.ArgumentTypeError("time must be positive, not %r" % text)
    return seconds


def _int_at_least(least, words):
    """An argparse type: an integer of at least `least`."""
    def parse(text):
        try:
            n = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("expected an integer, not %r" % text)
        if n < least:
            raise argparse.ArgumentTypeError("%s, not %r" % (words, text))
        return n
    return parse


_positive_int = _int_at_least(1, "must be at least 1")
_count = _int_at_least(0, "must not be negative")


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


def _read_json(path, what):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        raise UsageError("%s: no such file" % path)
    except (OSError, ValueError) as e:
        raise UsageError("%s: cannot read the %s: %s" % (path, what, e))


# -- parser -------------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    """argparse with a one-line error and exit code 2."""

    def error(self, message):
        self.exit(EXIT_USAGE, "%s: error: %s (see %s --help)\n"
                  % (self.prog, message, self.prog))


def _input_args(p):
    p.add_argument("input", metavar="INPUT",
                   help="spike trains: an .nwb file, a spike sorter's folder "
                        "(with spike_times.npy), a .csv or an .npz file, or "
                        "with --format neo any file neo reads")
    p.add_argument("--format", choices=FORMATS, default="auto",
                   help="input format (default: guessed from INPUT)")
    p.add_argument("--time-unit", metavar="UNIT",
                   help="unit of the times in a .csv or .npz file: s (the "
                        "default), ms, us, ns or min")


def _mining_args(p, zmin_help="smallest pattern size (default 2)", zmin=2,
                 from_border=False):
    # With a border file, the window, target and support default to those
    # it was made with.
    given = ": that of the border file, else " if from_border else " "
    p.add_argument("--width", type=parse_time, default=None if from_border else 0.003,
                   help="coincidence window, e.g. 3ms (default%s3ms)" % given)
    p.add_argument("--target", default=None if from_border else "c",
                   help="item sets: c closed, m maximal, a all frequent "
                        "(default%sc)" % given)
    p.add_argument("--zmin", type=_positive_int, default=zmin, help=zmin_help)
    p.add_argument("--zmax", type=_positive_int, default=None,
                   help="largest pattern size (default: no limit)")
    p.add_argument("--supp", type=_finite, default=None if from_border else 2.0,
                   help="minimum support of a pattern (default%s2)" % given)


def _surrogate_args(p):
    p.add_argument("--surrogates", type=_positive_int, default=1000,
                   help="number of surrogate data sets (default 1000)")
    p.add_argument("--surr", default="p",
                   help="surrogate method code (default p)")
    p.add_argument("--sigma", type=parse_time, default=0.005,
                   help="dispersion of the random displacements of the "
                        "surrogates, e.g. 5ms (default 5ms)")
    p.add_argument("--rand", default="u",
                   help="density of the displacements: u uniform, t "
                        "triangular, g Gaussian (default u)")
    p.add_argument("--delta", type=parse_time, default=0.03,
                   help="block width of the blocked permutation (default "
                        "30ms)")
    p.add_argument("--cpus", type=_count, default=0,
                   help="worker threads (default 0: all processors)")
    p.add_argument("--seed", type=int, default=None,
                   help="random seed (default: drawn, and saved in the "
                        "results)")
    p.add_argument("--scheduler", metavar="ADDRESS", default=None,
                   help="run the surrogates on a Dask cluster: its scheduler "
                        "address (tcp://host:port), or 'local' for a cluster "
                        "of one process per core on this machine")
    p.add_argument("--chunk", type=_positive_int, default=None,
                   help="most surrogates per task on the cluster (default: "
                        "about eight tasks per worker; the last tasks are "
                        "smaller); the results do not depend on it")


def _finite(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a number, not %r" % text)
    if not math.isfinite(v):
        raise argparse.ArgumentTypeError("expected a finite number, not %r" % text)
    return v


def _alpha(text):
    try:
        a = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a number, not %r" % text)
    if not 0 < a <= 1:
        raise argparse.ArgumentTypeError("must be in (0, 1], not %r" % text)
    return a


def _test_args(p):
    p.add_argument("--alpha", type=_alpha, default=None,
                   help="significance level: test each pattern by its "
                        "p-value among the surrogates (default: a pattern is "
                        "significant when it reaches every surrogate's "
                        "largest support)")
    p.add_argument("--correction", default="holm",
                   choices=("holm", "bonferroni", "fdr_bh", "none"),
                   help="correction over the pattern sizes tested, with "
                        "--alpha (default holm)")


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
    _surrogate_args(p)
    _test_args(p)
    p.add_argument("--reduce", default="S",
                   help="pattern reduction code (default S); 'overlap', or a "
                        "code followed by '+overlap', also drops overlapping "
                        "patterns explained by another")
    _output_args(p, "save the analysis as JSON (read back by tesm show)")
    p.set_defaults(run=cmd_analyze)

    p = sub.add_parser("spectrum", help="surrogate pattern spectrum and "
                       "decision border only")
    _input_args(p)
    _mining_args(p)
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
    p.add_argument("--reduce", default="S",
                   help="pattern reduction code (default S), as for analyze; with "
                        "the border of analyze --alpha the reduction is that of "
                        "the analysis")
    _output_args(p, "save the patterns as JSON")
    p.set_defaults(run=cmd_mine)

    p = sub.add_parser("show", help="summary (and figures) of saved results")
    p.add_argument("results", metavar="RESULTS.json")
    p.add_argument("--input", metavar="INPUT",
                   help="the spike trains analysed, for the raster")
    p.add_argument("--format", choices=FORMATS, default="auto",
                   help="format of --input (default: guessed)")
    p.add_argument("--plot", metavar="FIGURE.png", help="save the figure")
    p.add_argument("--report", metavar="REPORT.html",
                   help="write a self-contained HTML report")
    p.set_defaults(run=cmd_show)
    return parser


# -- commands -----------------------------------------------------------------

def _load_input(args):
    from . import load
    path = args.input
    if not os.path.exists(path):
        raise UsageError("%s: no such file or folder" % path)
    fmt = guess_format(path) if args.format == "auto" else args.format
    unit = getattr(args, "time_unit", None)
    try:
        if fmt == "neo":
            return load(_read_neo(path), format="neo", unit=unit)
        return load(path, format=fmt, unit=unit)
    except (ValueError, TypeError, KeyError, OSError) as e:
        raise UsageError("%s: %s" % (path, _one_line(e)))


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
    return dict(width=args.width, surrogates=args.surrogates, surr=args.surr,
                sigma=args.sigma, target=args.target, zmin=args.zmin,
                reduce=args.reduce, seed=args.seed, cpus=args.cpus,
                supp=args.supp, zmax=args.zmax, rand=args.rand,
                delta=args.delta, alpha=args.alpha,
                correction=None if args.correction == "none" else args.correction,
                chunk=args.chunk, client=args.scheduler)


def _figures(result, trains, args):
    outputs = []
    if getattr(args, "plot", None):
        outputs.append((args.plot, _figure_bytes(result.plot(trains), args.plot)))
    if getattr(args, "report", None):
        from .report import render_report
        outputs.append((args.report, render_report(result, trains)))
    return outputs


def cmd_analyze(args):
    from . import analyze
    _check_outputs(args)
    trains = _load_input(args)
    steps = args.steps = None if args.quiet else _Steps(args)
    try:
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

    import tsmovl
    from . import __version__, spectrum
    _check_outputs(args)
    trains = _load_input(args)
    seed = args.seed if args.seed is not None else _draw_seed()
    cpus = args.cpus or os.sysconf("SC_NPROCESSORS_ONLN")
    params = dict(width=args.width, supp=float(args.supp), zmin=args.zmin,
                  zmax=args.zmax, target=args.target,
                  surrogates=args.surrogates, surr=args.surr, rand=args.rand,
                  sigma=args.sigma, delta=args.delta, seed=seed, cpus=cpus)
    steps = args.steps = None if args.quiet else _Steps(args)
    t0 = time.perf_counter()
    try:
        if steps is not None:
            steps("spectrum")
        psp = spectrum(
            trains, target=args.target, width=args.width, supp=params["supp"],
            zmin=args.zmin, zmax=args.zmax, surrogates=args.surrogates,
            surr=args.surr, rand=args.rand, sigma=args.sigma, delta=args.delta,
            seed=seed, cpus=cpus, chunk=args.chunk, client=args.scheduler,
            progress=False if args.quiet else None)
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
    ``width``, ``target`` and ``supp`` those of that mining.  A bare list
    says nothing."""
    doc = _read_json(path, "border")
    made = {"alpha": False}
    if isinstance(doc, dict):
        params = doc.get("params")
        if isinstance(params, dict):
            made["alpha"] = params.get("alpha") is not None or params.get("subsets") is True
            z = params.get("zmin")
            if isinstance(z, int) and not isinstance(z, bool) and z >= 1:
                made["zmin"] = z
            for name in ("width", "supp"):
                v = params.get(name)
                if isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v):
                    made[name] = float(v)
            if isinstance(params.get("target"), str):
                made["target"] = params["target"]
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


# The names of the target codes; a, f and s all mean all frequent sets.
_TARGETS = {"all": "a", "frequent": "a", "sets": "a", "closed": "c", "maximal": "m",
            "f": "a", "s": "a"}


def _same_target(a, b):
    return _TARGETS.get(a, a) == _TARGETS.get(b, b)


def cmd_mine(args):
    import time

    import tsmovl
    from . import __version__, analysis
    _check_outputs(args)
    analysis.split_reduce(args.reduce)     # before any file is read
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
    trains = _load_input(args)
    analysis.check_precision(trains, args.width)
    params = dict(width=args.width, supp=float(args.supp), zmin=args.zmin,
                  zmax=args.zmax, target=args.target, reduce=args.reduce,
                  addis=True, subsets=at_alpha, border_file=os.path.abspath(args.border))
    t0 = time.perf_counter()
    pats = tsmovl.tesmira(trains, target=args.target, width=args.width,
                          supp=params["supp"], zmin=args.zmin,
                          zmax=-1 if args.zmax is None else args.zmax,
                          report="a", border=border)
    t1 = time.perf_counter()
    # The reduction of the analysis the border comes from, so that mining
    # with a saved border finds what that analysis found.
    reduced = analysis.reduce_patterns(pats, args.reduce, border, True, subsets=at_alpha)
    t2 = time.perf_counter()
    order = {u: i for i, u in enumerate(trains)}
    result = analysis.Analysis(
        params=params, version=__version__, spectrum=[], border=border,
        significant=analysis._pattern_frame(pats, order),
        patterns=analysis._pattern_frame(reduced, order),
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
    doc = _read_json(args.results, "results")
    if not isinstance(doc, dict) or "patterns" not in doc:
        raise UsageError("%s: not the results of tesm analyze or tesm mine"
                         % args.results)
    try:
        result = Analysis.from_json(json.dumps(doc))
    except (KeyError, TypeError, ValueError) as e:
        raise UsageError("%s: damaged results: %s" % (args.results, _one_line(e)))
    _check_outputs(args)
    trains = _load_input(args) if args.input else None
    _write_outputs(_figures(result, trains, args))
    if "surrogates" in result.params:
        print(result.summary())
    else:
        print("significant patterns: %d, after reduction: %d"
              % (len(result.significant), len(result.patterns)))
        print("\n".join(_pattern_lines(result.patterns)))


# -- entry point --------------------------------------------------------------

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
            args = parser.parse_args(argv)
            prog = "tesm %s" % args.command
            try:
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
