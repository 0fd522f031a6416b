"""The outputs of ``tesm`` as a set: signals and errors while they are
written, targets that are not files to replace, and damaged results and
border files."""
import json
import os
import random
import resource
import shutil
import signal
import stat
import subprocess
import time

import numpy as np
import pytest

from subproc import default_signals, reap
from test_cli import exe, run, write_csv, write_npz  # noqa: F401  (exe: a fixture)
from tesm import cli

ARGS = ["--width", "4ms", "--surrogates", "20", "--cpus", "1", "-q"]
OUTS = {"r.json": "--out", "f.png": "--plot", "r.html": "--report"}
OLD_SEED, NEW_SEED = 1, 2


def analyze_args(src, seed):
    args = ["analyze", str(src), *ARGS, "--seed", str(seed)]
    for name, flag in OUTS.items():
        args += [flag, name]
    return args


@pytest.fixture(scope="module")
def small(exe, tmp_path_factory):
    """A small recording and the outputs of one run over it (the old set)."""
    rng = np.random.default_rng(0)
    trains = {"u%d" % k: np.sort(rng.uniform(0, 20.0, 200)) for k in range(6)}
    home = tmp_path_factory.mktemp("small")
    src = write_npz(home / "s.npz", trains)
    r = run(exe, *analyze_args(src, OLD_SEED), cwd=home)
    assert r.returncode == 0, r.stderr
    old = {name: (home / name).read_bytes() for name in OUTS}
    return src, old


def is_new(name, data):
    """Whether `data` is the complete output `name` of the run with NEW_SEED."""
    if name == "r.json":
        return json.loads(data)["params"]["seed"] == NEW_SEED
    if name == "f.png":
        return data.startswith(b"\x89PNG") and data.endswith(b"IEND\xaeB`\x82")
    return data.rstrip().endswith(b"</html>") and b"--seed 2" in data


def state(work, old):
    """"old" or "new" for each output in `work`, and the temporaries there."""
    seen = {}
    for name in OUTS:
        data = (work / name).read_bytes()
        if data == old[name]:
            seen[name] = "old"
        else:
            assert is_new(name, data), "%s is neither the old nor a complete new one" % name
            seen[name] = "new"
    parts = sorted(n for n in os.listdir(work) if n.endswith(".part"))
    return seen, parts


def fresh(root, k, src, old):
    work = root / ("w%d" % k)
    work.mkdir()
    shutil.copy(src, work / "s.npz")
    for name, data in old.items():
        (work / name).write_bytes(data)
    return work


def test_a_new_run_changes_every_output(exe, tmp_path, small):
    # Each output of the run the campaign interrupts differs from the old
    # one, so that a mixed set shows.
    src, old = small
    work = fresh(tmp_path, 0, src, old)
    r = run(exe, *analyze_args(work / "s.npz", NEW_SEED), cwd=work)
    assert r.returncode == 0, r.stderr
    seen, parts = state(work, old)
    assert set(seen.values()) == {"new"} and parts == []


def campaign(exe, root, small, signum, reps, seed, batch=6):
    """Runs over the old set, each sent `signum` either at a random time
    (up to 0.6 s) after its first progress line (the data are read), or a
    random moment (0 to 3 ms) after its first temporary appears (the
    writes have begun).  Returns (work folder, exit code, standard error,
    whether it was signalled during the writes)."""
    src, old = small
    root.mkdir(parents=True, exist_ok=True)
    rng = random.Random(seed)
    plans = [("writes", rng.uniform(0.0, 0.003)) if k % 3 else ("any", rng.uniform(0.0, 0.6))
             for k in range(reps)]
    args = [a for a in analyze_args("s.npz", NEW_SEED) if a != "-q"]
    done = []
    for first in range(0, reps, batch):
        live = []
        for k in range(first, min(reps, first + batch)):
            work = fresh(root, k, src, old)
            err = root / ("err%d.txt" % k)
            with open(err, "wb") as f:
                proc = subprocess.Popen(
                    [exe, *args], cwd=work, stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=f,
                    preexec_fn=default_signals)
            live.append({"proc": proc, "work": work, "err": err, "plan": plans[k],
                         "at": None, "writing": False})
        deadline = time.monotonic() + 300
        try:
            while any(c["at"] is not True and c["proc"].poll() is None for c in live):
                assert time.monotonic() < deadline, "the runs did not end"
                now = time.monotonic()
                for c in live:
                    if c["at"] is True or c["proc"].poll() is not None:
                        continue
                    kind, delay = c["plan"]
                    if c["at"] is None:
                        if kind == "any" and os.path.getsize(c["err"]) > 0:
                            c["at"] = now + delay
                        if any(n.endswith(".part") for n in os.listdir(c["work"])):
                            c["writing"] = True
                            if kind == "writes":
                                c["at"] = now + delay
                    if c["at"] is not None and now >= c["at"]:
                        c["proc"].send_signal(signum)
                        c["at"] = True
                time.sleep(0.0002)
            for c in live:
                c["proc"].wait(timeout=120)
                done.append((c["work"], c["proc"].returncode,
                             c["err"].read_text("utf-8", "replace"), c["writing"]))
        finally:
            for c in live:
                reap(c["proc"])
    return done


