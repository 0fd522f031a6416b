"""Figures and report of lagged patterns, checked on the artists: each member
drawn at its lag, the order of the members, the lag map of the membership
panel; a synchronous table draws as it always did."""
import dataclasses
import re

import numpy as np
import pytest

mpl = pytest.importorskip("matplotlib")
mpl.use("Agg")
pd = pytest.importorskip("pandas")

import tesm  # noqa: E402
from tesm import _engine  # noqa: E402
from tesm.plots import pattern_colour, pattern_text  # noqa: E402
from tesm.report import render_report  # noqa: E402

WIDTH = 0.003
# a fires, b 4.5 ms and c 9 ms after it; (a, d) is synchronous.
LAGS = {"a": 0.0, "b": 0.0045, "c": 0.009}
SEQ = [0.4, 1.3, 2.2, 3.1, 4.0, 4.7]
SYNC = [0.8, 2.6, 3.7]


@pytest.fixture(scope="module")
def trains():
    rng = np.random.default_rng(11)
    out = {u: list(rng.uniform(0.0, 5.0, 30)) for u in "abcde"}
    for t in SEQ:
        for u, lag in LAGS.items():
            out[u].append(t + lag + rng.uniform(-0.0003, 0.0003))
    for t in SYNC:
        out["a"].append(t)
        out["d"].append(t + 0.0004)
    return {u: np.sort(np.array(v)) for u, v in out.items()}


def table(lagged=True, lags=((0.0, 0.0045, 0.009), (0.0, 0.0))):
    cols = {"items": [("a", "b", "c"), ("a", "d")]}
    if lagged:
        cols["lags"] = list(lags)
        cols["delays"] = [(0.0, 0.00452, 0.00897), (0.0, 0.0004)]
    cols.update(size=[3, 2], support=[4.2, 2.1], occurrences=[6, 3])
    return pd.DataFrame({k: pd.Series(v, dtype=object if k in ("items", "lags", "delays")
                                      else None) for k, v in cols.items()})


def shifted_occurrences(trains, items, lags):
    """The occurrences by the definition: the members' trains shifted back
    by their lags, active together."""
    return _engine.occurrences([trains[u] - lag for u, lag in zip(items, lags)], WIDTH)


def rows_of(ax):
    return {t.get_text(): y for t, y in zip(ax.get_yticklabels(), ax.get_yticks())}


def by_gid(ax, gid):
    return [c for c in ax.collections if c.get_gid() == gid]


def bars(ax, k):
    """Row centre -> sorted (start, end) of the bars of pattern k."""
    out = {}
    for c in by_gid(ax, "pattern-%d" % k):
        for path in c.get_paths():
            v = path.vertices
            out.setdefault(round(float((v[:, 1].min() + v[:, 1].max()) / 2), 6), []).append(
                (float(v[:, 0].min()), float(v[:, 0].max())))
    return {y: sorted(iv) for y, iv in out.items()}


def test_members_are_drawn_at_their_lags(trains):
    ax = tesm.plot_raster(trains, table(), width=WIDTH, t_range=(0.0, 5.1))
    ys = rows_of(ax)
    occ = shifted_occurrences(trains, LAGS, LAGS.values())
    assert len(occ) == len(SEQ)
    drawn = bars(ax, 0)
    want_dots = []
    for u, lag in LAGS.items():
        # the bar of each member: the occurrence shifted by its lag
        np.testing.assert_allclose(drawn[round(ys[u], 6)], occ + lag, atol=1e-9)
        t = trains[u]
        for a, b in occ + lag:
            near = t[(t >= a - WIDTH / 2) & (t <= b + WIDTH / 2)]
            assert len(near) >= 1
            want_dots += [(round(x, 9), round(ys[u], 9)) for x in near]
    dots, = by_gid(ax, "members-0")
    assert sorted(map(tuple, np.round(dots.get_offsets(), 9))) == sorted(set(want_dots))
    # Without the lags the same spikes would not all be marked: the shift matters.
    unshifted = tesm.plot_raster(trains, [("a", "b", "c")], width=WIDTH, t_range=(0.0, 5.1))
    assert len(by_gid(unshifted, "members-0")[0].get_offsets()) < len(want_dots)

    # One line per occurrence through a spike of each member, in lag order.
    line, = by_gid(ax, "order-0")
    segments = line.get_segments()
    assert len(segments) == len(occ)
    for seg, (a, b) in zip(segments, occ):
        assert list(seg[:, 1]) == [ys[u] for u in ("a", "b", "c")]
        for (x, _y), (u, lag) in zip(seg, LAGS.items()):
            assert x in trains[u]
            assert abs(x - ((a + b) / 2 + lag)) <= WIDTH / 2
    colour, = {tuple(c) for c in line.get_colors()[:, :3]}
    assert colour == pytest.approx(mpl.colors.to_rgb(pattern_colour(0)))
    # The synchronous pattern of the table has no order to show.
    assert by_gid(ax, "order-1") == []
    labels = ax.get_legend_handles_labels()[1]
    assert labels[0] == "P1: a@0, b@+4.5ms, c@+9ms"


