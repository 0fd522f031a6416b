"""tesm.load on real objects and files made here: every source gives the same
checked form, and bad data is refused with the unit and the problem named."""
import math
import subprocess
import sys
from datetime import datetime, timezone

import numpy as np
import pandas as pd
import pytest

import tesm

neo = pytest.importorskip("neo")
pq = pytest.importorskip("quantities")
pynwb = pytest.importorskip("pynwb")

# The reference recording: unit id -> seconds (sorted).
REF = {3: [0.1, 0.25, 0.5], 7: [0.0125, 0.3], 9: [0.75]}


def assert_trains(got, expected):
    assert list(got) == list(expected)
    for uid, times in expected.items():
        arr = got[uid]
        assert type(uid) is type(next(k for k in got if k == uid))
        assert arr.dtype == np.float64 and arr.flags.c_contiguous and arr.ndim == 1
        np.testing.assert_array_equal(arr, np.asarray(times, dtype=float))


# ---------------------------------------------------------------- neo

def spiketrain(times_s, unit, name, t_start=0.0, **annotations):
    scale = {"s": 1.0, "ms": 1000.0}[unit]
    return neo.SpikeTrain(np.asarray(times_s) * scale, units=unit, t_start=t_start * scale,
                          t_stop=2.0 * scale, name=name, **annotations)


def test_neo_trains_in_ms_and_s_give_the_same_seconds():
    # The same recording in both units, starting at 10 ms: times come back
    # in seconds relative to that start.
    ms = {uid: [t * 1000 for t in ts] for uid, ts in REF.items()}
    in_ms = [neo.SpikeTrain(ts, units="ms", t_start=10.0, t_stop=2000.0, name=str(uid))
             for uid, ts in ms.items()]
    in_s = [neo.SpikeTrain(ts, units="s", t_start=0.01, t_stop=2.0, name=str(uid))
            for uid, ts in REF.items()]
    a, b = tesm.load(in_ms), tesm.load(in_s)
    assert list(a) == list(b) == ["3", "7", "9"]
    for uid in a:
        np.testing.assert_array_equal(a[uid], b[uid])
        np.testing.assert_allclose(a[uid], np.array(REF[int(uid)]) - 0.01, rtol=0, atol=1e-15)
    absolute = tesm.load(in_ms, relative=False)
    np.testing.assert_array_equal(absolute["3"], REF[3])


def test_neo_segment_block_and_annotations():
    seg1, seg2 = neo.Segment(), neo.Segment()
    seg1.spiketrains = [spiketrain(REF[3], "ms", "a", unit_id=3), spiketrain(REF[7], "s", "b", unit_id=7)]
    seg2.spiketrains = [spiketrain(REF[9], "ms", "c", unit_id=9)]
    block = neo.Block()
    block.segments = [seg1, seg2]
    assert_trains(tesm.load(seg1), {"a": REF[3], "b": REF[7]})
    assert_trains(tesm.load(block, annotation="unit_id"), REF)
    assert_trains(tesm.load(block, segment=1), {"c": REF[9]})
    # Unnamed trains are identified by their position.
    assert_trains(tesm.load([spiketrain(REF[3], "s", None), spiketrain(REF[9], "s", None)]),
                  {0: REF[3], 1: REF[9]})


# ---------------------------------------------------------------- NWB

def write_nwb(path, units):
    nwb = pynwb.NWBFile(session_description="test", identifier="tesm-test",
                        session_start_time=datetime(2024, 1, 1, tzinfo=timezone.utc))
    nwb.add_unit_column(name="label", description="unit label")
    for uid, (label, times) in units.items():
        nwb.add_unit(spike_times=times, id=uid, label=label)
    with pynwb.NWBHDF5IO(str(path), "w") as io:
        io.write(nwb)


