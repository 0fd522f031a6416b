"""Benchmark of the mining entries on seeded synthetic spike data.

Independent Poisson trains with a few injected synchronous assemblies (small
jitter).  Every configuration runs in a fresh subprocess so that the peak
resident memory (ru_maxrss of the child) belongs to that run alone.

    python bench/bench_mining.py                 # tesmira, every algorithm, two sizes
    python bench/bench_mining.py --wox           # also tesmwox
    python bench/bench_mining.py --genpsp        # genpsp with 1000 surrogates, 1/2/all cores
"""
import argparse
import json
import os
import subprocess
import sys

SIZES = {
    # name: neurons, seconds, rate (Hz), assemblies of size 4..6
    "small": (40, 20.0, 8.0),
    "large": (100, 60.0, 10.0),
}

CHILD = r"""
import json, random, resource, sys, time
import tsmovl
neurons, duration, rate, fn, kwargs = json.loads(sys.argv[1])
rng = random.Random(1)
db = {}
for n in range(neurons):
    t, s = 0.0, []
    while True:
        t += rng.expovariate(rate)
        if t >= duration: break
        s.append(t)
    db[n] = s
for k in range(3):
    group = rng.sample(range(neurons), 4 + k)
    for _ in range(15):
        t0 = rng.uniform(0.1, duration - 0.1)
        for n in group:
            db[n].append(t0 + rng.uniform(-0.0005, 0.0005))
f = getattr(tsmovl, fn)
t0 = time.perf_counter()
res = f(db, **kwargs)
dt = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps([dt, peak, len(res)]))
"""


def run(size, fn, **kwargs):
    neurons, duration, rate = SIZES[size]
    arg = json.dumps([neurons, duration, rate, fn, kwargs])
    out = subprocess.run([sys.executable, "-c", CHILD, arg], check=True,
                         capture_output=True, text=True).stdout
    dt, peak, n = json.loads(out)
    label = " ".join("%s=%s" % kv for kv in kwargs.items())
    print("%-6s %-8s %-48s %9.3f s %8.1f MiB  %6d results" %
          (size, fn, label, dt, peak / 1024.0, n), flush=True)
    return dt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wox", action="store_true")
    ap.add_argument("--genpsp", action="store_true")
    ap.add_argument("--sizes", default="small,large")
    a = ap.parse_args()
    for size in a.sizes.split(","):
        for target in ("c", "m"):
            for algo in ("b", "f", "r", "i"):
                run(size, "tesmira", target=target, width=0.003, supp=2, algo=algo)
            run(size, "tesmira", target=target, width=0.003, supp=2, algo="r", mode="0")
        if a.wox:
            for algo in ("i",):
                run(size, "tesmwox", target="c", width=0.003, supp=2, simcov="j", sim=0.5)
    if a.genpsp:
        cores = os.cpu_count() or 1
        base = None
        for cpus in sorted({1, 2, cores}):
            dt = run("small", "genpsp", target="c", width=0.003, supp=2, cnt=1000,
                     seed=1, cpus=cpus, report="=")
            base = base or dt
            print("        speed-up %.2f, parallel efficiency %.2f on %d cores" %
                  (base / dt, base / dt / cpus, cpus))


if __name__ == "__main__":
    main()
