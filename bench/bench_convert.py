"""Benchmark of the train database conversion: 100 trains of 10,000 event
times each, given as float64 arrays, lists, tuples or one-shot iterators.

Two public paths are timed:

* convert: the database plus one last item whose times are invalid, so
  tesmira converts every train, fails on the last one and frees everything;
  this is the conversion alone.
* tesmira: the valid database with a minimum support no set reaches, so the
  call converts, sorts the times and finds nothing.

    python bench/bench_convert.py [--trains 100] [--times 10000] [--repeat 7]
"""
import argparse
import time

import numpy as np

import tsmovl


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--trains", type=int, default=100)
    ap.add_argument("--times", type=int, default=10000)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()

    rng = np.random.default_rng(1)
    arrays = {k: np.sort(rng.uniform(0.0, 100.0, args.times)) for k in range(args.trains)}
    forms = {
        "float64 array": lambda: arrays,
        "list": lambda: {k: v.tolist() for k, v in arrays.items()},
        "tuple": lambda: {k: tuple(v.tolist()) for k, v in arrays.items()},
        "iterator": lambda: {k: iter(v.tolist()) for k, v in arrays.items()},
    }
    total = args.trains * args.times
    print("%d trains x %d times (%d events), best of %d"
          % (args.trains, args.times, total, args.repeat))
    print("%-14s %12s %10s %12s" % ("form", "convert ms", "ns/event", "tesmira ms"))
    base = None
    for name, make in forms.items():
        one_shot = name == "iterator"
        fixed = None if one_shot else make()

        def db():
            return make() if one_shot else fixed

        def convert():
            d = dict(db())
            d["invalid"] = ["x"]
            try:
                tsmovl.tesmira(d)
            except TypeError:
                return
            raise AssertionError("the invalid item was accepted")

        def mine():
            assert tsmovl.tesmira(db(), supp=1e12) == []

        if one_shot:  # building the iterators is not part of the conversion
            build = best(make, args.repeat)
            tc = best(convert, args.repeat) - build
            tm = best(mine, args.repeat) - build
        else:
            tc = best(convert, args.repeat)
            tm = best(mine, args.repeat)
        base = base or tc
        print("%-14s %12.2f %10.2f %12.2f   (convert x%.1f of arrays)"
              % (name, tc * 1e3, tc * 1e9 / total, tm * 1e3, tc / base))


if __name__ == "__main__":
    main()
