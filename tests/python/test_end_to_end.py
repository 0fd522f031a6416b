"""The whole significance analysis on seeded synthetic data: surrogate
pattern spectrum, decision border, mining with the border, reduction.  The
injected assemblies must be found, and no pattern made only of independent
trains may survive."""
import importlib.util
import os
import random

import pytest

import tsmovl

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "assemblies.py")


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("assemblies", EXAMPLE)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@pytest.mark.parametrize("seed", [42, 7, 2024])
def test_injected_assemblies_survive_and_nothing_else(example, seed):
    trains = example.synthetic_trains(random.Random(seed))
    injected = [frozenset("n%02d" % n for n in g) for g in example.ASSEMBLIES]
    members = frozenset().union(*injected)
    psp = tsmovl.genpsp(trains, "c", example.WIDTH, 2, zmin=2, report="=", cnt=300,
                        surr="p", sigma=0.005, seed=seed, cpus=2)
    border = tsmovl.psp2bdr(psp)
    pats = tsmovl.tesmira(trains, "c", example.WIDTH, 2, zmin=2, border=border)
    reduced = [frozenset(items) for items, _ in tsmovl.patred(pats, "S", border)]
    # With these seeds the reduction keeps exactly the injected assemblies:
    # every surviving pattern is an assembly, none is made of independent
    # trains, and no assembly is split or merged with chance members.
    assert sorted(map(sorted, reduced)) == sorted(map(sorted, injected))
    assert all(r <= members for r in reduced)
