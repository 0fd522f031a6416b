"""Shared fixtures of the tesm package tests."""
import importlib.util
import os
import random

import numpy as np
import pytest

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "..", "examples", "assemblies.py")


@pytest.fixture(scope="session")
def example():
    """The example module with the synthetic assemblies."""
    spec = importlib.util.spec_from_file_location("assemblies", EXAMPLE)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@pytest.fixture(scope="session")
def assembly_trains(example):
    """Synthetic trains with the two injected assemblies (seed 42)."""
    return example.synthetic_trains(random.Random(42))


@pytest.fixture
def small_trains():
    """Three units with two coincidences of a and b, as float64 arrays."""
    return {"a": np.array([0.10, 0.50, 0.90]), "b": np.array([0.1005, 0.5002, 1.3]),
            "c": np.array([0.3, 0.7])}


@pytest.fixture(scope="session")
def six_trains():
    """Six units over 5 s: background spikes at 10 Hz, the assembly
    (u0, u2, u4) firing together 6 times and (u1, u3, u5) 5 times. Shared: do
    not modify."""
    rng = np.random.default_rng(7)
    trains = {}
    for k in range(6):
        trains["u%d" % k] = list(rng.uniform(0.0, 5.0, rng.poisson(50)))
    for group, times in ((("u0", "u2", "u4"), [0.3, 1.1, 1.9, 2.7, 3.5, 4.3]),
                         (("u1", "u3", "u5"), [0.6, 1.6, 2.6, 3.6, 4.6])):
        for t in times:
            for u in group:
                trains[u].append(t + rng.uniform(-0.0005, 0.0005))
    return {u: np.sort(np.array(t)) for u, t in trains.items()}


@pytest.fixture(scope="session")
def six_analysis(six_trains):
    """`tesm.analyze` of `six_trains`: finds both assemblies."""
    import tesm
    return tesm.analyze(six_trains, width=0.004, surrogates=40, seed=3, cpus=2)


@pytest.fixture(scope="session")
def assembly_of_three():
    """50 Poisson neurons at 15 Hz over 10 s, and neurons 28, 30 and 33
    firing together 8 times (+-0.5 ms): the alpha-level border passes the
    pair (28, 33) as well as the assembly.  Returns the trains, the members
    and a master seed."""
    rng = np.random.default_rng([5, 3, 8, True])
    trains = {"n%02d" % k: list(rng.uniform(0, 10, rng.poisson(150))) for k in range(50)}
    members = tuple("n%02d" % k for k in sorted(rng.choice(50, 3, replace=False)))
    for t in rng.uniform(0.05, 9.95, 8):
        for u in members:
            trains[u].append(t + rng.uniform(-0.0005, 0.0005))
    return {u: np.sort(t) for u, t in trains.items()}, members, int(rng.integers(1, 2 ** 31))
