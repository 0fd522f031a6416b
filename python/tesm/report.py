"""A self-contained HTML report of an analysis.

One file with everything inline: the parameters, the input summary (units,
spikes, rates, duration), the figures as embedded PNG images, the pattern
table (with p-values when the result has them), the decision border, the
timings and the package version. It needs no network and no other file.
"""
from __future__ import annotations

import base64
import datetime
import html
import io
import math
import sys

__all__ = ["render_report", "figure_png", "analysis_html"]

_STYLE = """
body { font-family: system-ui, -apple-system, "Segoe UI", sans-serif;
       margin: 2em auto; max-width: 72em; padding: 0 1em; color: #222; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; }
h2 { font-size: 1.2em; margin-top: 1.6em; border-bottom: 1px solid #ddd; }
.meta { color: #666; margin-top: 0; }
table { border-collapse: collapse; margin: 0.5em 0; font-size: 0.92em; }
th, td { border: 1px solid #ddd; padding: 0.25em 0.6em; text-align: left; }
th { background: #f3f3f3; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
figure { margin: 1em 0; }
figure img { max-width: 100%; border: 1px solid #eee; }
figcaption { color: #555; font-size: 0.9em; }
td code, .source code { word-break: break-all; }
.na { color: #a33; }
.note, .support { color: #444; font-size: 0.92em; }
.swatch { display: inline-block; width: 0.9em; height: 0.9em;
          vertical-align: middle; margin-right: 0.4em; }
"""


def figure_png(fig, dpi=100):
    """PNG bytes of a matplotlib Figure."""
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=dpi)
    return buf.getvalue()


def _esc(x):
    return html.escape(str(x), quote=True)


def _num(x, digits=6):
    if isinstance(x, bool) or x is None:
        return _esc(x)
    if isinstance(x, int):
        return str(x)
    try:
        v = float(x)
    except (TypeError, ValueError):
        return _esc(x)
    if math.isinf(v):
        return "&infin;" if v > 0 else "&minus;&infin;"
    return "%.*g" % (digits, v)


def _kv_table(rows, cls):
    out = ['<table class="%s">' % cls]
    for k, v in rows:
        out.append("<tr><th>%s</th><td>%s</td></tr>" % (_esc(k), v))
    out.append("</table>")
    return "\n".join(out)


def _img(png, alt, caption, ident):
    return ('<figure id="%s"><img alt="%s" src="data:image/png;base64,%s">'
            "<figcaption>%s</figcaption></figure>"
            % (ident, _esc(alt), base64.b64encode(png).decode("ascii"),
               caption))


def _rates(data):
    rates = data.get("rates")
    if isinstance(rates, dict) and rates:
        return rates
    return None


def _input_section(data):
    rows = []
    for key, label in (("units", "units"), ("spikes", "spikes")):
        if key in data:
            rows.append((label, _num(data[key])))
    if "duration" in data:
        rows.append(("duration", "%s s" % _num(data["duration"])))
    if "t_start" in data and "t_stop" in data:
        rows.append(("time range", "%s s &ndash; %s s"
                     % (_num(data["t_start"]), _num(data["t_stop"]))))
    rates = _rates(data)
    if rates:
        vals = [float(v) for v in rates.values()]
        rows.append(("firing rate", "mean %s Hz (min %s, max %s)"
                     % (_num(sum(vals) / len(vals), 4), _num(min(vals), 4),
                        _num(max(vals), 4))))
    parts = [_kv_table(rows, "input")]
    if rates:
        parts.append("<details><summary>rate of every unit</summary>"
                     '<table class="rates"><tr><th>unit</th><th>rate (Hz)'
                     "</th></tr>")
        for u, r in rates.items():
            parts.append('<tr><td>%s</td><td class="num">%s</td></tr>'
                         % (_esc(u), _num(r, 4)))
        parts.append("</table></details>")
    return "\n".join(parts)


