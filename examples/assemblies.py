"""End-to-end example: find injected cell assemblies in synthetic spike trains.

1. Generate independent Poisson spike trains and inject two assemblies:
   groups of neurons that now and then fire together within a millisecond.
2. Build a pattern spectrum from surrogate data (dithered permutations,
   which destroy the synchrony but keep the firing rates).
3. Turn the spectrum into a decision border: the support each pattern size
   must exceed to be significant.
4. Mine the original data with that border and reduce the significant
   patterns to those not explained by others.

Run:  python examples/assemblies.py
"""
import random
import time

import tsmovl

SEED = 42
DURATION = 20.0     # seconds of recording
RATE = 8.0          # background firing rate (Hz)
NEURONS = 30
ASSEMBLIES = [(3, 7, 12, 21), (5, 14, 18, 25, 28)]
OCCURRENCES = 14    # how often each assembly fires together
JITTER = 0.0005     # seconds
WIDTH = 0.003       # coincidence window (seconds)


def synthetic_trains(rng):
    trains = {}
    for n in range(NEURONS):
        t, spikes = 0.0, []
        while True:
            t += rng.expovariate(RATE)
            if t >= DURATION:
                break
            spikes.append(t)
        trains["n%02d" % n] = spikes
    for group in ASSEMBLIES:
        for _ in range(OCCURRENCES):
            t0 = rng.uniform(0.1, DURATION - 0.1)
            for n in group:
                trains["n%02d" % n].append(t0 + rng.uniform(-JITTER, JITTER))
    for spikes in trains.values():
        spikes.sort()
    return trains


def main():
    rng = random.Random(SEED)
    trains = synthetic_trains(rng)
    t0 = time.perf_counter()
    psp = tsmovl.genpsp(trains, "c", WIDTH, 2, zmin=2, report="=", cnt=300,
                        surr="p", sigma=0.005, seed=SEED, cpus=2)
    t1 = time.perf_counter()
    border = tsmovl.psp2bdr(psp)
    pats = tsmovl.tesmira(trains, "c", WIDTH, 2, zmin=2, border=border)
    reduced = tsmovl.patred(pats, "S", border)
    t2 = time.perf_counter()

    print("pattern spectrum of 300 surrogates: %.2f s" % (t1 - t0))
    print("decision border (size: minimum support):",
          ", ".join("%d: %.2f" % (z, b) for z, b in enumerate(border) if z >= 2))
    print("significant patterns: %d, after reduction: %d" % (len(pats), len(reduced)))
    print("injected assemblies:")
    for g in ASSEMBLIES:
        print("   ", tuple("n%02d" % n for n in g))
    print("found assemblies (items, support):")
    for items, supp in sorted(reduced, key=lambda p: -p[1]):
        print("    %s  %.2f" % (tuple(sorted(items)), supp))
    print("mining and reduction: %.2f s" % (t2 - t1))


if __name__ == "__main__":
    main()
