"""Lagged patterns on the command line, run as a subprocess on files made
here: the lags in every output, and the results of tesm analyze --max-lag
through tesm mine and tesm show."""
import inspect
import json
import os

import numpy as np
import pytest

import tesm
from tesm import _engine
from test_cli import exe, run, write_npz  # noqa: F401  (exe: a fixture)

WIDTH = 0.003
LAGS = {"a": 0.0, "b": 0.0045, "c": 0.009}
LAGGED = "a@0 b@+4.5ms c@+9ms"
ARGS = ["--width", "3ms", "--surrogates", "40", "--seed", "4", "--cpus", "2"]

needs_lagged_analysis = pytest.mark.skipif(
    "max_lag" not in inspect.signature(tesm.analyze).parameters
    or not hasattr(_engine, "lagged_mine"),
    reason="this build has no lagged analysis (tesm.analyze(max_lag=), "
           "tesm._engine.lagged_mine)")


@pytest.fixture(scope="module")
def sequence():
    """Five units over 10 s at 6 Hz; a, b and c fire in that order, b 4.5 ms
    and c 9 ms after a, 9 times."""
    rng = np.random.default_rng(21)
    out = {u: list(rng.uniform(0.0, 10.0, rng.poisson(60))) for u in "abcde"}
    for t in np.linspace(0.5, 9.5, 9):
        for u, lag in LAGS.items():
            out[u].append(t + lag + rng.uniform(-0.0003, 0.0003))
    return {u: np.sort(np.array(v)) for u, v in out.items()}


def lagged_table(trains, base):
    """`base` (a pattern table) with the lagged pattern of `sequence` first,
    in the layout of a lagged analysis."""
    import pandas as pd
    occ = _engine.occurrences([trains[u] - lag for u, lag in LAGS.items()], WIDTH)
    rows = {"items": [tuple(LAGS)], "lags": [tuple(LAGS.values())],
            "delays": [(0.0, 0.00451, 0.00902)], "size": [3],
            "support": [float(np.sum(occ[:, 1] - occ[:, 0]) / WIDTH)],
            "occurrences": [len(occ)]}
    for col in base.columns:
        if col not in rows:
            rows[col] = [0.001]
    frame = pd.DataFrame({k: pd.Series(v, dtype=object if k in ("items", "lags", "delays")
                                       else None) for k, v in rows.items()})
    return frame.astype({c: base[c].dtype for c in base.columns if c != "items"})


@pytest.fixture(scope="module")
def made(tmp_path_factory, sequence):
    """The sequence as an npz file, and lagged results of it: a synchronous
    analysis of it given the table and parameters of a lagged one."""
    import dataclasses
    home = tmp_path_factory.mktemp("lagged")
    src = write_npz(home / "s.npz", sequence)
    sync = tesm.analyze(tesm.load(str(src)), width=WIDTH, surrogates=40, seed=4, cpus=2)
    table = lagged_table(tesm.load(str(src)), sync.patterns)
    result = dataclasses.replace(sync, patterns=table, significant=table,
                                 params={**sync.params, "max_lag": 0.01, "lag_step": 0.0015})
    (home / "r.json").write_text(result.to_json())
    return home, src, result


def test_show_lists_each_unit_with_its_lag(exe, tmp_path, made):
    home, src, result = made
    r = run(exe, "show", home / "r.json", "--input", src, "--plot", tmp_path / "f.png",
            "--report", tmp_path / "r.html")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == tesm.Analysis.from_json(
        (home / "r.json").read_text()).summary().strip()
    assert "(%s)" % LAGGED in r.stdout
    assert (tmp_path / "f.png").read_bytes().startswith(b"\x89PNG")
    page = (tmp_path / "r.html").read_text()
    assert LAGGED in page and ">max_lag<" in page and ">lag_step<" in page

    # A synchronous result shows as it always did.
    plain = tmp_path / "plain.json"
    sync = json.loads((home / "r.json").read_text())
    for frame in ("patterns", "significant"):
        for col in ("lags", "delays"):
            del sync[frame][col]
    del sync["params"]["max_lag"], sync["params"]["lag_step"]
    plain.write_text(json.dumps(sync))
    r = run(exe, "show", plain)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == tesm.Analysis.from_json(plain.read_text()).summary().strip()
    assert "@" not in r.stdout