def _pattern_table(result):
    from .plots import pattern_colour, pattern_records, pattern_text
    recs = pattern_records(result)
    if not recs:
        return '<p class="nopatterns">No significant pattern.</p>'
    have_p = any(r["pvalue"] is not None for r in recs)
    have_n = any(r["occurrences"] is not None for r in recs)
    have_lags = any(r["lags"] is not None for r in recs)
    have_delays = any(r["delays"] is not None for r in recs)
    head = (["", "units" + (" @ lag" if have_lags else ""), "size", "support"]
            + (["delays (ms)"] if have_delays else [])
            + (["occurrences"] if have_n else []) + (["p-value"] if have_p else []))
    out = ['<table class="patterns" id="patterns"><tr>'
           + "".join("<th>%s</th>" % h for h in head) + "</tr>"]
    for k, r in enumerate(recs):
        cells = ['<td><span class="swatch" style="background:%s"></span>'
                 "P%d</td>" % (pattern_colour(k), k + 1),
                 "<td>%s</td>" % _esc(pattern_text(r["items"], r["lags"])),
                 '<td class="num">%d</td>' % len(r["items"]),
                 '<td class="num">%s</td>' % _num(r["support"])]
        if have_delays:
            cells.append('<td class="num">%s</td>' % (
                "" if r["delays"] is None else ", ".join(_num(d * 1e3, 4)
                                                         for d in r["delays"])))
        if have_n:
            cells.append('<td class="num">%s</td>' % (
                "" if r["occurrences"] is None else "%d" % r["occurrences"]))
        if have_p:
            cells.append('<td class="num">%s</td>' % (
                "" if r["pvalue"] is None else _num(r["pvalue"], 4)))
        out.append("<tr>" + "".join(cells) + "</tr>")
    out.append("</table>")
    if have_lags:
        out.append('<p class="note" id="lags">A lagged pattern lists each unit with its '
                   "lag: unit@+4.5ms fires 4.5 ms after the units at lag 0 in every "
                   "occurrence (within the coincidence window). The lags lie on the grid "
                   "of the lag step; the delays are the median offsets of the members' "
                   "spikes in the pattern's occurrences from those of its first unit.</p>")
    return "\n".join(out)


def _border_cell(b):
    if math.isinf(b):
        return "none can pass"
    if 0 <= b < sys.float_info.min:
        return "no limit"
    return _num(b)


def _border_table(border):
    sizes = list(range(2, len(border)))
    if not sizes:
        return "<p>No border.</p>"
    return ('<table class="border"><tr><th>pattern size</th>'
            + "".join("<td class=\"num\">%d</td>" % z for z in sizes)
            + "</tr><tr><th>minimum support</th>"
            + "".join("<td class=\"num\">%s</td>" % _border_cell(border[z])
                      for z in sizes) + "</tr></table>"
            '<p class="note">&ldquo;none can pass&rdquo;: no support passes the test at '
            "that size; &ldquo;no limit&rdquo;: too few surrogates reached that size, so any "
            "pattern of it passes. Sizes past the table have no limit.</p>")


def _test_section(params):
    alpha = params.get("alpha")
    if alpha is None:
        text = ("No error level (alpha none): a pattern is significant when its "
                "support reaches the largest support that any of the %s surrogates "
                "reaches at its size or larger." % _esc(params.get("surrogates", "?")))
    else:
        corr = params.get("correction")
        text = ("Significance level alpha = %s, %s, against %s surrogates."
                % (_num(alpha), "correction %s over the pattern sizes tested" % _esc(corr)
                   if corr else "no correction for the several pattern sizes tested",
                   _esc(params.get("surrogates", "?"))))
    return '<p class="test" id="test">%s</p>' % text


_SURR = {"p": "dithered permutation", "d": "dithering", "r": "randomisation",
         "s": "train shifting", "k": "kernel estimate", "b": "blocked permutation",
         "i": "identity (the data itself)"}
_TARGET = {"c": "closed item sets", "m": "maximal item sets", "a": "all frequent item sets"}
_RAND = {"u": "uniform", "t": "triangular", "g": "Gaussian"}


def _ms(v):
    return "%s ms" % _num(float(v) * 1e3) if isinstance(v, (int, float)) else _esc(v)


def _coded(names):
    return lambda v: ("%s (%s)" % (_esc(v), _esc(names[v])) if v in names else _esc(v))


