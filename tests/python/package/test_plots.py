"""The figures draw the data they are given: checked on the artists."""
import io
import math

import numpy as np
import pytest

mpl = pytest.importorskip("matplotlib")
mpl.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import PathCollection, PolyCollection  # noqa: E402
from matplotlib.colors import to_rgba  # noqa: E402
from matplotlib.patches import StepPatch  # noqa: E402

import tesm  # noqa: E402
from tesm.plots import pattern_colour  # noqa: E402

SPECTRUM = [(2, 1.0, 6.0), (3, 1.0, 3.0), (5, 1.0, 2.0)]
BORDER = [math.inf, math.inf, 6.0, 3.0, 2.0, 2.0]
# (items, support): significant when the support reaches the border
PATTERNS = [(("a", "b"), 9.0), (("a", "c"), 4.0), (("a", "b", "c"), 3.0),
            (("b", "c", "d"), 2.0), (("a", "b", "c", "d", "e", "f"), 1.0)]
SIGNIFICANT = [True, False, True, False, True]   # size 6: past the border


def _scatter(ax, gid):
    found = [c for c in ax.collections
             if isinstance(c, PathCollection) and c.get_gid() == gid]
    return found[0].get_offsets() if found else np.empty((0, 2))


@pytest.mark.parametrize("as_frame", [False, True])
def test_spectrum_bars_border_and_points(as_frame):
    pats = PATTERNS
    if as_frame:
        pd = pytest.importorskip("pandas")
        pats = pd.DataFrame({"items": [p[0] for p in PATTERNS],
                             "size": [len(p[0]) for p in PATTERNS],
                             "support": [p[1] for p in PATTERNS]})
    ax = tesm.plot_spectrum(SPECTRUM, BORDER, patterns=pats)

    bars = [p for p in ax.patches if p.get_gid() == "surrogates"]
    drawn = np.array([(b.get_x() + b.get_width() / 2, b.get_y(), b.get_y() + b.get_height())
                      for b in bars])
    np.testing.assert_allclose(drawn, np.array(SPECTRUM, dtype=float))

    step, = [p for p in ax.patches if isinstance(p, StepPatch)]
    values, edges, _ = step.get_data()
    assert list(values) == BORDER[2:]
    assert list(edges) == [1.5, 2.5, 3.5, 4.5, 5.5]

    sig = _scatter(ax, "significant")
    other = _scatter(ax, "other")
    assert len(sig) + len(other) == len(PATTERNS)
    want_sig = [(len(i), s) for (i, s), f in zip(PATTERNS, SIGNIFICANT) if f]
    want_other = [(len(i), s) for (i, s), f in zip(PATTERNS, SIGNIFICANT) if not f]
    assert sorted(map(tuple, sig)) == sorted(want_sig)
    assert sorted(map(tuple, other)) == sorted(want_other)
    hollow, = [c for c in ax.collections if c.get_gid() == "other"]
    assert (hollow.get_facecolors()[:, 3] == 0).all()


def assert_border_drawn(ax, border):
    """Every size from 2 of `border` is drawn: a finite limit as a step, +inf
    as a marker at the top, an open size (0 or subnormal) at the bottom."""
    limits = [b if math.isfinite(b) and b > 1e-300 else math.nan for b in border[2:]]
    steps = [p for p in ax.patches if isinstance(p, StepPatch)]
    if all(math.isnan(v) for v in limits):
        assert steps == []
    else:
        step, = steps
        values, edges, _ = step.get_data()
        np.testing.assert_array_equal(values, limits)
        assert list(edges) == [z - 0.5 for z in range(2, len(border) + 1)]
    closed = sorted(_scatter(ax, "border-closed")[:, 0])
    opened = sorted(_scatter(ax, "border-open")[:, 0])
    assert closed == [z for z in range(2, len(border)) if math.isinf(border[z])]
    assert opened == [z for z in range(2, len(border)) if 0 <= border[z] <= 1e-300]
    labels = ax.get_legend_handles_labels()[1]
    assert ("no pattern can pass at this size" in labels) == bool(closed)
    assert ("any pattern passes: too few surrogates reached this size" in labels) == bool(opened)


