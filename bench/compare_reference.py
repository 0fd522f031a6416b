"""Results of tesmira and genpsp of a reference build against this one.

The reference is another commit of this repository, built into an
environment of its own as in bench_surrogates.py; both modules are loaded
into this process.  Random data sets (2-13 trains, times uniform or on a
grid so that regions touch, width 0 to 0.05, all targets, size limits and
surrogate methods) are mined by both, and every difference is printed.

    python bench/compare_reference.py [--ref main] [--seed 0] [--sets 400]
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_surrogates import reference_module  # noqa: E402


def outcome(call):
    try:
        return call()
    except Exception as e:  # the same error counts as the same outcome
        return repr(e)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--ref", default="main")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--sets", type=int, default=400)
    args = ap.parse_args()
    import tsmovl as new
    commit, ref = reference_module(args.ref)
    print(f"reference {args.ref} ({commit}) against {new.__file__}")
    rng = np.random.default_rng(args.seed)
    differences = 0
    for trial in range(args.sets):
        span = float(rng.choice([1.0, 5.0]))
        on_grid = rng.random() < 0.3
        db = {}
        for k in range(int(rng.integers(2, 14))):
            m = int(rng.integers(0, 60))
            t = rng.integers(0, 400, m) * 0.0025 if on_grid else rng.uniform(0, span, m)
            db[f"u{k}"] = sorted(set(float(x) for x in t))
        args_ = (db, str(rng.choice(list("acm"))), float(rng.choice([0.0, 0.0025, 0.003, 0.01, 0.05])),
                 float(rng.choice([0.5, 1, 2, 3])))
        kw = dict(zmin=int(rng.choice([1, 2])), zmax=int(rng.choice([-1, 2, 3, 5])))
        surr = dict(report="=", cnt=3, seed=int(rng.integers(1, 1000)), cpus=1,
                    surr=str(rng.choice(list("irdskpb"))))
        for name, extra in (("tesmira", dict(report="a")), ("genpsp", surr)):
            a = outcome(lambda: getattr(ref, name)(*args_, **kw, **extra))
            b = outcome(lambda: getattr(new, name)(*args_, **kw, **extra))
            if a != b:
                differences += 1
                print("difference:", trial, name, args_[1:], kw, extra, str(a)[:200], str(b)[:200])
    print(f"{args.sets} data sets, differences: {differences}")


if __name__ == "__main__":
    main()