# parameter -> (value as text, one-line meaning, why it does not apply or None)
_PARAMS = {
    "width": (_ms, "coincidence window: each spike makes its unit active for this "
              "long around it", None),
    "supp": (None, "smallest support of a pattern that is mined", None),
    "zmin": (lambda v: "%s units" % _num(v), "smallest pattern size", None),
    "zmax": (lambda v: "no limit" if v is None else "%s units" % _num(v),
             "largest pattern size", None),
    "target": (_coded(_TARGET), "which item sets count as patterns", None),
    "surrogates": (None, "number of surrogate data sets the test compares with", None),
    "surr": (_coded(_SURR), "how the surrogates are made", None),
    "rand": (_coded(_RAND), "density of the surrogates' random displacements",
             lambda p: p.get("surr") == "i" and "the identity surrogate moves no spike"),
    "sigma": (_ms, "dispersion of the surrogates' random displacements",
              lambda p: p.get("surr") == "i" and "the identity surrogate moves no spike"),
    "delta": (_ms, "block width of the blocked permutation",
              lambda p: p.get("surr") != "b" and "used by the blocked permutation "
              "(surr b) only"),
    "reduce": (None, "how significant patterns explained by others are removed "
               "(x: none)", None),
    "addis": (None, "the reduction also compares with significant intersections of "
              "pairs", None),
    "seed": (None, "master seed of the surrogates (the same seed gives the same "
             "result)", None),
    "cpus": (lambda v: "%s threads" % _num(v), "worker threads used (the result does "
             "not depend on it)", None),
    "alpha": (lambda v: "none" if v is None else _num(v),
              "significance level of the test by p-values (none: the border is the "
              "largest surrogate support)", None),
    "correction": (None, "correction for testing several pattern sizes",
                   lambda p: p.get("alpha") is None and "no test level (alpha none)"),
    "chunk": (lambda v: "automatic" if v is None else "%s seeds" % _num(v),
              "most surrogate seeds per chunk of work (the result does not depend "
              "on it)", None),
    "mix": (None, "support measure: 0 the overlap support, 1 the coincidence count, "
            "between: a mix", None),
    "subsets": (None, "subsets explained by a significant superset are removed first",
                None),
    "border_file": (None, "border the patterns were mined with", None),
    "max_lag": (_ms, "largest lag of a pattern: its units may fire in a fixed order "
                "with fixed delays of up to this long (0: synchronous patterns only)", None),
    "lag_step": (_ms, "grid of the lags: every lag of a pattern is a whole number of "
                 "lag steps", None),
}


def _param_rows(params):
    out = ['<table class="params"><tr><th>parameter</th><th>value</th>'
           "<th>meaning</th></tr>"]
    for k, v in params.items():
        shown, meaning, unused = _PARAMS.get(k, (None, "", None))
        text = shown(v) if shown else (_num(v) if isinstance(v, (int, float))
                                       and not isinstance(v, bool) else _esc(v))
        why = unused(params) if unused else None
        if why:
            text = '<span class="na">not applied</span> (%s; given: %s)' % (_esc(why), text)
        out.append("<tr><th>%s</th><td>%s</td><td>%s</td></tr>"
                   % (_esc(k), text, _esc(meaning)))
    out.append("</table>")
    return "\n".join(out)


def _source_rows(source, command):
    rows = []
    if source is not None:
        if isinstance(source, dict):
            path, fmt = source.get("path"), source.get("format")
        elif isinstance(source, (tuple, list)):
            path, fmt = (list(source) + [None])[:2]
        else:
            path, fmt = source, None
        if path is not None:
            rows.append(("input file", "<code>%s</code>" % _esc(path)))
        if fmt is not None:
            rows.append(("format", _esc(fmt)))
    if command is not None:
        if not isinstance(command, str):
            import shlex
            command = shlex.join(str(c) for c in command)
        rows.append(("command", "<code>%s</code>" % _esc(command)))
    return rows


SUPPORT_TEXT = (
    "The support of a pattern (overlap support) is the total time during which all its "
    "units are active together, each spike making its unit active for one window width "
    "around it, divided by the window width. An assembly that fires 10 times has a "
    "support near 10 times the mean fraction of the window its spikes overlap (for "
    "example 4.84), while its number of occurrences is 10.")


def _spectrum_caption(result):
    n = (getattr(result, "params", None) or {}).get("surrogates")
    if hasattr(result, "maxima"):
        bars = ("Grey bars: for each pattern size z, the range (smallest to largest) "
                "of the surrogates' largest supports of a set of z or more units%s."
                % (" over the %s surrogates" % _esc(n) if n is not None else ""))
    else:
        bars = "Grey bars: the surrogate spectrum, smallest to largest support per size."
    return (bars + " Red steps: the decision border, the support a pattern of that "
            "size needs to be significant; &#9660; at the top: no pattern of that size "
            "can pass; &#9650; at the bottom: too few surrogates reached that size, so any "
            "pattern of it passes. Points: the data's significant patterns (filled "
            "when their support reaches the border), coloured by p-value.")


