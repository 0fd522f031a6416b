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