@pytest.mark.parametrize("lagged", [True, False])
@pytest.mark.parametrize("name, sep", [("t.csv", ","), ("t.tsv", "\t")])
def test_the_table_has_a_row_per_unit_with_its_lag(exe, tmp_path, made, lagged, name, sep):
    import pandas as pd
    home, _, result = made
    doc = json.loads((home / "r.json").read_text())
    if not lagged:
        for col in ("lags", "delays"):
            del doc["patterns"][col]
    (tmp_path / "r.json").write_text(json.dumps(doc))
    r = run(exe, "show", "r.json", "--table", name, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    got = pd.read_csv(tmp_path / name, sep=sep)
    frame = result.patterns
    numbers = ["support", "occurrences", "pvalue", "pvalue_adjusted"]
    assert list(got.columns) == ["pattern", "size", *numbers, "unit"] + (
        ["lag", "delay"] if lagged else [])
    assert len(got) == sum(map(len, frame["items"]))
    for k, row in enumerate(frame.itertuples(index=False)):
        rows = got[got["pattern"] == k + 1]
        assert list(rows["unit"]) == list(row.items)
        assert (rows["size"] == row.size).all()
        for col in numbers:
            assert (rows[col] == getattr(row, col)).all(), col     # written exactly
        if lagged:
            assert list(rows["lag"]) == list(row.lags)
            assert list(rows["delay"]) == list(row.delays)


@pytest.mark.parametrize("change, message", [
    (lambda d: d["patterns"]["lags"].__setitem__(0, [0.0, 0.0045]),
     "patterns.lags[0]: expected a list of 3 entries, not a list of 2 entries"),
    (lambda d: d["patterns"]["lags"][0].__setitem__(1, -0.001),
     "patterns.lags[0][1]: expected a lag in seconds of at least 0, not -0.001"),
    (lambda d: d["significant"]["delays"][0].__setitem__(2, "soon"),
     "significant.delays[0][2]: expected a number, not 'soon'"),
    (lambda d: d["params"].__setitem__("max_lag", -1),
     "params.max_lag: expected a number of at least 0, not -1"),
    (lambda d: d["params"].__setitem__("lag_step", 0),
     "params.lag_step: expected a positive number, not 0"),
])
def test_damaged_lags_are_one_line(exe, tmp_path, made, change, message):
    doc = json.loads((made[0] / "r.json").read_text())
    change(doc)
    (tmp_path / "r.json").write_text(json.dumps(doc))
    r = run(exe, "show", "r.json", "--plot", "f.png", cwd=tmp_path)
    assert r.returncode == 2
    assert r.stderr == "tesm show: error: r.json: %s\n" % message
    assert not os.path.exists(tmp_path / "f.png")


def test_a_lagged_border_holds_for_its_lags(exe, tmp_path, made):
    home, src, _ = made
    for extra, message in (
            (["--max-lag", "20ms"], "the border holds for --max-lag 10ms, not --max-lag 20ms"),
            (["--lag-step", "1ms"], "the border holds for a lag step (--lag-step) of 1.5ms, "
                                    "not 1ms"),
            (["--max-lag", "0ms"], "the border holds for --max-lag 10ms, not --max-lag 0ms")):
        r = run(exe, "mine", src, "--border", home / "r.json", "--out", tmp_path / "m.json",
                *extra)
        assert r.returncode == 2
        assert r.stderr == "tesm mine: error: %s: %s\n" % (home / "r.json", message)
        assert not os.path.exists(tmp_path / "m.json")


@needs_lagged_analysis
def test_analyze_mine_and_show_with_lags(exe, tmp_path, sequence):
    src = write_npz(tmp_path / "s.npz", sequence)
    out = tmp_path / "r.json"
    r = run(exe, "analyze", src, *ARGS, "--max-lag", "10ms", "--out", out, "-q")
    assert r.returncode == 0, r.stderr
    want = tesm.analyze(tesm.load(str(src)), width=WIDTH, surrogates=40, seed=4, cpus=2,
                        max_lag=0.01)
    got = json.loads(out.read_text())
    assert {k: v for k, v in got.items() if k != "timings"} == \
        {k: v for k, v in json.loads(want.to_json()).items() if k != "timings"}
    assert got["params"]["max_lag"] == 0.01 and got["params"]["lag_step"] == WIDTH / 2
    items = [tuple(i) for i in got["patterns"]["items"]]
    assert tuple(LAGS) in items
    k = items.index(tuple(LAGS))
    assert got["patterns"]["lags"][k] == pytest.approx(list(LAGS.values()))

    # mine with the border of the analysis: its lags and its patterns
    mined = tmp_path / "m.json"
    r = run(exe, "mine", src, "--border", out, "--out", mined)
    assert r.returncode == 0, r.stderr
    assert LAGGED in r.stdout
    doc = json.loads(mined.read_text())
    assert doc["params"]["max_lag"] == 0.01 and doc["params"]["lag_step"] == WIDTH / 2
    for col in ("items", "lags", "delays", "size", "support", "occurrences"):
        assert doc["patterns"][col] == got["patterns"][col], col

    # and its figures and report, drawn from the lagged tables of the engine
    r = run(exe, "show", mined, "--input", src, "--plot", tmp_path / "f.svg",
            "--report", tmp_path / "r.html", "--table", tmp_path / "t.csv")
    assert r.returncode == 0, r.stderr
    assert LAGGED in r.stdout
    assert "lag (ms)" in (tmp_path / "f.svg").read_text()
    assert LAGGED in (tmp_path / "r.html").read_text()
    assert (tmp_path / "t.csv").read_text().splitlines()[0].endswith(",unit,lag,delay")


@needs_lagged_analysis
@pytest.mark.parametrize("target, code", [("frequent", "a"), ("s", "a"), ("maximal", "m")])
def test_the_lagged_search_takes_every_name_of_a_target(exe, tmp_path, sequence, target,
                                                        code):
    # The lagged search knows the codes a, c and m; the flag takes the others too.
    src = write_npz(tmp_path / "s.npz", sequence)
    r = run(exe, "analyze", src, *ARGS, "--max-lag", "9ms", "--target", target,
            "--out", tmp_path / "r.json", "-q")
    assert r.returncode == 0, r.stderr
    want = tesm.analyze(tesm.load(str(src)), width=WIDTH, surrogates=40, seed=4, cpus=2,
                        max_lag=0.009, target=code)
    got = tesm.Analysis.from_json((tmp_path / "r.json").read_text())
    assert got.patterns.equals(want.patterns) and got.significant.equals(want.significant)
    r = run(exe, "mine", src, "--border", tmp_path / "r.json", "--target", target,
            "--out", tmp_path / "m.json")
    assert r.returncode == 0, r.stderr
    mined = json.loads((tmp_path / "m.json").read_text())
    assert mined["patterns"]["items"] == json.loads(want.to_json())["patterns"]["items"]


def test_a_max_lag_of_0_is_the_synchronous_analysis(exe, tmp_path, sequence):
    src = write_npz(tmp_path / "s.npz", sequence)
    for name, extra in (("plain.json", []), ("zero.json", ["--max-lag", "0ms"])):
        r = run(exe, "analyze", src, *ARGS, "--out", tmp_path / name, "-q", *extra)
        assert r.returncode == 0, r.stderr
    plain, zero = (json.loads((tmp_path / n).read_text()) for n in ("plain.json", "zero.json"))
    assert "max_lag" not in zero["params"] and "lags" not in zero["patterns"]
    assert {k: v for k, v in zero.items() if k != "timings"} == \
        {k: v for k, v in plain.items() if k != "timings"}


def test_a_long_time_warns_about_its_unit_by_its_flag(exe, tmp_path, sequence):
    # On the command line the unit is written out: the warning names the
    # flag and the unit, not the keyword and seconds of the Python call.
    src = write_npz(tmp_path / "s.npz", sequence)
    r = run(exe, "analyze", src, "--width", "200ms", "--max-lag", "2s", "--surrogates", "20",
            "--seed", "4", "--cpus", "2", "--out", tmp_path / "r.json", "-q")
    assert r.returncode == 0, r.stderr
    lines = [line for line in r.stderr.splitlines() if "warning" in line]
    assert any("--width 200ms is a long coincidence window" in line for line in lines), lines
    assert any("--max-lag 2000ms is a long lag" in line for line in lines), lines
    assert not any("times are in seconds" in line for line in lines), lines
