"""Hostile and corrupt input files, made here: each gives one line naming the
file and the problem, from `tesm.load` and from the command line (exit code
2, no traceback), or one warning line; none is analysed as if it were data,
none hangs, none allocates what its header claims."""
import io
import json
import os
import pickle
import re
import shutil
import subprocess
import sys
import warnings
import zipfile
from datetime import datetime, timezone

import numpy as np
import pytest

import tesm

pynwb = pytest.importorskip("pynwb")
h5py = pytest.importorskip("h5py")

TESM = shutil.which("tesm", path=os.path.dirname(sys.executable)) or shutil.which("tesm")
DEADLINE = 120                          # s, for a child that should end at once
RATE = 30000.0


# -- files ----------------------------------------------------------------------------

def sorter(tmp, samples=None, clusters=None, params=None):
    """A Kilosort-style folder: two units of five spikes, 30 kHz."""
    folder = tmp / "ks"
    folder.mkdir()
    if samples is None:
        samples = np.array([300, 900, 1500, 2100, 2700, 3300, 3900, 4500, 5100, 5700],
                           np.uint64)
    if clusters is None:
        clusters = np.arange(len(samples), dtype=np.int32) % 2
    for file, arr in (("spike_times.npy", samples), ("spike_clusters.npy", clusters)):
        if isinstance(arr, bytes):
            (folder / file).write_bytes(arr)
        else:
            np.save(folder / file, arr, allow_pickle=True)
    (folder / "params.py").write_text(
        "dat_path = 'x.bin'\ndtype = 'int16'\nsample_rate = %r\n" % RATE
        if params is None else params)
    return folder


def params(text):
    return lambda tmp: sorter(tmp, params=text)


def npy_header(shape, descr="<f8"):
    buf = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        buf, {"descr": descr, "fortran_order": False, "shape": shape})
    return buf.getvalue()


def nwb(tmp, ends=None):
    """An NWB file of three units of 20 spikes; `ends` overwrites the stored
    index of the spike_times column, as a corrupt file holds it."""
    path = tmp / "units.nwb"
    f = pynwb.NWBFile(session_description="test", identifier="tesm-hostile",
                      session_start_time=datetime(2024, 1, 1, tzinfo=timezone.utc))
    rng = np.random.default_rng(3)
    for k in range(3):
        f.add_unit(spike_times=np.sort(rng.uniform(0.0, 10.0, 20)), id=k)
    with pynwb.NWBHDF5IO(str(path), "w") as out:
        out.write(f)
    if ends is not None:
        with h5py.File(path, "r+") as h:
            h["units/spike_times_index"][:] = ends
    return path


def npz_bytes(tmp, data, name="t.npz"):
    (tmp / name).write_bytes(data)
    return tmp / name


def npz_good():
    buf = io.BytesIO()
    np.savez(buf, a=np.linspace(0.1, 9.9, 50), b=np.linspace(0.15, 9.5, 40))
    return buf.getvalue()


def zip_bomb(tmp):
    """64 MiB of zeros in about 64 kB."""
    path = tmp / "bomb.npz"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("a.npy", "w") as member:
            np.lib.format.write_array(member, np.zeros(8 << 20))
    assert path.stat().st_size < 1 << 20
    return path


def npz_members(tmp, members):
    path = tmp / "t.npz"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return path


def fifo(tmp):
    path = tmp / "pipe.nwb"
    os.mkfifo(path)
    return path


def duplicates(tmp):
    samples = np.array([300, 300, 300, 900, 1500, 2100, 2700, 2700, 3300, 3900], np.uint64)
    return sorter(tmp, samples, np.array([0, 0, 0, 1, 0, 1, 1, 1, 0, 1], np.int32))


