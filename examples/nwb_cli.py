"""From an NWB file to a report, through the `tesm` command line.

1. Write a small NWB file: the 30 synthetic spike trains of assemblies.py
   (independent Poisson trains plus two injected assemblies) as the Units
   table; unit k of the file is neuron nKK of assemblies.py.
2. Run `tesm analyze` on it, as one would on a cluster node:
       tesm analyze recording.nwb --surrogates 300 --seed 42 \\
           --out results.json --plot figure.png --report report.html
3. Print the saved results again with `tesm show`.

Needs the extras nwb and plot (pip install '.[nwb,plot]').

Run:  python examples/nwb_cli.py [OUTPUT_FOLDER]     (default: tesm-example)
"""
import os
import random
import shutil
import subprocess
import sys
from datetime import datetime, timezone

import numpy as np
from pynwb import NWBHDF5IO, NWBFile

from assemblies import ASSEMBLIES, SEED, synthetic_trains


def write_nwb(path, trains):
    nwb = NWBFile(session_description="synthetic spike trains with two assemblies",
                  identifier="tesm-example",
                  session_start_time=datetime(2024, 1, 1, tzinfo=timezone.utc))
    for name in sorted(trains):
        nwb.add_unit(spike_times=np.sort(trains[name]))
    with NWBHDF5IO(path, "w") as io:
        io.write(nwb)


def tesm_command():
    """The installed console script (or the module, from a source tree)."""
    exe = shutil.which("tesm", path=os.path.dirname(sys.executable)) or shutil.which("tesm")
    return [exe] if exe else [sys.executable, "-m", "tesm.cli"]


def main():
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "tesm-example")
    os.makedirs(out, exist_ok=True)
    nwb = os.path.join(out, "recording.nwb")
    write_nwb(nwb, synthetic_trains(random.Random(SEED)))
    print("wrote", nwb)
    print("injected assemblies (units):", "; ".join(
        ", ".join(str(n) for n in sorted(g)) for g in ASSEMBLIES))

    tesm = tesm_command()
    cmd = tesm + ["analyze", nwb, "--width", "3ms", "--surrogates", "300",
                  "--seed", str(SEED), "--cpus", "2",
                  "--out", os.path.join(out, "results.json"),
                  "--plot", os.path.join(out, "figure.png"),
                  "--report", os.path.join(out, "report.html")]
    print("$ tesm", " ".join(cmd[len(tesm):]))
    subprocess.run(cmd, check=True)
    print("$ tesm show results.json")
    subprocess.run(tesm + ["show", os.path.join(out, "results.json")], check=True)
    print("figure:", os.path.join(out, "figure.png"))
    print("report:", os.path.join(out, "report.html"))


if __name__ == "__main__":
    main()