def test_nwb_file_written_with_pynwb_reads_back(tmp_path):
    path = tmp_path / "rec.nwb"
    write_nwb(path, {uid: ("u%d" % uid, t) for uid, t in REF.items()})
    assert_trains(tesm.load(path), REF)
    assert_trains(tesm.load(str(path), id_column="label"), {"u%d" % k: v for k, v in REF.items()})
    with pynwb.NWBHDF5IO(str(path), "r") as io:
        assert_trains(tesm.load(io.read()), REF)


# ---------------------------------------------------------------- Kilosort / phy

def write_kilosort(folder, labels_file="cluster_group.tsv", rate=30000.0):
    """REF as sample numbers, interleaved in time order as a sorter writes them;
    cluster 7 is "mua", the others "good"."""
    events = sorted((round(t * rate), uid) for uid, ts in REF.items() for t in ts)
    np.save(folder / "spike_times.npy", np.array([[s] for s, _ in events], dtype=np.uint64))
    np.save(folder / "spike_clusters.npy", np.array([u for _, u in events], dtype=np.int32))
    (folder / "params.py").write_text(
        "dat_path = r'C:\\data\\rec.bin'\nn_channels_dat = 385\ndtype = 'int16'\n"
        f"offset = 0\nsample_rate = {rate}\nhp_filtered = False\n")
    if labels_file:
        column = "group" if labels_file == "cluster_group.tsv" else "KSLabel"
        (folder / labels_file).write_text(
            f"cluster_id\t{column}\n3\tgood\n7\tmua\n9\tgood\n")


@pytest.mark.parametrize("labels_file", ["cluster_group.tsv", "cluster_KSLabel.tsv"])
def test_kilosort_folder_with_label_filter(tmp_path, labels_file):
    write_kilosort(tmp_path, labels_file)
    assert_trains(tesm.load(tmp_path), REF)
    assert_trains(tesm.load(tmp_path, label="good"), {3: REF[3], 9: REF[9]})
    assert_trains(tesm.load(str(tmp_path), label=["mua"]), {7: REF[7]})


def test_kilosort_templates_stand_for_missing_clusters(tmp_path):
    write_kilosort(tmp_path, labels_file=None)
    (tmp_path / "spike_clusters.npy").rename(tmp_path / "spike_templates.npy")
    assert_trains(tesm.load(tmp_path), REF)


def test_kilosort_curated_labels_win_and_rate_override(tmp_path):
    write_kilosort(tmp_path, "cluster_KSLabel.tsv")
    (tmp_path / "cluster_group.tsv").write_text("cluster_id\tgroup\n3\tnoise\n7\tgood\n9\tnoise\n")
    assert list(tesm.load(tmp_path, label="good")) == [7]
    (tmp_path / "params.py").unlink()
    with pytest.raises(ValueError, match="sample_rate"):
        tesm.load(tmp_path)
    half = tesm.load(tmp_path, sample_rate=60000.0)
    np.testing.assert_array_equal(half[3], np.array(REF[3]) / 2)


# ---------------------------------------------------------------- tables and files

def long_frame():
    rows = sorted((t, uid) for uid, ts in REF.items() for t in ts)
    return pd.DataFrame({"unit": [u for _, u in rows], "time": [t for t, _ in rows]})


def test_dataframe_long_form():
    frame = long_frame()
    got = tesm.load(frame)
    assert_trains(got, {7: REF[7], 3: REF[3], 9: REF[9]})   # order of first appearance
    assert all(type(k) is int for k in got)
    wide = frame.assign(depth=1.0, ms=frame.time * 1000)
    assert_trains(tesm.load(wide, id_column="unit", time_column="ms", unit="ms"),
                  {7: REF[7], 3: REF[3], 9: REF[9]})
    delta = frame.assign(time=pd.to_timedelta(frame.time, unit="s"))
    assert_trains(tesm.load(delta), {7: REF[7], 3: REF[3], 9: REF[9]})


@pytest.mark.parametrize("name, sep, header", [("spikes.csv", ",", True), ("spikes.csv", ",", False),
                                               ("spikes.tsv", "\t", True), ("spikes.txt", ",", False)])
