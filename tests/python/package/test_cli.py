"""The installed ``tesm`` console script, run as a subprocess on files made here."""
import argparse
import contextlib
import html
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import tesm
import tsmovl
from subproc import reap, read_into
from tesm import cli
from tesm.cli import CORRECTIONS, LOAD_OPTIONS, build_parser, extension_codes, parse_time

TESM = shutil.which("tesm", path=os.path.dirname(sys.executable)) or shutil.which("tesm")
RUN = dict(width="4ms", surrogates=40, seed=5, cpus=2)
# tesm analyze tests at alpha 0.05 unless told --alpha none.
PARAMS = dict(width=0.004, surrogates=40, seed=5, cpus=2, alpha=0.05)


@pytest.fixture(scope="module")
def exe():
    if TESM is None:
        pytest.fail("the tesm console script is not installed beside %s" % sys.executable)
    return TESM


def run(exe, *args, cwd=None):
    return subprocess.run([exe, *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, timeout=600, stdin=subprocess.DEVNULL)


def opts(**kw):
    out = []
    for k, v in {**RUN, **kw}.items():
        out += ["--" + k.replace("_", "-"), v]
    return out


# -- input files ----------------------------------------------------------------

def write_csv(path, trains):
    with open(path, "w") as f:
        f.write("unit,time\n")
        for u, t in trains.items():
            for x in t:
                f.write("%s,%r\n" % (u, float(x)))
    return path


def write_kilosort(folder, trains, rate=30000.0):
    folder.mkdir()
    samples = np.concatenate([np.round(t * rate) for t in trains.values()]).astype(np.uint64)
    clusters = np.concatenate([np.full(len(t), k, np.int32)
                               for k, t in enumerate(trains.values())])
    order = np.argsort(samples, kind="stable")
    np.save(folder / "spike_times.npy", samples[order])
    np.save(folder / "spike_clusters.npy", clusters[order])
    (folder / "params.py").write_text("dat_path = 'x.bin'\nsample_rate = %r\n" % rate)
    return folder


def write_nwb(path, trains):
    pynwb = pytest.importorskip("pynwb")
    from datetime import datetime, timezone
    nwb = pynwb.NWBFile(session_description="test", identifier="tesm-test",
                        session_start_time=datetime(2024, 1, 1, tzinfo=timezone.utc))
    for t in trains.values():
        nwb.add_unit(spike_times=np.asarray(t))
    with pynwb.NWBHDF5IO(str(path), "w") as io:
        io.write(nwb)
    return path


def write_npz(path, trains):
    np.savez(path, **{str(u): np.asarray(t) for u, t in trains.items()})
    return path


def write_neo(path, trains):
    """A neo Block in one of the files neo reads; returns (path, the Block)."""
    neo = pytest.importorskip("neo")
    pq = pytest.importorskip("quantities")
    seg = neo.Segment()
    for u, t in trains.items():
        seg.spiketrains.append(neo.SpikeTrain(np.asarray(t) * pq.s, t_start=0 * pq.s,
                                              t_stop=5.0 * pq.s, name=u))
    block = neo.Block()
    block.segments.append(seg)
    neo.io.PickleIO(str(path)).write_block(block)
    return path


WRITERS = {"nwb": lambda d, tr: write_nwb(d / "rec.nwb", tr),
           "kilosort": lambda d, tr: write_kilosort(d / "sorted", tr),
           "csv": lambda d, tr: write_csv(d / "spikes.csv", tr),
           "npz": lambda d, tr: write_npz(d / "spikes.npz", tr),
           "neo": lambda d, tr: write_neo(d / "block.pkl", tr)}


def without_timings(doc):
    return {k: v for k, v in doc.items() if k != "timings"}


# -- results ----------------------------------------------------------------------

@pytest.mark.parametrize("fmt", sorted(WRITERS))
def test_analyze_writes_what_analyze_returns(exe, tmp_path, six_trains, fmt):
    src = WRITERS[fmt](tmp_path, six_trains)
    out = tmp_path / "results.json"
    forced = ["--format", "neo"] if fmt == "neo" else []    # not guessed from .pkl
    r = run(exe, "analyze", src, *forced, *opts(), "--out", out)
    assert r.returncode == 0, r.stderr
    if fmt == "neo":
        import neo
        data = tesm.load(neo.io.PickleIO(str(src)).read_block())
    else:
        data = tesm.load(str(src))
    want = tesm.analyze(data, **PARAMS)
    assert len(want.patterns) == 2
    got = json.loads(out.read_text())
    assert without_timings(got) == without_timings(json.loads(want.to_json()))
    for items in want.patterns["items"]:           # the summary table
        assert ", ".join(map(str, items)) in r.stdout


def test_forced_format_and_outputs(exe, tmp_path, six_trains):
    src = write_csv(tmp_path / "spikes.dat", six_trains)   # not guessable
    r = run(exe, "analyze", src, "--format", "csv", *opts(), "-q", "--out",
            tmp_path / "r.json", "--plot", tmp_path / "f.png",
            "--report", tmp_path / "r.html")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""
    assert (tmp_path / "f.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    page = (tmp_path / "r.html").read_text()
    assert "<table" in page
    # The report names its input, the format it was read as, and the command.
    assert html.escape(str(src)) in page and ">csv<" in page
    assert "tesm analyze %s --format csv" % html.escape(str(src)) in page
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f.png", "r.html", "r.json",
                                                          "spikes.dat"]
    mask = os.umask(0o022)
    os.umask(mask)
    for name in ("f.png", "r.html", "r.json"):
        assert (tmp_path / name).stat().st_mode & 0o777 == 0o666 & ~mask


def test_spectrum_then_mine_equals_analyze(exe, tmp_path, six_trains):
    src = write_npz(tmp_path / "s.npz", six_trains)
    # The border of a spectrum is that of the surrogate maximum.
    want = tesm.analyze(str(src), **{**PARAMS, "alpha": None})
    r = run(exe, "spectrum", src, *opts(), "--out", tmp_path / "spectrum.json")
    assert r.returncode == 0, r.stderr
    saved = json.loads((tmp_path / "spectrum.json").read_text())
    assert [tuple(x) for x in saved["spectrum"]] == tesm.spectrum(
        six_trains, width=0.004, surrogates=40, seed=5, cpus=1)
    assert [float(b) for b in saved["border"]] == want.border
    # The window (4 ms here) and the target come from the border file; the
    # same target by its name is the same.
    r = run(exe, "mine", src, "--border", tmp_path / "spectrum.json", "--target", "closed",
            "--out", tmp_path / "mined.json")
    assert r.returncode == 0, r.stderr
    mined = tesm.Analysis.from_json((tmp_path / "mined.json").read_text())
    assert (mined.params["width"], mined.params["target"]) == (0.004, "closed")
    assert mined.patterns.equals(want.patterns.drop(columns="pvalue"))
    assert mined.significant.equals(want.significant.drop(columns="pvalue"))
    r = run(exe, "show", tmp_path / "mined.json", "--plot", tmp_path / "show.png")
    assert r.returncode == 0, r.stderr
    assert "u0, u2, u4" in r.stdout
    assert (tmp_path / "show.png").read_bytes()[:4] == b"\x89PNG"
    # A border holds for the mining its surrogates had: another window or
    # target, or a smaller support, is refused before the trains are read.
    for option, message in ((["--width", "3ms"], "window (--width) of 4 ms, not 3 ms"),
                            (["--target", "m"], "holds for --target c, not m"),
                            (["--supp", "1.5"], "supports of 2 or more; --supp 1.5 is")):
        r = run(exe, "mine", tmp_path / "missing.npz", "--border",
                tmp_path / "spectrum.json", *option)
        assert r.returncode == 2 and message in r.stderr, r.stderr


@pytest.mark.parametrize("correction", ["holm", "fdr_bh", "none"])
def test_alpha_and_correction(exe, tmp_path, six_trains, correction):
    src = write_npz(tmp_path / "s.npz", six_trains)
    r = run(exe, "analyze", src, *opts(surrogates=100), "--alpha", "0.05",
            "--correction", correction, "--reduce", "overlap", "--out", tmp_path / "r.json")
    assert r.returncode == 0, r.stderr
    want = tesm.analyze(six_trains, **{**PARAMS, "surrogates": 100, "alpha": 0.05},
                        correction=None if correction == "none" else correction,
                        reduce="overlap")
    assert len(want.patterns) == 2
    got = tesm.Analysis.from_json((tmp_path / "r.json").read_text())
    got.timings = want.timings
    assert got == want
    assert "alpha 0.05" in r.stdout


def test_mine_with_the_border_of_an_alpha_analysis_finds_its_patterns(exe, tmp_path,
                                                                     assembly_of_three):
    # That analysis drops the subsets a significant superset explains before
    # patred; mining with its saved border must reduce the same way, or the
    # pair of the assembly stays and the assembly goes.
    trains, members, seed = assembly_of_three
    src = write_npz(tmp_path / "a.npz", trains)
    r = run(exe, "analyze", src, "--width", "3ms", "--surrogates", 200, "--seed", seed,
            "--cpus", 2, "--alpha", "0.05", "--out", tmp_path / "a.json", "-q")
    assert r.returncode == 0, r.stderr
    analysed = tesm.Analysis.from_json((tmp_path / "a.json").read_text())
    assert members in set(analysed.patterns["items"])
    r = run(exe, "mine", src, "--width", "3ms", "--border", tmp_path / "a.json",
            "--out", tmp_path / "m.json", "-q")
    assert r.returncode == 0, r.stderr
    mined = tesm.Analysis.from_json((tmp_path / "m.json").read_text())
    assert list(mined.patterns["items"]) == list(analysed.patterns["items"])
    # The result of that mining carries the same border, and is read as such.
    r = run(exe, "mine", src, "--width", "3ms", "--border", tmp_path / "m.json",
            "--out", tmp_path / "m2.json", "-q")
    assert r.returncode == 0, r.stderr
    again = tesm.Analysis.from_json((tmp_path / "m2.json").read_text())
    assert list(again.patterns["items"]) == list(analysed.patterns["items"])


def test_mine_takes_the_smallest_size_of_its_border_file(exe, tmp_path, assembly_of_three):
    # Border entries below the analysis's zmin are copies of the zmin entry:
    # mining below it would report pairs that were never tested.
    trains, members, seed = assembly_of_three
    src = write_npz(tmp_path / "a.npz", trains)
    r = run(exe, "analyze", src, "--width", "3ms", "--surrogates", 100, "--seed", seed,
            "--cpus", 2, "--zmin", 3, "--alpha", "0.3", "--out", tmp_path / "a.json", "-q")
    assert r.returncode == 0, r.stderr
    analysed = tesm.Analysis.from_json((tmp_path / "a.json").read_text())
    r = run(exe, "mine", src, "--width", "3ms", "--border", tmp_path / "a.json",
            "--out", tmp_path / "m.json", "-q")
    assert r.returncode == 0, r.stderr
    mined = tesm.Analysis.from_json((tmp_path / "m.json").read_text())
    assert mined.params["zmin"] == 3
    assert list(mined.significant["items"]) == list(analysed.significant["items"])
    assert list(mined.patterns["items"]) == list(analysed.patterns["items"])
    r = run(exe, "mine", src, "--width", "3ms", "--border", tmp_path / "a.json",
            "--zmin", 2, "-q")
    assert r.returncode == 2
    assert "3 or more units; --zmin 2 is below that" in r.stderr


def test_scheduler_address(exe, tmp_path, six_trains):
    distributed = pytest.importorskip("distributed")
    src = write_npz(tmp_path / "s.npz", six_trains)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address="127.0.0.1:0") as cluster:
        r = run(exe, "analyze", src, *opts(), "--scheduler", cluster.scheduler_address,
                "--chunk", "7", "--out", tmp_path / "r.json")
        assert r.returncode == 0, r.stderr
        r = run(exe, "spectrum", src, *opts(), "--scheduler", cluster.scheduler_address,
                "--out", tmp_path / "s.json")
        assert r.returncode == 0, r.stderr
    got = tesm.Analysis.from_json((tmp_path / "r.json").read_text())
    want = tesm.analyze(six_trains, **PARAMS)
    assert got.maxima.tobytes() == want.maxima.tobytes() and got.border == want.border
    assert got.patterns.equals(want.patterns)
    saved = json.loads((tmp_path / "s.json").read_text())
    assert [tuple(x) for x in saved["spectrum"]] == tesm.spectrum(
        six_trains, width=0.004, surrogates=40, seed=5, cpus=1)


