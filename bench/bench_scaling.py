"""Surrogates per second of the chunked runs, side by side in one run.

  in-process      one surrogate_maxima call, all seeds, one thread per core
  pool, chunk k   a process pool of one process per core, chunks of at most
                  k seeds (smaller at the end of the run)
  dask, w         a Dask LocalCluster of w single-threaded worker processes, as
                  client="local" starts it (tesm.runs.local_cluster);
                  "stock" is one with Dask's default configuration

Efficiency is the throughput over that of an in-process run on as many
threads of the same seeds; the two alternate for --rounds rounds (so that
both see the same load of the machine), and each takes its best time.  Every
configuration gives the same maxima, checked here.

A run on w workers takes w/cores of --surrogates, so that every run lasts
about as long (some 4 s here by default): a cluster's fixed costs (sending
the trains, its first and last chunks, some 0.1 s in all) weigh on each
figure alike, and as little as on the long runs that clusters are for.
--surrogates 4000 shows them on runs of about a second.

    python bench/bench_scaling.py [--surrogates 15000] [--neurons 50] [--rate 15]
"""
import argparse
import concurrent.futures
import multiprocessing
import os
import time

import numpy as np

import tesm
from tesm import runs as sg


def data(neurons, rate, duration, seed=1):
    rng = np.random.default_rng(seed)
    return {"n%02d" % k: np.sort(rng.uniform(0, duration, rng.poisson(rate * duration)))
            for k in range(neurons)}


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--surrogates", type=int, default=15000,
                    help="seeds of a run on all cores; fewer on fewer workers")
    ap.add_argument("--neurons", type=int, default=50)
    ap.add_argument("--rate", type=float, default=15.0)
    ap.add_argument("--duration", type=float, default=20.0)
    ap.add_argument("--rounds", type=int, default=2, help="best of this many runs per figure")
    args = ap.parse_args()
    cores = os.sysconf("SC_NPROCESSORS_ONLN")
    trains = data(args.neurons, args.rate, args.duration)
    params = dict(width=0.003, supp=2.0, zmin=2, zmax=None, target="c", surr="p", rand="u",
                  sigma=0.005, delta=0.03)
    seeds = tesm.surrogate_seeds(1, args.surrogates)
    n = len(seeds)

    def share(workers):
        """The seeds of a run on `workers` workers."""
        return seeds[:max(1, round(n * workers / cores))]

    rows = []

    def in_process(c):
        return lambda: sg.surrogate_maxima(trains, share(c), params, cpus=c)

    def paired(ref, fn):
        """Best times of ref and fn over rounds that alternate the two, so
        that a change of the machine's load reaches both; fn's result."""
        t_ref = t = float("inf")
        out = None
        for _ in range(args.rounds):
            t_ref = min(t_ref, timed(ref)[0])
            dt, out = timed(fn)
            t = min(t, dt)
        return t_ref, t, out

    sg.surrogate_maxima(trains, seeds[:cores], params, cpus=cores)      # warm up
    t_all, _, ref = paired(in_process(cores), in_process(cores))
    rows.append(("in-process, %d threads" % cores, n, t_all, t_all))

    ctx = multiprocessing.get_context("forkserver")
    with concurrent.futures.ProcessPoolExecutor(cores, mp_context=ctx) as pool:
        sg.surrogate_maxima(trains, seeds[:cores], params, chunk=1, client=pool)
        for chunk in (1, 10, 100):
            t_ref, t, got = paired(in_process(cores), lambda: sg.surrogate_maxima(
                trains, seeds, params, chunk=chunk, client=pool))
            assert got.tobytes() == ref.tobytes()
            rows.append(("process pool, chunk %d" % chunk, n, t, t_ref))

    from distributed import Client, LocalCluster
    clusters = [(w, "", sg.local_cluster) for w in sorted({1, 2, 4, cores})]
    # Dask's own defaults, for comparison: its monitors and profiler run.
    clusters.append((cores, ", stock", lambda w: LocalCluster(
        n_workers=w, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0")))
    for workers, label, start in clusters:
        with start(workers) as cluster, Client(cluster) as client:
            sg.surrogate_maxima(trains, seeds[:workers], params, chunk=1, client=client)
            mine = share(workers)
            chunk = sg.default_chunk(len(mine), workers)
            t_ref, t, got = paired(in_process(workers), lambda: sg.surrogate_maxima(
                trains, mine, params, client=client, chunk=chunk))
            assert got.tobytes() == ref[:len(mine)].tobytes()
            rows.append(("dask, %d workers, chunk %d%s" % (workers, chunk, label), len(mine),
                         t, t_ref))

    print("%d neurons at %g Hz over %g s, %d cores; efficiency = in-process time on as"
          " many threads / time" % (args.neurons, args.rate, args.duration, cores))
    print("%-36s %10s %8s %8s %11s" % ("run", "surrogates", "time/s", "surr/s", "efficiency"))
    for name, count, t, t_ref in rows:
        print("%-36s %10d %8.2f %8.1f %11.2f" % (name, count, t, count / t, t_ref / t))


if __name__ == "__main__":
    main()
