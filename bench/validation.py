"""Recall and false patterns of the analysis pipelines on synthetic data.

Routes (on a data set, all share the same surrogates, mined once):
  border          the largest surrogate support per size (no alpha)
  holm            p-values, Holm over the sizes at alpha
  minp            single-step minP over all patterns at alpha
and each of them followed by the overlap reduction ("+overlap").
Backgrounds, 50 independent Poisson neurons over 10 s: "stationary" (all at
15 Hz), "heterogeneous" (each at a rate drawn from 5..25 Hz) and "step"
(heterogeneous, every rate doubled in the second half).  Injected: one
assembly of 3, 5 or 8 neurons firing together 4 or 8 times, each spike
jittered uniformly by +-0.5 ms; and null data sets with none.  Every data
set is analysed with each window (--widths) and surrogate method (--surr).

The run writes one JSON line per data set (--out); --table prints the
tables of one or more such files:
  recall          data sets whose reported patterns contain the assembly
  false/set       reported patterns with a neuron outside the assembly, per
                  data set; in parentheses those sharing no neuron with it
  any             data sets with any such pattern
  null FP         null data sets with any significant pattern, with the
                  95% Clopper-Pearson interval

    python bench/validation.py --out runs.jsonl [--replicates 100] [--null 400]
        [--surrogates 200] [--alpha 0.05 0.01] [--surr p d s] [--widths 3 5]
    python bench/validation.py --table runs.jsonl [more.jsonl ...]
    python bench/validation.py --stepdown --out sd.jsonl [--replicates 30] ...

Lagged grid (--lagged): the same backgrounds, with one lagged assembly of 3,
5 or 8 neurons firing 4 or 8 times, each member at its own delay drawn
uniformly in [0, --max-lag] (20 ms), spikes jittered by +-0.5 ms; and null
data sets.  Each data set goes through `tesm.analyze(..., max_lag=...)`
("ours": window 3 ms, dithering by +-5 ms, minP at alpha, overlap
reduction) and, with --spade-python, through Elephant's SPADE
(bench/spade_run.py in its own environment: bin --bin-size ms, winlen =
max_lag / bin + 1 bins, the same surrogates, dither and alpha, Holm over its
signatures).  Scores: exact recall (the assembly's units, each lag within
one lag step of the injected relative delay: --tolerance, 1.5 ms, for ours,
one bin for SPADE), partial finds (no exact find,
but a reported pattern of two or more members with matching lags and no
other unit), false patterns per data set (a neuron outside the assembly),
and null data sets with any pattern, with 95% Wilson intervals:

    python bench/validation.py --lagged --out lag.jsonl [--methods ours spade]
        [--spade-python ENV/bin/python] [--replicates 10] [--null 30] [--quick]
    python bench/validation.py --table lag.jsonl
"""
import argparse
import concurrent.futures
import json
import math
import multiprocessing
import os
import sys
import time

import numpy as np

import tsmovl

import tesm
from tesm import runs, significance as sg
from tesm.analysis import reduce_patterns

NEURONS, DURATION, JITTER = 50, 10.0, 0.0005
BACKGROUNDS = ("stationary", "heterogeneous", "step")
CORRECTIONS = ("holm", "minp")
ROUTES = ("border", "border+overlap") + tuple(
    c + o for c in CORRECTIONS for o in ("", "+overlap"))


def make_data(rng, background, size, occurrences):
    if background == "stationary":
        rates = np.full(NEURONS, 15.0)
    else:
        rates = rng.uniform(5.0, 25.0, NEURONS)
    trains = {}
    for k in range(NEURONS):
        if background == "step":
            half = DURATION / 2
            first = rng.uniform(0, half, rng.poisson(rates[k] * half))
            second = rng.uniform(half, DURATION, rng.poisson(2 * rates[k] * half))
            trains["n%02d" % k] = list(first) + list(second)
        else:
            trains["n%02d" % k] = list(rng.uniform(0, DURATION,
                                                   rng.poisson(rates[k] * DURATION)))
    members = ()
    if size:
        members = tuple("n%02d" % k for k in sorted(rng.choice(NEURONS, size, replace=False)))
        for t in rng.uniform(0.05, DURATION - 0.05, occurrences):
            for u in members:
                trains[u].append(t + rng.uniform(-JITTER, JITTER))
    return {u: np.sort(np.array(t)) for u, t in trains.items()}, frozenset(members)


