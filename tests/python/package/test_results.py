"""What a result tells about itself: the occurrence counts of its pattern
tables (and their JSON round trip), the summary's border, its short repr and
its HTML view."""
import dataclasses
import json
import math
import re

import numpy as np
import pytest

import tesm
from tesm import Analysis


@pytest.mark.parametrize("table", ["significant", "patterns"])
def test_occurrences_column_counts_the_intervals(six_analysis, six_trains, table):
    frame = getattr(six_analysis, table)
    assert list(frame.columns)[:4] == ["items", "size", "support", "occurrences"]
    assert frame["occurrences"].dtype == np.int64
    width = six_analysis.params["width"]
    assert frame["occurrences"].tolist() == [
        len(tesm.occurrences(six_trains, items, width)) for items in frame["items"]]
    # the injected assemblies fire 6 and 5 times (plus chance coincidences)
    if table == "patterns":
        assert all(n >= 5 for n in frame["occurrences"])


def test_json_round_trip_keeps_the_counts_and_reads_old_files(six_analysis):
    res = six_analysis
    back = Analysis.from_json(res.to_json())
    assert back == res
    assert back.patterns["occurrences"].dtype == np.int64
    empty = dataclasses.replace(res, patterns=res.patterns.iloc[:0],
                                significant=res.significant.iloc[:0])
    assert Analysis.from_json(empty.to_json()) == empty
    # a file written before the column existed
    doc = json.loads(res.to_json())
    for table in ("significant", "patterns"):
        del doc[table]["occurrences"]
    old = Analysis.from_json(json.dumps(doc))
    assert "occurrences" not in old.patterns.columns
    assert old.patterns.equals(res.patterns.drop(columns="occurrences"))
    assert old != res                              # the column is part of equality
    assert Analysis.from_json(old.to_json()) == old
    assert "occurrences" not in old.summary()


def test_summary_names_open_and_closed_border_sizes(six_analysis):
    res = dataclasses.replace(six_analysis,
                              border=[math.inf, math.inf, math.inf, 5e-324, 0.0, 4.5])
    text = res.summary()
    assert "border: 2: none, 3: no limit, 4: no limit, 5: 4.5" in text
    assert "e-324" not in text and "inf" not in text
    lines = text.splitlines()
    head = lines.index("  size     support  occurrences  items")
    for line, (items, n) in zip(lines[head + 1:], six_analysis.patterns[
            ["items", "occurrences"]].itertuples(index=False)):
        assert line.split()[2] == str(n) and line.endswith("(%s)" % ", ".join(items))


def test_repr_is_short_and_html_shows_table_and_spectrum(six_analysis):
    res = six_analysis
    text = repr(res)
    assert len(text) < 300
    assert text.startswith("<Analysis: 6 units, %d spikes" % res.data["spikes"])
    assert "alpha=0.05" in text and "2 significant, 2 after reduction" in text
    assert "(u0, u2, u4) %.4g" % res.patterns["support"][0] in text
    many = dataclasses.replace(res, patterns=res.patterns.loc[[0, 1] * 200].reset_index(
        drop=True))
    assert len(repr(many)) < 400 and "397 more" in repr(many)
    pytest.importorskip("matplotlib")
    page = res._repr_html_()
    assert page.count('<table class="patterns"') == 1
    assert len(re.findall(r'<img [^>]*src="data:image/png;base64,', page)) == 1
    assert "range (smallest to largest) of the surrogates' largest supports" in page
    assert "<th>occurrences</th>" in page


def test_html_view_without_matplotlib_is_the_table(six_analysis, monkeypatch):
    import sys
    for name in [m for m in sys.modules if m.split(".")[0] == "matplotlib"]:
        monkeypatch.setitem(sys.modules, name, None)
    page = six_analysis._repr_html_()
    assert '<table class="patterns"' in page and "<img" not in page
