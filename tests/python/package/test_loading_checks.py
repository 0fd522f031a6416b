"""What tesm.load says about doubtful input, on real objects and files made
here: the warning when times are probably not seconds, and the messages of
refused input, which name options as the caller knows them (keywords from
Python, flags from the command line)."""
import re
import warnings
from datetime import datetime, timezone

import numpy as np
import pandas as pd
import pytest

import tesm
from tesm._options import flag_names

neo = pytest.importorskip("neo")
pynwb = pytest.importorskip("pynwb")

RATE = 30000.0


def poisson(rng, rate, duration, refractory=0.002):
    """Sorted spike times (s) of a Poisson train with a dead time."""
    n = int(rate * duration * 2) + 10
    times = np.cumsum(refractory + rng.exponential(1.0 / rate, n))
    return times[times < duration]


def recording(seed=1, units=5, rate=10.0, duration=10.0):
    rng = np.random.default_rng(seed)
    return {"u%d" % k: poisson(rng, rate, duration) for k in range(units)}


def write_nwb(path, trains):
    nwb = pynwb.NWBFile(session_description="test", identifier="tesm-test",
                        session_start_time=datetime(2024, 1, 1, tzinfo=timezone.utc))
    for k, times in enumerate(trains.values()):
        nwb.add_unit(spike_times=np.asarray(times, dtype=float), id=k)
    with pynwb.NWBHDF5IO(str(path), "w") as io:
        io.write(nwb)
    return path


def write_kilosort(folder, trains, rate=RATE, params=True, clusters=True):
    folder.mkdir(exist_ok=True)
    samples = np.concatenate([np.round(np.asarray(t) * RATE) for t in trains.values()])
    ids = np.concatenate([np.full(len(t), k) for k, t in enumerate(trains.values())])
    order = np.argsort(samples, kind="stable")
    np.save(folder / "spike_times.npy", samples[order].astype(np.uint64))
    if clusters:
        np.save(folder / "spike_clusters.npy", ids[order].astype(np.int32))
    if params:
        (folder / "params.py").write_text(f"dtype = 'int16'\nsample_rate = {rate!r}\n")
    return folder


def scaled(trains, factor):
    return {u: np.asarray(t) * factor for u, t in trains.items()}


def in_npz(tmp, trains):
    np.savez(tmp / "t.npz", **trains)
    return tmp / "t.npz"


def in_csv(tmp, trains, header=False):
    rows = sorted((t, u) for u, ts in trains.items() for t in ts)
    text = "".join("%s,%s\n" % (u, t if isinstance(t, np.integer) else repr(float(t)))
                   for t, u in rows)
    (tmp / "t.csv").write_text(("unit,time\n" if header else "") + text)
    return tmp / "t.csv"


def neo_trains(trains, units):
    return [neo.SpikeTrain(t, units=units, t_stop=max(t) + 1, name=u)
            for u, t in trains.items()]


def ts_group(trains):
    nap = pytest.importorskip("pynapple")
    return nap.TsGroup({k: nap.Ts(t=np.asarray(t)) for k, t in enumerate(trains.values())})


def slow_units(seed=2):
    # 1 Hz over 1000 s, and one unit at 0.02 Hz among them.
    rng = np.random.default_rng(seed)
    trains = {"u%d" % k: poisson(rng, 1.0, 1000.0) for k in range(3)}
    trains["slow"] = poisson(rng, 0.02, 3000.0)
    return trains


# The advice of the warning: a unit to pass, or a fixed remedy for sources
# that carry their own units (then the option named, if any).
def unit_advice(u):
    return {"py": f"pass unit='{u}'", "cli": f"pass --time-unit {u}"}


