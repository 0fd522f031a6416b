"""Time and memory of the lagged analysis against Elephant's SPADE, side by side.

Data sets (independent Poisson units, seeded):
  a     50 units x 10 s x 10 Hz, lags up to 20 ms
  b     300 units x 3 s x 1 Hz, lags up to 50 ms
  sync  100 units x 10 s x 20 Hz, synchronous (max_lag 0)
Into each, unless --no-inject, one lagged assembly is injected: --size units
(default 5) firing --occurrences times (default 10 in a and sync, 4 in b),
each member at its own delay drawn uniformly in [0, max_lag] (0 in sync),
every spike jittered uniformly by +-0.5 ms.

Every run is a subprocess of its own, so that its peak resident memory
(ru_maxrss of that child, KiB) belongs to it alone (printed with, in
parentheses, its growth over the peak after the imports); the seconds are those of
the analysis call inside the child (the import is not counted), with its
CPU seconds (user + system, all threads of the process), and the wall time of
the whole child.  SPADE's processes run with one thread for the numerical
libraries (OMP/OPENBLAS/MKL_NUM_THREADS=1).  Modes:
  ours 1 core     tesm.analyze(trains, max_lag=..., surrogates=N, cpus=1)
  ours all cores  the same with cpus=0 (one thread per processor)
  spade           elephant.spade.spade with N surrogates (bin_size, winlen =
                  max_lag / bin_size + 1 bins, so that lags 0..max_lag fit),
                  one process; with --mpi K also under mpiexec -n K
  spade mining    the same with n_surr=0 (its pattern mining alone)
SPADE runs in its own environment (--spade-python, or $SPADE_PYTHON) through
bench/spade_run.py under an address-space limit (--spade-mem, GiB) and every
child under a wall-clock deadline (--timeout); a child that raises, is
killed or runs out of time is reported as such.  Both sides use the same
number of surrogates, the same alpha, dithering by +-sigma (uniform) and a
family-wise correction (ours minP, SPADE's Holm over its signatures).

    python bench/bench_lagged.py --spade-python ENV/bin/python [--cases a b]
        [--surrogates 200] [--bin-sizes 1] [--mpi 15] [--out lagged.jsonl]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = {
    # name: units, seconds, rate (Hz), max_lag (s), occurrences injected
    "a": (50, 10.0, 10.0, 0.020, 10),
    "b": (300, 3.0, 1.0, 0.050, 4),
    "sync": (100, 10.0, 20.0, 0.0, 10),
}
JITTER = 0.0005

OURS = r"""
import json, resource, sys, time
import numpy as np
import tesm
with open(sys.argv[1]) as f:
    job = json.load(f)
trains = {u: np.asarray(t) for u, t in job["trains"].items()}
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
kw = dict(surrogates=job["surrogates"], cpus=job["cpus"], seed=job["seed"],
          alpha=job["alpha"], sigma=job["sigma"], width=job["width"])
if job["max_lag"] > 0:
    kw["max_lag"] = job["max_lag"]
t0, c0 = time.perf_counter(), time.process_time()
res = tesm.analyze(trains, **kw)
dt, cpu = time.perf_counter() - t0, time.process_time() - c0
pats = []
for _, row in res.patterns.iterrows():
    lags = row["lags"] if "lags" in res.patterns.columns else (0.0,) * len(row["items"])
    pats.append(dict(units=list(row["items"]), lags=[float(x) for x in lags],
                     occurrences=int(row["occurrences"]), pvalue=float(row["pvalue"])))
print("RESULT " + json.dumps(dict(seconds=dt, cpu=cpu, rss_import=base, error=None, patterns=pats,
      rss_peak=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
      threads=res.params.get("cpus"), lag_step=res.params.get("lag_step"),
      timings=res.timings)))
