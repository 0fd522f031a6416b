"""tesm.analyze against the hand-chained extension calls, its result object,
reproducibility, the precision check, and tesm.occurrences against the
overlap support that tesmira reports."""
import dataclasses
import json
import re
import os
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

import tesm
import tsmovl

# The surrogate-maximum border, which the hand-chained calls below rebuild.
PARAMS = dict(width=0.003, surrogates=300, surr="p", sigma=0.005, seed=42, cpus=2, alpha=None,
              reduce="S")


@pytest.fixture(scope="module")
def result(assembly_trains):
    return tesm.analyze(assembly_trains, **PARAMS)


def pattern_set(frame):
    return {(frozenset(items), support) for items, support in zip(frame["items"], frame["support"])}


def test_finds_exactly_the_injected_assemblies(result, example):
    injected = {frozenset("n%02d" % n for n in g) for g in example.ASSEMBLIES}
    assert {frozenset(items) for items in result.patterns["items"]} == injected
    assert list(result.patterns.columns) == ["items", "size", "support", "occurrences",
                                             "pvalue"]
    assert result.patterns["size"].tolist() == [len(i) for i in result.patterns["items"]]


def test_equals_the_hand_chained_calls(result, assembly_trains):
    # Surrogate by surrogate: the border of each one's spectrum of all sets,
    # then per size the largest over the surrogates.
    borders = [tsmovl.psp2bdr(tsmovl.genpsp(assembly_trains, "a", 0.003, 2, zmin=2,
                                            report="=", cnt=1, surr="p", sigma=0.005,
                                            seed=s, cpus=1))
               for s in tesm.surrogate_seeds(42, 300)]
    border = [max(b[z] if z < len(b) else 0.0 for b in borders)
              for z in range(max(len(b) for b in borders))]
    pats = tsmovl.tesmira(assembly_trains, "c", 0.003, 2, zmin=2, border=border)
    reduced = tsmovl.patred(pats, "S", border)
    assert result.seeds == tesm.surrogate_seeds(42, 300)
    assert result.border == border
    assert tsmovl.psp2bdr(result.spectrum) == border
    assert pattern_set(result.significant) == {(frozenset(i), s) for i, s in pats}
    assert pattern_set(result.patterns) == {(frozenset(i), s) for i, s in reduced}
    assert len(result.significant) == len(pats) and len(result.patterns) == len(reduced)


def test_provenance_data_summary_and_timings(result, assembly_trains):
    assert result.params == dict(width=0.003, supp=2.0, zmin=2, zmax=None, target="c",
                                 surrogates=300, surr="p", rand="u", sigma=0.005,
                                 delta=0.03, reduce="S", addis=True, seed=42, cpus=2,
                                 alpha=None, correction="minp", chunk=None, mix=0.0)
    assert result.version == tesm.__version__
    spikes = sum(len(t) for t in assembly_trains.values())
    first = min(min(t) for t in assembly_trains.values())
    last = max(max(t) for t in assembly_trains.values())
    d = result.data
    assert (d["units"], d["spikes"], d["t_start"], d["t_stop"]) == (30, spikes, first, last)
    assert d["duration"] == last - first
    assert d["rates"]["n03"] == len(assembly_trains["n03"]) / (last - first)
    assert list(result.timings) == ["spectrum", "border", "mining", "reduction"]
    assert all(t >= 0 for t in result.timings.values())


def test_json_round_trip_is_exact_and_strict(result):
    text = result.to_json()

    def refuse(name):
        raise AssertionError(f"non-standard JSON constant {name}")

    json.loads(text, parse_constant=refuse)
    back = tesm.Analysis.from_json(text)
    assert back == result
    for name in ("significant", "patterns"):
        pd.testing.assert_frame_equal(getattr(back, name), getattr(result, name))
    assert back.border[:2] == [float("inf")] * 2
    assert back.to_json() == text


def test_integer_ids_seed_none_and_reproduction_from_params(assembly_trains):
    # Integer identifiers, from a long-form DataFrame; 1 thread and 10
    # surrogates keep it short.
    ids = {name: i for i, name in enumerate(assembly_trains)}
    frame = pd.DataFrame([(ids[n], t) for n, ts in assembly_trains.items() for t in ts],
                         columns=["unit", "time"])
    a = tesm.analyze(frame, surrogates=10, cpus=1, alpha=None)
    assert 1 <= a.params["seed"] < 2 ** 32
    again = tesm.analyze(frame, **a.params)
    assert (again.spectrum, again.border) == (a.spectrum, a.border)
    pd.testing.assert_frame_equal(again.patterns, a.patterns)
    back = tesm.Analysis.from_json(a.to_json())
    assert back == a and all(type(u) is int for u in back.data["rates"])
    assert all(type(u) is int for items in back.significant["items"] for u in items)


