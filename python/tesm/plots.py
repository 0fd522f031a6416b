"""Figures of an assembly analysis.

- `plot_spectrum`: the surrogate pattern spectrum (min-max support per
  pattern size), the decision border at every size and the real data's
  patterns.
- `plot_raster`: the spike raster with the occurrences of each pattern
  marked in its own colour, the units of each pattern side by side; by
  default a window of a few seconds around the strongest occurrences, with
  an overview strip of the whole recording.
- `plot_patterns`: which units take part in which pattern, with supports.

Every tick label names the unit drawn in its row; with many rows a subset
is labelled (each pattern's units and every k-th other row).

Each function draws into the Axes given as ``ax=`` and returns it. Without
``ax`` it makes a new, stand-alone matplotlib Figure (not registered with
pyplot, so nothing global changes); save it with ``ax.figure.savefig(...)``,
or pass ``ax=plt.subplots()[1]`` to work with pyplot. matplotlib is an
optional dependency, installed by the extra ``[plot]``.
"""
from __future__ import annotations

import math
from numbers import Real

import numpy as np

__all__ = ["plot_spectrum", "plot_raster", "plot_patterns", "plot_analysis",
           "pattern_records", "pattern_text", "lag_text", "default_window"]

# The colour of pattern k is _COLOURS[k % len(_COLOURS)] in every figure
# (matplotlib's "tab10" cycle), so the raster and the membership matrix agree.
_COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
            "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf")


def pattern_colour(k):
    """Colour of the k-th pattern (0-based) in all figures."""
    return _COLOURS[k % len(_COLOURS)]


def _matplotlib():
    from ._optional import require
    return require("matplotlib", "plot")


def _literal(text):
    """`text` as matplotlib draws it literally: a unit named "$x$" is not
    mathtext (every "$" escaped, so no pair of them opens a formula)."""
    return str(text).replace("$", r"\$")


def _new_axes(ax, figsize):
    if ax is not None:
        return ax
    _matplotlib()
    from matplotlib.figure import Figure
    return Figure(figsize=figsize, layout="constrained").add_subplot()


# -- pattern tables -----------------------------------------------------------

def _is_number(x):
    return isinstance(x, Real) and not isinstance(x, bool)


def _is_itemset(x):
    return isinstance(x, (tuple, list, set, frozenset))


def lag_text(lag):
    """A lag (s) as the text outputs show it: "0", "+4.5ms"."""
    lag = float(lag)
    return "0" if lag == 0 else "%+.6gms" % (lag * 1e3)


def pattern_text(items, lags=None, sep=", "):
    """A pattern as text: its units joined by `sep`, and for a lagged
    pattern each unit with its lag, ``a@0 b@+4.5ms c@+9ms``."""
    if lags is None:
        return sep.join(map(str, items))
    return " ".join("%s@%s" % (u, lag_text(lag)) for u, lag in zip(items, lags))


def _floats(values):
    return None if values is None else tuple(float(v) for v in values)


def pattern_records(patterns):
    """Normalise a pattern table into a list of dicts.

    `patterns` is an analysis result (its reduced patterns are taken), a
    DataFrame with an ``items`` column (and optionally ``support``,
    ``pvalue``, and for lagged patterns ``lags`` and ``delays``), a list of
    patterns as the miner returns them (``(items, support, ...)``), or a
    list of item sets. Each record has the keys ``items`` (tuple),
    ``support`` (float, NaN when unknown), ``pvalue`` (float or None),
    ``occurrences`` (int or None), and ``lags`` and ``delays`` (tuples of
    seconds aligned with ``items``, or None for a table without them: a
    synchronous analysis).
    """
    if hasattr(patterns, "patterns") and hasattr(patterns, "spectrum"):
        patterns = patterns.patterns
    if patterns is None:
        return []
    if hasattr(patterns, "columns"):            # a DataFrame
        if "items" not in patterns.columns:
            raise ValueError("pattern table needs an 'items' column")
        cols = patterns.columns
        supp = patterns["support"].tolist() if "support" in cols else None
        pval = patterns["pvalue"].tolist() if "pvalue" in cols else None
        count = patterns["occurrences"].tolist() if "occurrences" in cols else None
        lags = patterns["lags"].tolist() if "lags" in cols else None
        delays = patterns["delays"].tolist() if "delays" in cols else None
        out = []
        for i, items in enumerate(patterns["items"].tolist()):
            rec = {"items": tuple(items),
                   "support": float(supp[i]) if supp is not None else math.nan,
                   "pvalue": (None if pval is None or pval[i] is None
                              else float(pval[i])),
                   "occurrences": None if count is None else int(count[i]),
                   "lags": None if lags is None else _floats(lags[i]),
                   "delays": None if delays is None else _floats(delays[i])}
            for key in ("lags", "delays"):
                if rec[key] is not None and len(rec[key]) != len(rec["items"]):
                    raise ValueError("pattern %d: %d %s for %d items"
                                     % (i, len(rec[key]), key, len(rec["items"])))
            out.append(rec)
        return out
    out = []
    for p in patterns:
        if (isinstance(p, tuple) and len(p) >= 2 and _is_itemset(p[0])
                and _is_number(p[1])):
            out.append({"items": tuple(p[0]), "support": float(p[1]),
                        "pvalue": None, "occurrences": None, "lags": None,
                        "delays": None})
        elif _is_itemset(p):
            items = tuple(sorted(p, key=str)) if isinstance(p, (set, frozenset)) \
                else tuple(p)
            out.append({"items": items, "support": math.nan, "pvalue": None,
                        "occurrences": None, "lags": None, "delays": None})
        else:
            raise TypeError("a pattern must be an item set or a tuple "
                            "(items, support, ...), not %r" % (p,))
    return out