"""


def poisson_trains(rng, units, duration, rate):
    """Independent homogeneous Poisson trains, named u000, u001, ..."""
    return {"u%03d" % k: np.sort(rng.uniform(0, duration, rng.poisson(rate * duration)))
            for k in range(units)}


def inject_lagged(rng, trains, size, occurrences, max_lag, duration, jitter=JITTER):
    """Add one lagged assembly of `size` units to `trains` (in place).

    Each member gets a delay drawn uniformly in [0, max_lag]; at each of
    `occurrences` onsets t every member fires at t + its delay, jittered
    uniformly by +-jitter.  Returns the members and their delays relative to
    the earliest member (s), members sorted by that delay.
    """
    names = list(trains)
    members = [names[k] for k in sorted(rng.choice(len(names), size, replace=False))]
    delays = rng.uniform(0.0, max_lag, size) if max_lag > 0 else np.zeros(size)
    margin = 0.05 + max_lag
    for t in rng.uniform(0.05, duration - margin, occurrences):
        for u, d in zip(members, delays):
            trains[u] = np.append(trains[u], t + d + rng.uniform(-jitter, jitter))
    for u in members:
        trains[u] = np.sort(np.clip(trains[u], 0.0, duration))
    rel = delays - delays.min()
    order = np.argsort(rel, kind="stable")
    return tuple(members[i] for i in order), tuple(float(rel[i]) for i in order)


def matches(units, lags, members, delays, tol):
    """Whether a found pattern (units, lags aligned, s) is the assembly:
    the same units, and every lag relative to the first member within
    `tol` of the injected relative delay."""
    if set(units) != set(members):
        return False
    got = dict(zip(units, lags))
    want = dict(zip(members, delays))
    ref = members[0]
    return all(abs((got[u] - got[ref]) - (want[u] - want[ref])) <= tol + 1e-12
               for u in members)


def partial(units, lags, members, delays, tol):
    """Whether a found pattern holds two or more members, with their
    relative lags within `tol` of the injected ones, and no other unit."""
    got = dict(zip(units, lags))
    want = dict(zip(members, delays))
    common = [u for u in units if u in want]
    if len(common) < 2 or len(common) != len(units):
        return False
    ref = common[0]
    return all(abs((got[u] - got[ref]) - (want[u] - want[ref])) <= tol + 1e-12
               for u in common)


def run_child(cmd, timeout, env=None):
    """Run one child; its RESULT line as a dict, with the wall time, or
    the way it ended (deadline, signal, exit code) as the error."""
    t0 = time.perf_counter()
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                              start_new_session=True,
                              env=None if env is None else dict(os.environ, **env))
    except subprocess.TimeoutExpired:
        return dict(error="killed at the deadline of %g s" % timeout, wall=timeout,
                    patterns=[])
    wall = time.perf_counter() - t0
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            out = json.loads(line[7:])
            out["wall"] = wall
            return out
    how = ("killed by signal %d" % -proc.returncode if proc.returncode < 0
           else "exit code %d" % proc.returncode)
    tail = (proc.stderr.strip().splitlines() or [""])[-1][:300]
    return dict(error="%s without a result (%s)" % (how, tail), wall=wall, patterns=[])


def run_ours(trains, max_lag, surrogates, cpus, seed, alpha, timeout, width=0.003,
             sigma=0.005):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(dict(trains={u: t.tolist() for u, t in trains.items()}, max_lag=max_lag,
                       surrogates=surrogates, cpus=cpus, seed=seed, alpha=alpha,
                       width=width, sigma=sigma), f)
    try:
        return run_child([sys.executable, "-c", OURS, f.name], timeout)
    finally:
        os.unlink(f.name)


def spade_winlen(max_lag, bin_size):
    """Bins of SPADE's window: lags 0 .. winlen - 1 bins, so max_lag fits."""
    return int(round(max_lag / bin_size)) + 1