def test_csv_and_tsv_files(tmp_path, name, sep, header):
    frame = long_frame().assign(unit=lambda f: "n" + f.unit.astype(str))
    path = tmp_path / name
    frame.to_csv(path, sep=sep, header=header, index=False)
    assert_trains(tesm.load(path), {"n7": REF[7], "n3": REF[3], "n9": REF[9]})


# One row per spike of REF, in time order (units first seen: 7, 3, 9).
ROWS = sorted((t, uid) for uid, ts in REF.items() for t in ts)
BY_TIME = {7: REF[7], 3: REF[3], 9: REF[9]}


def rows(line, header=None, eol="\n"):
    """The text of a CSV file: `line(uid, time)` for each spike of REF."""
    body = [line(u, t) for t, u in ROWS]
    return eol.join(([header] if header is not None else []) + body) + eol


CSV_FILES = [
    # (id, file name, text, options); every one holds REF
    ("time-unit", "a.csv", rows(lambda u, t: f"{t!r},{u}", "time,unit"), {}),
    ("names-any-case", "a.csv", rows(lambda u, t: f"{t!r};{u}", "Spike Times;Cluster_ID"), {}),
    ("semicolon", "a.csv", rows(lambda u, t: f"{u};{t!r}", "unit;time"), {}),
    ("decimal-comma", "a.csv", rows(lambda u, t: f"{u};{t!r}".replace(".", ","), "neuron;t"),
     {}),
    ("tab-extra-column", "a.txt", rows(lambda u, t: f"{u}\t{t!r}\t-{u}.5",
                                       "cell\ttimestamps\tamplitude"), {}),
    ("pipe", "a.csv", rows(lambda u, t: f"{u}|{t!r}", "unit|t"), {}),
    ("whitespace", "a.txt", rows(lambda u, t: f"  {u}   {t!r}", "id spike_time"), {}),
    ("cluster-before-channel", "a.csv", rows(lambda u, t: f"1,{u},{t!r}",
                                             "channel,cluster,time"), {}),
    ("one-name-known", "a.csv", rows(lambda u, t: f"{u},{t!r}", "unit,when"), {}),
    ("quoted-bom-crlf", "a.csv", "\ufeff" + rows(lambda u, t: f'"{u}",{t!r}',
                                                 '"unit","time"', eol="\r\n"), {}),
    ("no-header", "a.csv", rows(lambda u, t: f"{u},{t!r}"), {}),
    ("no-header-whitespace", "a.dat", rows(lambda u, t: f"{u} {t!r}"), {}),
    ("sep-tab-as-typed", "a.csv", rows(lambda u, t: f"{u}\t{t!r}", "unit\ttime"),
     {"sep": "\\t"}),
    ("sep-space", "a.csv", rows(lambda u, t: f" {u}  {t!r}", "unit time"), {"sep": " "}),
    ("sep-expression", "a.csv", rows(lambda u, t: f"{u} ; {t!r}", "unit ; time"),
     {"sep": r"\s*;\s*"}),
]


@pytest.mark.parametrize("name, text, kwargs", [c[1:] for c in CSV_FILES],
                         ids=[c[0] for c in CSV_FILES])
def test_csv_columns_by_name_and_separator_detected(tmp_path, name, text, kwargs):
    path = tmp_path / name
    path.write_bytes(text.encode("utf-8"))
    assert_trains(tesm.load(path, format="csv", **kwargs), BY_TIME)


def test_csv_read_from_a_pipe_in_one_pass():
    # More than a pipe holds at once: a second open of /dev/stdin would find
    # the rows read by the first gone.
    n = 30000
    text = "time,unit\n" + "".join(f"{i * 1e-4!r},{i % 3}\n" for i in range(n))
    code = ("import tesm; t = tesm.load('/dev/stdin', format='csv'); "
            "print(sorted(t), sum(a.size for a in t.values()), t[1][:2].tolist())")
    out = subprocess.run([sys.executable, "-c", code], input=text, capture_output=True,
                         text=True, check=True, timeout=300)
    assert out.stdout.split("\n")[0] == "[0, 1, 2] %d [0.0001, 0.0004]" % n