def routes(trains, maxima, width, alphas, zmin=2, supp=2.0):
    """(significant, reported) patterns of every route, as `tesm.analyze`
    finds them with reduce "S" (and "overlap") from these maxima."""
    out = {}
    border = sg.max_border(maxima, zmin)
    plans = [("border", None, border)]
    found = tsmovl.tesmira(trains, "c", width, supp, zmin, -1, report="=")
    tops = {int(z): float(hi) for z, _lo, hi in found if z >= 2}
    length = max([zmin + maxima.shape[1], 3] + [z + 1 for z in tops])
    for alpha in alphas:
        for c in CORRECTIONS:
            levels = sg.size_levels(maxima, zmin, tops, alpha, c)
            plans.append(("%s@%g" % (c, alpha), alpha,
                          sg.alpha_border(maxima, zmin, levels, length)))
    for name, alpha, bdr in plans:
        pats = tsmovl.tesmira(trains, "c", width, supp, zmin, -1, report="a", border=bdr)
        for reduce in ("S", "overlap"):
            kept = reduce_patterns(pats, reduce, bdr, True, subsets=alpha is not None)
            base, _, at = name.partition("@")
            label = base + ("+overlap" if reduce == "overlap" else "") + (
                "@" + at if at else "")
            out[label] = (pats, kept)
    return out


def score(members, pats, kept):
    sets = [frozenset(p[0]) for p in kept]
    false = [s for s in sets if not s <= members] if members else sets
    return dict(found=bool(members) and members in sets, false=len(false),
                disjoint=sum(1 for s in false if not s & members),
                significant=len(pats))


def run_one(job):
    bg, size, occ, rep, widths, surrs, surrogates, alphas = job
    rng = np.random.default_rng([rep, size, occ, BACKGROUNDS.index(bg), 7])
    trains, members = make_data(rng, bg, size, occ)
    seed = int(rng.integers(1, 2 ** 31))
    seeds = tesm.surrogate_seeds(seed, surrogates)
    rows = []
    for surr in surrs:
        for width in widths:
            params = dict(width=width, supp=2.0, zmin=2, zmax=None, surr=surr, rand="u",
                          sigma=0.005, delta=0.03)
            maxima = runs.surrogate_maxima(trains, seeds, params, cpus=1)
            got = routes(trains, maxima, width, alphas)
            rows.append(dict(background=bg, size=size, occ=occ, rep=rep, surr=surr,
                             width=width, surrogates=surrogates,
                             routes={k: score(members, *v) for k, v in got.items()}))
    return rows


def stepdown_adjusted(maxima, zmin, pats):
    """Step-down minP adjusted p-values of the patterns `pats` (all of the
    data's patterns): in ascending order of raw p, the smallest p-values of
    the surrogates are taken over the sizes that still have a pattern not
    yet passed, and the adjusted p-values are made non-decreasing."""
    n = maxima.shape[0]
    sizes = [len(p[0]) for p in pats]
    raw = sg.pvalues(maxima, zmin, sizes, [p[1] for p in pats])
    order = sorted(range(len(pats)), key=lambda i: raw[i])
    out = np.empty(len(pats))
    last, i = 0.0, 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and raw[order[j + 1]] == raw[order[i]]:
            j += 1
        left = sorted({sizes[k] for k in order[i:]})
        q = 1 + sg.surrogate_minp(maxima, zmin, left)        # (n + 1) q_k
        last = max(last, (1 + np.count_nonzero(q <= raw[order[i]] * (n + 1) + 1e-9))
                   / (n + 1))
        for k in order[i:j + 1]:
            out[k] = last
        i = j + 1
    return out