SCALE_CASES = [
    # (id, make(tmp) -> (source, kwargs), what the times look like or None, advice)
    ("ms-dict", lambda tmp: (scaled(recording(), 1e3), {}), "milliseconds", unit_advice("ms")),
    ("us-npz", lambda tmp: (in_npz(tmp, scaled(recording(), 1e6)), {}), "microseconds",
     unit_advice("us")),
    ("samples-csv", lambda tmp: (in_csv(tmp, {u: np.round(t * RATE).astype(int)
                                              for u, t in recording().items()}), {}),
     "sample counts or whole milliseconds",
     {"py": "pass unit='ms', or for sample counts the sampling period in seconds to unit=",
      "cli": "pass --time-unit ms, or for sample counts the sampling period in seconds "
             "to --time-unit"}),
    ("whole-ms-frame", lambda tmp: (pd.DataFrame(
        [(u, round(t * 1e3)) for u, ts in recording().items() for t in ts],
        columns=["unit", "time"]), {}), "sample counts or whole milliseconds",
     unit_advice("ms")),
    ("ms-2-hours", lambda tmp: (scaled(recording(units=2, rate=1.0, duration=7200.0), 1e3),
                                {}), "milliseconds", unit_advice("ms")),
    ("us-as-ms", lambda tmp: (scaled(recording(), 1e6), {"unit": "ms"}), "microseconds",
     unit_advice("us")),
    ("nwb-in-ms", lambda tmp: (write_nwb(tmp / "r.nwb", scaled(recording(), 1e3)), {}),
     "milliseconds", {"py": "NWB files hold seconds", "cli": "NWB files hold seconds"}),
    ("kilosort-wrong-rate", lambda tmp: (write_kilosort(tmp / "ks", recording(), rate=30.0),
                                         {}), "milliseconds",
     {"py": r"check the sampling rate \(30 Hz; sample_rate=\)",
      "cli": r"check the sampling rate \(30 Hz; --sample-rate\)"}),
    ("neo-ms-labelled-s", lambda tmp: (neo_trains(scaled(recording(), 1e3), "s"), {}),
     "milliseconds", {"py": "check the units", "cli": "check the units"}),
    ("pynapple-in-ms", lambda tmp: (ts_group(scaled(recording(), 1e3)), {}), "milliseconds",
     {"py": "pynapple times are seconds", "cli": "pynapple times are seconds"}),
    # Seconds, which must not warn.
    ("seconds", lambda tmp: (recording(units=8, duration=100.0), {}), None, None),
    ("slow-units", lambda tmp: (slow_units(), {}), None, None),
    ("periodic-1-hz", lambda tmp: ({"a": np.arange(1000.0), "b": np.arange(1000.0) + 0.5},
                                   {}), None, None),
    ("short-recording", lambda tmp: (recording(units=3, rate=40.0, duration=0.5), {}),
     None, None),
    ("single-sparse-unit", lambda tmp: ({"a": [12.5, 340.25, 800.0, 1500.5, 2999.0]}, {}),
     None, None),
    ("sparse-unit-40-spikes", lambda tmp: ({"a": poisson(np.random.default_rng(3), 0.01,
                                                         4000.0)}, {}), None, None),
    ("few-whole-numbers", lambda tmp: ({"a": np.arange(30), "b": [2, 40, 600]}, {}),
     None, None),
    ("20-hours", lambda tmp: (recording(units=1, rate=2.0, duration=20 * 3600.0), {}),
     None, None),
    ("ms-given-ms", lambda tmp: (in_csv(tmp, scaled(recording(), 1e3), header=True),
                                 {"unit": "ms"}), None, None),
    ("kilosort", lambda tmp: (write_kilosort(tmp / "ks", recording()), {}), None, None),
    ("neo-in-ms", lambda tmp: (neo_trains(scaled(recording(), 1e3), "ms"), {}), None, None),
]


@pytest.mark.parametrize("rendering", ["py", "cli"])
@pytest.mark.parametrize("make, looks, advice", [c[1:] for c in SCALE_CASES],
                         ids=[c[0] for c in SCALE_CASES])
def test_times_that_are_probably_not_seconds_warn(tmp_path, make, looks, advice, rendering):
    source, kwargs = make(tmp_path)
    current = {"ms": "milliseconds"}.get(kwargs.get("unit"), "seconds")   # what was given
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        if rendering == "cli":
            with flag_names():
                trains = tesm.load(source, **kwargs)
        else:
            trains = tesm.load(source, **kwargs)
    scale = [w for w in record if "times look like" in str(w.message)]
    assert trains
    if looks is None:
        assert scale == []
        return
    assert len(scale) == 1
    text = str(scale[0].message)
    assert scale[0].category is UserWarning and scale[0].filename == __file__
    assert text.startswith(f"times look like {looks}, not {current}: ")
    assert re.search(advice[rendering], text), text


def test_time_scale_warning_names_its_sign():
    # Each sign, as the message tells it.
    rec = recording()
    cases = [(scaled(rec, 1e3), r"shortest interval .* typical unit is \d"),
             (scaled(rec, 1e6), r"the times span \d\.\d+e\+06 s \(1\d\d days\)"),
             ({u: np.round(t * RATE) for u, t in rec.items()}, "every time is a whole number")]
    for source, sign in cases:
        with pytest.warns(UserWarning, match=sign):
            tesm.load(source)


# ---------------------------------------------------------------- messages

def ks_folder(tmp, **kwargs):
    return write_kilosort(tmp / "ks", {"a": [0.1, 0.2], "b": [0.3]}, **kwargs)


