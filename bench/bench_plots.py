"""Benchmark of the figures on a large recording: 500 units at 5 Hz over
3,600 s (about 9 million spikes) with three assemblies of five units firing
20 times each.

Timed (best of --repeat, each a new Figure drawn and saved as PNG at 100 dpi):

* raster (default window): `plot_raster` with its default time range, a
  window of a few seconds around the strongest occurrences, and the
  overview strip of the whole recording;
* raster (whole recording): the same with ``t_range`` set to the whole
  recording, every spike drawn;
* spectrum and membership: `plot_spectrum` and `plot_patterns` of the
  patterns (no analysis is run: the patterns are the injected ones).

    python bench/bench_plots.py [--units 500] [--duration 3600] [--rate 5]
        [--repeat 3] [--save DIR]

``--save DIR`` writes the default-window raster as DIR/raster-500-units.png.
"""
import argparse
import io
import os
import time

import numpy as np


def recording(units, duration, rate, seed=1):
    """Poisson trains named "n000".. and three injected assemblies."""
    rng = np.random.default_rng(seed)
    ids = ["n%03d" % k for k in range(units)]
    trains = {u: rng.uniform(0.0, duration, rng.poisson(rate * duration)) for u in ids}
    groups = [tuple(ids[k] for k in sorted(rng.choice(units, 5, replace=False)))
              for _ in range(3)]
    for g in groups:
        times = rng.uniform(1.0, duration - 1.0, 20)
        for u in g:
            trains[u] = np.concatenate([trains[u], times + rng.uniform(-5e-4, 5e-4, 20)])
    return {u: np.sort(t) for u, t in trains.items()}, groups


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--units", type=int, default=500)
    ap.add_argument("--duration", type=float, default=3600.0)
    ap.add_argument("--rate", type=float, default=5.0)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--save", default=None)
    args = ap.parse_args()

    import matplotlib
    matplotlib.use("Agg")
    from matplotlib.figure import Figure
    import tesm

    t0 = time.perf_counter()
    trains, groups = recording(args.units, args.duration, args.rate)
    spikes = sum(len(t) for t in trains.values())
    print("data: %d units, %d spikes, %.0f s (made in %.2f s)"
          % (len(trains), spikes, args.duration, time.perf_counter() - t0))
    width = 0.003
    pats = [(g, 20.0) for g in groups]

    def png(fig):
        buf = io.BytesIO()
        fig.savefig(buf, format="png", dpi=100)
        return fig

    def raster(t_range=None):
        fig = Figure(figsize=(10.0, 6.0), layout="constrained")
        tesm.plot_raster(trains, pats, t_range, width=width, ax=fig.add_subplot())
        return png(fig)

    def others():
        fig = Figure(figsize=(10.0, 4.0), layout="constrained")
        a, b = fig.subplots(1, 2)
        tesm.plot_spectrum([(3, 2.0, 6.0), (5, 2.0, 3.0)], [np.inf, np.inf, 6.0, 6.0, 3.0, 3.0],
                           patterns=pats, ax=a)
        tesm.plot_patterns(pats, ax=b)
        return png(fig)

    whole = (min(t[0] for t in trains.values()), max(t[-1] for t in trains.values()))
    rows = [("raster (default window)", best(raster, args.repeat)),
            ("raster (whole recording)", best(lambda: raster(whole), args.repeat)),
            ("spectrum and membership", best(others, args.repeat))]
    for name, t in rows:
        print("%-26s %8.2f s" % (name, t))
    print("whole / default window: %.1fx" % (rows[1][1] / rows[0][1]))
    if args.save:
        os.makedirs(args.save, exist_ok=True)
        path = os.path.join(args.save, "raster-%d-units.png" % args.units)
        raster().savefig(path, dpi=100)
        print("saved", path)


if __name__ == "__main__":
    main()