def run_spade(python, trains, duration, max_lag, bin_size, surrogates, seed, alpha,
              timeout, mem_gib=8.0, mpi=0, sigma=0.005):
    """SPADE through spade_run.py in its own environment; units are reported
    by their names in `trains`."""
    names = list(trains)
    job = dict(trains=[trains[u].tolist() for u in names], t_stop=duration,
               bin_size=bin_size, winlen=spade_winlen(max_lag, bin_size),
               n_surr=surrogates, alpha=alpha if surrogates else None, dither=sigma,
               spectrum="#", stat_corr="holm", seed=seed,
               mem_limit=int(mem_gib * 2 ** 30) if mem_gib else None)
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(job, f)
    cmd = [python, os.path.join(HERE, "spade_run.py"), f.name]
    if mpi:
        mpiexec = os.path.join(os.path.dirname(python), "mpiexec")
        cmd = [mpiexec if os.path.exists(mpiexec) else "mpiexec", "-n", str(mpi)] + cmd
    # one thread per process for its numerical libraries: a process is one core
    one = dict(OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    try:
        out = run_child(cmd, timeout, env=one)
    finally:
        os.unlink(f.name)
    for p in out.get("patterns", []):
        p["units"] = [names[k] for k in p["units"]]
    out["winlen"] = job["winlen"]
    return out


def summary(out, members, delays, tol):
    pats = out.get("patterns", [])
    return dict(found=any(matches(p["units"], p["lags"], members, delays, tol)
                          for p in pats) if members else None,
                patterns=len(pats),
                false=sum(1 for p in pats if not set(p["units"]) <= set(members)))


def fmt(out):
    if out.get("seconds") is None and out.get("error"):
        return "%-60s" % out["error"][:60]
    mib = out.get("rss_peak", 0) / 1024.0
    extra = (out.get("rss_peak", 0) - out.get("rss_import", 0)) / 1024.0
    s = "%9.2f s (cpu %8.1f s, wall %7.1f s) %8.1f MiB (+%7.1f)" % (
        out["seconds"], out.get("cpu", float("nan")), out["wall"], mib, extra)
    if out.get("error"):
        s += "  ERROR " + out["error"][:80]
    return s


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cases", nargs="+", default=["a", "b"], choices=sorted(CASES))
    ap.add_argument("--surrogates", type=int, default=200)
    ap.add_argument("--alpha", type=float, default=0.05)
    ap.add_argument("--bin-sizes", type=float, nargs="+", default=[1.0],
                    help="SPADE bin widths, ms (default 1; sync uses 3)")
    ap.add_argument("--size", type=int, default=5, help="units of the injected assembly")
    ap.add_argument("--occurrences", type=int, help="occurrences of the assembly")
    ap.add_argument("--no-inject", action="store_true", help="pure background")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--spade-python", default=os.environ.get("SPADE_PYTHON"),
                    help="interpreter of the environment with Elephant")
    ap.add_argument("--spade-mem", type=float, default=8.0,
                    help="address-space limit of a SPADE process, GiB")
    ap.add_argument("--no-spade-full", action="store_true",
                    help="SPADE's mining alone, not its run with surrogates")
    ap.add_argument("--mpi", type=int, default=0, help="also SPADE under mpiexec -n K")
    ap.add_argument("--timeout", type=float, default=1800.0, help="deadline of a child, s")
    ap.add_argument("--skip-ours", action="store_true")
    ap.add_argument("--out", help="result lines (JSON, appended)")
    args = ap.parse_args()
    if args.spade_python and not shutil.which(args.spade_python):
        ap.error("--spade-python: %s is not an executable" % args.spade_python)
    if not args.spade_python:
        print("no --spade-python (nor SPADE_PYTHON): SPADE is not run")
    for case in args.cases:
        units, duration, rate, max_lag, occ = CASES[case]
        occ = args.occurrences or occ
        rng = np.random.default_rng([args.seed, list(CASES).index(case)])
        trains = poisson_trains(rng, units, duration, rate)
        members, delays = (), ()
        if not args.no_inject:
            members, delays = inject_lagged(rng, trains, args.size, occ, max_lag, duration)
        spikes = sum(len(t) for t in trains.values())
        print("\ncase %s: %d units x %g s x %g Hz (%d spikes), max_lag %g ms, %s; "
              "%d surrogates, alpha %g" % (
                  case, units, duration, rate, spikes, max_lag * 1e3,
                  "assembly %s, delays %s ms, %d occurrences" % (
                      ",".join(members), ",".join("%.1f" % (d * 1e3) for d in delays), occ)
                  if members else "nothing injected", args.surrogates, args.alpha),
              flush=True)
        runs = []
        tol = 0.0015
        if not args.skip_ours:
            for cpus, label in ((1, "ours 1 core"), (0, "ours all cores")):
                out = run_ours(trains, max_lag, args.surrogates, cpus, args.seed,
                               args.alpha, args.timeout)
                runs.append((label, out))
                print("  %-26s %s  %s" % (label, fmt(out), summary(out, members, delays, tol)),
                      flush=True)
        if args.spade_python:
            bins = [3.0] if max_lag == 0 else args.bin_sizes
            for b in bins:
                modes = [("spade mining bin %gms" % b, 0, 0)]
                if not args.no_spade_full:
                    modes.append(("spade bin %gms" % b, args.surrogates, 0))
                    if args.mpi:
                        modes.append(("spade mpi%d bin %gms" % (args.mpi, b),
                                      args.surrogates, args.mpi))
                for label, n, mpi in modes:
                    out = run_spade(args.spade_python, trains, duration, max_lag, b / 1e3, n,
                                    args.seed, args.alpha, args.timeout, args.spade_mem, mpi)
                    runs.append((label, out))
                    print("  %-26s %s  %s" % (label, fmt(out),
                                              summary(out, members, delays, tol)
                                              if n else "%d patterns mined" %
                                              len(out.get("patterns", []))), flush=True)
        done = {k: v for k, v in runs if v.get("seconds") is not None and not v.get("error")}
        for mine in ("ours 1 core", "ours all cores"):
            if mine not in done:
                continue
            for other, o in done.items():
                if other.startswith("spade"):
                    print("  ratio %s / %s: time %.1fx, peak memory %.1fx" % (
                        other, mine, o["seconds"] / done[mine]["seconds"],
                        o["rss_peak"] / done[mine]["rss_peak"]))
        if args.out:
            with open(args.out, "a") as f:
                for label, out in runs:
                    row = {k: v for k, v in out.items() if k != "patterns"}
                    row.update(case=case, mode=label, surrogates=args.surrogates,
                               alpha=args.alpha, members=members, delays=delays,
                               **summary(out, members, delays, tol))
                    f.write(json.dumps(row) + "\n")


if __name__ == "__main__":
    main()