def test_frame_columns_by_name():
    # A frame with the time first is read by its names, not positions.
    frame = long_frame()[["time", "unit"]].assign(depth=5.0)
    assert_trains(tesm.load(frame), BY_TIME)
    unnamed = long_frame().set_axis(["who", "when"], axis=1)
    assert_trains(tesm.load(unnamed), BY_TIME)          # two columns: by position


def test_npz_file(tmp_path):
    path = tmp_path / "trains.npz"
    np.savez(path, **{"u%d" % k: np.array(v) * 1000 for k, v in REF.items()})
    assert_trains(tesm.load(path, unit="ms"), {"u%d" % k: v for k, v in REF.items()})


class Sorting:
    """Shaped like a SpikeInterface sorting: frames per unit and segment."""

    def __init__(self, segments, rate=20000.0):
        self.segments, self.rate = segments, rate

    def get_unit_ids(self):
        return np.array(list(self.segments[0]))

    def get_num_segments(self):
        return len(self.segments)

    def get_sampling_frequency(self):
        return self.rate

    def get_unit_spike_train(self, unit_id, segment_index=None):
        return np.array([round(t * self.rate) for t in self.segments[segment_index][unit_id]],
                        dtype=np.int64)


def test_spikeinterface_like_sorting():
    assert_trains(tesm.load(Sorting([REF])), REF)
    two = Sorting([REF, {3: [0.5], 7: [], 9: [0.25]}])
    with pytest.raises(ValueError, match="2 segments.*segment="):
        tesm.load(two)
    assert_trains(tesm.load(two, segment=1), {3: [0.5], 7: [], 9: [0.25]})


def test_spikeinterface_numpy_sorting():
    si = pytest.importorskip("spikeinterface.core")
    rate = 20000.0

    def frames(trains):
        return {u: np.round(np.array(t) * rate).astype(np.int64) for u, t in trains.items()}

    later = {3: [0.5], 7: [], 9: [0.25]}
    assert_trains(tesm.load(si.NumpySorting.from_unit_dict(frames(REF), rate)), REF)
    two = si.NumpySorting.from_unit_dict([frames(REF), frames(later)], rate)
    assert_trains(tesm.load(two, segment=1), later)
    with pytest.raises(ValueError, match="2 segments"):
        tesm.load(two)


def test_pynapple_objects():
    nap = pytest.importorskip("pynapple")
    span = nap.IntervalSet(0.0, 2.0)

    def ts(times):
        return nap.Ts(t=np.array(times), time_support=span)

    group = nap.TsGroup({uid: ts(t) for uid, t in REF.items()}, time_support=span)
    assert_trains(tesm.load(group), REF)              # the keys are the unit ids
    assert_trains(tesm.load(ts(REF[3])), {0: REF[3]})
    tsd = nap.Tsd(t=np.array(REF[3]), d=np.array([5.0, 6.0, 7.0]), time_support=span)
    assert_trains(tesm.load(tsd), {0: REF[3]})        # the timestamps, not the values
    assert_trains(tesm.load({"a": ts(REF[7])}), {"a": REF[7]})
    for source in (group, {"a": ts(REF[7])}):
        with pytest.raises(ValueError, match="ambiguous units: pynapple"):
            tesm.load(source, unit="ms")


def test_neo_relative_and_absolute_times():
    st = neo.SpikeTrain([5.1, 5.25], units="s", t_start=5000.0 * pq.ms, t_stop=6.0 * pq.s,
                        name="a")
    np.testing.assert_allclose(tesm.load(st)["a"], [0.1, 0.25], rtol=0, atol=1e-12)
    assert_trains(tesm.load(st, relative=False), {"a": [5.1, 5.25]})
    assert_trains(tesm.load([st], format="neo", relative=True, annotation=None),
                  tesm.load(st))