def ks_labelled(tmp):
    folder = ks_folder(tmp)
    (folder / "cluster_group.tsv").write_text("cluster_id\tgroup\n0\tgood\n1\tmua\n")
    return folder


def ks_params(text):
    def make(tmp):
        folder = ks_folder(tmp, params=False)
        (folder / "params.py").write_text(text)
        return folder
    return make


def text_file(name, text):
    def make(tmp):
        (tmp / name).write_text(text)
        return tmp / name
    return make


def block(tmp):
    b = neo.Block()
    b.segments = [neo.Segment(), neo.Segment()]
    for seg in b.segments:
        seg.spiketrains = [neo.SpikeTrain([0.1], units="s", t_stop=1.0, name="a")]
    return b


def two_segment_sorting(tmp):
    si = pytest.importorskip("spikeinterface.core")
    return si.NumpySorting.from_unit_dict([{"a": np.array([10])}, {"a": np.array([20])}],
                                          sampling_frequency=1000.0)


# (id, make(tmp) -> source, kwargs, exception, match from Python, match from
# the command line); None: the same text.
MESSAGES = [
    ("kilosort-no-clusters", lambda tmp: ks_folder(tmp, clusters=False), {}, ValueError,
     r"ks: neither spike_clusters\.npy nor spike_templates\.npy", None),
    ("kilosort-no-params", lambda tmp: ks_folder(tmp, params=False), {}, ValueError,
     r"ks: no params\.py, so no sampling rate; pass sample_rate=$",
     r"ks: no params\.py, so no sampling rate; pass --sample-rate$"),
    ("params-without-rate", ks_params("dtype = 'int16'\n"), {}, ValueError,
     r"ks: params\.py has no sample_rate; pass sample_rate=$", r"--sample-rate$"),
    ("params-syntax-error", ks_params("dtype = 'int16'\nsample_rate = 30000.0 +\n"), {},
     ValueError, r"ks.params\.py, line 2: cannot parse the file", None),
    ("params-not-literal", ks_params("sample_rate = 3e4 * 1\n"), {}, ValueError,
     r"params\.py, line 1: sample_rate is not a literal number; pass sample_rate=$",
     r"pass --sample-rate$"),
    ("params-zero-rate", ks_params("sample_rate = 0\n"), {}, ValueError,
     r"params\.py, line 1: sample_rate = 0: a sampling rate must be a finite positive number", None),
    ("kilosort-label-file", ks_folder, {"label": "good"}, ValueError,
     r"ks: label= needs cluster_group\.tsv", r"ks: --label needs cluster_group\.tsv"),
    ("kilosort-no-such-label", ks_labelled, {"label": "great"}, ValueError,
     r"empty recording: no cluster labelled \['great'\] \(label=\); the labels in "
     r"cluster_group\.tsv are \['good', 'mua'\]", r"\(--label\)"),
    ("kilosort-bad-rate", ks_folder, {"sample_rate": -1.0}, ValueError,
     r"sample_rate=-1\.0: a sampling rate must be", r"--sample-rate -1\.0: a sampling rate"),
    ("nwb-from-csv", text_file("x.csv", "unit,time\n1,0.1\n"), {"format": "nwb"}, ValueError,
     r"x\.csv: not an HDF5 file .*expected an NWB \(HDF5\) file", None),
    ("nwb-unit", lambda tmp: write_nwb(tmp / "r.nwb", {"a": [0.1]}), {"unit": "ms"},
     ValueError, r"ambiguous units: NWB files .* so unit='ms' cannot apply",
     r"so --time-unit ms cannot apply"),
    ("nwb-id-column", lambda tmp: write_nwb(tmp / "r.nwb", {"a": [0.1]}),
     {"id_column": "name"}, ValueError, r"id_column='name': no such column in the Units",
     r"--id-column name: no such column"),
    ("csv-unknown-header", text_file("x.csv", "a,b,c\n1,0.1,3\n"), {}, ValueError,
     r"x\.csv: cannot tell the unit column and the time column among the columns "
     r"\['a', 'b', 'c'\]: name them with id_column= and time_column=",
     r"name them with --id-column and --time-column"),
    ("csv-missing-column", text_file("x.csv", "unit,time\n1,0.1\n"), {"time_column": "t_ms"},
     ValueError, r"x\.csv: time_column='t_ms': no such column; the columns are "
     r"\['unit', 'time'\]", r"--time-column t_ms: no such column"),
    ("csv-not-split", text_file("x.csv", "0.1\n0.2\n"), {}, ValueError,
     r"x\.csv: cannot split line 1 \('0\.1'\) .*tried semicolon, comma, pipe, tab, "
     r"whitespace; pass sep=$", r"pass --sep$"),
    ("csv-wrong-sep", text_file("x.csv", "unit,time\n1,0.1\n"), {"sep": ";"}, ValueError,
     r"with the separator ';'; pass another sep=$", r"pass another --sep$"),
    ("csv-ragged", text_file("x.csv", "unit,time\n1,0.1\n2,0.2,9\n"), {}, ValueError,
     r"x\.csv: cannot read the file with the separator ',': .*line 3", None),
    ("csv-no-header-3-columns", text_file("x.csv", "1,0.1,5\n"), {}, ValueError,
     r"x\.csv: 3 columns and no header line", None),
    ("neo-segment", block, {"segment": 5}, ValueError,
     r"segment=5: the Block has 2 segments", r"--segment 5: the Block has 2 segments"),
    ("neo-duplicates", block, {}, ValueError,
     r"duplicate unit identifier 'a'.*another annotation= or a single segment=$",
     r"another --annotation or a single --segment$"),
    ("neo-annotation", block, {"annotation": "unit_id"}, ValueError,
     r"annotation='unit_id': spike train 0 \('a'\) has no such annotation",
     r"--annotation unit_id: spike train 0"),
    ("neo-unit", block, {"unit": "ms"}, ValueError, r"so unit='ms' cannot apply",
     r"so --time-unit ms cannot apply"),
    ("sorting-segments", two_segment_sorting, {}, ValueError,
     r"the sorting has 2 segments; choose one with segment=$", r"with --segment$"),
    ("sorting-bad-segment", two_segment_sorting, {"segment": 2}, ValueError,
     r"segment=2: the sorting has 2 segments", r"--segment 2: the sorting"),
    ("pynapple-unit", lambda tmp: ts_group({3: [0.1, 0.2]}), {"unit": "ms"}, ValueError,
     r"pynapple objects carry their own time unit, so unit='ms'", r"so --time-unit ms"),
    ("unknown-unit", lambda tmp: {"a": [0.1]}, {"unit": "hours"}, ValueError,
     r"unit='hours': unknown time unit", r"--time-unit hours: unknown time unit"),
    ("unknown-format", lambda tmp: tmp / "x.xyz", {}, ValueError,
     r"x\.xyz: cannot tell the format from the name; pass format=$", r"pass --format$"),
    ("folder-format", lambda tmp: tmp, {}, ValueError,
     r"a folder without spike_times\.npy; pass format= to", r"pass --format to"),
    ("bad-format", lambda tmp: {"a": [0.1]}, {"format": "xls"}, ValueError,
     r"format='xls': unknown format", r"--format xls: unknown format"),
    ("relative-for-csv", text_file("x.csv", "unit,time\n1,0.1\n"), {"relative": False},
     TypeError, r"relative= does not apply to csv data; it applies to neo data",
     r"--relative/--absolute does not apply to csv data"),
    ("option-nobody-has", lambda tmp: {"a": [0.1]}, {"colour": "red"}, TypeError,
     r"unknown option colour=$", r"unknown option --colour$"),
]


