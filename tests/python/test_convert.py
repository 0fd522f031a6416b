"""Conversion of train databases: accepted forms, error messages, reference
counts and memory, and the SIGINT disposition after a failed conversion.

The trains are observed through tesmira with zmin=1 and a tiny minimum
support: every item set with a positive overlap is reported with its real
valued support, so any change of an event time changes the result.
"""
import array
import collections
import gc
import sys
import weakref

import numpy as np
import pytest

import tsmovl
from children import run
from hostile import LyingSeq, RaisingEq, RaisingItem, rss
from reference import mine

W = 0.003
# Unsorted on purpose (the conversion keeps the order, the miner sorts).
BASE = {
    "a": [0.4, 0.1, 0.3, 0.2],
    "b": [0.1005, 0.2, 0.31, 0.4002],
    "c": [0.1, 0.2007, 0.3],
}


def sets(db, **kw):
    pats = tsmovl.tesmira(db, "a", W, 0.01, zmin=1, **kw)
    return {frozenset(s): v for s, v in pats}


class NoLen:
    """A sequence without a length: iterable only through item access."""

    def __init__(self, data):
        self.data = data

    def __getitem__(self, i):
        return self.data[i]


class Key:
    """An identifier object that only a generator holds."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        return isinstance(other, Key) and self.name == other.name


FORMS = {
    "dict of tuples": lambda: {k: tuple(v) for k, v in BASE.items()},
    "dict subclass": lambda: collections.OrderedDict(BASE),
    "list of pairs": lambda: list(BASE.items()),
    "longer sequences": lambda: [[k, v, "ignored", None] for k, v in BASE.items()],
    "items view": lambda: BASE.items(),
    "generator of pairs": lambda: ((k, v) for k, v in BASE.items()),
    "zip of pairs": lambda: zip(BASE.keys(), BASE.values()),
    "generator times": lambda: {k: (t for t in v) for k, v in BASE.items()},
    "iterator times": lambda: {k: iter(v) for k, v in BASE.items()},
    "map times": lambda: {k: map(float, v) for k, v in BASE.items()},
    "set times": lambda: {k: set(v) for k, v in BASE.items()},
    "frozenset times": lambda: [(k, frozenset(v)) for k, v in BASE.items()],
    "float64 arrays": lambda: {k: np.array(v) for k, v in BASE.items()},
    "strided arrays": lambda: {k: np.repeat(v, 2)[::2] for k, v in BASE.items()},
    "big-endian arrays": lambda: {k: np.array(v, dtype=">f8") for k, v in BASE.items()},
    "float64 scalars": lambda: {k: list(np.array(v)) for k, v in BASE.items()},
    "array module": lambda: {k: array.array("d", v) for k, v in BASE.items()},
    "memoryview": lambda: {k: memoryview(array.array("d", v)) for k, v in BASE.items()},
    "sequence without length": lambda: {k: NoLen(v) for k, v in BASE.items()},
}


@pytest.mark.parametrize("name", FORMS)
def test_every_form_gives_the_same_trains(name):
    want = sets(BASE)
    assert want == pytest.approx(mine(BASE, W, 0.01, "a", zmin=1))
    assert len(want) == 7  # every subset of {a, b, c} overlaps
    assert sets(FORMS[name]()) == want


def test_numbers_and_short_trains():
    ints = {"x": [1, 2, 3], "y": [True, 2, 5]}
    floats = {"x": [1.0, 2.0, 3.0], "y": [1.0, 2.0, 5.0]}
    assert sets(ints) == sets(floats) == pytest.approx(mine(floats, W, 0.01, "a", zmin=1))
    # An empty train keeps its item; a sequence that delivers fewer times
    # than its length claims is taken with the times it delivers.
    assert sets({1: [0.5, 0.1], 2: []}) == {frozenset([1]): pytest.approx(2.0)}
    assert sets({"x": LyingSeq(5, 2, 1.0), "y": LyingSeq(4, 1, 2.0)}) == \
        sets({"x": [1.0, 2.0], "y": [2.0]})
    assert tsmovl.tesmira({}) == [] and tsmovl.tesmira([]) == []


def failing_pairs():
    yield ("a", [1.0])
    raise EOFError("generator failed")


T = TypeError
ERRORS = [
    (12345, T, "train database must be iterable"),
    (None, T, "train database must be iterable"),
    ([("a",)], T, "trains in non-dictionary must be pairs (sequences with length >= 2)"),
    ([5], T, "trains in non-dictionary must be pairs (sequences with length >= 2)"),
    ({"a": [1.0]}.values(), T,
     "trains in non-dictionary must be pairs (sequences with length >= 2)"),
    ([([1], [0.1])], T, "items must be hashable"),
    ({"a": ["0.1"]}, T, "event/spike times must be numbers"),
    ({"a": [1.0, None]}, T, "event/spike times must be numbers"),
    ({"a": np.array([1, 2])}, T, "event/spike times must be numbers"),
    ({"a": np.zeros((2, 2))}, T, "event/spike times must be numbers"),
    ({"a": 5}, T, "event/spike time list must be iterable"),
    ({"a": None}, T, "event/spike time list must be iterable"),
    ([("a", [1.0]), ("b", [2.0]), ("a", [3.0])], ValueError, "duplicate item identifier"),
    ([(1, [1.0]), (1.0, [2.0])], ValueError, "duplicate item identifier"),
    # Errors of the interpreter are passed on unchanged.
    ({"a": [2 ** 70]}, OverflowError, None),
    ({"a": (1 / 0 for _ in "x")}, ZeroDivisionError, None),
    (failing_pairs(), EOFError, "generator failed"),
    ([(RaisingEq(ArithmeticError("no comparison")), [1.0]),
      (RaisingEq(ArithmeticError("no comparison")), [2.0])], ArithmeticError, "no comparison"),
    ([RaisingItem(2, LookupError("no access"))], LookupError, "no access"),
]


@pytest.mark.parametrize("db, exc, msg", ERRORS)
def test_conversion_errors(db, exc, msg):
    with pytest.raises(exc) as info:
        tsmovl.tesmira(db)
    if msg is not None:
        assert str(info.value) == msg


@pytest.mark.parametrize("entry", [tsmovl.tesmwox, tsmovl.genpsp])
def test_other_entries_convert_alike(entry):
    with pytest.raises(TypeError, match="^items must be hashable$"):
        entry([([1], [1.0])])
    with pytest.raises(ValueError, match="^duplicate item identifier$"):
        entry([("a", [1.0]), ("a", [1.0])])


def test_generator_identifiers_live_as_long_as_needed():
    refs = []

    def pairs():
        for name in ("p", "q"):
            k = Key(name)
            refs.append(weakref.ref(k))
            yield k, [1.0, 2.0]

    pats = tsmovl.tesmira(pairs(), "a", 1.0, 1, zmin=1)
    keys = [r() for r in refs]
    assert all(k is not None for k in keys)  # held by the result
    assert sorted((tuple(sorted(x.name for x in s)), v) for s, v in pats) == [
        (("p",), 2.0), (("p", "q"), 2.0), (("q",), 2.0)]
    assert all(any(x is k for s, _ in pats for x in s) for k in keys)
    del pats, keys
    gc.collect()
    assert all(r() is None for r in refs)  # and released with it


def test_reference_counts_are_unchanged():
    key = "".join(["ke", "y"])
    big = 12345.678
    times = [big, 1.0]
    unhashable = [1]
    bad = [big, "x"]
    objs = [key, big, times, unhashable, bad]
    before = [sys.getrefcount(o) for o in objs]
    for _ in range(200):
        tsmovl.tesmira({key: times}, supp=1e9)
        tsmovl.tesmira([(key, iter(times))], supp=1e9)
        tsmovl.tesmira(((key, np.array(times)) for _ in "x"), supp=1e9)
        for db in ([(key, times), (key, times)], {key: bad}, {key: iter(bad)},
                   [(unhashable, times)], {key: [big, 2 ** 70]}):
            with pytest.raises((TypeError, ValueError, OverflowError)):
                tsmovl.tesmira(db)
    del db
    assert [sys.getrefcount(o) for o in objs] == before


def test_repeated_conversions_do_not_grow_memory():
    # 5 x 20000 times: 800 kB of times per conversion, so a leaked train
    # set would add more than 100 MB over the loop.
    arrays = {k: np.arange(20000.0) * 0.01 for k in range(5)}
    lists = {k: v.tolist() for k, v in arrays.items()}
    failing = dict(lists, last=[1.0, "x"])
    for _ in range(5):
        tsmovl.tesmira(arrays, supp=1e9)
    start = rss()
    for _ in range(60):
        assert tsmovl.tesmira(arrays, supp=1e9) == []
        assert tsmovl.tesmira(lists, supp=1e9) == []
        with pytest.raises(TypeError):
            tsmovl.tesmira(failing)
    assert rss() - start < 16 * 2 ** 20


def test_ctrl_c_works_after_failed_conversions():
    calls = [
        "tsmovl.tesmira(12345)",  # the first call of the process
        "tsmovl.tesmira({'a': ['0.1']})",
        "tsmovl.tesmira([('a', [1]), ('a', [2])])",
        "tsmovl.tesmwox({'a': [2 ** 70]})",
        "tsmovl.genpsp([([1], [0.1])])",
        "tsmovl.tesmira({'a': 5})",
    ]
    out = run("ctrl_c_after_errors", *calls)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
