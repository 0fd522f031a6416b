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

__all__ = ["render_report", "figure_png"]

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
    from .plots import pattern_colour, pattern_records
    recs = pattern_records(result)
    if not recs:
        return '<p class="nopatterns">No significant pattern.</p>'
    have_p = any(r["pvalue"] is not None for r in recs)
    head = ["", "units", "size", "support"] + (["p-value"] if have_p else [])
    out = ['<table class="patterns" id="patterns"><tr>'
           + "".join("<th>%s</th>" % h for h in head) + "</tr>"]
    for k, r in enumerate(recs):
        cells = ['<td><span class="swatch" style="background:%s"></span>'
                 "P%d</td>" % (pattern_colour(k), k + 1),
                 "<td>%s</td>" % _esc(", ".join(map(str, r["items"]))),
                 '<td class="num">%d</td>' % len(r["items"]),
                 '<td class="num">%s</td>' % _num(r["support"])]
        if have_p:
            cells.append('<td class="num">%s</td>' % (
                "" if r["pvalue"] is None else _num(r["pvalue"], 4)))
        out.append("<tr>" + "".join(cells) + "</tr>")
    out.append("</table>")
    return "\n".join(out)


def _border_table(border):
    sizes = [z for z in range(len(border)) if math.isfinite(border[z])]
    if not sizes:
        return "<p>No border.</p>"
    return ('<table class="border"><tr><th>pattern size</th>'
            + "".join("<td class=\"num\">%d</td>" % z for z in sizes)
            + "</tr><tr><th>minimum support</th>"
            + "".join("<td class=\"num\">%s</td>" % _num(border[z])
                      for z in sizes) + "</tr></table>")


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


def render_report(result, trains=None, *, title=None, dpi=100,
                  t_range=None):
    """HTML text of a report on `result` (an analysis result).

    With the spike trains, the report includes the raster with the pattern
    occurrences. Needs matplotlib for the figures.
    """
    from . import __version__
    from .plots import plot_patterns, plot_raster, plot_spectrum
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
                        "Pattern spectrum: surrogate support range per size "
                        "(grey), decision border (red) and the data's "
                        "patterns (filled: significant).", "fig-spectrum"))
    fig = Figure(figsize=(6.4, 4.2), layout="constrained")
    plot_patterns(result, ax=fig.add_subplot())
    figures.append(_img(figure_png(fig, dpi), "pattern membership",
                        "Units (rows) taking part in each reduced pattern "
                        "(columns), with its support.", "fig-patterns"))
    if trains is not None:
        fig = Figure(figsize=(10.0, 4.8), layout="constrained")
        plot_raster(trains, result, t_range, ax=fig.add_subplot())
        figures.append(_img(figure_png(fig, dpi), "spike raster",
                            "Spike raster; the occurrences of each pattern "
                            "are marked in its colour.", "fig-raster"))

    param_rows = [(k, _num(v) if isinstance(v, (int, float)) else _esc(v))
                  for k, v in params.items()]
    timing_rows = [(k, "%s s" % _num(v, 4)) for k, v in timings.items()]
    if timings:
        timing_rows.append(("total", "%s s" % _num(sum(timings.values()), 4)))

    now = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    body = [
        "<h1>%s</h1>" % _esc(title),
        '<p class="meta">tesm %s &middot; %s</p>' % (_esc(version), _esc(now)),
        "<h2>Patterns</h2>", _test_section(params), _pattern_table(result),
        "<h2>Figures</h2>", "\n".join(figures),
        "<h2>Input</h2>", _input_section(data),
        "<h2>Parameters</h2>", _kv_table(param_rows, "params"),
        "<h2>Decision border</h2>",
        _border_table(list(getattr(result, "border", []) or [])),
        "<h2>Timings</h2>", _kv_table(timing_rows, "timings"),
    ]
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, "
            "initial-scale=1\"><title>%s</title><style>%s</style></head>"
            "<body>\n%s\n</body></html>\n"
            % (_esc(title), _STYLE, "\n".join(body)))
