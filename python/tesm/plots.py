"""Figures of an assembly analysis.

- `plot_spectrum`: the surrogate pattern spectrum (min-max support per
  pattern size), the decision border and the real data's patterns.
- `plot_raster`: the spike raster with the occurrences of each pattern
  marked in its own colour, the units of each pattern side by side.
- `plot_patterns`: which units take part in which pattern, with supports.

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
           "pattern_records"]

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


def pattern_records(patterns):
    """Normalise a pattern table into a list of dicts.

    `patterns` is an analysis result (its reduced patterns are taken), a
    DataFrame with an ``items`` column (and optionally ``support``,
    ``pvalue``), a list of patterns as the miner returns them
    (``(items, support, ...)``), or a list of item sets. Each record has the
    keys ``items`` (tuple), ``support`` (float, NaN when unknown) and
    ``pvalue`` (float or None).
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
        out = []
        for i, items in enumerate(patterns["items"].tolist()):
            out.append({"items": tuple(items),
                        "support": float(supp[i]) if supp is not None else math.nan,
                        "pvalue": (None if pval is None or pval[i] is None
                                   else float(pval[i]))})
        return out
    out = []
    for p in patterns:
        if (isinstance(p, tuple) and len(p) >= 2 and _is_itemset(p[0])
                and _is_number(p[1])):
            out.append({"items": tuple(p[0]), "support": float(p[1]),
                        "pvalue": None})
        elif _is_itemset(p):
            items = tuple(sorted(p, key=str)) if isinstance(p, (set, frozenset)) \
                else tuple(p)
            out.append({"items": items, "support": math.nan, "pvalue": None})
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


def plot_spectrum(result_or_spectrum, border=None, *, patterns=None, ax=None,
                  cmap="viridis", figsize=(6.0, 4.0)):
    """Pattern spectrum, decision border and the data's patterns.

    Parameters
    ----------
    result_or_spectrum : Analysis or list of (size, min support, max support)
        An analysis result, or a pattern spectrum in the list-of-triplets
        form that ``genpsp(..., report="=")`` returns.
    border : list of float, optional
        Decision border indexed by pattern size, as ``psp2bdr`` returns it.
        Taken from the result when one is given.
    patterns : pattern table, optional
        The real data's patterns (see `pattern_records`); from a result, its
        significant patterns. Each is drawn as a point at (size, support):
        filled when its support reaches the border of its size, hollow
        otherwise; coloured by p-value when the table has a ``pvalue``
        column.
    ax : matplotlib Axes, optional
    cmap : colour map for the p-values.

    Returns
    -------
    matplotlib.axes.Axes
    """
    spectrum = result_or_spectrum
    if hasattr(result_or_spectrum, "spectrum"):
        res = result_or_spectrum
        spectrum = res.spectrum
        if border is None:
            border = res.border
        if patterns is None:
            patterns = getattr(res, "significant", None)
    ax = _new_axes(ax, figsize)

    rows = [(int(z), float(lo), float(hi)) for z, lo, hi, *_ in spectrum]
    if rows:
        z, lo, hi = (np.array(c) for c in zip(*rows))
        ax.bar(z, hi - lo, bottom=lo, width=0.6, color="0.75",
               edgecolor="0.45", linewidth=0.8, label="surrogates (min-max)",
               gid="surrogates")

    if border is not None:
        # psp2bdr puts +inf at sizes 0 and 1: no pair or single unit counts.
        sizes = [s for s in range(len(border)) if math.isfinite(border[s])]
        if sizes:
            lo_z, hi_z = sizes[0], sizes[-1]
            values = [float(border[s]) for s in range(lo_z, hi_z + 1)]
            ax.stairs(values, np.arange(lo_z, hi_z + 2) - 0.5, baseline=None,
                      color="#d62728", linewidth=1.6, label="decision border",
                      gid="border")

    recs = pattern_records(patterns)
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
            norm = mpl.colors.Normalize(0.0, max(float(np.nanmax(pv)), 1e-12))
            cm = mpl.colormaps[cmap]
            colours = cm(norm(pv))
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
            ax.figure.colorbar(sm, ax=ax, label="p-value")

    ax.set_ylim(bottom=0.0)
    ax.set_xlabel("pattern size (units)")
    ax.set_ylabel("support")
    ax.xaxis.get_major_locator().set_params(integer=True)
    ax.set_title("pattern spectrum")
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc="upper right", fontsize="small")
    return ax


# -- raster -------------------------------------------------------------------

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