def run_stepdown(job):
    """The assembly's single-step and step-down minP adjusted p-values, and
    the patterns each passes at each alpha, from the same maxima."""
    bg, size, occ, rep, widths, surrs, surrogates, alphas = job
    rng = np.random.default_rng([rep, size, occ, BACKGROUNDS.index(bg), 7])
    trains, members = make_data(rng, bg, size, occ)
    seeds = tesm.surrogate_seeds(int(rng.integers(1, 2 ** 31)), surrogates)
    rows = []
    for surr in surrs:
        for width in widths:
            params = dict(width=width, supp=2.0, zmin=2, zmax=None, surr=surr, rand="u",
                          sigma=0.005, delta=0.03)
            maxima = runs.surrogate_maxima(trains, seeds, params, cpus=1)
            pats = [p for p in tsmovl.tesmira(trains, "c", width, 2.0, 2, -1, report="a")
                    if len(p[0]) >= 2]
            tested = sorted({len(p[0]) for p in pats})
            single = sg.minp_adjusted(maxima, 2, tested, [len(p[0]) for p in pats],
                                      [p[1] for p in pats])
            down = stepdown_adjusted(maxima, 2, pats)
            at = [i for i, p in enumerate(pats) if frozenset(p[0]) == members]
            rows.append(dict(background=bg, size=size, occ=occ, rep=rep, surr=surr,
                             width=width, assembly=[float(single[at[0]]), float(down[at[0]])]
                             if at else None,
                             passed={str(a): [int((single <= a + 1e-12).sum()),
                                              int((down <= a + 1e-12).sum())]
                                     for a in alphas}))
    return rows


def stepdown_table(rows, alphas):
    print("\nsingle-step against step-down minP (before any reduction): data sets whose "
          "assembly passes, and patterns passed per data set")
    for surr in sorted({r["surr"] for r in rows}):
        for alpha in alphas:
            inj = [r for r in rows if r["surr"] == surr and r["size"]]
            a = [r["assembly"] for r in inj]
            one = sum(1 for x in a if x and x[0] <= alpha + 1e-12)
            two = sum(1 for x in a if x and x[1] <= alpha + 1e-12)
            more = [r["passed"][str(alpha)] for r in inj]
            print("  %r alpha %g: assembly passes %d (single) / %d (step-down) of %d; "
                  "patterns passed %.3f / %.3f per data set" % (
                      surr, alpha, one, two, len(inj), np.mean([m[0] for m in more]),
                      np.mean([m[1] for m in more])))


def run_lagged(job):
    """One data set of the lagged grid through one method; [] when the
    run's deadline has passed before it started."""
    bg, size, occ, rep, method, opts = job
    if opts["deadline"] and time.time() > opts["deadline"]:
        return []
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import bench_lagged as bl
    rng = np.random.default_rng([rep, size, occ, BACKGROUNDS.index(bg), 11])
    trains, _ = make_data(rng, bg, 0, 0)
    members, delays = (), ()
    if size:
        members, delays = bl.inject_lagged(rng, trains, size, occ, opts["max_lag"], DURATION)
    seed = int(rng.integers(1, 2 ** 31))
    t0 = time.perf_counter()
    if method == "ours":
        res = tesm.analyze(trains, width=opts["width"], surrogates=opts["surrogates"],
                           sigma=opts["sigma"], seed=seed, cpus=1, alpha=opts["alpha"],
                           max_lag=opts["max_lag"])
        pats = [(tuple(r["items"]), tuple(r["lags"])) for _, r in res.patterns.iterrows()]
        error = None
    else:
        out = bl.run_spade(opts["spade_python"], trains, DURATION, opts["max_lag"],
                           opts["bin_size"], opts["surrogates"], seed, opts["alpha"],
                           opts["timeout"], sigma=opts["sigma"])
        pats = [(tuple(p["units"]), tuple(p["lags"])) for p in out["patterns"]]
        error = out.get("error")
    # a found lag may be off by one lag step: ours lag_step, SPADE's one bin
    tol = opts["tolerance"] if method == "ours" else max(opts["tolerance"], opts["bin_size"])
    exact = bool(members) and any(bl.matches(u, l, members, delays, tol) for u, l in pats)
    part = bool(members) and not exact and any(
        bl.partial(u, l, members, delays, tol) for u, l in pats)
    false = [u for u, _ in pats if not set(u) <= set(members)]
    return [dict(lagged=True, method=method, background=bg, size=size, occ=occ, rep=rep,
                 alpha=opts["alpha"], surrogates=opts["surrogates"],
                 max_lag=opts["max_lag"], bin_size=opts["bin_size"] if method != "ours"
                 else None, found=exact, partial=part, patterns=len(pats),
                 false=len(false), disjoint=sum(1 for u in false if not set(u) & set(members)),
                 seconds=time.perf_counter() - t0, error=error, tolerance=tol,
                 members=members, delays=delays, found_patterns=pats)]