@pytest.mark.parametrize("signum, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143),
                                          (signal.SIGHUP, 129)],
                         ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_signal_leaves_the_old_set_or_the_new_one(exe, tmp_path, small, signum, code):
    src, old = small
    hits = 0
    # The writes fsync three files: a few milliseconds, in which the signal
    # sent on seeing the first temporary mostly arrives; on a busy machine a
    # campaign may miss them all, and another one runs (up to four).
    runs = (run for attempt in range(4) if not hits
            for run in campaign(exe, tmp_path / ("c%d" % attempt), small, signum, 12,
                                seed=signum * 10 + attempt))
    for work, rc, err, writing in runs:
        seen, parts = state(work, old)
        kinds = set(seen.values())
        assert len(kinds) == 1, (seen, rc, err)
        assert parts == [], (parts, rc, err)
        assert "Traceback" not in err, err
        if rc == 0:
            # Done before the signal came: it would have been recorded.
            assert kinds == {"new"} and "Exception ignored" not in err, err
        elif rc == code:
            if kinds == {"new"}:
                assert "after the outputs were written" in err, err
            hits += writing and kinds == {"old"}
        else:
            # Outside the writes SIGTERM and SIGHUP end the process at once:
            # before them no temporary is made, after them the set is new.
            assert signum != signal.SIGINT and rc == -signum, (rc, err)
    assert hits >= 1


def test_sigkill_leaves_a_set_and_the_next_run_sweeps_its_temporaries(exe, tmp_path, small):
    src, old = small
    left = []
    for work, rc, err, _writing in campaign(exe, tmp_path, small, signal.SIGKILL, 12, seed=9):
        seen, parts = state(work, old)
        if len(set(seen.values())) > 1:
            # Only a kill inside the loop of renames (three system calls,
            # about 1 in 60 of the kills during the writes) mixes them: the
            # outputs before it (in the order --out, --plot, --report) are
            # new, and each one after it has its complete new temporary.
            kinds = [seen[name] for name in OUTS]
            assert kinds == sorted(kinds, key=lambda k: k != "new"), (seen, parts)
            for name in OUTS:
                if seen[name] == "old":
                    mine = [p for p in parts if p.startswith(".%s.tesm-" % name)]
                    assert len(mine) == 1 and is_new(name, (work / mine[0]).read_bytes())
        if parts:
            left.append(work)
    assert left, "no kill came during the writes"
    work = left[0]
    mine = work / ".r.json.note.part"           # not a temporary of tesm's
    mine.write_text("keep")
    r = run(exe, *analyze_args("s.npz", NEW_SEED), cwd=work)
    assert r.returncode == 0, r.stderr
    seen, parts = state(work, old)
    assert set(seen.values()) == {"new"} and parts == [mine.name]


def test_the_sweep_keeps_the_temporaries_of_live_writers(tmp_path):
    target = tmp_path / "r.json"
    dead = subprocess.Popen(["true"])
    dead.wait()
    live = os.getppid()
    names = {"dead": ".r.json.tesm-%d-0123abcd.part" % dead.pid,
             "live": ".r.json.tesm-%d-0123abcd.part" % live,
             "old": ".r.json.tesm-%d-89abcdef.part" % live,
             "other target": ".f.png.tesm-%d-0123abcd.part" % dead.pid,
             "other name": ".r.json.0123abcd.part"}
    for name in names.values():
        (tmp_path / name).write_text("x")
    hour = time.time() - 3600
    os.utime(tmp_path / names["old"], (hour, hour))
    gone = cli.sweep_parts(str(target))
    assert sorted(map(os.path.basename, gone)) == sorted([names["dead"], names["old"]])
    assert sorted(os.listdir(tmp_path)) == sorted(
        names[k] for k in ("live", "other target", "other name"))


