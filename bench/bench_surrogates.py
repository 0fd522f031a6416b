"""Surrogate cost against a reference build, side by side in one process.

The reference is another commit of this repository (default: main),
exported, built and installed by this script into a virtual environment of
its own (kept in bench/.reference/<commit> for later runs).  Its tsmovl
module is loaded next to the one of the current environment, and the runs
alternate between the two, so that both see the same load of the machine;
each figure is the best of --rounds rounds.

For each workload (Poisson trains, width 3 ms, minimum support 2, closed
sets, dithered permutation):
- genpsp per surrogate, one thread, reference and current build, and
  whether their spectra are identical;
- surrogate_maxima per surrogate, one thread, against the reference genpsp;
- the efficiency of surrogate_maxima, t(1) / (c * t(c)), for c = 1, 2, 4,
  8 and all online processors, on as many surrogates as one thread mines in
  about --seconds;
- with --counts, the interval-list intersections per set size, computed and
  skipped by the sibling bound (bench/isect_counts, built here).

    python bench/bench_surrogates.py [--ref main] [--rounds 3] [--counts]
"""
import argparse
import glob
import importlib.util
import os
import subprocess
import sys
import tarfile
import io
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WORKLOADS = [(100, 10.0, 20.0), (50, 20.0, 8.0)]  # units, seconds, rate (Hz)


def run(*cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def reference_module(ref):
    """tsmovl of commit ref, built into its own environment."""
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", ref], check=True,
                            capture_output=True, text=True).stdout.strip()
    base = os.path.join(HERE, ".reference", commit)
    venv = os.path.join(base, "venv")
    py = os.path.join(venv, "bin", "python")
    if not os.path.exists(py):
        src = os.path.join(base, "src")
        os.makedirs(src, exist_ok=True)
        archive = subprocess.run(["git", "-C", ROOT, "archive", commit], check=True,
                                 capture_output=True).stdout
        tarfile.open(fileobj=io.BytesIO(archive)).extractall(src)
        run(sys.executable, "-m", "venv", "--system-site-packages", venv)
        run(py, "-m", "pip", "install", "-q", "--disable-pip-version-check",
            "scikit-build-core>=0.8", "cmake", "ninja", "numpy")
        run(py, "-m", "pip", "install", "-q", "--disable-pip-version-check",
            "--no-build-isolation", src)
    path = subprocess.run([py, "-c", "import tsmovl; print(tsmovl.__file__)"], check=True,
                          capture_output=True, text=True, cwd=base).stdout.strip()
    spec = importlib.util.spec_from_file_location("tsmovl", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return commit, mod


def trains(units, seconds, rate, seed=1):
    rng = np.random.default_rng(seed)
    return {u: np.sort(rng.uniform(0, seconds, rng.poisson(rate * seconds)))
            for u in range(units)}


def best(fn, rounds):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def counts(units, seconds, rate):
    build = os.path.join(ROOT, "build", "bench")
    run("cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
        "-DTSM_BUILD_EXTENSION=OFF", "-DTSM_BUILD_BENCH=ON", stdout=subprocess.DEVNULL)
    run("cmake", "--build", build, "--target", "isect_counts", stdout=subprocess.DEVNULL)
    run(os.path.join(build, "isect_counts"), str(units), str(seconds), str(rate))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ref", default="main")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--surrogates", type=int, default=20)
    ap.add_argument("--counts", action="store_true")
    ap.add_argument("--seconds", type=float, default=6.0,
                    help="one-thread time of the efficiency runs")
    args = ap.parse_args()
    import tsmovl
    from tesm import _engine
    commit, ref = reference_module(args.ref)
    n = args.surrogates
    print(f"reference {args.ref} ({commit}) against {tsmovl.__file__}")
    for units, seconds, rate in WORKLOADS:
        db = trains(units, seconds, rate)
        kw = dict(width=0.003, supp=2, report="=", cnt=n, seed=7, cpus=1)
        seeds = list(range(7, 7 + n))
        t_ref = t_new = t_max = float("inf")
        for _ in range(args.rounds):  # alternate, so that both see the same load
            t_ref = min(t_ref, best(lambda: ref.genpsp(db, **kw), 1))
            t_new = min(t_new, best(lambda: tsmovl.genpsp(db, **kw), 1))
            t_max = min(t_max, best(lambda: _engine.surrogate_maxima(
                db, width=0.003, supp=2, seeds=seeds, cpus=1), 1))
        same = ref.genpsp(db, **kw) == tsmovl.genpsp(db, **kw)
        print(f"\n{units} units x {seconds:g} s x {rate:g} Hz, per surrogate, one thread")
        print(f"  genpsp reference {1e3 * t_ref / n:8.2f} ms")
        print(f"  genpsp current   {1e3 * t_new / n:8.2f} ms   {t_ref / t_new:5.2f}x"
              f"   spectra identical: {same}")
        print(f"  surrogate_maxima {1e3 * t_max / n:8.2f} ms   {t_ref / t_max:5.2f}x"
              " against the reference genpsp")
        cores = os.cpu_count() or 1
        levels = sorted({c for c in (1, 2, 4, 8, cores) if c <= cores})
        # Enough surrogates for about --seconds on one thread, so that the
        # start of the threads and the last data sets weigh little.
        count = max(8 * max(levels), int(args.seconds * n / t_max))
        many = list(range(1, count + 1))
        t1 = None
        print("  surrogate_maxima efficiency t(1) / (c t(c)), %d surrogates:" % len(many))
        for c in levels:
            t = best(lambda: _engine.surrogate_maxima(db, width=0.003, supp=2, seeds=many,
                                                      cpus=c), args.rounds)
            t1 = t if c == 1 else t1
            print(f"    {c:3d} threads {t:8.3f} s   efficiency {t1 / (c * t):5.2f}")
        if args.counts:
            counts(units, seconds, rate)


if __name__ == "__main__":
    main()