def plot_raster(trains, patterns, t_range=None, *, width=None, ax=None,
                max_patterns=10, figsize=(9.0, 4.5)):
    """Spike raster with the occurrences of each pattern marked.

    Parameters
    ----------
    trains : spike trains, anything `tesm.load` accepts
    patterns : Analysis, pattern table or list of item sets
        The first `max_patterns` are marked, each in its own colour, over the
        rows of its units (see `pattern_records`).
    t_range : (start, stop) in seconds, optional
        Time range shown; the whole recording by default.
    width : float, optional
        Coincidence window (s) for `tesm.occurrences`; taken from the result
        when `patterns` is an analysis result.
    ax : matplotlib Axes, optional

    Returns
    -------
    matplotlib.axes.Axes
    """
    from .intervals import occurrences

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
    row = {u: i for i, u in enumerate(order)}
    ax = _new_axes(ax, figsize)

    if t_range is None:
        finite = [t for t in data.values() if len(t)]
        lo = min((t[0] for t in finite), default=0.0)
        hi = max((t[-1] for t in finite), default=1.0)
        pad = 0.01 * (hi - lo) if hi > lo else 0.5
        t_range = (lo - pad, hi + pad)
    t0, t1 = float(t_range[0]), float(t_range[1])

    positions = []
    for u in order:
        t = data[u]
        positions.append(t[(t >= t0) & (t <= t1)])
    if order:
        ax.eventplot(positions, lineoffsets=np.arange(len(order)),
                     linelengths=0.7, linewidths=0.6, colors="black")

    for k, r in enumerate(recs):
        occ = np.asarray(occurrences(data, r["items"], width), dtype=float)
        occ = occ.reshape(-1, 2)
        occ = occ[(occ[:, 1] >= t0) & (occ[:, 0] <= t1)]
        colour = pattern_colour(k)
        label = "P%d: %s" % (k + 1, ", ".join(map(str, r["items"])))
        xr = [(a, b - a) for a, b in occ]
        for j, u in enumerate(r["items"]):
            # The edge keeps intervals of a few milliseconds visible over a
            # recording of minutes.
            coll = ax.broken_barh(xr, (row[u] - 0.45, 0.9), facecolors=colour,
                                  edgecolors=colour, linewidth=1.2, alpha=0.7, zorder=3,
                                  label=label if j == 0 else None)
            coll.set_gid("pattern-%d" % k)

    ax.set_xlim(t0, t1)
    ax.set_ylim(len(order) - 0.5, -0.5)
    if len(order) <= 60:
        ax.set_yticks(np.arange(len(order)))
        ax.set_yticklabels([str(u) for u in order],
                           fontsize="small" if len(order) <= 30 else "x-small")
    ax.set_xlabel("time (s)")
    ax.set_ylabel("unit")
    ax.set_title("spike raster with pattern occurrences")
    if recs:
        ax.legend(loc="upper left", bbox_to_anchor=(1.005, 1.0),
                  fontsize="x-small", frameon=False)
    return ax


# -- membership matrix --------------------------------------------------------

def plot_patterns(result, *, ax=None, max_patterns=30, figsize=(6.0, 4.0)):
    """Unit x pattern membership matrix, each pattern labelled with its support.

    Parameters
    ----------
    result : Analysis, pattern table or list of patterns
        See `pattern_records`; from a result, its reduced patterns.
    ax : matplotlib Axes, optional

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
    img = np.ones((len(units), len(recs), 4))
    row = {u: i for i, u in enumerate(units)}
    for k, r in enumerate(recs):
        for u in r["items"]:
            img[row[u], k] = to_rgba(pattern_colour(k))
    ax.imshow(img, aspect="auto", interpolation="nearest",
              extent=(-0.5, len(recs) - 0.5, len(units) - 0.5, -0.5))
    ax.set_xticks(np.arange(len(recs)))
    ax.set_xticklabels(["P%d" % (k + 1) if math.isnan(r["support"])
                        else "P%d\n%.4g" % (k + 1, r["support"])
                        for k, r in enumerate(recs)], fontsize="small")
    ax.set_yticks(np.arange(len(units)))
    ax.set_yticklabels([str(u) for u in units],
                       fontsize="small" if len(units) <= 30 else "x-small")
    ax.set_xticks(np.arange(-0.5, len(recs), 1.0), minor=True)
    ax.set_yticks(np.arange(-0.5, len(units), 1.0), minor=True)
    ax.grid(which="minor", color="0.85", linewidth=0.5)
    ax.tick_params(which="minor", length=0)
    ax.set_xlabel("pattern and its support")
    ax.set_ylabel("unit")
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