@pytest.mark.parametrize("border", [
    BORDER,
    [math.inf, math.inf, 6.0, math.inf, 2.0, 5e-324],
    [math.inf, math.inf, math.inf, 5e-324, 0.0],
])
def test_spectrum_border_at_every_size(border):
    ax = tesm.plot_spectrum(SPECTRUM, border, patterns=PATTERNS[:3])
    assert_border_drawn(ax, border)
    # hollow points only when some pattern misses its border
    hollow = [len(i) for i, s in PATTERNS[:3]
              if s < (border[len(i)] if len(i) < len(border) else 0.0)]
    assert sorted(_scatter(ax, "other")[:, 0]) == hollow
    assert ("patterns (not significant)" in ax.get_legend_handles_labels()[1]) == bool(hollow)


@pytest.mark.parametrize("spectrum, log", [
    (SPECTRUM, False),                                   # 1 .. 9: a decade or less
    ([(2, 3.0, 60.0), (3, 1.5, 5.0), (4, 0.4, 2.0)], True),
])
def test_spectrum_log_axis_when_supports_span_a_decade(spectrum, log):
    ax = tesm.plot_spectrum(spectrum, BORDER, patterns=PATTERNS[:3])
    assert ax.get_yscale() == ("log" if log else "linear")
    lo, hi = ax.get_ylim()
    heights = [v for _z, a, b in spectrum for v in (a, b)] + [s for _i, s in PATTERNS[:3]]
    assert lo <= min(heights) and hi >= max(heights)
    assert (lo > 0) if log else lo == 0


def test_spectrum_legend_names_the_bars(six_analysis):
    labels = tesm.plot_spectrum(six_analysis).get_legend_handles_labels()[1]
    assert "range of per-surrogate maxima (40 surrogates)" in labels
    assert "patterns (not significant)" not in labels     # nothing is hollow
    plain = tesm.plot_spectrum(SPECTRUM).get_legend_handles_labels()[1]
    assert plain == ["surrogate spectrum (min-max support)"]


def test_spectrum_colours_by_pvalue():
    pd = pytest.importorskip("pandas")
    pvals = [0.001, 0.2, 0.04, 0.5, 0.01]
    frame = pd.DataFrame({"items": [p[0] for p in PATTERNS],
                          "support": [p[1] for p in PATTERNS],
                          "pvalue": pvals})
    ax = tesm.plot_spectrum(SPECTRUM, BORDER, patterns=frame, cmap="viridis")
    bar, = [a for a in ax.figure.axes if a.get_label() == "<colorbar>"]
    assert bar.get_yscale() == "log"
    sig, = [c for c in ax.collections if c.get_gid() == "significant"]
    cm = mpl.colormaps["viridis"]
    # log scale from the smallest p-value (no surrogate count known) to 1
    want = [cm(math.log(p / 0.001) / math.log(1 / 0.001))
            for p, f in zip(pvals, SIGNIFICANT) if f]
    assert np.allclose(sig.get_facecolors(), want)
    assert not np.allclose(want[0], want[1])         # 0.001 and 0.04 differ


def _bars_by_pattern(ax):
    """{pattern index: {row: [(start, stop), ...]}} of the marked intervals."""
    out = {}
    for c in ax.collections:
        gid = c.get_gid() or ""
        if not (isinstance(c, PolyCollection) and gid.startswith("pattern-")):
            continue
        rows = {}
        for path in c.get_paths():
            v = path.vertices
            row = round((v[:, 1].min() + v[:, 1].max()) / 2)
            rows.setdefault(row, []).append((v[:, 0].min(), v[:, 0].max()))
        out.setdefault(int(gid.split("-")[1]), {}).update(rows)
    return out


def test_raster_marks_occurrences_and_groups_units(six_trains):
    pats = [("u3", "u1"), ("u0", "u2", "u4")]
    width = 0.004
    ax = tesm.plot_raster(six_trains, pats, width=width)

    labels = [t.get_text() for t in ax.get_yticklabels()]
    assert labels[:5] == ["u3", "u1", "u0", "u2", "u4"]
    assert sorted(labels) == sorted(map(str, six_trains))

    drawn = _bars_by_pattern(ax)
    assert sorted(drawn) == [0, 1]
    for k, items in enumerate(pats):
        occ = tesm.occurrences(six_trains, items, width)
        assert len(occ) > 0
        rows = [labels.index(u) for u in items]
        assert sorted(drawn[k]) == sorted(rows)
        for r in rows:
            assert np.allclose(sorted(drawn[k][r]), occ)
        colour, = {tuple(c) for c in next(
            c for c in ax.collections if c.get_gid() == "pattern-%d" % k
        ).get_facecolors()[:, :3]}
        assert colour == pytest.approx(to_rgba(pattern_colour(k))[:3])

    spikes = sum(len(c.get_positions()) for c in ax.collections
                 if hasattr(c, "get_positions"))
    assert spikes == sum(len(t) for t in six_trains.values())