@pytest.mark.parametrize("rendering", ["py", "cli"])
@pytest.mark.parametrize("make, kwargs, exc, py, cli", [m[1:] for m in MESSAGES],
                         ids=[m[0] for m in MESSAGES])
def test_messages_name_the_problem_and_the_option(tmp_path, make, kwargs, exc, py, cli,
                                                  rendering):
    source = make(tmp_path)
    pattern = cli if rendering == "cli" and cli is not None else py
    with pytest.raises(exc, match=pattern) as info:
        if rendering == "cli":
            with flag_names():
                tesm.load(source, **kwargs)
        else:
            tesm.load(source, **kwargs)
    message = str(info.value)
    # The path is named once, and the other rendering of an option never shows.
    assert message.count(str(tmp_path)) <= 1
    if rendering == "cli":
        assert not re.search(r"\b(unit|sample_rate|id_column|time_column|sep|segment|"
                             r"label|format|annotation)=", message), message
    else:
        assert "--" not in message


def test_params_file_is_never_run(tmp_path):
    folder = ks_folder(tmp_path, params=False)
    marker = tmp_path / "ran"
    (folder / "params.py").write_text(
        f"import pathlib\npathlib.Path({str(marker)!r}).touch()\n"
        f"sample_rate = __import__('pathlib').Path({str(marker)!r}).touch() or 30000.0\n")
    with pytest.raises(ValueError, match="line 3: sample_rate is not a literal number"):
        tesm.load(folder)
    assert not marker.exists()
    # A literal rate beside code that is not run.
    (folder / "params.py").write_text(f"import os\nos.remove({str(folder)!r})\n"
                                      "sample_rate = 30000.0\n")
    assert list(tesm.load(folder)) == [0, 1]