def analysis_html(result, dpi=80):
    """An HTML fragment of a result for a notebook: the test, the pattern
    table and the spectrum figure."""
    params = dict(getattr(result, "params", {}) or {})
    parts = ["<div>", _test_section(params), _pattern_table(result)]
    try:
        from matplotlib.figure import Figure
    except ImportError:         # the table alone without the [plot] extra
        Figure = None
    if Figure is not None:
        from .plots import plot_spectrum
        fig = Figure(figsize=(6.0, 3.8), layout="constrained")
        plot_spectrum(result, ax=fig.add_subplot())
        parts.append(_img(figure_png(fig, dpi), "pattern spectrum",
                          _spectrum_caption(result), "fig-spectrum"))
    return "\n".join(parts + ["</div>"])


def render_report(result, trains=None, *, title=None, dpi=100,
                  t_range=None, source=None, command=None):
    """HTML text of a report on `result` (an analysis result).

    With the spike trains, the report includes the raster with the pattern
    occurrences. Needs matplotlib for the figures.

    Parameters
    ----------
    result : Analysis
    trains : spike trains, optional
        Anything `tesm.load` accepts; adds the raster.
    title : str, optional
    dpi : int
        Resolution of the embedded figures.
    t_range : (float, float), optional
        Time range of the raster (s); by default a window around the
        strongest occurrences (see `tesm.plots.plot_raster`).
    source : str, (path, format) or dict with ``path`` and ``format``, optional
        The input the result was computed from, named in the report.
    command : str or list of str, optional
        The command line that made the result, shown as given.
    """
    from . import __version__
    from .plots import pattern_records, plot_patterns, plot_raster, plot_spectrum
    from matplotlib.figure import Figure

    params = dict(getattr(result, "params", {}) or {})
    data = dict(getattr(result, "data", {}) or {})
    timings = dict(getattr(result, "timings", {}) or {})
    version = getattr(result, "version", None) or __version__
    title = title or "Assembly analysis"

    figures = []
    fig = Figure(figsize=(6.4, 4.2), layout="constrained")
    plot_spectrum(result, ax=fig.add_subplot())
    figures.append(_img(figure_png(fig, dpi), "pattern spectrum",
                        "Pattern spectrum. " + _spectrum_caption(result),
                        "fig-spectrum"))
    fig = Figure(figsize=(6.4, 4.2), layout="constrained")
    plot_patterns(result, ax=fig.add_subplot())
    lagged = any(r["lags"] is not None for r in pattern_records(result))
    figures.append(_img(figure_png(fig, dpi), "pattern membership",
                        "Units (rows) taking part in each reduced pattern "
                        "(columns), with its support"
                        + ("; each member's cell is coloured by its lag (colour bar "
                           "in ms)." if lagged else "."), "fig-patterns"))
    if trains is not None:
        fig = Figure(figsize=(10.0, 4.8), layout="constrained")
        plot_raster(trains, result, t_range, ax=fig.add_subplot())
        figures.append(_img(figure_png(fig, dpi), "spike raster",
                            "Spike raster; the occurrences of each pattern "
                            "are marked in its colour, and so are the spikes that "
                            "take part in them; the pattern units come first. "
                            + ("Each unit of a lagged pattern is marked at its lag (the "
                               "occurrence shifted by it), and a thin line joins its "
                               "units' spikes in each occurrence, in their order. "
                               if lagged else "")
                            + "When only a window of the recording is shown, the strip "
                            "above covers all of it: every occurrence as a tick, "
                            "the window as a shaded span.", "fig-raster"))

    timing_rows = [(k, "%s s" % _num(v, 4)) for k, v in timings.items()]
    if timings:
        timing_rows.append(("total", "%s s" % _num(sum(timings.values()), 4)))

    now = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    body = [
        "<h1>%s</h1>" % _esc(title),
        '<p class="meta">tesm %s &middot; %s</p>' % (_esc(version), _esc(now)),
        "<h2>Patterns</h2>", _test_section(params), _pattern_table(result),
        '<p class="support" id="support">%s</p>' % _esc(SUPPORT_TEXT),
        "<h2>Figures</h2>", "\n".join(figures),
        "<h2>Input</h2>", _kv_table(_source_rows(source, command), "source")
        if source is not None or command is not None else "", _input_section(data),
        "<h2>Parameters</h2>", _param_rows(params),
        "<h2>Decision border</h2>",
        _border_table(list(getattr(result, "border", []) or [])),
        "<h2>Timings</h2>", _kv_table(timing_rows, "timings"),
    ]
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, "
            "initial-scale=1\"><title>%s</title><style>%s</style></head>"
            "<body>\n%s\n</body></html>\n"
            % (_esc(title), _STYLE, "\n".join(body)))