@pytest.mark.parametrize("cpus_a, cpus_b", [(1, 4), (3, 9)])
def test_same_seed_same_result_for_any_threads(assembly_trains, cpus_a, cpus_b):
    a = tesm.analyze(assembly_trains, surrogates=5, seed=7, cpus=cpus_a)
    b = tesm.analyze(assembly_trains, surrogates=5, seed=7, cpus=cpus_b)
    assert (a.spectrum, a.border) == (b.spectrum, b.border)
    np.testing.assert_array_equal(a.maxima, b.maxima)
    pd.testing.assert_frame_equal(a.patterns, b.patterns)


def test_cpus_zero_records_the_threads_used(small_trains):
    a = tesm.analyze(small_trains, surrogates=2, seed=3, cpus=0)
    assert a.params["cpus"] == os.sysconf("SC_NPROCESSORS_ONLN")


@pytest.mark.parametrize("seed", [0, -1, 2 ** 32, 1.5, True, "1"])
def test_bad_seed(small_trains, seed):
    with pytest.raises(ValueError, match="seed"):
        tesm.analyze(small_trains, surrogates=2, seed=seed)


@pytest.mark.parametrize("offset, width, ok", [
    (0.0, 0.003, True), (1e6, 0.003, True), (1e9, 0.003, False), (1e15, 0.003, False),
    (1e6, 1e-4, False),
])
def test_precision_check(small_trains, offset, width, ok):
    shifted = {u: t + offset for u, t in small_trains.items()}
    if ok:
        tesm.analyze(shifted, width=width, surrogates=2, seed=1, cpus=1)
    else:
        with pytest.raises(ValueError, match="precision.*shift the times") as e:
            tesm.analyze(shifted, width=width, surrogates=2, seed=1, cpus=1)
        # The message's own figures say why: the half window it needs is
        # more than the one it has.
        need, have = re.search(r"steps \((\S+) s\).* has (\S+) s;", str(e.value)).groups()
        assert float(need) > float(have) == pytest.approx(width / 2, rel=1e-2)


def test_progress_summary_and_no_reduction(assembly_trains):
    steps = []
    a = tesm.analyze(assembly_trains, surrogates=100, seed=5, cpus=2, reduce="x",
                     progress=steps.append)
    assert len(a.significant) > 1
    assert steps == ["spectrum", "border", "mining", "reduction"]
    pd.testing.assert_frame_equal(a.patterns, a.significant)
    text = a.summary()
    assert f"significant patterns: {len(a.significant)}" in text
    assert "seed 5" in text and "30 units" in text
    top = a.patterns.iloc[0]
    assert "(" + ", ".join(top["items"]) + ")" in text


# ---------------------------------------------------------------- occurrences

def random_trains(seed, units=4, spikes=150, span=10.0):
    rng = np.random.default_rng(seed)
    return {"u%d" % i: np.sort(rng.uniform(0, span, spikes)) for i in range(units)}


@pytest.mark.parametrize("seed, width", [(1, 0.05), (2, 0.1), (3, 0.02), (4, 0.2)])
def test_occurrences_give_the_overlap_support_of_tesmira(seed, width):
    # Widths near the mean spike spacing: regions of one train overlap and
    # merge, and sets of 1 to 4 units have supports of every size.
    trains = random_trains(seed)
    pats = tsmovl.tesmira(trains, "a", width, 1e-6, zmin=1, report="a")
    assert len(pats) == 15                       # every non-empty subset of 4 units
    for items, supp in pats:
        iv = tesm.occurrences(trains, items, width)
        assert iv.shape[1] == 2 and np.all(iv[:, 1] > iv[:, 0])
        assert np.all(iv[1:, 0] >= iv[:-1, 1])
        assert np.sum(iv[:, 1] - iv[:, 0]) / width == pytest.approx(supp, rel=1e-9)


@pytest.mark.parametrize("trains, items, expected", [
    ({"a": [0.0], "b": [0.003]}, "ab", []),                          # regions only touch
    ({"a": [0.0, 0.001], "b": [0.0005]}, "ab", [(-0.001, 0.002)]),   # a's regions merge
    ({"a": [0.0, 1.0], "b": [0.001, 1.002]}, "ab", [(-0.0005, 0.0015), (1.0005, 1.0015)]),
    ({"a": [0.0, 1.0], "b": [0.5]}, "a", [(-0.0015, 0.0015), (0.9985, 1.0015)]),
    ({"a": [0.0], "b": [0.5], "c": [0.0]}, "ac", [(-0.0015, 0.0015)]),
])
def test_occurrence_intervals(trains, items, expected):
    iv = tesm.occurrences(trains, list(items), 0.003)
    assert iv.shape == (len(expected), 2)
    np.testing.assert_allclose(iv, np.array(expected).reshape(-1, 2), rtol=0, atol=1e-15)


def test_occurrences_bad_arguments(small_trains):
    with pytest.raises(KeyError, match="'z'"):
        tesm.occurrences(small_trains, ["a", "z"], 0.003)
    with pytest.raises(ValueError, match="at least one item"):
        tesm.occurrences(small_trains, [], 0.003)
    with pytest.raises(ValueError, match="width"):
        tesm.occurrences(small_trains, ["a"], 0.0)


