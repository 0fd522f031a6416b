"""Benchmark of the train database conversion: 100 trains of 10,000 event
times each, given as float64 arrays, lists, tuples or one-shot iterators.

Two public paths are timed:

* convert: the database plus one last item whose times are invalid, so
  tesmira converts every train, fails on the last one and frees everything;
  this is the conversion alone.
* tesmira: the valid database with a minimum support no set reaches, so the
  call converts, sorts the times and finds nothing.

Every form runs in a child process of its own, twice: once with the
allocator's default settings, where the times land in freshly mapped pages
after each call has given its memory back (the page faults are then a large
part of the cost, as in a single real call), and once with a warm heap (no
trimming, no mapping of single blocks), which shows the cost of reading the
times themselves.  Numerical libraries run single-threaded so that their
idle threads do not disturb the timings.

    python bench/bench_convert.py [--trains 100] [--times 10000] [--repeat 7]
"""
import argparse
import json
import os
import subprocess
import sys
import time

FORMS = ["float64 array", "list", "tuple", "iterator"]


def best(fn, setup, repeat):
    """Best time of fn(setup()); the setup runs outside the timed region."""
    times = []
    for _ in range(repeat):
        arg = setup()
        t0 = time.perf_counter()
        fn(arg)
        times.append(time.perf_counter() - t0)
    return min(times)


def child(args):
    import numpy as np

    import tsmovl

    rng = np.random.default_rng(1)
    arrays = {k: np.sort(rng.uniform(0.0, 100.0, args.times)) for k in range(args.trains)}
    make = {
        "float64 array": lambda: arrays,
        "list": lambda: {k: v.tolist() for k, v in arrays.items()},
        "tuple": lambda: {k: tuple(v.tolist()) for k, v in arrays.items()},
        "iterator": lambda: {k: iter(v.tolist()) for k, v in arrays.items()},
    }[args.form]
    # One-shot iterators are built anew for every call, outside the timing;
    # the other forms are built once.
    fixed = None if args.form == "iterator" else make()
    db = make if fixed is None else (lambda: fixed)

    def convert(d):
        d = dict(d)
        d["invalid"] = ["x"]
        try:
            tsmovl.tesmira(d)
        except TypeError:
            return
        raise AssertionError("the invalid item was accepted")

    def mine(d):
        assert tsmovl.tesmira(d, supp=1e12) == []

    tc = best(convert, db, args.repeat)
    tm = best(mine, db, args.repeat)
    print(json.dumps([tc, tm]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--trains", type=int, default=100)
    ap.add_argument("--times", type=int, default=10000)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--form", choices=FORMS, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.form:
        return child(args)

    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    warm = dict(env, MALLOC_TRIM_THRESHOLD_="4000000000", MALLOC_MMAP_THRESHOLD_="4000000000")
    total = args.trains * args.times
    print("%d trains x %d times (%d events), best of %d"
          % (args.trains, args.times, total, args.repeat))
    for title, e in (("fresh memory (allocator defaults)", env), ("warm heap", warm)):
        print("\n== " + title)
        print("%-14s %12s %10s %12s" % ("form", "convert ms", "ns/event", "tesmira ms"))
        base = None
        for form in FORMS:
            out = subprocess.run(
                [sys.executable, __file__, "--form", form, "--trains", str(args.trains),
                 "--times", str(args.times), "--repeat", str(args.repeat)],
                env=e, check=True, capture_output=True, text=True)
            tc, tm = json.loads(out.stdout)
            base = base or tc
            print("%-14s %12.2f %10.2f %12.2f   (convert x%.1f of arrays)"
                  % (form, tc * 1e3, tc * 1e9 / total, tm * 1e3, tc / base))


if __name__ == "__main__":
    main()
