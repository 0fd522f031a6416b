"""The README's example output is what the example prints today."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("pynwb")
pytest.importorskip("matplotlib")

ROOT = Path(__file__).resolve().parents[3]
README = ROOT / "README.md"
EXAMPLE = ROOT / "examples" / "nwb_cli.py"


def readme_session():
    """The command and the lines of the README's sample session."""
    text = README.read_text()
    block = re.search(r"```\n(\$ tesm analyze .*?)```", text, re.S)
    assert block, "the README has no sample session of tesm analyze"
    lines = block.group(1).rstrip("\n").split("\n")
    command = [lines.pop(0)]
    while command[-1].endswith("\\"):
        command.append(lines.pop(0))
    return " ".join(c.rstrip("\\").strip() for c in command), lines


def comparable(lines):
    # The times of the steps vary from run to run; everything else is fixed
    # by the seed.
    return [re.sub(r"[-+.e\d]+ s\b", "<t> s", ln) if ln.startswith("time: ") else ln
            for ln in lines]


@pytest.mark.skipif(not EXAMPLE.exists(), reason="no example in this tree")
def test_readme_session_is_what_the_example_prints(tmp_path):
    command, want = readme_session()
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep
               + os.environ.get("PATH", ""))
    r = subprocess.run([sys.executable, str(EXAMPLE), str(tmp_path / "tesm-example")],
                       capture_output=True, text=True, timeout=900, cwd=tmp_path,
                       stdin=subprocess.DEVNULL, env=env)
    assert r.returncode == 0, r.stderr[-3000:]
    out = r.stdout.splitlines()
    # The example prints the command it runs, with the paths of its folder.
    shown = next(ln for ln in out if ln.startswith("$ tesm analyze"))
    shown = shown.replace(str(tmp_path) + os.sep, "")
    for word in command.split():
        if word.startswith(("tesm-example/", "$", "tesm")) or word.endswith(
                (".json", ".png", ".html")):
            continue
        assert word in shown.split(), (word, shown)
    # The progress lines go to standard error, the summary to standard output.
    progress = [ln for ln in want if ln.startswith("tesm: ")]
    summary = [ln for ln in want if not ln.startswith("tesm: ")]
    start = next(i for i, ln in enumerate(out) if ln.startswith("tesm ") and "units" in ln)
    assert comparable(out[start:start + len(summary)]) == comparable(summary)
    for ln in progress:
        assert ln.split("...")[0].strip() in r.stderr