def test_readme_example_script_finds_the_assemblies(example):
    script = os.path.join(os.path.dirname(example.__file__), "analyze.py")
    out = subprocess.run([sys.executable, script], capture_output=True, text=True, check=True,
                         timeout=600).stdout
    assert "after reduction ('overlap'): 2" in out
    for group in example.ASSEMBLIES:
        assert "(" + ", ".join("n%02d" % n for n in group) + ")" in out


# ------------------------------------------------- defaults, units and mix

@pytest.mark.parametrize("kwargs, kind, fragment", [
    # windows and dispersions that are probably milliseconds given as seconds
    (dict(width=3), UserWarning, "width=3 is 3000 ms"),
    (dict(width=0.1), UserWarning, "width=0.1 is 100 ms"),
    (dict(sigma=5), UserWarning, "sigma=5 is 5000 ms"),
    # impossible values
    (dict(width=0), ValueError, "width must be a finite number of seconds > 0"),
    (dict(width=-0.003), ValueError, "width must be"),
    (dict(width=float("inf")), ValueError, "width must be"),
    (dict(sigma=float("nan")), ValueError, "sigma must be"),
    (dict(mix=1.5), ValueError, "mix must be a number from 0"),
    (dict(mix="a"), ValueError, "mix must be"),
    # an alpha that no p-value of so few surrogates can reach
    (dict(surrogates=10, alpha=0.05), UserWarning, "use at least 19 surrogates"),
])
def test_unit_mistakes_and_impossible_values(small_trains, kwargs, kind, fragment):
    kw = dict(surrogates=30, seed=1, cpus=1, **{k: v for k, v in kwargs.items()
                                                if k != "surrogates"})
    kw["surrogates"] = kwargs.get("surrogates", 30)
    if kind is UserWarning:
        with pytest.warns(UserWarning, match=re.escape(fragment)):
            tesm.analyze(small_trains, **kw)
    else:
        with pytest.raises(ValueError, match=re.escape(fragment)):
            tesm.analyze(small_trains, **kw)
        with pytest.raises(ValueError, match=re.escape(fragment)):
            tesm.spectrum(small_trains, **{k: v for k, v in kw.items() if k != "alpha"})


def test_usual_values_give_no_warning(small_trains):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tesm.analyze(small_trains, width=0.05, sigma=0.5, surrogates=19, seed=1, cpus=1)


def test_default_is_a_test_at_five_percent(assembly_trains):
    a = tesm.analyze(assembly_trains, surrogates=100, seed=3, cpus=2)
    b = tesm.analyze(assembly_trains, surrogates=100, seed=3, cpus=2, alpha=0.05)
    assert a.params["alpha"] == 0.05 and a == dataclasses.replace(b, timings=a.timings)
    assert len(a.patterns) == 2 and a.thresholds
    assert "test: alpha 0.05, correction %r" % a.params["correction"] in a.summary()
    plain = tesm.analyze(assembly_trains, surrogates=100, seed=3, cpus=2, alpha=None)
    assert plain.thresholds == {} and "no error level (alpha none)" in plain.summary()


@pytest.mark.parametrize("mix", [1.0, 0.5])
def test_mix_applies_to_data_and_surrogates(assembly_trains, mix):
    seeds = tesm.surrogate_seeds(8, 40)
    a = tesm.analyze(assembly_trains, surrogates=40, seed=8, cpus=2, alpha=None, mix=mix,
                     surr="p", reduce="S")
    # Surrogate by surrogate, the border of the spectrum of all sets with the
    # same support measure; per size the largest.
    borders = [tsmovl.psp2bdr(tsmovl.genpsp(assembly_trains, "a", 0.003, 2, zmin=2, mix=mix,
                                            report="=", cnt=1, surr="p", sigma=0.005,
                                            seed=s, cpus=1))
               for s in seeds]
    border = [max(b[z] if z < len(b) else 0.0 for b in borders)
              for z in range(max(len(b) for b in borders))]
    assert a.border == border and a.params["mix"] == mix
    pats = tsmovl.tesmira(assembly_trains, "c", 0.003, 2, zmin=2, mix=mix, border=border)
    assert pattern_set(a.significant) == {(frozenset(i), s) for i, s in pats}
    overlap = tesm.analyze(assembly_trains, surrogates=40, seed=8, cpus=2, alpha=None,
                           surr="p")
    assert overlap.border != a.border
    sp = tesm.spectrum(assembly_trains, surrogates=4, seed=8, cpus=1, mix=mix, surr="p")
    want = {}
    for s in seeds[:4]:
        for z, lo, hi in tsmovl.genpsp(assembly_trains, "c", 0.003, 2, zmin=2, mix=mix,
                                       report="=", cnt=1, surr="p", sigma=0.005,
                                       seed=s, cpus=1):
            old = want.get(z, (lo, hi))
            want[z] = (min(old[0], lo), max(old[1], hi))
    assert sp == [(z, *want[z]) for z in sorted(want)]
