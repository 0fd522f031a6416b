"""The figures of a realistic recording, checked against the data they draw:
90 units whose identifiers (100-189) are not row numbers, over 60 s, two
assemblies firing 10 times each."""
import math

import numpy as np
import pytest

mpl = pytest.importorskip("matplotlib")
mpl.use("Agg")
from matplotlib.collections import EventCollection, PathCollection  # noqa: E402

import tesm  # noqa: E402
from tesm.plots import default_window, pattern_colour  # noqa: E402

DURATION = 60.0


@pytest.fixture(scope="module")
def recording():
    """90 units named 100..189 at 3-12 Hz over 60 s; units (139, 142, 149,
    178) fire together 10 times and (113, 140, 160) 10 times."""
    rng = np.random.default_rng(11)
    ids = list(range(100, 190))
    trains = {u: list(rng.uniform(0, DURATION, rng.poisson(rng.uniform(3, 12) * DURATION)))
              for u in ids}
    groups = [(139, 142, 149, 178), (113, 140, 160)]
    for g in groups:
        for t in rng.uniform(1, DURATION - 1, 10):
            for u in g:
                trains[u].append(t + rng.uniform(-0.0005, 0.0005))
    return {u: np.sort(np.array(t)) for u, t in trains.items()}, groups


@pytest.fixture(scope="module")
def analysis(recording):
    return tesm.analyze(recording[0], width=0.003, surrogates=60, seed=5, cpus=2)


def test_finds_the_assemblies(analysis, recording):
    assert {frozenset(i) for i in analysis.patterns["items"]} == set(map(frozenset,
                                                                       recording[1]))


def rows_drawn(ax):
    """{row offset: spike times} of the raster's spikes."""
    out = {}
    for c in ax.collections:
        if isinstance(c, EventCollection):
            out[c.get_lineoffset()] = np.asarray(c.get_positions())
    return out


def ticks(ax):
    return list(zip(ax.get_yticks(), [t.get_text() for t in ax.get_yticklabels()]))


def offsets(ax, gid):
    found = [c for c in ax.collections if isinstance(c, PathCollection) and c.get_gid() == gid]
    return found[0].get_offsets() if found else np.empty((0, 2))


@pytest.mark.parametrize("t_range", [None, (0.0, DURATION)])
def test_raster_labels_name_the_unit_drawn_in_their_row(recording, analysis, t_range):
    trains, _ = recording
    ax = tesm.plot_raster(trains, analysis, t_range)
    t0, t1 = ax.get_xlim()
    drawn = rows_drawn(ax)
    assert len(drawn) == len(trains)
    labelled = ticks(ax)
    # a readable subset, and every pattern unit among it
    assert 20 <= len(labelled) <= 60
    names = [name for _y, name in labelled]
    members = [u for items in analysis.patterns["items"] for u in items]
    assert {str(u) for u in members} <= set(names)
    for y, name in labelled:
        t = trains[int(name)]
        want = t[(t >= t0) & (t <= t1)]
        np.testing.assert_array_equal(drawn[y], want)
    # pattern units first, each in its pattern's colour
    ys = dict((name, y) for y, name in labelled)
    first = max(ys[str(u)] for u in members)
    assert all(y > first for y, name in labelled if int(name) not in members)
    for k, items in enumerate(analysis.patterns["items"]):
        for text in ax.get_yticklabels():
            if text.get_text() in map(str, items) and text.get_text() not in map(
                    str, [u for i in analysis.patterns["items"][:k] for u in i]):
                assert mpl.colors.to_hex(text.get_color()) == pattern_colour(k)


def test_raster_marks_member_spikes_of_each_occurrence(recording, analysis):
    trains, _ = recording
    width = analysis.params["width"]
    ax = tesm.plot_raster(trains, analysis)
    t0, t1 = ax.get_xlim()
    ys = {int(name): y for y, name in ticks(ax)}
    for k, items in enumerate(analysis.patterns["items"]):
        occ = tesm.occurrences(trains, items, width)
        occ = occ[(occ[:, 1] >= t0) & (occ[:, 0] <= t1)]
        dots = offsets(ax, "members-%d" % k)
        got = sorted(map(tuple, np.round(dots, 9)))
        want = []
        for u in items:
            t = trains[u]
            t = t[(t >= t0) & (t <= t1)]
            for a, b in occ:
                near = t[(t >= a - width / 2) & (t <= b + width / 2)]
                assert len(near) >= 1          # every unit takes part in every occurrence
                want += [(round(x, 9), round(ys[u], 9)) for x in near]
        assert got == sorted(set(want))
        colour, = {tuple(c) for c in next(c for c in ax.collections
                                          if c.get_gid() == "members-%d" % k)
                   .get_facecolors()[:, :3]}
        assert colour == pytest.approx(mpl.colors.to_rgb(pattern_colour(k)))