# (id, make(tmp) -> path, keywords of tesm.load, exception or UserWarning, match;
# the file named in the message is the path itself or, for a sorter's
# folder, the file below it that the match names).  Rows with keywords are
# not run on the command line, which has no such flags.
HOSTILE = [
    ("rate-infinite", params("sample_rate = 1e999\n"), {}, ValueError,
     r"params\.py, line 1: sample_rate = inf: a sampling rate must be a finite positive"),
    ("rate-negative", params("sample_rate = -30000.0\n"), {}, ValueError,
     r"params\.py, line 1: sample_rate = -30000\.0: a sampling rate must be a finite"),
    ("rate-bool", params("sample_rate = True\n"), {}, ValueError,
     r"params\.py, line 1: sample_rate = True: a sampling rate is a number of Hz, not a "
     r"bool"),
    ("rate-text", params("sample_rate = '30000'\n"), {}, ValueError,
     r"params\.py, line 1: sample_rate = '30000': a sampling rate is a number of Hz, not "
     r"a str"),
    ("rate-bool-keyword", sorter, {"sample_rate": True}, TypeError,
     r"sample_rate=True: a sampling rate is a number of Hz, not a bool"),
    ("rate-infinite-keyword", sorter, {"sample_rate": float("inf")}, ValueError,
     r"sample_rate=inf: a sampling rate must be a finite positive number"),
    ("params-too-large", params("sample_rate = 30000.0\nx = [%s]\n" % ("1.0, " * 300000)),
     {}, ValueError, r"params\.py: larger than 1 MiB"),
    ("params-nested-brackets", params("x = %s%s\nsample_rate = 30000.0\n"
                                      % ("[" * 300, "]" * 300)),
     {}, ValueError, r"params\.py, line 1: more than 100 brackets nested"),
    ("params-unary-signs", params("sample_rate = 30000.0\nx = %s1\n" % ("-" * 200000)), {},
     ValueError, r"params\.py, line 2: more than 100 signs in a row"),
    ("params-operator-chain", params("x = %s1\nsample_rate = 30000.0\n" % ("1-" * 200000)),
     {}, ValueError, r"params\.py, line 1: more than 500 operators in one statement"),
    ("params-nul-byte", params("dtype = 'int16'\n\0\nsample_rate = 30000.0\n"), {},
     ValueError, r"params\.py, line 2: a NUL byte; not a text file"),
    ("times-two-columns",
     lambda tmp: sorter(tmp, np.arange(300, 6300, 600, dtype=np.uint64).reshape(5, 2)), {},
     ValueError, r"spike_times\.npy: an array of shape \(5, 2\); expected one value per "
     r"spike, of shape \(N,\) or \(N, 1\)"),
    ("npy-empty", lambda tmp: sorter(tmp, b""), {}, ValueError,
     r"spike_times\.npy: empty file, expected NumPy \.npy data"),
    ("npy-header-claims-745-GiB", lambda tmp: sorter(tmp, npy_header((10 ** 11,)) + bytes(80)),
     {}, ValueError, r"spike_times\.npy: truncated: its header announces shape "
     r"\(100000000000,\) of float64 \(745 GiB\) but 80 bytes follow the header"),
    ("npy-trailing-bytes", lambda tmp: sorter(tmp, npy_header((10,), "<u8") + bytes(88)),
     {}, ValueError, r"spike_times\.npy: corrupt: its header announces shape \(10,\) of "
     r"uint64 \(80 bytes\) but 88 bytes follow"),
    ("npy-pickled-objects", lambda tmp: sorter(tmp, np.arange(10).astype(object)), {},
     ValueError, r"spike_times\.npy: holds Python objects \(a pickle\), which are never "
     r"loaded"),
    ("npy-plain-pickle", lambda tmp: sorter(tmp, pickle.dumps(list(range(10)))), {},
     ValueError, r"spike_times\.npy: not NumPy \.npy data \(a Python pickle, which is "
     r"never loaded\)"),
    ("npz-empty", lambda tmp: npz_bytes(tmp, b""), {}, ValueError,
     r"t\.npz: empty file, expected an \.npz \(zip\) file"),
    ("npz-truncated", lambda tmp: npz_bytes(tmp, npz_good()[:500]), {}, ValueError,
     r"t\.npz: not a readable \.npz \(zip\) file, truncated or corrupt"),
    ("npz-zip-bomb", zip_bomb, {}, ValueError,
     r"bomb\.npz: member a\.npy expands from .* kiB to 64 MiB, more than 100 times: "
     r"refused as a probable zip bomb"),
    ("npz-header-claims-745-GiB",
     lambda tmp: npz_members(tmp, {"a.npy": npy_header((10 ** 11,)) + bytes(80)}), {},
     ValueError, r"t\.npz, member a\.npy: truncated: its header announces shape "
     r"\(100000000000,\) of float64 \(745 GiB\) but 80 bytes"),
    ("npz-pickled-objects", lambda tmp: npz_members(tmp, {"a.npy": npz_object_member()}),
     {}, ValueError, r"t\.npz, member a\.npy: holds Python objects \(a pickle\)"),
    ("nwb-index-decreasing", lambda tmp: nwb(tmp, [40, 20, 60]), {}, ValueError,
     r"units\.nwb: the Units table's spike_times_index is corrupt: it decreases from 40 "
     r"\(row 0\) to 20 \(row 1\)"),
    ("nwb-index-short", lambda tmp: nwb(tmp, [20, 40, 50]), {}, ValueError,
     r"units\.nwb: the Units table's spike_times_index is corrupt: it ends at 50 but "
     r"spike_times holds 60 values"),
    ("nwb-fifo", fifo, {}, ValueError,
     r"pipe\.nwb: not a regular file \(a pipe or a device\); an NWB \(HDF5\) file is read "
     r"where it can seek"),
    ("duplicate-spikes", duplicates, {}, UserWarning,
     r"^3 duplicate spike times \(a time repeated within a unit\) in unit 0 \(2\), 1 \(1\); "
     r"each counts as a coincidence of the unit with itself; pass (dedupe=True|--dedupe) "
     r"to remove them$"),
]