def test_a_full_disk_changes_no_output(exe, tmp_path, small):
    # A file size limit stands for a full disk: the figure's temporary
    # cannot be written, and no output is changed.
    src, old = small
    work = fresh(tmp_path, 0, src, old)
    limit = len(old["r.json"]) * 4
    assert limit < len(old["f.png"])
    r = subprocess.run([exe, *analyze_args("s.npz", NEW_SEED)], cwd=work, capture_output=True,
                       text=True, timeout=600, stdin=subprocess.DEVNULL,
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE,
                                                             (limit, limit)))
    assert r.returncode == 2, r.stderr
    assert r.stderr.count("\n") == 1 and "cannot write it" in r.stderr
    assert "no output was changed" in r.stderr
    seen, parts = state(work, old)
    assert set(seen.values()) == {"old"} and parts == []


def test_permissions_are_kept_and_new_files_follow_the_umask(exe, tmp_path, small):
    src, old = small
    work = fresh(tmp_path, 0, src, old)
    os.chmod(work / "r.json", 0o600)
    os.chmod(work / "r.html", 0o604)
    os.unlink(work / "f.png")
    r = subprocess.run([exe, *analyze_args("s.npz", NEW_SEED)], cwd=work, capture_output=True,
                       text=True, timeout=600, stdin=subprocess.DEVNULL,
                       preexec_fn=lambda: os.umask(0o027))
    assert r.returncode == 0, r.stderr
    assert stat.S_IMODE(os.stat(work / "r.json").st_mode) == 0o600
    assert stat.S_IMODE(os.stat(work / "r.html").st_mode) == 0o604
    assert stat.S_IMODE(os.stat(work / "f.png").st_mode) == 0o640
    assert is_new("f.png", (work / "f.png").read_bytes())


# -- targets that are not files to replace ----------------------------------------

def _setup_targets(d):
    (d / "s.npz").write_bytes(b"not an npz file")      # loading it would fail
    (d / "b.json").write_text("not JSON")
    (d / "r.json").write_text("{}")
    (d / "s.csv").write_text("not spikes")
    (d / "adir").mkdir()
    os.mkfifo(d / "ff")
    os.link(d / "s.npz", d / "hard.json")
    os.symlink("r.json", d / "link.html")
    (d / "ks").mkdir()                                  # a sorter's folder
    (d / "ks" / "spike_times.npy").write_bytes(b"not npy")
    (d / "ks" / "params.py").write_text("sample_rate = 30000.0\n")


TARGETS = [
    ("device", ["analyze", "s.npz", "--out", "/dev/null"], "--out /dev/null: is in /dev"),
    ("stdout", ["analyze", "s.npz", "--out", "/dev/stdout"], "--out /dev/stdout: is in /dev"),
    ("fifo", ["analyze", "s.npz", "--out", "ff"], "--out ff: is a FIFO"),
    ("folder", ["analyze", "s.npz", "--plot", "adir/"], "--plot 'adir/': not a file name"),
    ("folder named", ["spectrum", "s.npz", "--out", "adir"], "--out adir: is a folder"),
    ("input", ["analyze", "s.npz", "--out", "s.npz"], "--out s.npz: is the input s.npz"),
    ("input linked", ["analyze", "s.npz", "--report", "hard.json"],
     "--report hard.json: is the input s.npz"),
    ("file of a sorter folder", ["analyze", "ks", "--out", "ks/params.py"],
     "--out ks/params.py: is params.py of the input ks, which this command reads"),
    ("border", ["mine", "s.npz", "--border", "b.json", "--out", "b.json"],
     "--out b.json: is --border b.json"),
    ("same outputs", ["analyze", "s.npz", "--out", "x.json", "--report", "./x.json"],
     "--report ./x.json: is the same file as --out x.json"),
    ("same by a link", ["analyze", "s.npz", "--out", "r.json", "--report", "link.html"],
     "--report link.html: is the same file as --out r.json"),
    ("show results", ["show", "r.json", "--report", "r.json"],
     "--report r.json: is the results r.json"),
    ("show input", ["show", "r.json", "--input", "s.csv", "--report", "s.csv"],
     "--report s.csv: is --input s.csv"),
]


def _fingerprint(d):
    out = {}
    for name in sorted(os.listdir(d)):
        st = os.lstat(d / name)
        data = (d / name).read_bytes() if stat.S_ISREG(st.st_mode) else None
        out[name] = (stat.S_IFMT(st.st_mode), st.st_mode, st.st_ino, st.st_mtime_ns, data)
        if stat.S_ISDIR(st.st_mode):
            out[name] += (_fingerprint(d / name),)
    return out


@pytest.mark.parametrize("args, message", [row[1:] for row in TARGETS],
                         ids=[row[0] for row in TARGETS])