def test_default_window_holds_occurrences_and_the_overview_shows_all(recording, analysis):
    trains, _ = recording
    width = analysis.params["width"]
    ax = tesm.plot_raster(trains, analysis)
    t0, t1 = ax.get_xlim()
    assert 0 < t1 - t0 <= 10.0 and -1.0 <= t0 and t1 <= DURATION + 1.0
    inside = 0
    occ_all = [tesm.occurrences(trains, items, width) for items in analysis.patterns["items"]]
    for occ in occ_all:
        inside += int(((occ[:, 0] >= t0) & (occ[:, 1] <= t1)).sum())
    assert inside >= 3
    ov, = [c for c in ax.child_axes if c.get_gid() == "overview"]
    lo, hi = ov.get_xlim()
    assert lo <= min(t[0] for t in trains.values()) and hi >= max(t[-1] for t in trains.values())
    span, = [p for p in ov.patches if p.get_gid() == "overview-window"]
    xs = span.get_path().transformed(span.get_patch_transform()).vertices[:, 0] \
        if hasattr(span, "get_patch_transform") else span.get_xy()[:, 0]
    assert min(xs) == pytest.approx(t0) and max(xs) == pytest.approx(t1)
    for k, occ in enumerate(occ_all):
        lines, = [c for c in ov.collections if c.get_gid() == "overview-%d" % k]
        x = sorted(seg[0][0] for seg in lines.get_segments())
        np.testing.assert_allclose(x, occ.mean(axis=1))
    # a range given by hand is kept, and the whole recording has no strip
    whole = tesm.plot_raster(trains, analysis, (-1.0, DURATION + 1.0))
    assert whole.get_xlim() == (-1.0, DURATION + 1.0) and whole.child_axes == []


@pytest.mark.parametrize("occ, span, want", [
    ([], (0.0, 4.0), (0.0, 4.0)),                          # short: all of it
    ([], (0.0, 100.0), (0.0, 5.0)),                        # nothing to centre on
    ([[[50.0, 50.001], [51.0, 51.001], [52.0, 52.001], [90.0, 90.001]]], (0.0, 100.0),
     (48.5005, 53.5005)),                                  # the cluster, centred
    ([[[10.0, 10.001], [40.0, 40.001], [60.0, 60.001]]], (0.0, 100.0),
     (7.2227, 62.7783)),                                   # grows to hold three
])
def test_default_window(occ, span, want):
    t0, t1 = default_window([np.array(o) for o in occ], span)
    assert (t0, t1) == pytest.approx(want, abs=1e-3)
    for o in occ:
        held = [(a, b) for a, b in o if t0 <= a and b <= t1]
        assert len(held) >= min(3, len(o))


def test_membership_labels_with_many_units():
    ids = ["id%03d" % (7 * k + 3) for k in range(84)]      # not row numbers
    pats = [(tuple(ids[6 * k:6 * k + 7]), 10.0 - k / 10) for k in range(13)]
    ax = tesm.plot_patterns(pats)
    img, = ax.get_images()
    arr = np.asarray(img.get_array())
    assert arr.shape[:2] == (len(ids) - 5, 13)
    labelled = ticks(ax)
    assert 13 <= len(labelled) <= 60 < arr.shape[0]
    for y, name in labelled:
        row = int(round(y))
        member = (arr[row, :, :3] < 1).any(axis=-1)
        np.testing.assert_array_equal(member, [name in items for items, _ in pats])
    # each pattern's first new unit is labelled, in the pattern's colour
    colours = {t.get_text(): mpl.colors.to_hex(t.get_color()) for t in ax.get_yticklabels()}
    seen = set()
    for k, (items, _) in enumerate(pats):
        new = [u for u in items if u not in seen]
        seen.update(items)
        assert colours[new[0]] == pattern_colour(k)


def test_spectrum_of_the_recording(analysis):
    ax = tesm.plot_spectrum(analysis)
    supports = [v for _z, lo, hi in analysis.spectrum for v in (lo, hi)]
    supports += list(analysis.significant["support"])
    assert ax.get_yscale() == ("log" if max(supports) / min(supports) > 10 else "linear")
    closed = sorted(offsets(ax, "border-closed")[:, 0])
    assert closed == [z for z in range(2, len(analysis.border))
                      if math.isinf(analysis.border[z])]