def wilson(k, n, z=1.959964):
    """95% Wilson score interval of k successes in n trials."""
    if n == 0:
        return float("nan"), float("nan")
    p = k / n
    mid = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
    return max(0.0, mid - half), min(1.0, mid + half)


def lagged_table(rows):
    """Tables of the lagged grid, one line per cell, the methods side by side."""
    methods = sorted({r["method"] for r in rows}, key=lambda m: (m != "ours", m))
    for alpha in sorted({r["alpha"] for r in rows}, reverse=True):
        sel = [r for r in rows if r["alpha"] == alpha]
        print("\nlagged grid, alpha %g, max_lag %s ms: exact recall k/n [95%% Wilson] / "
              "partial / false per set (sharing no unit) / sets with any false" % (
                  alpha, ",".join("%g" % (m * 1e3) for m in sorted({r["max_lag"] for r in sel}))))
        print("%-13s %4s %3s  " % ("background", "size", "occ")
              + "  ".join("%-48s" % m for m in methods))
        cells = sorted({(r["background"], r["size"], r["occ"]) for r in sel if r["size"]},
                       key=lambda c: (BACKGROUNDS.index(c[0]), c[1:]))
        for cell in cells + [None]:
            line = []
            for m in methods:
                got = [r for r in sel if r["method"] == m and r["size"] and (
                    cell is None or (r["background"], r["size"], r["occ"]) == cell)]
                if not got:
                    line.append("%-48s" % "-")
                    continue
                k, n = sum(r["found"] for r in got), len(got)
                lo, hi = wilson(k, n)
                line.append("%-48s" % ("%d/%d=%.2f [%.2f,%.2f] / %.2f / %.2f (%.2f) / %.2f" % (
                    k, n, k / n, lo, hi, np.mean([r["partial"] for r in got]),
                    np.mean([r["false"] for r in got]), np.mean([r["disjoint"] for r in got]),
                    np.mean([r["false"] > 0 for r in got]))))
            head = "%-22s" % "all injected cells" if cell is None else "%-13s %4d %3d" % cell
            print(head + "  " + "  ".join(line))
        print("null data sets with any reported pattern, k/n = rate [95% Wilson]; "
              "patterns per null set")
        for bg in BACKGROUNDS + (None,):
            line = []
            for m in methods:
                got = [r for r in sel if r["method"] == m and not r["size"] and (
                    bg is None or r["background"] == bg)]
                if not got:
                    line.append("%-48s" % "-")
                    continue
                k, n = sum(r["patterns"] > 0 for r in got), len(got)
                lo, hi = wilson(k, n)
                line.append("%-48s" % ("%d/%d = %.3f [%.3f, %.3f]; %.3f" % (
                    k, n, k / n, lo, hi, np.mean([r["patterns"] for r in got]))))
            print("  %-20s" % (bg or "all backgrounds") + "  ".join(line))
        for m in methods:
            got = [r for r in sel if r["method"] == m]
            errs = [r["error"] for r in got if r.get("error")]
            print("  %s: %d data sets, %.1f s per data set (one core)%s" % (
                m, len(got), np.mean([r["seconds"] for r in got]),
                ("; %d errors, e.g. %s" % (len(errs), errs[0])) if errs else ""))