def test_a_bad_output_is_refused_before_any_work(exe, tmp_path, args, message):
    _setup_targets(tmp_path)
    before = _fingerprint(tmp_path)
    null = os.stat("/dev/null")
    r = run(exe, *args, cwd=tmp_path)
    assert r.returncode == 2, r.stderr
    # The input is not read: its error would be another.
    assert r.stderr == "tesm %s: error: %s" % (args[0], r.stderr.split(": error: ", 1)[1])
    assert r.stderr.count("\n") == 1 and message in r.stderr, r.stderr
    assert _fingerprint(tmp_path) == before
    assert os.stat("/dev/null").st_ino == null.st_ino and stat.S_ISCHR(null.st_mode)


def test_the_file_of_standard_output_is_not_an_output(exe, tmp_path):
    _setup_targets(tmp_path)
    with open(tmp_path / "log.txt", "w") as log:
        r = subprocess.run([exe, "analyze", "s.npz", "--out", "log.txt"], cwd=tmp_path,
                           stdout=log, stderr=subprocess.PIPE, text=True, timeout=600,
                           stdin=subprocess.DEVNULL)
    assert r.returncode == 2
    assert r.stderr.count("\n") == 1 and "--out log.txt: is the file that standard output goes to" \
        in r.stderr


# -- figures that fail, and unit names taken literally ------------------------------

