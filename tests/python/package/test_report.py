"""The HTML report: its content, and the page as headless Chromium shows it."""
import dataclasses
import html
import json
import math
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

mpl = pytest.importorskip("matplotlib")
mpl.use("Agg")

import tesm  # noqa: E402
from tesm.report import render_report  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

# Appended to a copy of the report: after the page has loaded, it records in
# the DOM whether every image decoded, and the text of the pattern table.
PROBE = """<script>
window.addEventListener("load", function () {
  var out = document.createElement("pre");
  out.id = "probe";
  out.textContent = JSON.stringify({
    images: Array.from(document.images).map(function (i) {
      return {id: i.parentNode.id, complete: i.complete,
              width: i.naturalWidth, height: i.naturalHeight};
    }),
    patterns: Array.from(document.querySelectorAll("#patterns tr")).slice(1)
      .map(function (r) { return Array.from(r.cells).map(function (c) {
        return c.textContent.trim(); }); })
  });
  document.body.appendChild(out);
});
</script>"""


@pytest.fixture(scope="module")
def chromium():
    if CHROMIUM is None:
        if os.environ.get("CI"):
            pytest.fail("chromium is not installed (scripts/test.sh installs it)")
        pytest.skip("chromium is not installed")
    return CHROMIUM


def browse(chromium, tmp_path, url, *args):
    cmd = [chromium, "--headless", "--no-sandbox", "--disable-gpu",
           "--no-first-run", "--disable-extensions", "--hide-scrollbars",
           "--user-data-dir=%s" % (tmp_path / "profile"), *args, url]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=180,
                          stdin=subprocess.DEVNULL)


def test_report_in_chromium(chromium, tmp_path, six_analysis, six_trains):
    res = six_analysis
    page = render_report(res, six_trains, dpi=80)
    (tmp_path / "report.html").write_text(page)
    (tmp_path / "probe.html").write_text(page.replace("</body>", PROBE + "</body>"))

    r = browse(chromium, tmp_path, (tmp_path / "probe.html").as_uri(),
               "--virtual-time-budget=10000", "--dump-dom")
    m = re.search(r'<pre id="probe">(.*?)</pre>', r.stdout, re.S)
    assert m, r.stderr[-2000:]
    probe = json.loads(html.unescape(m.group(1)))

    sizes = {"fig-spectrum": (512, 336), "fig-patterns": (512, 336),
             "fig-raster": (800, 384)}
    assert {i["id"]: (i["width"], i["height"]) for i in probe["images"]} == sizes
    assert all(i["complete"] for i in probe["images"])

    width = res.params["width"]
    want = [["P%d" % (k + 1), ", ".join(items), str(size), "%.6g" % supp,
             str(len(tesm.occurrences(six_trains, items, width))), "%.4g" % p]
            for k, (items, size, supp, p) in enumerate(
                res.patterns[["items", "size", "support", "pvalue"]].itertuples(index=False))]
    assert probe["patterns"] == want

    shot = tmp_path / "shot.png"
    r = browse(chromium, tmp_path, (tmp_path / "report.html").as_uri(),
               "--window-size=1000,1400", "--screenshot=%s" % shot)
    assert shot.exists(), r.stderr[-2000:]
    png = mpl.image.imread(str(shot))
    assert png.shape[:2] == (1400, 1000)
    ink = (png[..., :3] < 0.5).any(axis=-1).mean()
    assert 0.005 < ink < 0.9
    colours = len(np.unique((png[..., :3] * 255).astype(np.uint8).reshape(-1, 3), axis=0))
    assert colours > 50                 # figures, not only text