def run_lagged_grid(args):
    opts = dict(max_lag=args.max_lag / 1e3, width=0.003, sigma=0.005,
                surrogates=args.surrogates, alpha=None, bin_size=args.bin_size / 1e3,
                tolerance=args.tolerance / 1e3, spade_python=args.spade_python,
                timeout=args.timeout, deadline=time.time() + args.deadline
                if args.deadline else None)
    jobs = []
    for alpha in args.alpha:
        o = dict(opts, alpha=alpha)
        for r in range(max(args.replicates, args.null)):
            for bg in args.backgrounds:
                for m in args.methods:
                    if r < args.null:
                        jobs.append((bg, 0, 0, r, m, o))
                    if r < args.replicates:
                        jobs += [(bg, size, occ, r, m, o) for size in (3, 5, 8)
                                 for occ in (4, 8)]
    ctx = multiprocessing.get_context("forkserver")
    rows = []
    with concurrent.futures.ProcessPoolExecutor(args.jobs, mp_context=ctx) as pool, \
            open(args.out, "a") as out:
        for done, got in enumerate(pool.map(run_lagged, jobs, chunksize=1), 1):
            rows += got
            for row in got:
                out.write(json.dumps(row) + "\n")
            out.flush()
            if done % 20 == 0:
                print("%d / %d data sets" % (done, len(jobs)), file=sys.stderr, flush=True)
    print("%d of %d jobs run (the rest past the deadline)" % (len(rows), len(jobs)))
    lagged_table(rows)


def clopper_pearson(k, n):
    from scipy.stats import binomtest
    ci = binomtest(k, n).proportion_ci(confidence_level=0.95, method="exact")
    return ci.low, ci.high


def route_names(alpha):
    return [r if r.startswith("border") else r + "@%g" % alpha for r in ROUTES]


def table(paths):
    rows = []
    for path in paths:
        with open(path) as f:
            rows += [json.loads(line) for line in f if line.strip()]
    if any(r.get("lagged") for r in rows):
        lagged_table([r for r in rows if r.get("lagged")])
    rows = [r for r in rows if "routes" in r]
    alphas = sorted({float(k.split("@")[1]) for r in rows for k in r["routes"] if "@" in k},
                    reverse=True)
    for surr in sorted({r["surr"] for r in rows}):
        for alpha in alphas:
            names = route_names(alpha)
            sel = [r for r in rows if r["surr"] == surr]
            inj = [r for r in sel if r["size"]]
            print("\nsurrogates %r, alpha %g: recall / false per set (sharing no unit) / "
                  "data sets with any false pattern" % (surr, alpha))
            print("%-13s %2s %4s %3s %4s  " % ("background", "ms", "size", "occ", "n")
                  + "  ".join("%-24s" % n.split("@")[0] for n in names))
            cells = sorted({(r["background"], r["width"], r["size"], r["occ"]) for r in inj},
                           key=lambda c: (BACKGROUNDS.index(c[0]), c[1:]))
            for cell in cells + [None]:
                got = inj if cell is None else [
                    r for r in inj if (r["background"], r["width"], r["size"], r["occ"]) == cell]
                if not got:
                    continue
                head = ("%-28s" % "all injected cells" if cell is None else
                        "%-13s %2g %4d %3d" % (cell[0], cell[1] * 1e3, cell[2], cell[3]))
                line = []
                for n in names:
                    s = [r["routes"][n] for r in got]
                    line.append("%4.2f / %5.3f (%5.3f) / %4.2f" % (
                        np.mean([x["found"] for x in s]), np.mean([x["false"] for x in s]),
                        np.mean([x["disjoint"] for x in s]),
                        np.mean([x["false"] > 0 for x in s])))
                print(head + " %4d  " % len(got) + "  ".join("%-24s" % x for x in line))
            nul = [r for r in sel if not r["size"]]
            if not nul:
                continue
            print("null data, surrogates %r, alpha %g: data sets with any significant "
                  "pattern, k/n = rate [95%% Clopper-Pearson]" % (surr, alpha))
            for bg in BACKGROUNDS:
                for width in sorted({r["width"] for r in nul}):
                    got = [r for r in nul if r["background"] == bg and r["width"] == width]
                    if not got:
                        continue
                    line = []
                    for n in names[0:1] + names[2::2]:
                        k = sum(r["routes"][n]["significant"] > 0 for r in got)
                        lo, hi = clopper_pearson(k, len(got))
                        line.append("%s %d/%d = %.3f [%.3f, %.3f]" % (
                            n.split("@")[0], k, len(got), k / len(got), lo, hi))
                    print("  %-13s %gms  " % (bg, width * 1e3) + ";  ".join(line))


