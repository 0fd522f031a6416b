"""The installed ``tesm`` console script, run as a subprocess on files made here."""
import contextlib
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
from subproc import reap, read_into
from tesm.cli import parse_time

TESM = shutil.which("tesm", path=os.path.dirname(sys.executable)) or shutil.which("tesm")
RUN = dict(width="4ms", surrogates=40, seed=5, cpus=2)
PARAMS = dict(width=0.004, surrogates=40, seed=5, cpus=2)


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
    assert "<table" in (tmp_path / "r.html").read_text()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f.png", "r.html", "r.json",
                                                          "spikes.dat"]
    mask = os.umask(0o022)
    os.umask(mask)
    for name in ("f.png", "r.html", "r.json"):
        assert (tmp_path / name).stat().st_mode & 0o777 == 0o666 & ~mask


def test_spectrum_then_mine_equals_analyze(exe, tmp_path, six_trains):
    src = write_npz(tmp_path / "s.npz", six_trains)
    want = tesm.analyze(str(src), **PARAMS)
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
    want = tesm.analyze(six_trains, **{**PARAMS, "surrogates": 100}, alpha=0.05,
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
     ["--time-unit", "ms"], "ambiguous units"),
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
    ("[1, 2", "cannot read the border"),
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
    ("3ms", 0.003), ("0.003s", 0.003), ("3 ms", 0.003), ("0.003", 0.003),
    ("250us", 250e-6), ("250\u00b5s", 250e-6), ("1e-3 s", 1e-3), (" 2 min ", 120.0),
])
def test_parse_time(text, seconds):
    assert parse_time(text) == pytest.approx(seconds, rel=1e-12)


@pytest.mark.parametrize("text", ["3 parsec", "ms", "", "-3ms", "0", "3ms5", "nan s"])
def test_parse_time_rejects(text):
    import argparse
    with pytest.raises(argparse.ArgumentTypeError):
        parse_time(text)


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