@pytest.mark.parametrize("source, kwargs, expected", [
    ({"a": [100, 250], "b": (500.0,)}, {"unit": "ms"}, {"a": [0.1, 0.25], "b": [0.5]}),
    ({"a": np.array([1, 2], dtype=np.int32)}, {"unit": 0.5}, {"a": [0.5, 1.0]}),
    ([("a", [0.1]), ("b", np.array([0.2]))], {}, {"a": [0.1], "b": [0.2]}),
    ([[0.1, 0.2], [0.3]], {}, {0: [0.1, 0.2], 1: [0.3]}),
    (np.array([0.1, 0.2]), {}, {0: [0.1, 0.2]}),
    ({np.int64(4): [0.1]}, {}, {4: [0.1]}),
], ids=["dict-ms", "int-scale", "pairs", "list-of-trains", "one-array", "numpy-id"])
def test_arrays_lists_and_dicts(source, kwargs, expected):
    got = tesm.load(source, **kwargs)
    assert_trains(got, expected)
    assert all(type(k) is not np.int64 for k in got)


def test_quantities_arrays_are_rescaled():
    got = tesm.load({"a": np.array([100.0, 250.0]) * pq.ms, "b": np.array([0.5]) * pq.s})
    assert_trains(got, {"a": [0.1, 0.25], "b": [0.5]})


def test_unsorted_times_are_sorted_with_a_warning():
    with pytest.warns(UserWarning, match="'b'.*not sorted") as record:
        got = tesm.load({"a": [0.1, 0.2], "b": [0.3, 0.1, 0.2]})
    assert record[0].filename == __file__
    assert_trains(got, {"a": [0.1, 0.2], "b": [0.1, 0.2, 0.3]})
    with pytest.warns(UserWarning, match="duplicate") as record:
        tesm.load({"a": [0.1, 0.1, 0.2]})     # equal times are sorted: only the repeat warns
    assert not [w for w in record if "not sorted" in str(w.message)]


def test_result_does_not_share_the_callers_arrays():
    times = np.array([0.1, 0.2])
    got = tesm.load({"a": times})
    got["a"][0] = 5.0
    assert times[0] == 0.1


# ---------------------------------------------------------------- bad data

def neo_pair_same_name():
    return [spiketrain([0.1], "s", "u1"), spiketrain([0.2], "ms", "u1")]


BAD = [
    ("nan", lambda: {"u1": [0.1, math.nan]}, {}, ValueError, r"'u1'.*NaN"),
    ("inf", lambda: {"u2": np.array([0.1, np.inf])}, {}, ValueError, r"'u2'.*infinite"),
    ("nan-frame", lambda: pd.DataFrame({"u": ["x", "y"], "t": [0.1, math.nan]}), {},
     ValueError, r"'y'.*NaN"),
    ("strings", lambda: {"u3": ["0.1", "0.2"]}, {}, TypeError, r"'u3'.*not numbers"),
    ("none", lambda: {"u4": [0.1, None]}, {}, TypeError, r"'u4'.*not numbers"),
    ("scalar", lambda: {"u5": 0.3}, {}, TypeError, r"'u5'.*sequence"),
    ("string-in-frame", lambda: pd.DataFrame({"u": ["x", "u6"], "t": [0.1, "abc"]}), {},
     TypeError, r"'u6'.*'abc'.*not a number"),
    ("duplicate-pairs", lambda: [("a", [0.1]), ("a", [0.2])], {}, ValueError, r"duplicate.*'a'"),
    ("duplicate-neo", neo_pair_same_name, {}, ValueError, r"duplicate.*'u1'"),
    ("empty", lambda: {}, {}, ValueError, "empty recording"),
    ("no-spikes", lambda: {"a": [], "b": np.array([])}, {}, ValueError, "empty recording"),
    ("unknown-unit", lambda: {"a": [1.0]}, {"unit": "hours"}, ValueError, "unknown time unit"),
    ("unit-for-neo", lambda: [spiketrain([0.1], "ms", "a")], {"unit": "ms"}, ValueError,
     "ambiguous units"),
    ("unit-for-quantities", lambda: {"a": [1.0] * pq.ms}, {"unit": "ms"}, ValueError,
     "ambiguous units"),
    ("mixed-quantities", lambda: {"a": [1.0] * pq.ms, "b": [0.5]}, {}, ValueError,
     r"'b'.*ambiguous units"),
    ("2d-array", lambda: np.zeros((3, 2)), {}, ValueError, "ambiguous array"),
    ("frame-columns", lambda: pd.DataFrame({"a": [1], "b": [0.1], "c": [2]}), {}, ValueError,
     "id_column"),
    ("frame-missing-id", lambda: pd.DataFrame({"u": ["x", None], "t": [0.1, 0.2]}), {},
     ValueError, "missing unit identifier"),
    ("format", lambda: {"a": [0.1]}, {"format": "xls"}, ValueError, "unknown format"),
    ("not-trains", lambda: 5, {}, TypeError, "cannot read spike trains"),
]