@pytest.mark.parametrize("where, message", [
    ("unreachable", "cannot reach the Dask scheduler at 'tcp://127.0.0.1:1'"),
    ("no workers", "no Dask worker to run the surrogates on"),
])
def test_a_cluster_that_cannot_run_the_surrogates_is_one_line(exe, tmp_path, six_trains,
                                                               where, message):
    distributed = pytest.importorskip("distributed")
    src = write_npz(tmp_path / "s.npz", six_trains)
    env = dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s")
    with contextlib.ExitStack() as stack:
        address = "tcp://127.0.0.1:1"
        if where == "no workers":
            address = stack.enter_context(distributed.LocalCluster(
                n_workers=0, processes=True, dashboard_address="127.0.0.1:0")).scheduler_address
        r = subprocess.run([exe, "analyze", str(src), *map(str, opts()), "--scheduler", address,
                            "-q"], capture_output=True, text=True, timeout=300,
                           stdin=subprocess.DEVNULL, env=env, cwd=tmp_path)
    assert r.returncode == 2, r.stderr
    assert len(r.stderr.strip().split("\n")) == 1 and message in r.stderr, r.stderr


def test_show_summary(exe, tmp_path, six_analysis):
    path = tmp_path / "r.json"
    path.write_text(six_analysis.to_json())
    r = run(exe, "show", path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == six_analysis.summary().strip()


# -- usage errors and bad input ---------------------------------------------------

def _csv(d, text, name="in.csv"):
    (d / name).write_text(text)
    return d / name


def _empty_npz(d):
    np.savez(d / "empty.npz", a=np.array([]), b=np.array([]))
    return d / "empty.npz"


ERRORS = [
    # (make the input, extra arguments, text of the error line)
    ("missing file", lambda d: d / "nothere.nwb", [], "no such file"),
    ("unknown format", lambda d: _csv(d, "a,1\n", "in.xyz"), [],
     "cannot tell the input format"),
    ("folder without spike_times", lambda d: d, [], "no spike_times.npy"),
    ("neo cannot read it", lambda d: _csv(d, "a,1\n", "in.xyz"), ["--format", "neo"],
     "neo cannot read this file"),
    ("units of a format with units", lambda d: write_nwb(d / "r.nwb", {"a": [0.1, 0.2]}),
     ["--time-unit", "ms"], "--time-unit applies to csv and npz input, not to nwb input"),
    ("bad format option", lambda d: _csv(d, "a,1\n"), ["--format", "hdf9"],
     "invalid choice"),
    ("bad time unit", lambda d: _csv(d, "a,1\n"), ["--width", "3 parsec"],
     "unknown time unit"),
    ("bad input unit", lambda d: _csv(d, "a,1\n"), ["--time-unit", "parsec"],
     "unknown time unit"),
    ("zero width", lambda d: _csv(d, "a,1\n"), ["--width", "0ms"], "positive"),
    ("empty recording", _empty_npz, [], "empty recording"),
    ("header only", lambda d: _csv(d, "unit,time\n"), [], "empty recording"),
    ("time not a number", lambda d: _csv(d, "unit,time\na,0.1\nb,soon\n"), [],
     "not a number"),
    ("bad figure type", lambda d: _csv(d, "a,1\n"), ["--plot", "fig.bmp"], ".png"),
    ("no output folder", lambda d: _csv(d, "a,1\n"), ["--out", "no/such/r.json"],
     "does not exist"),
    ("bad table type", lambda d: _csv(d, "a,1\n"), ["--table", "t.txt"],
     "--table t.txt: the table is comma-separated (.csv) or tab-separated (.tsv)"),
]


@pytest.mark.parametrize("make, extra, message", [e[1:] for e in ERRORS],
                         ids=[e[0] for e in ERRORS])
def test_bad_input_is_one_line_and_code_2(exe, tmp_path, make, extra, message):
    work = tmp_path / "work"
    work.mkdir()
    src = make(work)
    before = sorted(os.listdir(work))
    r = run(exe, "analyze", src, "--surrogates", 20, "--out", "r.json", *extra, cwd=work)
    assert r.returncode == 2
    assert r.stdout == ""
    lines = r.stderr.strip("\n").split("\n")
    assert len(lines) == 1, r.stderr
    assert message in lines[0]
    assert lines[0].startswith("tesm analyze: error: ")
    assert sorted(os.listdir(work)) == before


@pytest.mark.parametrize("args, code, message", [
    ([], 2, "required"),
    (["frobnicate"], 2, "invalid choice"),
    (["analyze"], 2, "required"),
    (["mine", "x.csv"], 2, "--border"),
    (["mine", "x.csv", "--border", "b.json", "--reduce", "SS"], 2, "reduce"),
    (["analyze", "x.csv", "--surrogates", "0"], 2, "--surrogates"),
    (["show", "nothere.json"], 2, "no such file"),
    (["analyze", "x.csv", "--alpha", "0"], 2, "--alpha"),
    (["analyze", "x.csv", "--alpha", "high"], 2, "--alpha"),
    (["analyze", "x.csv", "--correction", "sidak"], 2, "--correction"),
    (["analyze", "x.csv", "--chunk", "0"], 2, "--chunk"),
    (["analyze", "x.csv", "--supp", "nan"], 2, "--supp"),
    (["mine", "x.csv", "--border", "b.json", "--supp", "inf"], 2, "--supp"),
    (["analyze", "--help"], 0, None),
    (["--version"], 0, None),
])
def test_usage(exe, tmp_path, args, code, message):
    r = run(exe, *args, cwd=tmp_path)
    assert r.returncode == code, r.stderr
    if message is not None:
        assert len(r.stderr.strip().split("\n")) == 1, r.stderr
        assert message in r.stderr
    else:
        assert r.stderr == "" and r.stdout


@pytest.mark.parametrize("content, message", [
    ("[1, 2", "not a border JSON file"),
    ('{"spectrum": []}', "border"),
    ('[0, 0, "x"]', "entry 2"),
])
def test_mine_bad_border(exe, tmp_path, six_trains, content, message):
    src = write_npz(tmp_path / "s.npz", six_trains)
    (tmp_path / "b.json").write_text(content)
    r = run(exe, "mine", src, "--border", tmp_path / "b.json")
    assert r.returncode == 2
    assert len(r.stderr.strip().split("\n")) == 1 and message in r.stderr


@pytest.mark.parametrize("text, seconds", [
    ("3ms", 0.003), ("0.003s", 0.003), ("3 ms", 0.003), ("3sec", 3.0),
    ("250us", 250e-6), ("250\u00b5s", 250e-6), ("1e-3 s", 1e-3), (" 2 min ", 120.0),
    ("7ns", 7e-9),
])
def test_parse_time(text, seconds):
    assert parse_time(text) == pytest.approx(seconds, rel=1e-12)


# A bare number has no unit: "0.003" and "3" are refused alike.
@pytest.mark.parametrize("text", ["3 parsec", "ms", "", "-3ms", "0", "3ms5", "nan s",
                                  "0.003", "3", "3 MS", "0ms"])
def test_parse_time_rejects(text):
    import argparse
    with pytest.raises(argparse.ArgumentTypeError):
        parse_time(text)


# -- every option checked before any work, one line naming the flag -----------------

ABSENT = "absent.npz"       # never made: a flag judged before it is looked for fails first


def _six_results(d, six):
    """The results of `six_analysis` (of `six_trains`) in d/r.json."""
    (d / "r.json").write_text(six[1].to_json())
    return "r.json"


def _six_input(d, six, change=lambda trains: trains):
    """`six_trains`, changed, as d/s.npz."""
    write_npz(d / "s.npz", change({u: np.asarray(t) for u, t in six[0].items()}))
    return "s.npz"


def _three_column_csv(d, trains, sep=",", scale=1.0, names=("time", "cluster", "amplitude")):
    with open(d / "three.csv", "w") as f:
        f.write(sep.join(names) + "\n")
        for u, t in trains.items():
            for x in t:
                f.write(sep.join((repr(float(x) * scale), str(u), "1.5")) + "\n")
    return "three.csv"


def _labelled_kilosort(d, trains, labels=None):
    folder = write_kilosort(d / "sorted", trains)
    if labels is not None:
        (folder / "cluster_group.tsv").write_text(
            "cluster_id\tgroup\n" + "".join("%d\t%s\n" % kv for kv in labels.items()))
    return "sorted"


def _mismatch(what):
    return "--input s.npz does not match r.json: " + what


TWO = {"a": np.array([0.1, 0.2, 0.3]), "b": np.array([0.1002, 0.25])}
SURROGATE_CODES = "i (identity), r (random), d (dither), s (shift), k (kernel), p (permute), b (block)"

# (name, arguments made in the work folder (d, (six_trains, six_analysis)) -> list,
#  the one line's text after "error: ").  Every input is named relative to the work
# folder, so that the text shows the file named once.
BAD = [
    # times need a positive time and a unit of TIME_UNITS
    ("bare width", lambda d, s: ["analyze", ABSENT, "--width", "3"],
     "argument --width: '3' has no unit: give a unit, e.g. 3ms (units: s, sec, ms, us, "
     "\u00b5s, ns, min)"),
    ("bare sigma", lambda d, s: ["spectrum", ABSENT, "--sigma", "0.005"],
     "argument --sigma: '0.005' has no unit: give a unit, e.g. 3ms"),
    ("bare delta", lambda d, s: ["analyze", ABSENT, "--delta", "30"],
     "argument --delta: '30' has no unit: give a unit, e.g. 3ms"),
    ("bare width of mine", lambda d, s: ["mine", ABSENT, "--border", "b.json", "--width", "3"],
     "argument --width: '3' has no unit"),
    ("negative width", lambda d, s: ["analyze", ABSENT, "--width", "-3ms"],
     "argument --width: the time must be positive, not '-3ms'"),
    ("negative width with =", lambda d, s: ["analyze", ABSENT, "--width=-3ms"],
     "argument --width: the time must be positive, not '-3ms'"),
    ("negative sigma, flag abbreviated", lambda d, s: ["analyze", ABSENT, "--sig", "-5ms"],
     "argument --sigma: the time must be positive, not '-5ms'"),
    ("unit of another case", lambda d, s: ["analyze", ABSENT, "--width", "3 MS"],
     "argument --width: unknown time unit 'MS' in '3 MS' (units: s, sec, ms, us"),
    # lags: times with a unit, 0 allowed for the largest lag, on a grid that fits
    ("negative max lag", lambda d, s: ["analyze", ABSENT, "--max-lag", "-1ms"],
     "argument --max-lag: the lag must not be negative, not '-1ms'"),
    ("bare max lag", lambda d, s: ["analyze", ABSENT, "--max-lag", "20"],
     "argument --max-lag: '20' has no unit: give a unit, e.g. 3ms"),
    ("zero lag step", lambda d, s: ["analyze", ABSENT, "--max-lag", "20ms", "--lag-step",
                                    "0ms"],
     "argument --lag-step: the time must be positive, not '0ms'"),
    ("lag step above max lag", lambda d, s: ["analyze", ABSENT, "--max-lag", "2ms",
                                             "--lag-step", "5ms"],
     "--lag-step 5ms is larger than --max-lag 2ms: no lag but 0 fits"),
    ("lag step without lags", lambda d, s: ["analyze", ABSENT, "--lag-step", "1ms"],
     "--lag-step 1ms applies to lagged patterns; give --max-lag too"),
    ("max lag below the default step", lambda d, s: ["analyze", ABSENT, "--max-lag", "1ms"],
     "--max-lag 1ms is below the lag step 1.5ms (by default half of --width 3ms)"),
    ("negative max lag of mine", lambda d, s: ["mine", ABSENT, "--border", "b.json",
                                               "--max-lag=-1ms"],
     "argument --max-lag: the lag must not be negative, not '-1ms'"),
    ("bare lag step of mine", lambda d, s: ["mine", ABSENT, "--border", "b.json",
                                            "--max-lag", "20ms", "--lag-step", "1"],
     "argument --lag-step: '1' has no unit"),
    ("lag step above max lag of mine", lambda d, s: ["mine", ABSENT, "--border", "b.json",
                                                     "--max-lag", "2ms", "--lag-step", "3ms"],
     "--lag-step 3ms is larger than --max-lag 2ms"),
    ("lags of a synchronous border", lambda d, s: ["mine", ABSENT, "--border",
                                                   _six_results(d, s), "--max-lag", "20ms"],
     "r.json: the border holds for synchronous patterns (no --max-lag), not --max-lag 20ms"),
    # codes, named with the extension's own list
    ("surrogate method", lambda d, s: ["analyze", ABSENT, "--surr", "q"],
     "argument --surr: 'q' is not a surrogate method; choose one of " + SURROGATE_CODES),
    ("surrogate method of spectrum", lambda d, s: ["spectrum", ABSENT, "--surr", "px"],
     "argument --surr: 'px' is not a surrogate method; choose one of " + SURROGATE_CODES),
    ("density", lambda d, s: ["spectrum", ABSENT, "--rand", "z"],
     "argument --rand: 'z' is not a density of the displacements; choose one of r (rect), "
     "u (uniform), t (triangle), g (gauss), n (normal)"),
    ("target", lambda d, s: ["analyze", ABSENT, "--target", "closedd"],
     "argument --target: 'closedd' is not a kind of item set; choose one of a (all), "
     "f (frequent), s (sets), c (closed), m (maximal)"),
    ("reduction", lambda d, s: ["analyze", ABSENT, "--reduce", "SS"],
     "argument --reduce: 'SS' is not a reduction; choose one of x (none), c (coins), "
     "C (coins1), i (items), s (cover), S (cover1), l (leni), L (leni1), t (strict), "
     "T (strict1), or 'overlap'"),
    ("correction", lambda d, s: ["analyze", ABSENT, "--correction", "sidak"],
     "argument --correction: 'sidak' is not a correction; choose one of "
     + ", ".join(CORRECTIONS)),
    ("format", lambda d, s: ["analyze", ABSENT, "--format", "hdf9"],
     "argument --format: invalid choice: 'hdf9'"),
    ("a flag of another command", lambda d, s: ["mine", ABSENT, "--border", "b.json",
                                                 "--sigma", "3ms"],
     "unrecognized arguments: --sigma 3ms (see tesm mine --help)"),
    # numbers out of their range
    ("mix above 1", lambda d, s: ["analyze", ABSENT, "--mix", "1.5"],
     "argument --mix: must be from 0 (overlap support) to 1 (coincidence count), not '1.5'"),
    ("mix below 0", lambda d, s: ["mine", ABSENT, "--border", "b.json", "--mix", "-1e-3"],
     "argument --mix: must be from 0 (overlap support) to 1 (coincidence count), not '-1e-3'"),
    ("alpha", lambda d, s: ["analyze", ABSENT, "--alpha", "2"],
     "argument --alpha: must be in (0, 1] or 'none', not '2'"),
    ("correction without a test", lambda d, s: ["analyze", ABSENT, "--alpha", "none",
                                                "--correction", "holm"],
     "--correction holm applies to the test of --alpha; --alpha none has no test"),
    ("seed", lambda d, s: ["analyze", ABSENT, "--seed", "0"],
     "argument --seed: must be an integer from 1 to 4294967295, not '0'"),
    ("zmax below zmin", lambda d, s: ["analyze", ABSENT, "--zmin", "3", "--zmax", "2"],
     "--zmax 2 is below --zmin 3"),
    ("negative support", lambda d, s: ["analyze", ABSENT, "--supp", "-1"],
     "argument --supp: must not be negative, not '-1'"),
    ("sample rate", lambda d, s: ["analyze", ABSENT, "--sample-rate", "0"],
     "argument --sample-rate: expected a positive number of samples per second (Hz), not '0'"),
    ("segment", lambda d, s: ["analyze", ABSENT, "--segment", "-1"],
     "argument --segment: must not be negative, not '-1'"),
    ("no label", lambda d, s: ["analyze", ABSENT, "--label", ","], "--label ',': no label"),
    # options of another input format
    ("label of a csv", lambda d, s: ["analyze", write_csv(d / "spikes.csv", TWO).name,
                                     "--label", "good"],
     "--label applies to kilosort input, not to csv input (spikes.csv)"),
    ("sample rate of an nwb file", lambda d, s: ["analyze", write_nwb(d / "rec.nwb", TWO).name,
                                                 "--sample-rate", "30000"],
     "--sample-rate applies to kilosort input, not to nwb input (rec.nwb)"),
    ("time column of an npz file", lambda d, s: ["spectrum", write_npz(d / "s.npz", TWO).name,
                                                 "--time-column", "t"],
     "--time-column applies to csv input, not to npz input (s.npz)"),
    ("absolute times of a sorter", lambda d, s: ["analyze", _labelled_kilosort(d, TWO),
                                                 "--absolute"],
     "--absolute applies to neo input, not to kilosort input (sorted)"),
    ("time unit of a sorter", lambda d, s: ["analyze", _labelled_kilosort(d, TWO),
                                            "--time-unit", "ms"],
     "--time-unit applies to csv and npz input, not to kilosort input (sorted) (its times "
     "carry their own unit)"),
    ("segment of a csv", lambda d, s: ["analyze", write_csv(d / "spikes.csv", TWO).name,
                                       "--segment", "0"],
     "--segment applies to neo input, not to csv input (spikes.csv)"),
    ("a loader option without --input", lambda d, s: ["show", _six_results(d, s),
                                                      "--label", "good"],
     "--label applies to the spike trains of --input; give --input or drop --label"),
    # what the loaders refuse, led by the file once, and naming flags
    ("three columns, none named", lambda d, s: ["analyze", _three_column_csv(
        d, TWO, names=("when", "who", "amplitude"))],
     "three.csv: cannot tell the unit column and the time column among the columns "
     "['when', 'who', 'amplitude']: name them with --id-column and --time-column"),
    ("no such column", lambda d, s: ["analyze", _three_column_csv(d, TWO), "--id-column",
                                     "unit", "--time-column", "time"],
     "three.csv: --id-column unit: no such column; the columns are "
     "['time', 'cluster', 'amplitude']"),
    ("labels without a label file", lambda d, s: ["analyze", _labelled_kilosort(d, TWO),
                                                  "--label", "good"],
     "sorted: --label needs cluster_group.tsv or cluster_KSLabel.tsv in the folder"),
    ("no cluster of the label", lambda d, s: ["analyze", _labelled_kilosort(
        d, TWO, {0: "noise", 1: "mua"}), "--label", "good"],
     "sorted: empty recording: no cluster labelled ['good']"),
    ("segment beyond the block", lambda d, s: ["analyze", write_neo(d / "block.pkl", TWO).name,
                                               "--format", "neo", "--segment", "3"],
     "block.pkl: --segment 3, but the file has 1 segment (0 to 0)"),
    ("annotation missing", lambda d, s: ["analyze", write_neo(d / "block.pkl", TWO).name,
                                         "--format", "neo", "--annotation", "cell"],
     "block.pkl: --annotation cell: spike train 0 ('a') has no such annotation"),
    # files of another kind
    ("nwb file shown", lambda d, s: ["show", write_nwb(d / "rec.nwb", TWO).name],
     "rec.nwb: not a results JSON file but an HDF5 file (such as NWB); to analyse spike "
     "trains run: tesm analyze rec.nwb --out RESULTS.json"),
    ("folder shown", lambda d, s: ["show", _labelled_kilosort(d, TWO)],
     "sorted: not a results JSON file but a folder; to analyse spike trains run: tesm "
     "analyze sorted"),
    ("csv shown", lambda d, s: ["show", write_csv(d / "spikes.csv", TWO).name],
     "spikes.csv: not a results JSON file (Expecting value"),
    ("nwb file as the border", lambda d, s: ["mine", ABSENT, "--border",
                                             write_nwb(d / "rec.nwb", TWO).name],
     "rec.nwb: not a border JSON file but an HDF5 file (such as NWB); make one with tesm "
     "spectrum INPUT --out BORDER.json"),
    # a border holds for the support measure it was made with
    ("mix of another border", lambda d, s: ["mine", ABSENT, "--border", _six_results(d, s),
                                            "--mix", "0.5"],
     "r.json: the border holds for the support measure --mix 0, not 0.5"),
    # show --input: the trains of the results, or none
    ("a spike less", lambda d, s: ["show", _six_results(d, s), "--input", _six_input(
        d, s, lambda tr: {**tr, "u3": tr["u3"][1:]})],
     lambda s: _mismatch("unit 'u3' has %d spikes in --input but %d in the results"
                         % (len(s[0]["u3"]) - 1, len(s[0]["u3"])))),
    ("a unit less", lambda d, s: ["show", _six_results(d, s), "--input", _six_input(
        d, s, lambda tr: {u: t for u, t in tr.items() if u != "u5"})],
     _mismatch("unit 'u5' is in the results but not in --input")),
    ("a unit more", lambda d, s: ["show", _six_results(d, s), "--input", _six_input(
        d, s, lambda tr: {**tr, "x9": np.array([1.0, 2.0])})],
     _mismatch("unit 'x9' is in --input but not in the results")),
    ("times shifted", lambda d, s: ["show", _six_results(d, s), "--input", _six_input(
        d, s, lambda tr: {u: t + 10.0 for u, t in tr.items()})],
     _mismatch("the first spike is at")),
]


@pytest.mark.parametrize("make, message", [row[1:] for row in BAD], ids=[row[0] for row in BAD])
def test_a_bad_option_is_one_line_naming_it(exe, tmp_path, six_trains, six_analysis, make,
                                            message):
    work = tmp_path / "work"
    work.mkdir()
    (work / "b.json").write_text(json.dumps([1e9] * 8))
    six = (six_trains, six_analysis)
    args = make(work, six)
    message = message(six) if callable(message) else message
    before = sorted(os.listdir(work))
    r = run(exe, *args, "--plot", "f.png", cwd=work)
    assert r.returncode == 2, r.stderr
    assert r.stdout == "" and "Traceback" not in r.stderr
    lines = r.stderr.rstrip("\n").split("\n")
    # One line: no step line either, so nothing had started.
    assert len(lines) == 1, r.stderr
    assert lines[0].startswith("tesm %s: error: " % args[0]), lines[0]
    assert "error: " + message in lines[0], lines[0]
    assert sorted(os.listdir(work)) == before


def test_mine_checks_the_input_after_its_border(exe, tmp_path):
    # The border file says how it was made; the options of the input come next.
    write_npz(tmp_path / "s.npz", TWO)
    (tmp_path / "b.json").write_text(json.dumps([1e9] * 8))
    r = run(exe, "mine", "s.npz", "--border", "b.json", "--id-column", "u", cwd=tmp_path)
    assert r.returncode == 2
    assert r.stderr == ("tesm mine: error: --id-column applies to csv and nwb input, not "
                        "to npz input (s.npz)\n")


# -- the loaders' options ------------------------------------------------------------

def _neo_of_two_segments(d, trains, t_start=10.0):
    """u0..u2 in segment 0 and u3..u5 in segment 1, all from `t_start` s."""
    neo = pytest.importorskip("neo")
    pq = pytest.importorskip("quantities")
    block = neo.Block()
    for names in (("u0", "u1", "u2"), ("u3", "u4", "u5")):
        seg = neo.Segment()
        for u in names:
            seg.spiketrains.append(neo.SpikeTrain((trains[u] + t_start) * pq.s,
                                                  t_start=t_start * pq.s,
                                                  t_stop=(t_start + 6.0) * pq.s, name=u))
        block.segments.append(seg)
    neo.io.PickleIO(str(d / "two.pkl")).write_block(block)
    return "two.pkl"


def _nwb_with_names(d, trains):
    pynwb = pytest.importorskip("pynwb")
    from datetime import datetime, timezone
    nwb = pynwb.NWBFile(session_description="test", identifier="tesm-names",
                        session_start_time=datetime(2024, 1, 1, tzinfo=timezone.utc))
    nwb.add_unit_column("unit_name", "the unit's name")
    for u, t in trains.items():
        nwb.add_unit(spike_times=np.asarray(t), unit_name=u)
    with pynwb.NWBHDF5IO(str(d / "names.nwb"), "w") as io:
        io.write(nwb)
    return "names.nwb"


def _ks_ids(trains, keep):
    """The trains of a sorter's folder (clusters numbered in order), `keep` only."""
    return {k: t for k, t in enumerate(trains.values()) if k in keep}


LOADS = [
    # (name, make the input and the options (d, trains) -> list, the trains read (trains))
    ("kilosort --label good", lambda d, tr: [
        _labelled_kilosort(d, tr, {0: "good", 1: "mua", 2: "good", 3: "noise", 4: "good"}),
        "--label", "good"], lambda tr: _ks_ids(tr, {0, 2, 4})),
    ("kilosort --label good,mua", lambda d, tr: [
        _labelled_kilosort(d, tr, {0: "good", 1: "mua", 2: "good", 3: "noise", 4: "good"}),
        "--label", "good,mua"], lambda tr: _ks_ids(tr, {0, 1, 2, 4})),
    ("kilosort --label twice and --sample-rate", lambda d, tr: [
        _labelled_kilosort(d, tr, {0: "good", 1: "mua", 2: "good", 3: "noise", 4: "good"}),
        "--label", "mua", "--label", "noise", "--sample-rate", "15000"],
     lambda tr: {k: t * 2.0 for k, t in _ks_ids(tr, {1, 3}).items()}),
    ("csv --sep --id-column --time-column --time-unit", lambda d, tr: [
        _three_column_csv(d, tr, sep=";", scale=1e3), "--sep", ";", "--id-column", "cluster",
        "--time-column", "time", "--time-unit", "ms"], lambda tr: tr),
    ("neo, relative to t_start", lambda d, tr: [
        _neo_of_two_segments(d, tr), "--format", "neo"], lambda tr: tr),
    ("neo --absolute", lambda d, tr: [_neo_of_two_segments(d, tr), "--format", "neo",
                                      "--absolute"],
     lambda tr: {u: t + 10.0 for u, t in tr.items()}),
    ("neo --segment 1 --relative", lambda d, tr: [
        _neo_of_two_segments(d, tr), "--format", "neo", "--segment", "1", "--relative"],
     lambda tr: {u: tr[u] for u in ("u3", "u4", "u5")}),
    ("nwb --id-column", lambda d, tr: [_nwb_with_names(d, tr), "--id-column", "unit_name"],
     lambda tr: tr),
]


@pytest.mark.parametrize("make, expected", [row[1:] for row in LOADS],
                         ids=[row[0] for row in LOADS])
def test_the_options_of_the_loaders_reach_them(exe, tmp_path, six_trains, make, expected):
    # Mined with a border no pattern reaches: the saved summary of the input
    # shows which trains were read, and their times.
    args = make(tmp_path, six_trains)
    (tmp_path / "b.json").write_text(json.dumps([1e9] * 8))
    r = run(exe, "mine", *args, "--border", "b.json", "--out", "m.json", "-q", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    got = tesm.Analysis.from_json((tmp_path / "m.json").read_text()).data
    want = {u: np.sort(np.asarray(t)) for u, t in expected(six_trains).items()}
    assert got["units"] == len(want) and sorted(got["rates"]) == sorted(want)
    assert got["spikes"] == sum(t.size for t in want.values())
    first = min(t[0] for t in want.values())
    last = max(t[-1] for t in want.values())
    # A sorter's times are whole samples (of 1/30000 s, read at half that rate).
    assert got["t_start"] == pytest.approx(first, abs=5e-5)
    assert got["t_stop"] == pytest.approx(last, abs=5e-5)
    for u, t in want.items():
        assert got["rates"][u] * got["duration"] == pytest.approx(t.size)


def test_a_warning_is_one_line(exe, tmp_path):
    _csv(tmp_path, "unit,time\na,0.5\na,0.1\nb,0.1002\nb,0.3\n", "unsorted.csv")
    (tmp_path / "b.json").write_text(json.dumps([1e9] * 8))
    r = run(exe, "mine", "unsorted.csv", "--border", "b.json", "-q", cwd=tmp_path)
    assert r.returncode == 0
    assert r.stderr == ("tesm mine: warning: spike times of unit 'a' were not sorted; "
                        "they have been sorted\n")


def test_show_draws_the_trains_of_its_results(exe, tmp_path, six_trains, six_analysis):
    (tmp_path / "r.json").write_text(six_analysis.to_json())
    src = write_csv(tmp_path / "spikes.csv", six_trains)
    r = run(exe, "show", "r.json", "--input", src, "--plot", "f.png", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "f.png").read_bytes()[:4] == b"\x89PNG"


# -- the test, the support measure and the reduction's options -------------------------

def test_alpha_defaults_to_005_and_none_keeps_the_surrogate_maximum(exe, tmp_path,
                                                                   six_trains):
    src = write_npz(tmp_path / "s.npz", six_trains)
    runs = {}
    for name, extra in (("default", []), ("none", ["--alpha", "none"])):
        r = run(exe, "analyze", src, *opts(), *extra, "--out", tmp_path / ("%s.json" % name))
        assert r.returncode == 0, r.stderr
        runs[name] = (r.stdout, tesm.Analysis.from_json(
            (tmp_path / ("%s.json" % name)).read_text()))
    out, got = runs["default"]
    assert (got.params["alpha"], got.params["correction"]) == (0.05, "minp")
    assert "test: alpha 0.05, correction 'minp'" in out
    out, got = runs["none"]
    want = tesm.analyze(six_trains, **{**PARAMS, "alpha": None})
    assert got.params["alpha"] is None and got.thresholds == {}
    assert got.border == want.border and got.patterns.equals(want.patterns)
    # The summary has no test at a level, and shows the border of the
    # surrogates' maxima.
    assert "test: alpha" not in out and "thresholds" not in out
    assert "border: " + ", ".join("%d: %.4g" % (z, b) for z, b in enumerate(want.border)
                                  if z >= 2) in out


def test_mix_and_addis_reach_analyze_and_mine(exe, tmp_path, six_trains):
    src = write_npz(tmp_path / "s.npz", six_trains)
    r = run(exe, "analyze", src, *opts(), "--mix", "0.5", "--no-addis", "--out", "a.json",
            "-q", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    got = tesm.Analysis.from_json((tmp_path / "a.json").read_text())
    want = tesm.analyze(six_trains, **PARAMS, mix=0.5, addis=False)
    got.timings = want.timings
    assert got == want
    assert (got.params["mix"], got.params["addis"]) == (0.5, False)
    # Mining with that border takes its support measure and reduction from it.
    r = run(exe, "mine", src, "--border", "a.json", "--out", "m.json", "-q", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    mined = tesm.Analysis.from_json((tmp_path / "m.json").read_text())
    assert (mined.params["mix"], mined.params["addis"]) == (0.5, False)
    assert list(mined.patterns["items"]) == list(want.patterns["items"])
    assert list(mined.significant["support"]) == list(want.significant["support"])


# -- one flag for every option of the package ------------------------------------------

def _flags(parser, command):
    sub = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    return set(sub.choices[command]._option_string_actions)


def test_every_option_of_load_and_analyze_has_a_flag():
    import inspect

    from tesm import loading
    from tesm._options import flag_names, option
    parser = build_parser()
    with flag_names():
        for command, func in (("analyze", tesm.analyze), ("spectrum", tesm.spectrum)):
            flags = _flags(parser, command)
            for kw in inspect.signature(func).parameters:
                if kw not in ("trains", "progress"):
                    assert set(option(kw).split("/")) <= flags, (command, kw)
        loaders = {"nwb": loading.load_nwb, "kilosort": loading.load_kilosort,
                   "neo": loading.load_neo, "csv": loading.load_csv, "npz": loading.load_npz}
        for fmt, loader in loaders.items():
            keywords = set(inspect.signature(loader).parameters) - {"source"}
            # Every loader takes unit=, and those whose times carry a unit refuse it.
            assert {kw for kw, fmts in LOAD_OPTIONS.items() if fmt in fmts} | {"unit"} \
                == keywords, fmt
        for command in ("analyze", "spectrum", "mine", "show"):
            for kw in LOAD_OPTIONS:
                assert set(option(kw).split("/")) <= _flags(parser, command), (command, kw)
        # Mining with a border finds lagged patterns too.
        for kw in ("max_lag", "lag_step"):
            assert option(kw) in _flags(parser, "mine"), kw


_PROBE = {"a": [0.1, 0.2], "b": [0.1002, 0.3]}


@pytest.mark.parametrize("func, name, check, call", [
    (tsmovl.genpsp, "surr", cli._surr,
     lambda s: tsmovl.genpsp(_PROBE, surr=s, cnt=1, cpus=1, seed=1)),
    (tsmovl.genpsp, "rand", cli._rand,
     lambda r: tsmovl.genpsp(_PROBE, rand=r, cnt=1, cpus=1, seed=1)),
    (tsmovl.tesmira, "target", cli._target, lambda t: tsmovl.tesmira(_PROBE, target=t)),
    (tsmovl.patred, "method", cli._reduce, lambda m: tsmovl.patred({}, m, [])),
])
def test_the_codes_listed_are_those_of_the_extension(func, name, check, call):
    # The lists of the flags are read from the extension's documentation: each
    # code and name is one the extension takes, and the flag takes it.
    codes = extension_codes(func, name)
    assert len(codes) >= 5
    for code, word, _ in codes:
        call(code)
        call(word)
        assert check(code) == code and check(word) == word
    with pytest.raises(argparse.ArgumentTypeError):
        check(codes[0][1] + "x")


# -- Ctrl-C -----------------------------------------------------------------------

def test_on_a_terminal_the_progress_bar_has_a_line_of_its_own(exe, tmp_path, six_trains):
    # The bar starts each of its updates at the start of its line: on the
    # step line it would overwrite the step.
    import fcntl
    import pty
    import struct
    import termios
    src = write_npz(tmp_path / "s.npz", six_trains)
    master, slave = pty.openpty()
    # 30 rows of 100 columns: a new terminal has none, and the bar fits its width.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
    proc = subprocess.Popen([exe, "analyze", str(src), *map(str, opts())], stdin=slave,
                            stdout=slave, stderr=slave, cwd=tmp_path, start_new_session=True)
    os.close(slave)
    seen = bytearray()
    try:
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            if not select.select([master], [], [], 1.0)[0]:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:         # the terminal is gone: the child has ended
                break
            if not chunk:
                break
            seen += chunk
        code = proc.wait(timeout=60)
    finally:
        reap(proc)
        os.close(master)
    text = seen.decode("utf-8", "replace")
    assert code == 0, text
    lines = [line.strip("\r") for line in text.split("\n")]
    at = lines.index("tesm: pattern spectrum of 40 surrogates ...")
    assert lines[at + 1].lstrip("\r").startswith("surrogates:") and "40/40" in lines[at + 1]
    assert lines[at + 2] == "tesm: decision border", text


def test_ctrl_c_exits_130_and_leaves_no_file(exe, tmp_path):
    rng = np.random.default_rng(1)
    big = {"n%d" % k: np.sort(rng.uniform(0, 100.0, 1000)) for k in range(20)}
    src = write_npz(tmp_path / "big.npz", big)
    work = tmp_path / "out"
    work.mkdir()
    # SIGINT at its default disposition in the child, whatever the test's is.
    proc = subprocess.Popen(
        [exe, "analyze", str(src), "--surrogates", "1000000", "--cpus", "2", "--seed", "1",
         "--out", "r.json", "--plot", "f.png", "--report", "r.html"],
        cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    err = bytearray()
    try:
        fd = proc.stderr.fileno()
        # The step line shows that the child has read the data and starts
        # the long surrogate run.
        started = read_into({fd: err}, lambda: b"spectrum of" in err,
                            time.monotonic() + 300)
        assert started == "done", bytes(err)
        proc.send_signal(signal.SIGINT)
        assert read_into({fd: err}, lambda: False, time.monotonic() + 120) == "eof"
        code = proc.wait(timeout=120)
    finally:
        reap(proc)
    text = err.decode("utf-8", "replace")
    assert code == 130, text
    assert "Traceback" not in text
    assert text.endswith("\ntesm: interrupted\n")
    assert os.listdir(work) == []
