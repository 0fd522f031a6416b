"""Surrogate maxima of two builds side by side: time and identical rows.

Each build is a Python interpreter whose environment holds tesm._engine
(e.g. one built from an earlier commit and the current one).  The runs
alternate between them, each in a fresh child process, so that both see
the same load of the machine; the figures are the medians over --rounds
rounds and their ratio, the median ratio of the two runs of one round, and
the best of each build (the machine may be shared, so only the ratios
count; the processor time of the call is less disturbed by other jobs than
its wall time).  The rows of every run are compared with numpy.array_equal
against the first build's.

Workloads: Poisson trains (units x seconds at rate Hz), width 3 ms,
minimum support 2, zmin 2, dithered surrogates, seeds 1 .. --seeds, one
thread.

    python bench/bench_sibling.py --base PYTHON_A [--new PYTHON_B] [--rounds 5]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

WORKLOADS = [(100, 10.0, 20.0), (50, 10.0, 10.0)]  # units, seconds, rate (Hz)


def trains(units: int, seconds: float, rate: float, seed: int = 1) -> dict[int, np.ndarray]:
    """Independent Poisson trains, the same for every build."""
    rng = np.random.default_rng(seed)
    return {u: np.sort(rng.uniform(0, seconds, rng.poisson(rate * seconds)))
            for u in range(units)}


def worker(units: int, seconds: float, rate: float, seeds: int, out: str) -> None:
    """One timed run of surrogate_maxima; rows to out (.npy), time on stdout."""
    import time

    import tesm._engine as eng

    data = trains(units, seconds, rate)
    t, c = time.perf_counter(), time.process_time()
    rows = eng.surrogate_maxima(data, width=0.003, supp=2, zmin=2, surr="d",
                                seeds=range(1, seeds + 1), cpus=1)
    dt, dc = time.perf_counter() - t, time.process_time() - c
    np.save(out, rows)
    print(json.dumps({"seconds": dt, "cpu": dc}))


def one(py: str, wl: tuple, seeds: int, out: str) -> dict:
    # One thread for the numerical libraries too: their idle workers would
    # otherwise spin inside the processor time measured.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    res = subprocess.run([py, os.path.abspath(__file__), "--worker", json.dumps(list(wl)),
                          "--seeds", str(seeds), "--out", out],
                         check=True, capture_output=True, text=True, env=env)
    return json.loads(res.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--base", help="interpreter of the reference build (A)")
    ap.add_argument("--new", default=sys.executable, help="interpreter of the build measured (B)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seeds", type=int, default=50)
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--out", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(*json.loads(args.worker), args.seeds, args.out)
        return
    if not args.base:
        ap.error("--base: the interpreter of the reference build is needed")
    with tempfile.TemporaryDirectory() as tmp:
        for wl in WORKLOADS:
            runs = {"A": [], "B": []}
            same = True
            ref = None
            for r in range(args.rounds):
                # Alternate which build goes first, so neither always follows the other.
                order = ("A", "B") if r % 2 == 0 else ("B", "A")
                for tag in order:
                    out = os.path.join(tmp, f"{tag}.npy")
                    runs[tag].append(one(args.base if tag == "A" else args.new, wl,
                                         args.seeds, out))
                    rows = np.load(out)
                    if ref is None:
                        ref = rows
                    elif not np.array_equal(rows, ref):
                        same = False
            print(f"{wl[0]} units x {wl[1]:g} s x {wl[2]:g} Hz, {args.seeds} seeds, "
                  f"rows identical: {same}", flush=True)
            for key, what in (("seconds", "wall"), ("cpu", "cpu ")):
                ta = [r[key] for r in runs["A"]]
                tb = [r[key] for r in runs["B"]]
                ma, mb = statistics.median(ta), statistics.median(tb)
                # B/A of the two runs of each round (next to each other in time).
                paired = statistics.median(b / a for a, b in zip(ta, tb))
                print(f"  {what}: A median {ma:.3f} s, B median {mb:.3f} s, B/A {mb / ma:.3f}; "
                      f"median B/A per round {paired:.3f}; "
                      f"best: A {min(ta):.3f} s, B {min(tb):.3f} s, B/A {min(tb) / min(ta):.3f}",
                      flush=True)


if __name__ == "__main__":
    main()