def test_a_synchronous_table_draws_as_before(trains):
    sync = tesm.plot_raster(trains, table(lagged=False), width=WIDTH, t_range=(0.0, 5.1))
    # all lags 0: the same bars and dots, and no order line
    zero = tesm.plot_raster(trains, table(lags=((0.0, 0.0, 0.0), (0.0, 0.0))), width=WIDTH,
                            t_range=(0.0, 5.1))
    for k in range(2):
        assert bars(sync, k) == bars(zero, k)
        np.testing.assert_array_equal(by_gid(sync, "members-%d" % k)[0].get_offsets(),
                                      by_gid(zero, "members-%d" % k)[0].get_offsets())
    assert not [c for c in sync.collections + zero.collections
                if str(c.get_gid()).startswith("order-")]
    assert sync.get_legend_handles_labels()[1] == ["P1: a, b, c", "P2: a, d"]

    ax = tesm.plot_patterns(table(lagged=False))
    assert ax.figure.get_axes() == [ax]             # no colour bar
    img, = ax.get_images()
    assert img.get_gid() is None
    arr = np.asarray(img.get_array())
    assert np.allclose(arr[0, 1, :3], mpl.colors.to_rgb(pattern_colour(1)))


def test_membership_panel_shows_the_lags():
    ax = tesm.plot_patterns(table())
    img, = ax.get_images()
    assert img.get_gid() == "lags"
    units = [t.get_text() for t in ax.get_yticklabels()]
    assert units == ["a", "b", "c", "d"]
    lag = np.ma.filled(np.ma.asarray(img.get_array()).astype(float), np.nan)
    want = np.array([[0.0, 0.0], [4.5, np.nan], [9.0, np.nan], [np.nan, 0.0]])
    np.testing.assert_allclose(lag, want)
    bar, = [a for a in ax.figure.get_axes() if a is not ax]
    assert bar.get_ylabel() == "lag (ms)"
    assert bar.get_ylim() == pytest.approx((0.0, 9.0))
    # The lags are written in the cells, each in its cell.
    texts = sorted((round(t.get_position()[0]), round(t.get_position()[1]), t.get_text())
                   for t in ax.texts if t.get_gid() == "lag-text")
    assert texts == [(0, 0, "0"), (0, 1, "4.5"), (0, 2, "9"), (1, 0, "0"), (1, 3, "0")]
    for k, text in enumerate(ax.get_xticklabels()):
        assert mpl.colors.to_hex(text.get_color()) == pattern_colour(k)


@pytest.mark.parametrize("items, lags, text", [
    (("a", "b", "c"), (0.0, 0.0045, 0.009), "a@0 b@+4.5ms c@+9ms"),
    (("x", "y"), (0.0, 0.0000005 * 3), "x@0 y@+0.0015ms"),
    ((3, 1), (0.0, 0.020000000000000004), "3@0 1@+20ms"),
    (("a", "b"), None, "a, b"),
])
def test_pattern_text(items, lags, text):
    assert pattern_text(items, lags) == text


def test_a_table_with_lags_of_the_wrong_length_is_refused():
    bad = table()
    bad.at[0, "lags"] = (0.0, 0.0045)
    with pytest.raises(ValueError, match="pattern 0: 2 lags for 3 items"):
        tesm.plot_patterns(bad)


def test_report_names_lags_and_their_parameters(trains, six_analysis):
    lagged = dataclasses.replace(six_analysis, patterns=table(),
                                 params={**six_analysis.params, "max_lag": 0.01,
                                         "lag_step": 0.0015})
    page = render_report(lagged, trains, t_range=(0.0, 5.1))
    rows = re.findall(r'<tr><td><span class="swatch".*?</tr>', page)
    cells = [re.findall(r"<td[^>]*>([^<]*)</td>", row) for row in rows]
    assert [c[0] for c in cells] == ["a@0 b@+4.5ms c@+9ms", "a@0 d@0"]
    assert cells[0][3] == "0, 4.52, 8.97"                  # delays (ms)
    assert "<th>units @ lag</th>" in page and "<th>delays (ms)</th>" in page
    for name, value, meaning in (("max_lag", "10 ms", "largest lag of a pattern"),
                                 ("lag_step", "1.5 ms", "grid of the lags")):
        row = re.search(r"<tr><th>%s</th><td>([^<]*)</td><td>([^<]*)</td>" % name, page)
        assert row.group(1) == value and row.group(2).startswith(meaning)
    assert "coloured by its lag" in page and 'id="lags"' in page
    plain = render_report(six_analysis)
    assert "@" not in re.search(r'<table class="patterns".*?</table>', plain, re.S).group(0)
    assert "max_lag" not in plain and "coloured by its lag" not in plain