def test_raster_time_range_clips(six_trains):
    items = ("u0", "u2", "u4")
    occ = tesm.occurrences(six_trains, items, 0.004)
    t0, t1 = occ[0, 1] + 1e-6, occ[-1, 0] - 1e-6     # drops first and last
    ax = tesm.plot_raster(six_trains, [items], (t0, t1), width=0.004)
    assert ax.get_xlim() == (t0, t1)
    row = [t.get_text() for t in ax.get_yticklabels()].index("u0")
    assert np.allclose(sorted(_bars_by_pattern(ax)[0][row]), occ[1:-1])
    for c in ax.collections:
        if hasattr(c, "get_positions"):
            p = np.asarray(c.get_positions())
            assert ((p >= t0) & (p <= t1)).all()


@pytest.mark.parametrize("pats, kwargs, message", [
    ([("u0", "u1")], {}, "width"),
    ([("u0", "nope")], {"width": 0.003}, "nope"),
])
def test_raster_errors(six_trains, pats, kwargs, message):
    with pytest.raises(ValueError, match=message):
        tesm.plot_raster(six_trains, pats, **kwargs)


def test_membership_matrix():
    ax = tesm.plot_patterns(PATTERNS[:3])
    img, = ax.get_images()
    arr = np.asarray(img.get_array())
    units = [t.get_text() for t in ax.get_yticklabels()]
    assert units == ["a", "b", "c"]
    member = (arr[..., :3] < 1).any(axis=-1)
    want = np.array([[u in items for items, _ in PATTERNS[:3]] for u in units])
    assert (member == want).all()
    for k in range(3):
        cells = arr[want[:, k], k, :3]
        assert np.allclose(cells, to_rgba(pattern_colour(k))[:3])
    ticks = [t.get_text() for t in ax.get_xticklabels()]
    assert ticks == ["P1\n9", "P2\n4", "P3\n3"]


@pytest.mark.parametrize("draw", [
    lambda ax, tr: tesm.plot_spectrum(SPECTRUM, BORDER, patterns=PATTERNS, ax=ax),
    lambda ax, tr: tesm.plot_raster(tr, [("u0", "u2")], width=0.004, ax=ax),
    lambda ax, tr: tesm.plot_patterns(PATTERNS, ax=ax),
])
def test_draws_into_given_axes_and_renders(draw, six_trains):
    fig, axes = plt.subplots(1, 2, figsize=(4.0, 3.0), dpi=50)
    try:
        assert draw(axes[1], six_trains) is axes[1]
        assert not axes[0].has_data()
        buf = io.BytesIO()
        fig.savefig(buf, format="png", dpi=50)
    finally:
        plt.close(fig)
    buf.seek(0)
    png = mpl.image.imread(buf, format="png")
    assert png.shape[:2] == (150, 200)
    right = png[:, 100:, :3]
    assert (right < 0.5).mean() > 0.01          # ink, not a blank canvas
    assert len(np.unique(right.reshape(-1, 3), axis=0)) > 8


def test_no_pyplot_state_without_axes(six_trains):
    plt.close("all")
    ax = tesm.plot_spectrum(SPECTRUM, BORDER)
    assert plt.get_fignums() == []
    assert ax.figure.get_axes() == [ax]


def test_missing_matplotlib_names_the_extra(monkeypatch):
    import sys
    for name in [m for m in sys.modules if m.split(".")[0] == "matplotlib"]:
        monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(ImportError, match=r"\[plot\]"):
        tesm.plot_spectrum(SPECTRUM, BORDER)


def test_analysis_plot_draws_its_result(six_analysis, six_trains):
    res = six_analysis
    assert len(res.patterns) == 2
    fig = res.plot(six_trains)
    axes = {ax.get_title(): ax for ax in fig.get_axes() if ax.get_title()}
    spectrum_ax = axes["pattern spectrum"]
    assert_border_drawn(spectrum_ax, res.border)
    assert len(_scatter(spectrum_ax, "significant")) == len(res.significant)
    img, = axes["pattern membership"].get_images()
    assert img.get_array().shape[:2] == (6, 2)
    drawn = _bars_by_pattern(axes["spike raster with pattern occurrences"])
    assert sorted(drawn) == [0, 1]
    for k, items in enumerate(res.patterns["items"]):
        occ = tesm.occurrences(six_trains, items, res.params["width"])
        assert all(np.allclose(sorted(v), occ) for v in drawn[k].values())
