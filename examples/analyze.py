"""The whole analysis of the synthetic assemblies in one call.

Same data as assemblies.py (30 Poisson trains, two injected assemblies);
tesm.analyze runs spectrum, border, mining and reduction and returns the
result with its parameters, the seed and the time of each step.

Run:  python examples/analyze.py
"""
import random

import tesm
from assemblies import SEED, WIDTH, synthetic_trains

trains = tesm.load(synthetic_trains(random.Random(SEED)))
result = tesm.analyze(trains, width=WIDTH, surrogates=300, surr="p", sigma=0.005,
                      seed=SEED, cpus=2)
print(result.summary())
print(result.patterns)
