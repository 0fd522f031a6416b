"""Recall and false patterns of the analysis pipelines on synthetic data.

Pipelines (the same surrogates for all four on a data set):
  border          the largest surrogate support per size (no alpha)
  border+overlap  the same, then the overlap reduction
  holm            p-values, Holm over the sizes at alpha (--alpha, 0.05)
  holm+overlap    the same, then the overlap reduction
Backgrounds: 50 independent Poisson neurons over 10 s, all at 15 Hz
("stationary") or each at a rate drawn from 5..25 Hz ("heterogeneous").
Injected: one assembly of 3, 5 or 8 neurons firing together 4 or 8 times,
each spike jittered uniformly by +-0.5 ms; and null data sets with none.

Per cell it prints the recall (data sets whose reduced patterns contain the
assembly itself) and the false patterns per data set (reported patterns
with a neuron outside the assembly; on null data every pattern), and in
parentheses those of them that are mixed: some assembly members with an
outsider.  The others share no neuron with the assembly; they are chance
patterns, whose rate the significance level governs.  A second
table gives, on null data, the fraction of data sets with any significant
pattern (with its binomial standard error).

    python bench/validation.py [--replicates 20] [--null 100] [--surrogates 200]
                               [--alpha 0.05]
"""
import argparse
import concurrent.futures
import math
import multiprocessing
import os

import numpy as np

import tesm
from tesm import significance as sg

NEURONS, DURATION, WIDTH, JITTER = 50, 10.0, 0.003, 0.0005
PIPELINES = ("border", "border+overlap", "holm", "holm+overlap")


def make_data(rng, background, size, occurrences):
    if background == "stationary":
        rates = np.full(NEURONS, 15.0)
    else:
        rates = rng.uniform(5.0, 25.0, NEURONS)
    trains = {}
    for k in range(NEURONS):
        trains["n%02d" % k] = list(rng.uniform(0, DURATION, rng.poisson(rates[k] * DURATION)))
    members = ()
    if size:
        members = tuple("n%02d" % k for k in sorted(rng.choice(NEURONS, size, replace=False)))
        for t in rng.uniform(0.05, DURATION - 0.05, occurrences):
            for u in members:
                trains[u].append(t + rng.uniform(-JITTER, JITTER))
    return {u: np.sort(np.array(t)) for u, t in trains.items()}, frozenset(members)


def run_one(job):
    background, size, occurrences, rep, surrogates, cpus, alpha = job
    rng = np.random.default_rng([rep, size, occurrences, background == "stationary"])
    trains, members = make_data(rng, background, size, occurrences)
    seed = int(rng.integers(1, 2 ** 31))
    plain = tesm.analyze(trains, width=WIDTH, surrogates=surrogates, seed=seed, cpus=cpus,
                         progress=False)
    held = tesm.analyze(trains, width=WIDTH, surrogates=surrogates, seed=seed, cpus=cpus,
                        progress=False, alpha=alpha, correction="holm")
    out = {}
    for name, res in (("border", plain), ("holm", held)):
        pats = list(zip(res.patterns["items"], res.patterns["support"]))
        for label, kept in ((name, pats),
                            (name + "+overlap", sg.reduce_overlap(pats, res.border))):
            sets = [frozenset(i) for i, _ in kept]
            found = bool(members) and members in sets
            false = sum(1 for s in sets if not s <= members) if members else len(sets)
            mixed = sum(1 for s in sets if s & members and not s <= members)
            out[label] = (found, false, bool(len(res.significant)), mixed)
    return (background, size, occurrences), out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--replicates", type=int, default=20, help="data sets per injected cell")
    ap.add_argument("--null", type=int, default=100, help="null data sets per background")
    ap.add_argument("--surrogates", type=int, default=200)
    ap.add_argument("--null-surrogates", type=int, default=100)
    ap.add_argument("--alpha", type=float, default=0.05, help="level of the holm pipelines")
    ap.add_argument("--jobs", type=int, default=max(1, os.cpu_count() // 2))
    args = ap.parse_args()
    jobs = []
    for bg in ("stationary", "heterogeneous"):
        for size in (3, 5, 8):
            for occ in (4, 8):
                jobs += [(bg, size, occ, r, args.surrogates, 2, args.alpha) for r in range(args.replicates)]
        jobs += [(bg, 0, 0, r, args.null_surrogates, 2, args.alpha) for r in range(args.null)]
    cells = {}
    ctx = multiprocessing.get_context("forkserver")
    with concurrent.futures.ProcessPoolExecutor(args.jobs, mp_context=ctx) as pool:
        for key, out in pool.map(run_one, jobs, chunksize=1):
            cells.setdefault(key, []).append(out)

    print("recall / false patterns per data set, of which mixed (%d data sets per cell,"
          " %d surrogates, holm at alpha = %g)" % (args.replicates, args.surrogates, args.alpha))
    print("%-14s %4s %4s  " % ("background", "size", "occ")
          + "  ".join("%-21s" % p for p in PIPELINES))
    for (bg, size, occ), outs in sorted(cells.items()):
        if not size:
            continue
        row = []
        for p in PIPELINES:
            recall = np.mean([o[p][0] for o in outs])
            false = np.mean([o[p][1] for o in outs])
            mixed = np.mean([o[p][3] for o in outs])
            row.append("%4.2f / %5.3f (%5.3f)" % (recall, false, mixed))
        print("%-14s %4d %4d  " % (bg, size, occ) + "  ".join("%-21s" % r for r in row))
    totals = {p: [np.mean([o[p][k] for key, outs in cells.items() if key[1] for o in outs])
                  for k in (0, 1, 3)] for p in PIPELINES}
    print("%-24s  " % "all injected cells" + "  ".join(
        "%-21s" % ("%4.2f / %5.3f (%5.3f)" % tuple(totals[p])) for p in PIPELINES))
    print()
    print("null data: fraction of data sets with any significant pattern "
          "(%d data sets per background, %d surrogates), +- binomial s.e."
          % (args.null, args.null_surrogates))
    for (bg, size, occ), outs in sorted(cells.items()):
        if size:
            continue
        row = []
        for p in ("border", "holm"):
            f = np.mean([o[p][2] for o in outs])
            row.append("%s %.3f +- %.3f" % (p, f, math.sqrt(f * (1 - f) / len(outs))))
        false = {p: np.mean([o[p][1] for o in outs]) for p in PIPELINES}
        print("%-14s " % bg + ",  ".join(row) + "   patterns per data set: "
              + ", ".join("%s %.3f" % (p, v) for p, v in false.items()))


if __name__ == "__main__":
    main()