def goals(paths):
    """The checks of the minP routes against alpha and the recall of
    holm+overlap, per cell and over all cells; failures are listed."""
    rows = []
    for path in paths:
        with open(path) as f:
            rows += [json.loads(line) for line in f if line.strip()]
    rows = [r for r in rows if "routes" in r]
    if not rows:
        return
    alphas = sorted({float(k.split("@")[1]) for r in rows for k in r["routes"] if "@" in k},
                    reverse=True)
    print("\ngoals (2 SE: counts by their sample s.d., proportions by alpha's binomial "
          "s.d.; recall by the s.e. of the difference)")
    for surr in sorted({r["surr"] for r in rows}):
        for alpha in alphas:
            sel = [r for r in rows if r["surr"] == surr]
            inj = [r for r in sel if r["size"]]
            nul = [r for r in sel if not r["size"]]
            keys = sorted({(r["background"], r["width"], r["size"], r["occ"]) for r in inj},
                          key=lambda c: (BACKGROUNDS.index(c[0]), c[1:]))
            ref = "holm+overlap@%g" % alpha
            for route in ("minp@%g" % alpha, "minp+overlap@%g" % alpha):
                fails, worst = [], {}
                for cell in keys + [None]:
                    got = inj if cell is None else [r for r in inj if (
                        r["background"], r["width"], r["size"], r["occ"]) == cell]
                    n = len(got)
                    false = np.array([r["routes"][route]["false"] for r in got], float)
                    anyf = np.mean(false > 0)
                    lim_f = alpha + 2 * false.std(ddof=1) / math.sqrt(n)
                    lim_a = alpha + 2 * math.sqrt(alpha * (1 - alpha) / n)
                    a = np.mean([r["routes"][route]["found"] for r in got])
                    b = np.mean([r["routes"][ref]["found"] for r in got])
                    se = math.sqrt((a * (1 - a) + b * (1 - b)) / n)
                    name = "all" if cell is None else "%s %gms %d/%d" % (
                        cell[0], cell[1] * 1e3, cell[2], cell[3])
                    if false.mean() > max(lim_f, alpha):
                        fails.append("%s false/set %.3f" % (name, false.mean()))
                    if anyf > lim_a:
                        fails.append("%s any-false %.3f" % (name, anyf))
                    if a < b - 2 * se:
                        fails.append("%s recall %.2f < %.2f" % (name, a, b))
                    if cell is None:
                        worst = dict(false=false.mean(), anyf=anyf, recall=(a, b))
                print("  %r alpha %g %-17s all cells: false/set %.3f, any-false %.3f, "
                      "recall %.3f (holm+overlap %.3f); %d failures%s" % (
                          surr, alpha, route.split("@")[0], worst["false"], worst["anyf"],
                          worst["recall"][0], worst["recall"][1], len(fails),
                          (": " + "; ".join(fails)) if fails else ""))
            bad = []
            for bg in BACKGROUNDS:
                for width in sorted({r["width"] for r in nul}):
                    got = [r for r in nul if r["background"] == bg and r["width"] == width]
                    if not got:
                        continue
                    n = len(got)
                    for route in ("minp@%g" % alpha, "holm@%g" % alpha):
                        f = np.mean([r["routes"][route]["significant"] > 0 for r in got])
                        if f > alpha + 2 * math.sqrt(alpha * (1 - alpha) / n):
                            bad.append("%s %s %gms %.3f (n %d)" % (
                                route.split("@")[0], bg, width * 1e3, f, n))
            print("  %r alpha %g null: %s" % (surr, alpha, "; ".join(bad) or
                                              "every background and window within 2 SE"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--table", nargs="+", metavar="FILE.jsonl",
                    help="print the tables of these result files and stop")
    ap.add_argument("--out", metavar="FILE.jsonl", help="result lines (appended)")
    ap.add_argument("--replicates", type=int, default=100, help="data sets per injected cell")
    ap.add_argument("--null", type=int, default=400, help="null data sets per background")
    ap.add_argument("--surrogates", type=int, default=200)
    ap.add_argument("--alpha", type=float, nargs="+",
                    help="levels (default 0.05 0.01; with --lagged 0.05)")
    ap.add_argument("--surr", nargs="+", default=["p", "d", "s"])
    ap.add_argument("--widths", type=float, nargs="+", default=[3, 5], help="windows, ms")
    ap.add_argument("--backgrounds", nargs="+", default=list(BACKGROUNDS),
                    choices=BACKGROUNDS)
    ap.add_argument("--jobs", type=int, default=max(1, os.cpu_count() // 2))
    ap.add_argument("--stepdown", action="store_true",
                    help="compare single-step and step-down minP on the injected data "
                         "instead (before any reduction)")
    ap.add_argument("--lagged", action="store_true",
                    help="the lagged grid instead (see above)")
    ap.add_argument("--methods", nargs="+", default=["ours", "spade"],
                    choices=["ours", "spade"], help="lagged grid: methods to run")
    ap.add_argument("--max-lag", type=float, default=20.0, help="lagged grid: ms")
    ap.add_argument("--bin-size", type=float, default=3.0, help="lagged grid: SPADE bin, ms")
    ap.add_argument("--tolerance", type=float, default=1.5,
                    help="lagged grid: largest error of a found lag, ms (one lag step; "
                         "for SPADE at least one bin)")
    ap.add_argument("--spade-python", default=os.environ.get("SPADE_PYTHON"),
                    help="lagged grid: interpreter of the environment with Elephant")
    ap.add_argument("--timeout", type=float, default=3600.0,
                    help="lagged grid: deadline of one SPADE run, s")
    ap.add_argument("--deadline", type=float,
                    help="lagged grid: start no data set after this many seconds")
    ap.add_argument("--quick", action="store_true",
                    help="lagged grid: 3 data sets per cell, 6 null per background, "
                         "100 surrogates")
    args = ap.parse_args()
    if args.alpha is None:
        args.alpha = [0.05] if args.lagged else [0.05, 0.01]
    if args.table:
        table(args.table)
        goals(args.table)
        return
    if not args.out:
        ap.error("--out is required for a run")
    if args.lagged:
        if "spade" in args.methods and not args.spade_python:
            ap.error("--spade-python: needed for the method spade (or set SPADE_PYTHON)")
        if args.quick:
            args.replicates, args.null, args.surrogates = 3, 6, 100
        run_lagged_grid(args)
        return
    widths = [w / 1e3 for w in args.widths]
    common = (widths, args.surr, args.surrogates, args.alpha)
    jobs = []
    if args.stepdown:
        jobs = [(bg, size, occ, r) + common for r in range(args.replicates)
                for bg in args.backgrounds for size in (3, 5, 8) for occ in (4, 8)]
        ctx = multiprocessing.get_context("forkserver")
        rows = []
        with concurrent.futures.ProcessPoolExecutor(args.jobs, mp_context=ctx) as pool, \
                open(args.out, "a") as out:
            for got in pool.map(run_stepdown, jobs, chunksize=1):
                rows += got
                for row in got:
                    out.write(json.dumps(row) + "\n")
                out.flush()
        stepdown_table(rows, args.alpha)
        return
    for r in range(max(args.replicates, args.null)):
        for bg in args.backgrounds:
            if r < args.null:
                jobs.append((bg, 0, 0, r) + common)
            if r < args.replicates:
                jobs += [(bg, size, occ, r) + common for size in (3, 5, 8) for occ in (4, 8)]
    ctx = multiprocessing.get_context("forkserver")
    with concurrent.futures.ProcessPoolExecutor(args.jobs, mp_context=ctx) as pool, \
            open(args.out, "a") as out:
        for done, rows in enumerate(pool.map(run_one, jobs, chunksize=1), 1):
            for row in rows:
                out.write(json.dumps(row) + "\n")
            out.flush()
            if done % 100 == 0:
                print("%d / %d data sets" % (done, len(jobs)), file=sys.stderr, flush=True)
    table([args.out])
    goals([args.out])


if __name__ == "__main__":
    main()