@pytest.mark.parametrize("make, kwargs, exc, match", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_data_is_refused_with_unit_and_problem(make, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        tesm.load(make(), **kwargs)


def test_bad_files(tmp_path):
    write_nwb(tmp_path / "dup.nwb", {1: ("same", [0.1]), 2: ("same", [0.2])})
    with pytest.raises(ValueError, match="duplicate.*'same'"):
        tesm.load(tmp_path / "dup.nwb", id_column="label")
    (tmp_path / "ks").mkdir()
    write_kilosort(tmp_path / "ks", labels_file=None)
    with pytest.raises(ValueError, match="cluster_group.tsv or cluster_KSLabel.tsv"):
        tesm.load(tmp_path / "ks", label="good")
    with pytest.raises(ValueError, match="spike_times.npy"):
        tesm.load(tmp_path)
    with pytest.raises(ValueError, match="format="):
        tesm.load(tmp_path / "rec.xyz")


def test_nwb_files_are_recognised_by_their_signature(tmp_path):
    h5py = pytest.importorskip("h5py")
    # A user block before the HDF5 data: the signature is at byte 512.
    nwb = pynwb.NWBFile(session_description="test", identifier="tesm-test",
                        session_start_time=datetime(2024, 1, 1, tzinfo=timezone.utc))
    nwb.add_unit(spike_times=REF[3], id=3)
    with h5py.File(tmp_path / "block.nwb", "w", userblock_size=512) as f:
        with pynwb.NWBHDF5IO(file=f, mode="w") as io:
            io.write(nwb)
    assert (tmp_path / "block.nwb").read_bytes()[512:520] == b"\x89HDF\r\n\x1a\n"
    assert_trains(tesm.load(tmp_path / "block.nwb"), {3: REF[3]})
    with h5py.File(tmp_path / "plain.h5", "w") as f:
        f["x"] = [1.0]
    with pytest.raises(ValueError, match="plain.h5: an HDF5 file but not a readable NWB"):
        tesm.load(tmp_path / "plain.h5", format="nwb")


# ---------------------------------------------------------------- optional dependencies

@pytest.mark.parametrize("module, extra, call", [
    ("pynwb", "nwb", lambda p: tesm.load(p / "x.nwb")),
    ("neo", "neo", lambda p: tesm.load_neo([])),
])
def test_missing_optional_dependency_names_the_extra(monkeypatch, tmp_path, module, extra, call):
    monkeypatch.setitem(sys.modules, module, None)     # makes the import fail
    with pytest.raises(ImportError, match=r"pip install 'tsmovl\[%s\]'" % extra):
        call(tmp_path)


def test_import_stays_light():
    code = ("import sys, tesm; heavy = {'pandas', 'neo', 'pynwb', 'quantities', 'h5py'}; "
            "print(sorted(heavy & set(sys.modules)))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