def test_report_content(six_analysis, six_trains):
    res = six_analysis
    page = render_report(res, six_trains)
    # self-contained: every image inline, nothing fetched
    assert len(re.findall(r'<img [^>]*src="data:image/png;base64,', page)) == 3
    assert not re.search(r'(src|href)="(?!data:)', page)
    assert "tesm %s" % tesm.__version__ in page
    for key in res.params:
        assert ">%s<" % key in page
    level = re.search(r'<p class="test" id="test">([^<]*)</p>', page).group(1)
    assert level.startswith("Significance level alpha = 0.05, correction")
    plain = render_report(dataclasses.replace(res, params={**res.params, "alpha": None}))
    assert "No error level (alpha none)" in plain
    for step in res.timings:
        assert ">%s<" % step in page
    assert ">%d<" % res.data["spikes"] in page and ">%d<" % res.data["units"] in page
    assert "<th>p-value</th>" in page
    assert "<th>p-value</th>" not in render_report(dataclasses.replace(
        res, patterns=res.patterns.drop(columns="pvalue")), six_trains)

    # p-values get a column; unit names are escaped
    pats = res.patterns.copy()
    pats["pvalue"] = [0.001, 0.0456][:len(pats)]
    pats["items"] = [("<b>a&b</b>",) + tuple(i[1:]) for i in pats["items"]]
    marked = dataclasses.replace(res, patterns=pats)
    page = render_report(marked)
    assert "<b>a&b</b>" not in page
    assert "&lt;b&gt;a&amp;b&lt;/b&gt;" in page
    rows = re.findall(r"<tr><td><span class=\"swatch\".*?</tr>", page)
    assert [re.findall(r'class="num">([^<]*)<', row)[-1] for row in rows] == ["0.001", "0.0456"]
    assert len(re.findall(r"<img ", page)) == 2          # no raster without trains


def test_report_without_patterns(six_analysis):
    empty = dataclasses.replace(six_analysis, patterns=six_analysis.patterns.iloc[:0],
                                significant=six_analysis.significant.iloc[:0])
    page = render_report(empty)
    assert "No significant pattern." in page
    assert 'id="patterns"' not in page


@pytest.mark.parametrize("source, command, shown", [
    (("rec/<day 1>.nwb", "nwb"), ["tesm", "analyze", "rec/<day 1>.nwb", "--width", "4"],
     ["<code>rec/&lt;day 1&gt;.nwb</code>", "<td>nwb</td>",
      "<code>tesm analyze &#x27;rec/&lt;day 1&gt;.nwb&#x27; --width 4</code>"]),
    ({"path": "spikes.npz", "format": "npz"}, None, ["<code>spikes.npz</code>", "<td>npz</td>"]),
    ("folder/ks", "tesm analyze folder/ks", ["<code>folder/ks</code>",
                                              "<code>tesm analyze folder/ks</code>"]),
    (None, None, []),
])
def test_report_names_its_input_and_command(six_analysis, source, command, shown):
    page = render_report(six_analysis, source=source, command=command)
    for text in shown:
        assert text in page
    assert ('<table class="source">' in page) == bool(shown)
    assert ("<th>command</th>" in page) == (command is not None)


def param_row(page, key):
    return re.search(r"<tr><th>%s</th><td>(.*?)</td><td>(.*?)</td></tr>" % key, page).groups()


def test_report_explains_parameters_support_and_spectrum(six_analysis):
    res = six_analysis
    page = render_report(res)
    assert param_row(page, "width") == ("4 ms", "coincidence window: each spike makes "
                                        "its unit active for this long around it")
    assert param_row(page, "sigma")[0] == "5 ms"
    assert param_row(page, "surr")[0] == "d (dithering)"
    assert param_row(page, "zmax")[0] == "no limit"
    assert param_row(page, "correction")[0] == "minp"
    assert "not applied" in param_row(page, "delta")[0]        # not a blocked permutation
    for key in res.params:
        assert param_row(page, key)[1], key                    # every one has a meaning
    plain = render_report(dataclasses.replace(res, params={**res.params, "alpha": None}))
    assert param_row(plain, "alpha")[0] == "none"
    assert param_row(plain, "correction")[0].startswith(
        '<span class="na">not applied</span> (no test level (alpha none)')
    support = re.search(r'<p class="support" id="support">([^<]*)</p>', page).group(1)
    assert "divided by the window width" in support and "4.84" in support
    caption = re.search(r'<figure id="fig-spectrum">.*?<figcaption>(.*?)</figcaption>',
                        page, re.S).group(1)
    assert "range (smallest to largest) of the surrogates' largest supports" in caption
    assert "over the 40 surrogates" in caption
    # the border of every size from 2, in words where it is no number
    border = re.search(r'<table class="border">(.*?)</table>', page, re.S).group(1)
    cells = re.findall(r'<td class="num">([^<]*)</td>', border)
    sizes = list(range(2, len(res.border)))
    assert cells[:len(sizes)] == [str(z) for z in sizes]
    assert cells[len(sizes):] == [
        "none can pass" if math.isinf(b) else "no limit" if b < 1e-300 else "%.6g" % b
        for b in res.border[2:]]