# -- pattern spectrum ---------------------------------------------------------

def _border_value(border, size):
    """The border's minimum support for `size`; 0 (no limit) past its end."""
    if border is None or size >= len(border):
        return 0.0
    return float(border[size])


def _open(b):
    """A border entry that lets any pattern pass: 0 or the subnormal entry of
    a size that too few surrogates reached for any support to be refused."""
    return 0.0 <= b < np.finfo(float).tiny


# Above this ratio of the largest to the smallest support drawn, the
# spectrum's support axis is logarithmic.
_LOG_RATIO = 10.0


def plot_spectrum(result_or_spectrum, border=None, *, patterns=None, ax=None,
                  cmap="viridis", log=None, figsize=(6.0, 4.0)):
    """Pattern spectrum, decision border and the data's patterns.

    Parameters
    ----------
    result_or_spectrum : Analysis or list of (size, min support, max support)
        An analysis result, whose spectrum is per size the range of the
        surrogates' largest supports (of a set of that size or more), or a
        pattern spectrum in the list-of-triplets form that
        ``genpsp(..., report="=")`` and `tesm.spectrum` return.
    border : list of float, optional
        Decision border indexed by pattern size, as ``psp2bdr`` returns it.
        Taken from the result when one is given.  It is drawn as steps at
        every size from 2 on; a size where no pattern can pass (+inf) is
        marked by a down triangle at the top, a size that no surrogate
        reached (entry 0 or subnormal: any pattern passes) by an up
        triangle at the bottom.
    patterns : pattern table, optional
        The real data's patterns (see `pattern_records`); from a result, its
        significant patterns. Each is drawn as a point at (size, support):
        filled when its support reaches the border of its size, hollow
        otherwise; coloured by p-value on a log scale when the table has a
        ``pvalue`` column (from the floor 1/(n+1) of n surrogates, marked
        on the colour bar with the test level, to 1).
    ax : matplotlib Axes, optional
    cmap : colour map for the p-values.
    log : bool, optional
        Logarithmic support axis; by default when the supports drawn span
        more than a decade.

    Returns
    -------
    matplotlib.axes.Axes
    """
    spectrum = result_or_spectrum
    res = None
    if hasattr(result_or_spectrum, "spectrum"):
        res = result_or_spectrum
        spectrum = res.spectrum
        if border is None:
            border = res.border
        if patterns is None:
            patterns = getattr(res, "significant", None)
    params = dict(getattr(res, "params", None) or {})
    ax = _new_axes(ax, figsize)
    heights = []

    rows = [(int(z), float(lo), float(hi)) for z, lo, hi, *_ in spectrum]
    if rows:
        z, lo, hi = (np.array(c) for c in zip(*rows))
        if res is not None:
            n = params.get("surrogates")
            label = ("range of per-surrogate maxima"
                     + (" (%d surrogates)" % n if isinstance(n, int) else ""))
        else:
            label = "surrogate spectrum (min-max support)"
        ax.bar(z, hi - lo, bottom=lo, width=0.6, color="0.75",
               edgecolor="0.45", linewidth=0.8, label=label, gid="surrogates")
        heights += [*lo, *hi]

    closed, open_ = [], []
    if border is not None:
        sizes = list(range(2, len(border)))
        closed = [s for s in sizes if math.isinf(border[s])]
        open_ = [s for s in sizes if _open(float(border[s]))]
        if sizes:
            # NaN leaves a gap in the steps at sizes without a finite limit.
            values = [float(border[s]) if math.isfinite(border[s])
                      and not _open(float(border[s])) else math.nan for s in sizes]
            if any(not math.isnan(v) for v in values):
                ax.stairs(values, np.arange(2, len(border) + 1) - 0.5, baseline=None,
                          color="#d62728", linewidth=1.6, label="decision border",
                          gid="border")
                heights += [v for v in values if not math.isnan(v)]

    recs = pattern_records(patterns)
    if recs:
        heights += [r["support"] for r in recs if math.isfinite(r["support"])]
    positive = [h for h in heights if h > 0 and math.isfinite(h)]
    if log is None:
        log = bool(positive) and max(positive) / min(positive) > _LOG_RATIO
    if log:
        import matplotlib.ticker as mticker
        ax.set_yscale("log")
        # Plain numbers; of the minor ticks only 2, 3 and 5 times a power of
        # ten are labelled.
        ax.yaxis.set_major_formatter(mticker.FuncFormatter(lambda v, _: "%g" % v))
        ax.yaxis.set_minor_formatter(mticker.FuncFormatter(
            lambda v, _: "%g" % v if round(v / 10 ** math.floor(math.log10(v)))
            in (2, 3, 5) else ""))

    if recs:
        size = np.array([len(r["items"]) for r in recs], dtype=float)
        supp = np.array([r["support"] for r in recs], dtype=float)
        sig = np.array([supp[i] >= _border_value(border, int(size[i]))
                        for i in range(len(recs))], dtype=bool)
        pval = [r["pvalue"] for r in recs]
        have_p = any(p is not None for p in pval)
        if have_p:
            import matplotlib as mpl
            pv = np.array([np.nan if p is None else p for p in pval], float)
            n = params.get("surrogates")
            floor = 1.0 / (n + 1) if isinstance(n, int) and n > 0 else None
            vmin = floor if floor is not None else float(np.nanmin(pv))
            vmin = min(vmin, float(np.nanmin(pv)), 0.5)
            norm = mpl.colors.LogNorm(max(vmin, 1e-12), 1.0)
            cm = mpl.colormaps[cmap]
            colours = cm(norm(np.clip(pv, norm.vmin, 1.0)))
        else:
            colours = np.tile(np.array([[0.12, 0.47, 0.71, 1.0]]), (len(recs), 1))
        if sig.any():
            ax.scatter(size[sig], supp[sig], s=36, c=colours[sig],
                       edgecolors="black", linewidths=0.6, zorder=3,
                       label="patterns (significant)", gid="significant")
        if (~sig).any():
            ax.scatter(size[~sig], supp[~sig], s=36, facecolors="none",
                       edgecolors=colours[~sig], linewidths=1.2, zorder=3,
                       label="patterns (not significant)", gid="other")
        if have_p:
            sm = mpl.cm.ScalarMappable(norm=norm, cmap=cm)
            bar = ax.figure.colorbar(sm, ax=ax, label="p-value (log scale)")
            marks = []
            if floor is not None:
                marks.append((floor, "floor 1/(n+1)"))
            if params.get("alpha") is not None:
                marks.append((float(params["alpha"]), "alpha"))
            for value, text in marks:
                if norm.vmin <= value <= 1.0:
                    bar.ax.axhline(value, color="black", linewidth=1.0)
                    bar.ax.text(-0.1, value, text, transform=bar.ax.get_yaxis_transform(),
                                ha="right", va="center", fontsize="xx-small")

    from matplotlib.transforms import blended_transform_factory
    edge = blended_transform_factory(ax.transData, ax.transAxes)
    if closed:
        ax.scatter(closed, [0.97] * len(closed), marker="v", s=40, color="#d62728",
                   transform=edge, clip_on=False, zorder=4, gid="border-closed",
                   label="no pattern can pass at this size")
    if open_:
        ax.scatter(open_, [0.03] * len(open_), marker="^", s=40, color="#2ca02c",
                   transform=edge, clip_on=False, zorder=4, gid="border-open",
                   label="any pattern passes: too few surrogates reached this size")

    if log:
        if positive:
            ax.set_ylim(min(positive) / 1.6, max(positive) * 1.6)
    else:
        ax.set_ylim(bottom=0.0, top=max(positive) * 1.12 if positive else None)
    ax.set_xlabel("pattern size (units)")
    ax.set_ylabel("support" + (" (log scale)" if log else ""))
    ax.xaxis.get_major_locator().set_params(integer=True)
    ax.set_title("pattern spectrum")
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc="best", fontsize="x-small")
    return ax