def npz_object_member():
    buf = io.BytesIO()
    np.save(buf, np.array([0.1, "x"], dtype=object), allow_pickle=True)
    return buf.getvalue()


def named(path, pattern):
    """The file a message must name: the path, or for a sorter's folder the
    file of the pattern inside it."""
    if path.is_dir():
        for file in ("params.py", "spike_times.npy"):
            if file.replace(".", r"\.") in pattern:
                return str(path / file)
    return str(path)


def load_in_child(path, kwargs):
    """tesm.load in a child process (for a FIFO, which a faulty reader would
    wait on): the exception's type and message."""
    code = ("import json, sys, tesm\n"
            "try:\n    tesm.load(sys.argv[1], **json.loads(sys.argv[2]))\n"
            "except Exception as e:\n"
            "    print(json.dumps([type(e).__name__, str(e)]))\n")
    out = subprocess.run([sys.executable, "-c", code, str(path), json.dumps(kwargs)],
                         capture_output=True, text=True, timeout=DEADLINE,
                         stdin=subprocess.DEVNULL, check=True)
    return json.loads(out.stdout)


@pytest.mark.parametrize("make, kwargs, exc, match", [h[1:] for h in HOSTILE],
                         ids=[h[0] for h in HOSTILE])
def test_hostile_file_from_python(tmp_path, make, kwargs, exc, match):
    path = make(tmp_path)
    if exc is UserWarning:
        with pytest.warns(UserWarning, match=match) as record:
            trains = tesm.load(path, **kwargs)
        message = str(next(w.message for w in record if "duplicate" in str(w.message)))
        assert all(np.all(np.diff(t) >= 0) for t in trains.values())
    elif path.is_fifo():
        kind, message = load_in_child(path, kwargs)
        assert kind == exc.__name__
        assert re.search(match, message), message
    else:
        with pytest.raises(exc, match=match) as info:
            tesm.load(path, **kwargs)
        message = str(info.value)
    assert "\n" not in message
    if exc is not UserWarning and not kwargs:
        assert named(path, match) in message


def run_cli(path):
    if TESM is None:
        pytest.fail("the tesm console script is not installed beside %s" % sys.executable)
    return subprocess.run([TESM, "analyze", str(path), "--surrogates", "20", "-q"],
                          capture_output=True, text=True, timeout=DEADLINE,
                          stdin=subprocess.DEVNULL, cwd=path.parent)


