"""The extension's functions are the package's own objects: they pickle, and
worker processes started with spawn can run them.  The type stub installed
beside the extension names the parameters the functions take, with their
defaults."""
import ast
import importlib.util
import multiprocessing
import os
import pickle

import pytest

import tesm
import tsmovl

NAMES = ["tesmira", "tesmwox", "genpsp", "psp2bdr", "patred"]
TRAINS = {"a": [0.1, 0.5, 0.9, 1.3], "b": [0.1005, 0.5002, 0.9001, 2.0], "c": [0.3, 0.5001]}


@pytest.mark.parametrize("name", NAMES)
def test_functions_pickle_to_the_same_objects(name):
    fn = getattr(tsmovl, name)
    assert getattr(tesm, name) is fn and fn.__module__ == "tesm"
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn


def test_spawned_pool_runs_tesmira():
    expected = tsmovl.tesmira(TRAINS, "c", 0.003, 2)
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(2) as pool:
        got = pool.starmap(tesm.tesmira, [(TRAINS, "c", 0.003, 2), (TRAINS, "a", 0.003, 1)])
    assert got[0] == expected
    assert got[1] == tsmovl.tesmira(TRAINS, "a", 0.003, 1)


def stub_functions():
    """name -> list of (parameter, default or None) of the installed stub,
    from its last overload of each function."""
    path = os.path.join(os.path.dirname(importlib.util.find_spec("tsmovl").origin), "tsmovl.pyi")
    tree = ast.parse(open(path).read())
    out = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            args = node.args.args + node.args.kwonlyargs
            defaults = ([None] * (len(node.args.args) - len(node.args.defaults))
                        + node.args.defaults + node.args.kw_defaults)
            out[node.name] = [(a.arg, d) for a, d in zip(args, defaults)]
    return out


# The first argument of each function, for calling it.
FIRST = {"tesmira": TRAINS, "tesmwox": TRAINS, "genpsp": TRAINS,
         "psp2bdr": [(2, 1.0, 3.0)], "patred": [(("a", "b"), 3.0)]}


@pytest.mark.parametrize("name", NAMES)
def test_stub_parameters_and_defaults_match_the_functions(name):
    params = stub_functions()[name]
    fn = getattr(tsmovl, name)
    # Each stub default given as a keyword gives what leaving it out gives;
    # an unknown keyword or a wrong default would show.
    given = {a: ast.literal_eval(d) for a, d in params[1:]
             if d is not None and not (isinstance(d, ast.Constant) and d.value is Ellipsis)}
    fixed = {"seed": 5, "cnt": 20, "cpus": 1}           # reproducible and short
    if name == "genpsp":
        given.update(fixed)
        assert fn(FIRST[name], **given) == fn(FIRST[name], seed=5, cnt=20, cpus=1)
    else:
        assert fn(FIRST[name], **given) == fn(FIRST[name])
    # The stub's order is the extension's: the parameters before the first
    # one that has no literal default, passed by position, mean the same.
    names = [a for a, _ in params[1:]]
    cut = next((i for i, a in enumerate(names) if a not in given), len(names))
    args = [given[a] for a in names[:cut]]
    extra = {k: v for k, v in fixed.items() if k not in names[:cut]} if name == "genpsp" else {}
    assert fn(FIRST[name], *args, **extra) == fn(FIRST[name], **dict(zip(names, args)), **extra)
