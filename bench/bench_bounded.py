"""Bounded against full surrogate runs of the one-call analysis, side by side
in one process.

The workload: Poisson trains (default 100 units x 10 s x 20 Hz), the
default analysis (alpha 0.05, correction minP, dithering) with 1000
surrogates.  The two runs alternate over --rounds rounds, so that both see
the same load of the machine; each figure is the best of its rounds.  The
script checks that the decisions are the same (significant and reduced
patterns with their p-values, thresholds, border) and reports the ratio of
the times of the surrogate step and of the whole call, and the share of
entries of ``maxima`` that the bounded run censored.

    python bench/bench_bounded.py [--units 100] [--seconds 10] [--rate 20]
        [--surrogates 1000] [--alpha 0.05] [--correction minp] [--cpus 0]
        [--rounds 2] [--seed 1] [--probe 50]
        [--ref COMMIT]
"""
import argparse
import time

import numpy as np

import tesm
from tesm import significance


def poisson(units: int, seconds: float, rate: float, seed: int) -> dict:
    rng = np.random.default_rng(seed)
    return {f"u{i}": np.sort(rng.uniform(0, seconds, rng.poisson(rate * seconds)))
            for i in range(units)}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--units", type=int, default=100)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--rate", type=float, default=20.0)
    ap.add_argument("--surrogates", type=int, default=1000)
    ap.add_argument("--alpha", type=float, default=0.05)
    ap.add_argument("--correction", default="minp")
    ap.add_argument("--cpus", type=int, default=0)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--ref", default=None,
                    help="commit whose surrogate_maxima the full search is timed against")
    ap.add_argument("--probe", type=int, default=50,
                    help="surrogates of the one-thread breakdown")
    a = ap.parse_args()
    alpha = None if a.alpha <= 0 else a.alpha
    trains = poisson(a.units, a.seconds, a.rate, a.seed)
    kw = dict(surrogates=a.surrogates, seed=a.seed, cpus=a.cpus, alpha=alpha,
              correction=a.correction, progress=False)
    best = {True: (np.inf, np.inf), False: (np.inf, np.inf)}
    results = {}
    for _ in range(a.rounds):
        for bounded in (False, True):
            significance.BOUNDED_RUNS = bounded
            t = time.perf_counter()
            r = tesm.analyze(trains, **kw)
            total = time.perf_counter() - t
            spec = r.timings["spectrum"]
            best[bounded] = (min(best[bounded][0], total), min(best[bounded][1], spec))
            results[bounded] = r
    full, bnd = results[False], results[True]
    same = (full.significant.equals(bnd.significant) and full.patterns.equals(bnd.patterns)
            and full.thresholds == bnd.thresholds and full.border == bnd.border)
    print(f"workload: {a.units} units x {a.seconds:g} s x {a.rate:g} Hz, "
          f"{a.surrogates} surrogates, alpha {alpha}, correction {a.correction}, "
          f"cpus {full.params['cpus']}, best of {a.rounds}")
    print(f"{'run':8s} {'call (s)':>10s} {'surrogates (s)':>15s}")
    for name, key in (("full", False), ("bounded", True)):
        print(f"{name:8s} {best[key][0]:10.3f} {best[key][1]:15.3f}")
    print(f"ratio full / bounded: call {best[False][0] / best[True][0]:.2f}x, "
          f"surrogates {best[False][1] / best[True][1]:.2f}x")
    cut = np.count_nonzero(bnd.maxima < 0)
    print(f"censored entries: {cut} of {bnd.maxima.size} "
          f"({100.0 * cut / max(bnd.maxima.size, 1):.1f}%); "
          f"significant patterns {len(full.significant)}, reduced {len(full.patterns)}")
    print(f"decisions identical: {same}")
    where_the_time_goes(trains, full, a)
    if a.ref:
        against_reference(trains, full, a)


def against_reference(trains: dict, full: tesm.Analysis, a: argparse.Namespace) -> None:
    """The full search of this build against the surrogate_maxima of commit
    --ref (built by bench_surrogates.reference_module), alternating, on one
    thread and on --cpus threads, with identical rows."""
    import glob
    import importlib.util
    import os
    import sys
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from bench_surrogates import reference_module
    commit, tsm_ref = reference_module(a.ref)
    site = os.path.dirname(tsm_ref.__file__)
    path = glob.glob(os.path.join(site, "tesm", "_engine*.so"))[0]
    spec = importlib.util.spec_from_file_location("_engine", path)
    ref = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(ref)
    p = full.params
    kw = dict(width=p["width"], supp=p["supp"], zmin=p["zmin"], surr=p["surr"],
              rand=p["rand"], sigma=p["sigma"], delta=p["delta"])
    print(f"full search against {a.ref} ({commit}):")
    for cpus, seeds in ((1, full.seeds[:a.probe]), (a.cpus, full.seeds)):
        t_ref = t_new = np.inf
        for _ in range(a.rounds):
            t = time.perf_counter()
            want = ref.surrogate_maxima(trains, seeds=seeds, cpus=cpus, **kw)
            t_ref = min(t_ref, time.perf_counter() - t)
            t = time.perf_counter()
            got = tesm._engine.surrogate_maxima(trains, seeds=seeds, cpus=cpus, **kw)
            t_new = min(t_new, time.perf_counter() - t)
        print(f"  cpus {cpus}, {len(seeds)} surrogates: reference {t_ref:.3f} s, this build "
              f"{t_new:.3f} s, {t_ref / t_new:.2f}x, rows identical: "
              f"{np.array_equal(want, got)}")


def where_the_time_goes(trains: dict, full: tesm.Analysis, a: argparse.Namespace) -> None:
    """Per surrogate on one thread: the full search; with the floors of this
    run's first batch; with floors that only ask whether sets exist; and the
    pairs alone (zmax 2), the first level that every search pays."""
    p = full.params
    kw = dict(width=p["width"], supp=p["supp"], zmin=p["zmin"], surr=p["surr"],
              rand=p["rand"], sigma=p["sigma"], delta=p["delta"], cpus=1)
    seeds = full.seeds[-a.probe:]
    tops = {}
    if p["alpha"] is not None:
        found = tesm.tesmira(trains, p["target"], p["width"], p["supp"], p["zmin"], -1,
                             report="=")
        tops = {int(z): float(hi) for z, _lo, hi in found if z >= 2}
    first = max(50, len(full.seeds) // 10)
    length = len(trains) - p["zmin"] + 1
    ceiling = max(t.size for t in trains.values()) + 1.0
    floors = significance.bounded_floors(full.maxima[:first], p["zmin"], tops, p["alpha"],
                                         p["correction"], length, ceiling)
    runs = [("full search", {}), ("the run's floors", dict(floors=floors)),
            ("existence only", dict(floors=[ceiling] * length)),
            ("pairs only (zmax 2)", dict(zmax=2))]
    print(f"one thread, {len(seeds)} surrogates, ms per surrogate (best of {a.rounds}):")
    for name, extra in runs:
        best = np.inf
        for _ in range(a.rounds):
            t = time.perf_counter()
            tesm._engine.surrogate_maxima(trains, seeds=seeds, **kw, **extra)
            best = min(best, time.perf_counter() - t)
        print(f"  {name:22s} {1000 * best / len(seeds):8.2f}")


if __name__ == "__main__":
    main()