# -- raster -------------------------------------------------------------------

# Up to this many rows every row gets a tick label; past it about
# _LABELS rows do (see _label_rows).
_ALL_LABELS = 60
_LABELS = 40
# Length (s) of the default window of the raster, and the number of
# occurrences of the top patterns it should hold.
WINDOW = 5.0
_LEAST = 3
_TOP = 3


def _trains_dict(trains):
    if isinstance(trains, dict):
        return {k: np.asarray(v, dtype=float) for k, v in trains.items()}
    from .loading import load
    return load(trains)


def _unit_order(units, recs):
    """Units of the first pattern first, then the new units of the next ...,
    then all other units in their original order."""
    order, seen = [], set()
    for r in recs:
        for u in r["items"]:
            if u not in seen:
                order.append(u)
                seen.add(u)
    order += [u for u in units if u not in seen]
    return order


def _groups(recs):
    """(pattern index, first row, stop row) of each pattern's new units, in
    the order of `_unit_order`."""
    out, seen, row = [], set(), 0
    for k, r in enumerate(recs):
        new = [u for u in dict.fromkeys(r["items"]) if u not in seen]
        seen.update(new)
        if new:
            out.append((k, row, row + len(new)))
            row += len(new)
    return out


def _label_target(ax, overview=False):
    """About how many tick labels fit one above the other on `ax` (at most
    `_LABELS`)."""
    fig = ax.figure
    while not hasattr(fig, "get_size_inches"):      # a SubFigure: its Figure
        fig = fig.figure
    height = ax.get_position().height * fig.get_size_inches()[1] * 72.0
    if overview:
        height *= 0.8
    # 12 points a label: the layout still takes room for titles and ticks
    return int(max(8, min(_LABELS, height // 12)))


def _label_rows(n, groups, most=_ALL_LABELS, target=_LABELS):
    """Rows that get a tick label: all of `n` rows when there are at most
    `most`; otherwise the first row of every group (all grouped rows when
    they are few), and every k-th of the other rows that keeps clear of
    those, about `target` in all."""
    if n <= most:
        return np.arange(n)
    grouped = groups[-1][2] if groups else 0
    fixed = {g[1] for g in groups}
    if grouped <= target // 2:
        fixed.update(range(grouped))
    rows = set(fixed)
    step = max(1, math.ceil(n / target))
    inner = max(1, math.ceil(grouped / target))
    marks = np.array(sorted(fixed)) if fixed else np.array([-n])
    for start, stop, k in ((0, grouped, inner), (grouped, n, step)):
        for r in range(start + (k // 2 if start else 0), stop, k):
            # clear of the fixed labels by half a step
            near = np.abs(marks - r).min()
            if r in fixed or near >= k:
                rows.add(r)
    return np.array(sorted(rows))


def _row_heights(n, groups, target=_LABELS):
    """Height of each row of the raster: 1, and for the pattern units of a
    raster with many rows enough for each to carry a readable label (up to
    half the height for all of them)."""
    h = np.ones(n)
    grouped = groups[-1][2] if groups else 0
    if n > _ALL_LABELS and grouped:
        step = math.ceil(n / target)
        h[:grouped] = max(1.0, min(step, math.floor((n - grouped) / grouped)))
    return h


def _row_centres(h):
    """Centres of rows of heights `h` stacked from -0.5 down (row i at i
    when all heights are 1)."""
    return np.cumsum(h) - h / 2 - 0.5


def _style_labels(ax, axis, rows, groups):
    """Colour and embolden the tick labels of pattern units, each in the
    colour of the pattern that brought it in."""
    labels = ax.get_yticklabels() if axis == "y" else ax.get_xticklabels()
    for row, text in zip(rows, labels):
        for k, a, b in groups:
            if a <= row < b:
                text.set_color(pattern_colour(k))
                text.set_fontweight("bold")
                break


def _pattern_label(k, items, most=6, lags=None):
    names = ", ".join(_literal(u if lags is None else "%s@%s" % (u, lag_text(lag)))
                      for u, lag in zip(items[:most], lags or [None] * len(items)))
    if len(items) > most:
        names = "%d units: %s, ..." % (len(items), names)
    return "P%d: %s" % (k + 1, names)


def default_window(occ, span, length=WINDOW, least=_LEAST):
    """The default time range of the raster.

    Parameters
    ----------
    occ : list of (n, 2) arrays
        Occurrences of the top patterns (`tesm.occurrences`).
    span : (float, float)
        The whole recording.
    length : float
        Preferred length of the window (s).
    least : int
        Occurrences the window should hold: it grows past `length` (up to
        the whole recording) when no window of `length` holds this many.

    Returns
    -------
    (float, float)
        The whole recording when it is not much longer than `length`;
        otherwise the window that holds the most occurrences of the top
        patterns (ties: the longest total time active), with a margin.
    """
    lo, hi = float(span[0]), float(span[1])
    if hi - lo <= 1.5 * length:
        return lo, hi
    iv = np.concatenate([np.asarray(o, float).reshape(-1, 2) for o in occ]) \
        if occ else np.empty((0, 2))
    if not len(iv):
        return lo, lo + length
    mid = iv.mean(axis=1)
    keep = np.argsort(mid, kind="stable")
    mid, dur = mid[keep], (iv[:, 1] - iv[:, 0])[keep]
    need = min(least, len(mid))
    inner = 0.9 * length
    ends = np.searchsorted(mid, mid + inner, side="right")
    counts = ends - np.arange(len(mid))
    if counts.max() < need:
        # No window of `length` holds enough: the shortest that does.
        spread = mid[need - 1:] - mid[:len(mid) - need + 1]
        inner = float(spread.min()) * (1 + 1e-9)
        length = min(inner / 0.9, hi - lo)
        ends = np.searchsorted(mid, mid + inner, side="right")
        counts = ends - np.arange(len(mid))
    cum = np.concatenate([[0.0], np.cumsum(dur)])
    weight = cum[ends] - cum[:len(mid)]
    best = int(np.lexsort((-weight, -counts))[0])
    centre = (mid[best] + mid[ends[best] - 1]) / 2
    t0 = min(max(centre - length / 2, lo), hi - length)
    return t0, t0 + length


def _lagged(rec):
    """The lags of a pattern whose units are not all synchronous, else None."""
    lags = rec.get("lags")
    return lags if lags is not None and any(lag != 0 for lag in lags) else None


def _pattern_occurrences(data, rec, width):
    """Occurrences of a pattern: for a lagged pattern the intervals of t at
    which each member with lag L has a spike within the window around t + L,
    i.e. the occurrences of the member trains shifted back by their lags."""
    from .intervals import occurrences
    lags = _lagged(rec)
    occ = (occurrences(data, rec["items"], width) if lags is None else
           occurrences(data, rec["items"], width, lags=list(lags)))
    return np.asarray(occ, dtype=float).reshape(-1, 2)


def _nearest(t, x):
    """For each of the times `x` the spike of `t` (sorted) nearest it."""
    i = np.searchsorted(t, x)
    lo = t[np.clip(i - 1, 0, len(t) - 1)]
    hi = t[np.clip(i, 0, len(t) - 1)]
    return np.where(np.abs(lo - x) <= np.abs(hi - x), lo, hi)


def _order_segments(data, items, lags, occ, ypos):
    """For each occurrence a polyline through one spike of each member (the
    one nearest the middle of the occurrence shifted by the member's lag: it
    takes part in it), in the order of the lags."""
    mid = occ.mean(axis=1)
    points = [np.column_stack([_nearest(data[u], mid + lag), np.full(len(mid), ypos[u])])
              for u, lag in sorted(zip(items, lags), key=lambda p: p[1])]
    return list(np.stack(points, axis=1))


def _member_spikes(t, occ, width):
    """The spikes of `t` whose influence region meets an occurrence."""
    if not len(occ) or not len(t):
        return t[:0]
    idx = np.searchsorted(occ[:, 0] - width / 2, t, side="right") - 1
    ok = idx >= 0
    ok[ok] = t[ok] <= occ[idx[ok], 1] + width / 2
    return t[ok]


def plot_raster(trains, patterns, t_range=None, *, width=None, ax=None,
                max_patterns=10, window=WINDOW, overview=None,
                figsize=(9.0, 4.5)):
    """Spike raster with the occurrences of each pattern marked.

    The units of the patterns come first, grouped and labelled in their
    pattern's colour; every tick label is the identifier of the unit drawn
    in its row (above 60 rows only a subset of rows is labelled: every
    pattern's first unit and every k-th row).  Each occurrence is a bar over
    the rows of its units, and the spikes taking part in it (those whose
    window meets it) are dots in the pattern's colour, visible at any zoom.

    A lagged pattern (a table with a ``lags`` column) is drawn member by
    member at its lag: in the row of a member with lag L the bar is the
    occurrence shifted by L and the dots are the spikes whose window meets
    that bar; a thin line in the pattern's colour joins one spike of each
    member per occurrence, in the order of the lags (gid ``"order-K"``).

    Parameters
    ----------
    trains : spike trains, anything `tesm.load` accepts
    patterns : Analysis, pattern table or list of item sets
        The first `max_patterns` are marked, each in its own colour, over the
        rows of its units (see `pattern_records`).
    t_range : (start, stop) in seconds, optional
        Time range shown.  By default the whole recording when it is short,
        otherwise a window of about `window` seconds around the strongest
        occurrences of the top patterns (`default_window`).
    width : float, optional
        Coincidence window (s) for `tesm.occurrences`; taken from the result
        when `patterns` is an analysis result.
    ax : matplotlib Axes, optional
    max_patterns : int
    window : float
        Preferred length (s) of the default time range.
    overview : bool, optional
        A strip above the raster with the whole recording: the shown range
        shaded and every occurrence of each pattern as a tick in its row.
        By default drawn when the range shown is not the whole recording.

    Returns
    -------
    matplotlib.axes.Axes
        The raster; the overview strip, when drawn, is its child inset axes
        with the gid ``"overview"``.
    """
    if width is None:
        params = getattr(patterns, "params", None)
        if params and "width" in params:
            width = float(params["width"])
        else:
            raise ValueError("plot_raster needs width= (the coincidence "
                             "window in seconds) for a plain pattern table")
    data = _trains_dict(trains)
    recs = pattern_records(patterns)[:max_patterns]
    for r in recs:
        missing = [u for u in r["items"] if u not in data]
        if missing:
            raise ValueError("pattern %r names units not in the trains: %r"
                             % (r["items"], missing))
    order = _unit_order(list(data), recs)
    groups = _groups(recs)
    row = {u: i for i, u in enumerate(order)}
    ax = _new_axes(ax, figsize)
    target = _label_target(ax, overview is not False)
    height = _row_heights(len(order), groups, target)
    ypos = _row_centres(height)

    finite = [t for t in data.values() if len(t)]
    lo = min((t[0] for t in finite), default=0.0)
    hi = max((t[-1] for t in finite), default=1.0)
    pad = 0.01 * (hi - lo) if hi > lo else 0.5
    span = (lo - pad, hi + pad)
    occ_all = [_pattern_occurrences(data, r, width) for r in recs]
    if t_range is None:
        t_range = default_window(occ_all[:_TOP], span, window)
    t0, t1 = float(t_range[0]), float(t_range[1])

    edge = np.concatenate([[-0.5], np.cumsum(height) - 0.5])
    for k, a, b in groups:
        ax.axhspan(edge[a], edge[b], color=pattern_colour(k), alpha=0.08,
                   linewidth=0, zorder=0)
    if groups and groups[-1][2] < len(order):
        ax.axhline(edge[groups[-1][2]], color="0.35", linewidth=0.8, zorder=1)

    positions = []
    for u in order:
        t = data[u]
        positions.append(t[np.searchsorted(t, t0, "left"):np.searchsorted(t, t1, "right")])
    if order:
        thin = len(order) > 150
        ax.eventplot(positions, lineoffsets=ypos,
                     linelengths=height * (0.7 if not thin else 1.0),
                     linewidths=0.6 if not thin else 0.4, colors="black")

    for k, r in enumerate(recs):
        occ = occ_all[k]
        # Each member is drawn at its own lag: the occurrence shifted by it.
        lags = _lagged(r)
        shift = dict(zip(r["items"], lags if lags is not None else [0.0] * len(r["items"])))
        late = max(shift.values(), default=0.0)
        occ = occ[(occ[:, 1] + late >= t0) & (occ[:, 0] <= t1)]
        colour = pattern_colour(k)
        for j, u in enumerate(r["items"]):
            # The edge keeps intervals of a few milliseconds visible over a
            # recording of minutes.
            xr = [(a + shift[u], b - a) for a, b in occ]
            h = height[row[u]]
            coll = ax.broken_barh(xr, (ypos[row[u]] - 0.45 * h, 0.9 * h), facecolors=colour,
                                  edgecolors=colour, linewidth=1.2, alpha=0.7, zorder=3,
                                  label=_pattern_label(k, r["items"], lags=r["lags"])
                                  if j == 0 else None)
            coll.set_gid("pattern-%d" % k)
        xs, ys = [], []
        for u in dict.fromkeys(r["items"]):
            t = positions[row[u]]
            m = _member_spikes(t, occ + shift[u], width)
            xs.append(m)
            ys.append(np.full(len(m), ypos[row[u]]))
        if xs:
            ax.scatter(np.concatenate(xs), np.concatenate(ys), s=14, marker="o",
                       color=colour, edgecolors="black", linewidths=0.3, zorder=4,
                       gid="members-%d" % k)
        if lags is not None and len(occ):
            from matplotlib.collections import LineCollection
            segments = _order_segments(data, r["items"], lags, occ,
                                       {u: ypos[row[u]] for u in r["items"]})
            ax.add_collection(LineCollection(segments, colors=colour, linewidths=0.9,
                                             alpha=0.85, zorder=3.5, gid="order-%d" % k))

    ax.set_xlim(t0, t1)
    ax.set_ylim(edge[-1], -0.5)
    rows = _label_rows(len(order), groups, target=target)
    ax.set_yticks(ypos[rows])
    ax.set_yticklabels([_literal(order[i]) for i in rows],
                       fontsize="small" if len(rows) <= 30 else "x-small")
    _style_labels(ax, "y", rows, groups)
    ax.set_xlabel("time (s)")
    ax.set_ylabel("unit (pattern units first)" if groups else "unit")
    if overview is None:
        overview = bool(recs) and (t0 > span[0] or t1 < span[1])
    title_y = 1.0
    if overview:
        _overview(ax, occ_all, span, (t0, t1))
        title_y = 1.3
    ax.set_title("spike raster with pattern occurrences", y=title_y)
    if recs:
        ax.legend(loc="upper left", bbox_to_anchor=(1.005, 1.0),
                  fontsize="x-small", frameon=False)
    return ax


def _overview(ax, occ_all, span, shown):
    """The strip of the whole recording above the raster `ax`."""
    ov = ax.inset_axes([0.0, 1.03, 1.0, 0.14])
    ov.set_gid("overview")
    n = max(len(occ_all), 1)
    for k, occ in enumerate(occ_all):
        if len(occ):
            ov.vlines(occ.mean(axis=1), k - 0.4, k + 0.4, colors=pattern_colour(k),
                      linewidth=0.8, gid="overview-%d" % k)
    ov.axvspan(shown[0], shown[1], color="0.3", alpha=0.25, linewidth=0,
               gid="overview-window")
    # A short window is a hairline over a long recording: a marker above it
    # finds it.
    ov.plot([(shown[0] + shown[1]) / 2], [0.0], marker="v", markersize=6, color="black",
            transform=ov.get_xaxis_transform(), clip_on=False, linestyle="none",
            gid="overview-marker")
    for x in shown:
        ov.axvline(x, color="0.2", linewidth=0.8)
    ov.set_xlim(*span)
    ov.set_ylim(n - 0.5, -0.5)
    ov.set_yticks(np.arange(len(occ_all)))
    ov.set_yticklabels(["P%d" % (k + 1) for k in range(len(occ_all))], fontsize="xx-small")
    ov.tick_params(axis="y", length=0, pad=1)
    ov.tick_params(axis="x", labelsize="x-small", pad=1, length=2,
                   labelbottom=False, labeltop=True, top=True, bottom=False)
    ov.set_title("whole recording: all occurrences, the window shown shaded",
                 fontsize="x-small", loc="left", pad=12)


# -- membership matrix --------------------------------------------------------

# Up to this many cells the lag map writes each member's lag in its cell.
_LAG_TEXT_CELLS = 200


def _lag_map(ax, recs, units, row, cmap, extent):
    """The membership cells of lagged patterns coloured by each member's lag
    (ms), with a colour bar; the other cells are left white."""
    import matplotlib as mpl
    lag = np.full((len(units), len(recs)), np.nan)
    for k, r in enumerate(recs):
        for u, v in zip(r["items"], r["lags"] if r["lags"] is not None
                        else [0.0] * len(r["items"])):
            lag[row[u], k] = v * 1e3
    top = float(np.nanmax(lag)) if np.isfinite(lag).any() else 0.0
    cm = mpl.colormaps[cmap].with_extremes(bad="white")
    norm = mpl.colors.Normalize(0.0, top if top > 0 else 1.0)
    image = ax.imshow(np.ma.masked_invalid(lag), cmap=cm, norm=norm, aspect="auto",
                      interpolation="nearest", extent=extent)
    image.set_gid("lags")
    ax.figure.colorbar(image, ax=ax, label="lag (ms)")
    if lag.size <= _LAG_TEXT_CELLS:
        for i, k in zip(*np.nonzero(np.isfinite(lag))):
            value = lag[i, k]
            # dark text on the light end of the map, light on the dark end
            light = np.mean(cm(norm(value))[:3]) > 0.5
            ax.text(k, i, "%.3g" % value, ha="center", va="center", fontsize="xx-small",
                    color="black" if light else "white", gid="lag-text")


def plot_patterns(result, *, ax=None, max_patterns=30, figsize=(6.0, 4.0),
                  cmap="viridis"):
    """Unit x pattern membership matrix, each pattern labelled with its support.

    Rows are the units of the patterns, those that a pattern brings in
    grouped (separated by lines, labelled in its colour); every tick label
    is the identifier of its row's unit (above 60 rows: each group's first
    unit and every k-th row).  Each member's cell has its pattern's colour;
    for lagged patterns (a table with a ``lags`` column) it is coloured by
    the member's lag instead, on a colour bar in ms (the image's gid is
    ``"lags"``), with the lag written in it when the cells are few, and
    each pattern's label has its colour.

    Parameters
    ----------
    result : Analysis, pattern table or list of patterns
        See `pattern_records`; from a result, its reduced patterns.
    ax : matplotlib Axes, optional
    max_patterns : int
    cmap : colour map of the lags.

    Returns
    -------
    matplotlib.axes.Axes
    """
    recs = pattern_records(result)[:max_patterns]
    ax = _new_axes(ax, figsize)
    units = _unit_order([], recs)
    if not recs:
        ax.text(0.5, 0.5, "no patterns", ha="center", va="center",
                transform=ax.transAxes)
        ax.set_xticks([])
        ax.set_yticks([])
        ax.set_title("pattern membership")
        return ax
    from matplotlib.colors import to_rgba
    groups = _groups(recs)
    row = {u: i for i, u in enumerate(units)}
    lagged = any(r["lags"] is not None for r in recs)
    extent = (-0.5, len(recs) - 0.5, len(units) - 0.5, -0.5)
    if lagged:
        _lag_map(ax, recs, units, row, cmap, extent)
    else:
        img = np.ones((len(units), len(recs), 4))
        for k, r in enumerate(recs):
            for u in r["items"]:
                img[row[u], k] = to_rgba(pattern_colour(k))
        ax.imshow(img, aspect="auto", interpolation="nearest", extent=extent)
    ax.set_xticks(np.arange(len(recs)))
    ax.set_xticklabels(["P%d" % (k + 1) if math.isnan(r["support"])
                        else "P%d\n%.4g" % (k + 1, r["support"])
                        for k, r in enumerate(recs)], fontsize="small")
    if lagged:
        # The cells show the lags: the labels carry the patterns' colours.
        for k, text in enumerate(ax.get_xticklabels()):
            text.set_color(pattern_colour(k))
            text.set_fontweight("bold")
    rows = _label_rows(len(units), groups, target=_label_target(ax))
    ax.set_yticks(rows)
    ax.set_yticklabels([_literal(units[i]) for i in rows],
                       fontsize="small" if len(rows) <= 30 else "x-small")
    _style_labels(ax, "y", rows, groups)
    ax.set_xticks(np.arange(-0.5, len(recs), 1.0), minor=True)
    if len(units) <= 120:
        ax.set_yticks(np.arange(-0.5, len(units), 1.0), minor=True)
    ax.grid(which="minor", color="0.85", linewidth=0.5)
    ax.tick_params(which="minor", length=0)
    for _k, _a, b in groups[:-1]:
        ax.axhline(b - 0.5, color="0.35", linewidth=0.8)
    ax.set_xlabel("pattern and its support" + (" (cells: each member's lag)"
                                                if lagged else ""))
    ax.set_ylabel("unit" if len(rows) == len(units) else "unit (a subset labelled)")
    ax.set_title("pattern membership")
    return ax


# -- all three ----------------------------------------------------------------

def plot_analysis(result, trains=None, *, t_range=None, figsize=(11.0, 8.0),
                  fig=None):
    """The three figures of a result in one Figure, returned.

    The raster needs the spike trains; without them only the spectrum and
    the membership matrix are drawn.
    """
    _matplotlib()
    if fig is None:
        from matplotlib.figure import Figure
        fig = Figure(figsize=figsize, layout="constrained")
    if trains is not None:
        top, bottom = fig.subfigures(2, 1, height_ratios=[1.0, 1.1])
        a, b = top.subplots(1, 2, width_ratios=[1.0, 1.0])
        plot_raster(trains, result, t_range, ax=bottom.subplots())
    else:
        a, b = fig.subplots(1, 2)
    plot_spectrum(result, ax=a)
    plot_patterns(result, ax=b)
    return fig
