"""Run Elephant's SPADE on one data set, as a black box, for the benchmarks.

This script runs in an environment of its own that has Elephant (and, for
parallel surrogates, mpich and mpi4py); the benchmarks of this package start
it as a subprocess with that environment's interpreter and read its result.
Nothing of this package is imported here.

    python spade_run.py JOB.json            # one process
    mpiexec -n 15 python spade_run.py JOB.json

JOB.json holds one object:
  trains      list of lists of spike times (s), one per unit, in [0, t_stop]
  t_stop      end of the recording (s)
  bin_size    bin width (s);  winlen  window length in bins
  n_surr      surrogates (0: pattern mining alone);  alpha  level or null
  dither      dither of the surrogates (s);  spectrum  "#" or "3d#"
  stat_corr   multiple-testing correction;  min_spikes, min_occ  as SPADE's
  seed        seed of NumPy's global generator (SPADE's surrogates use it)
  mem_limit   address-space limit of the process in bytes (RLIMIT_AS), or null

The result is one line on standard output starting with "RESULT " and a JSON
object: seconds of the call (and its CPU seconds), peak resident memory (KiB) after the import and
at the end, the error (type and message) if the call raised, and the
patterns: units (indices into trains), lags (s, aligned with the units, the
first 0), occurrences and p-value.  Under MPI only rank 0 writes it.
"""
import json
import resource
import sys
import time


def main():
    with open(sys.argv[1]) as f:
        job = json.load(f)
    if job.get("mem_limit"):
        lim = int(job["mem_limit"])
        resource.setrlimit(resource.RLIMIT_AS, (lim, lim))
    import numpy as np
    import neo
    import quantities as pq
    from elephant import spade as sp

    rank = 0
    if sp.HAVE_MPI:
        rank = sp.MPI.COMM_WORLD.Get_rank()
    ranks = sp.MPI.COMM_WORLD.Get_size() if sp.HAVE_MPI else 1
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t_stop = float(job["t_stop"])
    trains = [neo.SpikeTrain(np.asarray(t, float) * pq.s, t_start=0.0 * pq.s,
                             t_stop=t_stop * pq.s) for t in job["trains"]]
    np.random.seed(int(job.get("seed", 1)) + rank)
    out = dict(ranks=ranks, have_fim=bool(sp.HAVE_FIM), rss_import=base, error=None,
               patterns=[])
    t0, c0 = time.perf_counter(), time.process_time()
    try:
        res = sp.spade(trains, bin_size=float(job["bin_size"]) * pq.s,
                       winlen=int(job["winlen"]), min_spikes=int(job.get("min_spikes", 2)),
                       min_occ=int(job.get("min_occ", 2)), n_surr=int(job["n_surr"]),
                       dither=float(job.get("dither", 0.005)) * pq.s,
                       spectrum=job.get("spectrum", "#"), alpha=job.get("alpha"),
                       stat_corr=job.get("stat_corr", "holm"), psr_param=None,
                       output_format="patterns")
        out["seconds"] = time.perf_counter() - t0
        for p in res["patterns"]:
            lags = [0.0] + [float(x) for x in np.asarray(p["lags"].rescale(pq.s))]
            out["patterns"].append(dict(
                units=[int(n) for n in p["neurons"]], lags=lags,
                occurrences=len(p["times"]),
                pvalue=None if p.get("pvalue") is None else float(p["pvalue"])))
    except BaseException as e:  # MemoryError above all: the run reports it
        out["seconds"] = time.perf_counter() - t0
        out["error"] = "%s: %s" % (type(e).__name__, str(e)[:300])
    out["cpu"] = time.process_time() - c0
    out["rss_peak"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if rank == 0:
        sys.stdout.write("RESULT " + json.dumps(out) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