CLI_ROWS = [h for h in HOSTILE if not h[2]]


@pytest.mark.parametrize("make, exc, match",
                         [(h[1], h[3], h[4]) for h in CLI_ROWS],
                         ids=[h[0] for h in CLI_ROWS])
def test_hostile_file_on_the_command_line(tmp_path, make, exc, match):
    path = make(tmp_path)
    r = run_cli(path)
    lines = r.stderr.strip("\n").split("\n")
    assert "Traceback" not in r.stderr, r.stderr
    if exc is UserWarning:
        assert r.returncode == 0, r.stderr
    else:
        assert r.returncode == 2, r.stderr
        assert r.stdout == ""
        assert lines[0].startswith("tesm analyze: error: ")
    assert len(lines) == 1, r.stderr
    assert re.search(match.lstrip("^"), lines[0]), lines[0]


# -- what stays readable ----------------------------------------------------------------

def test_npz_from_a_pipe_and_on_the_command_line():
    data = npz_good()
    code = ("import tesm; t = tesm.load('/dev/stdin', format='npz'); "
            "print(sorted(t), [a.size for a in t.values()])")
    out = subprocess.run([sys.executable, "-c", code], input=data, capture_output=True,
                         timeout=DEADLINE, check=True)
    assert out.stdout.decode().split("\n")[0] == "['a', 'b'] [50, 40]"
    r = subprocess.run([TESM, "analyze", "/dev/stdin", "--format", "npz", "--surrogates",
                        "20", "-q"], input=data, capture_output=True, timeout=DEADLINE)
    assert r.returncode == 0, r.stderr


def test_sorter_columns_of_shape_n_by_1_and_a_full_params_file(tmp_path):
    samples = np.array([300, 900, 1500, 2100], np.uint64)[:, None]
    channel_map = "[%s]" % ", ".join("-%d" % k for k in range(384))
    folder = sorter(tmp_path, samples, np.array([[0], [1], [0], [1]], np.int32),
                    "# written by a sorter\ndat_path = r'C:\\data\\x.bin'\n"
                    "n_channels_dat = 385\ndtype = 'int16'\noffset = 0\n"
                    "sample_rate = 30000.\nhp_filtered = False\n"
                    "channel_map = %s\nshape = (-1, (2, [3, {4: -5}]))\n" % channel_map)
    trains = tesm.load(folder)
    assert list(trains) == [0, 1]
    np.testing.assert_array_equal(trains[0], [0.01, 0.05])


def test_compressed_npz_of_real_times_is_not_a_bomb(tmp_path):
    rng = np.random.default_rng(1)
    times = np.sort(rng.uniform(0.0, 3600.0, 2_500_000))   # 20 MB, past the free size
    np.savez_compressed(tmp_path / "big.npz", a=times)
    np.testing.assert_array_equal(tesm.load(tmp_path / "big.npz")["a"], times)


def test_dedupe_removes_repeated_times(tmp_path):
    folder = duplicates(tmp_path)
    with pytest.warns(UserWarning, match="3 duplicate"):
        kept = tesm.load(folder)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        removed = tesm.load(folder, dedupe=True)
    expected = {0: [300, 300, 300, 1500, 3300], 1: [900, 2100, 2700, 2700, 3900]}
    for uid, samples in expected.items():
        np.testing.assert_array_equal(kept[uid], np.asarray(samples) / RATE)
        np.testing.assert_array_equal(removed[uid], np.unique(samples) / RATE)
    with pytest.raises(TypeError, match="dedupe='yes': must be True or False"):
        tesm.load({"a": [0.1]}, dedupe="yes")


def test_dedupe_on_the_command_line(tmp_path):
    folder = duplicates(tmp_path)
    r = subprocess.run([TESM, "analyze", str(folder), "--surrogates", "20", "--seed", "3",
                        "--dedupe", "-q", "--out", str(tmp_path / "r.json")],
                       capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    got = tesm.Analysis.from_json((tmp_path / "r.json").read_text())
    assert got.data["spikes"] == sum(t.size for t in tesm.load(folder, dedupe=True).values())