def test_a_unit_name_is_drawn_literally(exe, tmp_path):
    rng = np.random.default_rng(3)
    names = [r"$\frac{$", "a$b$c", r"\$x", "u3"]
    trains = {u: rng.uniform(0, 10.0, 100) for u in names}
    # The first two fire together: a pattern, named in the legend and the
    # membership matrix too.
    together = rng.uniform(0, 10.0, 40)
    for u in names[:2]:
        trains[u] = np.sort(np.concatenate([trains[u], together + rng.uniform(0, 5e-4, 40)]))
    src = write_csv(tmp_path / "s.csv", trains)
    r = run(exe, "analyze", src, *ARGS, "--seed", "1", "--alpha", "none", "--out", "r.json",
            "--plot", "f.svg", "--report", "r.html", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    found = json.loads((tmp_path / "r.json").read_text())["patterns"]["items"]
    assert sorted(found) == [sorted(names[:2])]
    svg = (tmp_path / "f.svg").read_text()
    # The SVG notes the text of each label it draws as paths.
    for name in names:
        assert "<!-- %s -->" % name in svg, name
    assert "<!-- P1: %s, %s -->" % tuple(names[:2]) in svg


def test_a_figure_that_fails_leaves_the_results_written(tmp_path, small, monkeypatch, capsys):
    # A figure that cannot be drawn (here made to fail in its drawing)
    # must not cost the analysis, nor leave the old figure beside it.
    import tesm.plots
    src, old = small
    work = fresh(tmp_path, 0, src, old)

    def fail(*args, **kwargs):
        raise ValueError("cannot draw this label")
    monkeypatch.setattr(tesm.plots, "plot_analysis", fail)
    monkeypatch.chdir(work)
    code = cli.main(analyze_args("s.npz", NEW_SEED))
    err = capsys.readouterr().err
    assert code == 2
    assert err.count("\n") == 1 and "--plot f.png: the figure failed (ValueError: cannot " \
        "draw this label)" in err and "the old file was removed" in err
    assert not (work / "f.png").exists()
    assert is_new("r.json", (work / "r.json").read_bytes())
    assert is_new("r.html", (work / "r.html").read_bytes())
    assert [n for n in os.listdir(work) if n.endswith(".part")] == []


# -- results and border files ---------------------------------------------------------

def _results(tmp_path, small, change=None, text=None):
    doc = json.loads(small[1]["r.json"])
    if change is not None:
        change(doc)
    path = tmp_path / "in.json"
    path.write_text(text if text is not None else json.dumps(doc))
    return path


def _set(path, value):
    def change(doc):
        *head, last = path
        for key in head:
            doc = doc[key]
        if value is KeyError:
            del doc[last]
        else:
            doc[last] = value
    return change


DEEP = "[" * 100000 + "]" * 100000
BAD_RESULTS = [
    ("deep", None, DEEP, "in.json: not a results JSON file: nested 100000 levels deep"),
    ("no width", _set(["params", "width"], KeyError), None,
     "in.json: params.width: expected a value, not missing"),
    ("width text", _set(["params", "width"], "x"), None,
     "in.json: params.width: expected a positive number, not 'x'"),
    ("params a list", _set(["params"], [1]), None,
     "in.json: params: expected an object, not a list of 1 entry"),
    ("huge seed", _set(["params", "seed"], 10 ** 30), None,
     "in.json: params.seed: expected an integer, not 1000000000000000000000000000000"),
    ("huge surrogates", _set(["params", "surrogates"], 10 ** 400), None,
     "in.json: params.surrogates: expected an integer of at least 1"),
    ("patterns a list", _set(["patterns"], []), None,
     "in.json: patterns: expected an object, not an empty list"),
    ("items not lists", _set(["patterns"], {"items": [5], "size": [1], "support": [1.0]}), None,
     "in.json: patterns.items[0]: expected a list, not 5"),
    ("columns differ", _set(["patterns"], {"items": [["u0"]], "size": []}), None,
     "in.json: patterns.size: expected a list of 1 entry, not an empty list"),
    ("rates an object", _set(["data", "rates"], {"u0": 1.0}), None,
     "in.json: data.rates: expected a list, not an object"),
    ("maxima shape", _set(["maxima", "shape"], [3, 2]), None,
     "in.json: maxima.rows: expected a list of 3 entries, not a list of 20 entries"),
    ("timing text", _set(["timings", "spectrum"], "fast"), None,
     "in.json: timings.spectrum: expected a number, not 'fast'"),
    ("spectrum row", _set(["spectrum"], [[2, 1.0]]), None,
     "in.json: spectrum[0]: expected a list of 3 entries, not a list of 2 entries"),
]


@pytest.mark.parametrize("change, text, message", [row[1:] for row in BAD_RESULTS],
                         ids=[row[0] for row in BAD_RESULTS])
def test_show_names_the_field_of_damaged_results(exe, tmp_path, small, change, text, message):
    path = _results(tmp_path, small, change, text)
    r = run(exe, "show", path.name, cwd=tmp_path)
    assert r.returncode == 2
    assert r.stderr.count("\n") == 1 and "Traceback" not in r.stderr
    assert r.stderr.startswith("tesm show: error: " + message), r.stderr


GOOD_BORDER = {"params": {"width": 0.004, "zmin": 2, "target": "c"}, "border": [0, 0, 5.0, 3.0]}
BAD_BORDERS = [
    ("empty", "[]", "b.json: the border is empty"),
    ("empty in an object", '{"border": []}', "b.json: border: the border is empty"),
    ("no finite entry", '[1e999, 1e999, "inf", 1e999]',
     "b.json: no finite entry for sizes of 2 or more"),
    ("finite below 2 only", "[0, 0]", "b.json: no finite entry for sizes of 2 or more"),
    ("huge integer", "[0, 0, 1%s]" % ("0" * 400), "b.json: no finite entry"),
    ("deep", DEEP, "b.json: not a border JSON file: nested 100000 levels deep"),
    ("width text", json.dumps({**GOOD_BORDER, "params": {"width": "x"}}),
     "b.json: params.width: expected a positive number, not 'x'"),
    ("params a list", json.dumps({**GOOD_BORDER, "params": [0.004]}),
     "b.json: params: expected an object, not a list of 1 entry"),
    ("huge zmin", json.dumps({**GOOD_BORDER, "params": {"zmin": 10 ** 30}}),
     "b.json: params.zmin: expected an integer of at least 1"),
    ("addis text", json.dumps({**GOOD_BORDER, "params": {"addis": "yes"}}),
     "b.json: params.addis: expected true or false, not 'yes'"),
    ("entry true", '{"border": [0, 0, true]}', "b.json: border entry 2 is not a number: true"),
]


@pytest.mark.parametrize("text, message", [row[1:] for row in BAD_BORDERS],
                         ids=[row[0] for row in BAD_BORDERS])
def test_mine_refuses_a_damaged_border(exe, tmp_path, small, text, message):
    shutil.copy(small[0], tmp_path / "s.npz")
    (tmp_path / "b.json").write_text(text)
    r = run(exe, "mine", "s.npz", "--border", "b.json", "-q", cwd=tmp_path)
    assert r.returncode == 2
    assert r.stderr.count("\n") == 1 and "Traceback" not in r.stderr
    assert r.stderr.startswith("tesm mine: error: " + message), r.stderr


def test_mine_takes_a_good_border(exe, tmp_path, small):
    # The checks of the table above let a well-formed border through.
    shutil.copy(small[0], tmp_path / "s.npz")
    (tmp_path / "b.json").write_text(json.dumps(GOOD_BORDER))
    r = run(exe, "mine", "s.npz", "--border", "b.json", "--out", "m.json", "-q", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert json.loads((tmp_path / "m.json").read_text())["border"] == [0, 0, 5.0, 3.0]
