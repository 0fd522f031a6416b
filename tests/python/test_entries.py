"""Parameter checks of the mining entries: exceptions, exact messages and
their order, argument parsing, result forms, and the SIGINT disposition."""
import math
import signal

import pytest

import tsmovl

DB = {"a": [1.0, 2.0, 3.0, 4.0], "b": [1.0, 2.0, 3.0, 4.0], "c": [1.5, 3.0, 9.0]}

E = ValueError
# (function, keyword arguments, exception type, message)
CHECKS = [
    (tsmovl.tesmira, dict(target="x"), E, "invalid target type"),
    (tsmovl.tesmira, dict(target=""), E, "invalid target type"),
    (tsmovl.tesmira, dict(target="cx"), E, "invalid target type"),
    (tsmovl.tesmira, dict(width=-1), E, "width must be >= 0"),
    (tsmovl.tesmira, dict(width=float("nan")), E, "width must be >= 0"),
    # An infinite window has no finite support (it gave NaN supports).
    (tsmovl.tesmira, dict(width=math.inf), E, "width must be finite"),
    (tsmovl.tesmira, dict(width=math.inf, mix=1), E, "width must be finite"),
    (tsmovl.tesmira, dict(width=-math.inf), E, "width must be >= 0"),
    (tsmovl.tesmira, dict(width=math.inf, zmin=0), E, "width must be finite"),
    (tsmovl.tesmira, dict(width=math.inf, target="x"), E, "invalid target type"),
    (tsmovl.tesmwox, dict(width=math.inf), E, "width must be finite"),
    (tsmovl.genpsp, dict(width=math.inf), E, "width must be finite"),
    (tsmovl.tesmira, dict(zmin=0), E, "zmin must be > 0"),
    (tsmovl.tesmira, dict(zmin=3, zmax=2), E, "zmax must be >=  zmin"),
    (tsmovl.tesmira, dict(algo="I"), E, "invalid Tesmira algorithm"),
    (tsmovl.tesmira, dict(width=-1, target="x"), E, "invalid target type"),
    (tsmovl.tesmira, dict(zmin=0, algo="I"), E, "zmin must be > 0"),
    (tsmovl.tesmwox, dict(simcov=""), E, "invalid similarity measure"),
    (tsmovl.tesmwox, dict(simcov="q"), E, "invalid similarity measure"),
    (tsmovl.tesmwox, dict(simcov="", sim=-1), E, "invalid similarity measure"),
    (tsmovl.tesmwox, dict(sim=-1), E, "sim must be >= 0"),
    (tsmovl.tesmwox, dict(simcov="g", simps=5), TypeError,
     "similarity parameters must be a sequence of numbers"),
    (tsmovl.tesmwox, dict(simcov="g", simps="abc"), TypeError,
     "similarity parameters must be numbers"),
    (tsmovl.tesmwox, dict(simcov="g", simps=None), TypeError,
     "similarity parameters must be a sequence of numbers"),
    (tsmovl.tesmwox, dict(zmin=0), E, "zmin must be > 0"),
    (tsmovl.tesmwox, dict(zmin=5, zmax=4), E, "zmax must be >=  zmin"),
    (tsmovl.tesmwox, dict(algo="z"), E, "invalid Tesmira algorithm"),
    (tsmovl.tesmwox, dict(width=-0.1), E, "width must be >= 0"),
    (tsmovl.genpsp, dict(target="y"), E, "invalid target type"),
    (tsmovl.genpsp, dict(width=-1), E, "width must be >= 0"),
    (tsmovl.genpsp, dict(zmin=0), E, "zmin must be > 0"),
    (tsmovl.genpsp, dict(zmin=5, zmax=4), E, "zmax must be >= zmin"),
    (tsmovl.genpsp, dict(algo="I"), E, "invalid Tesmira algorithm"),
    (tsmovl.genpsp, dict(surr="P"), E, "invalid surrogate generation method"),
    (tsmovl.genpsp, dict(surr=""), E, "invalid surrogate generation method"),
    (tsmovl.genpsp, dict(rand="Normal"), E, "invalid probability density function"),
    (tsmovl.genpsp, dict(sigma=-1), E, "sigma must not be negative"),
    (tsmovl.genpsp, dict(delta=0), E, "delta must be positive"),
    (tsmovl.genpsp, dict(sigma=-1, delta=0), E, "sigma must not be negative"),
    (tsmovl.genpsp, dict(surr="Q", rand="Q"), E, "invalid surrogate generation method"),
    # Argument parsing is the interpreter's own.
    (tsmovl.tesmira, dict(target=None), TypeError, None),
    (tsmovl.tesmira, dict(zmax=None), TypeError, None),
    (tsmovl.tesmira, dict(nosuch=1), TypeError, None),
    (tsmovl.tesmira, dict(zmin=2 ** 70), OverflowError, None),
    (tsmovl.genpsp, dict(cpus=2 ** 40), OverflowError, None),
    (tsmovl.tesmira, dict(border=None), TypeError, "border must be a sequence of numbers"),
    (tsmovl.tesmira, dict(border=5), TypeError, "border must be a sequence of numbers"),
    (tsmovl.tesmira, dict(border=[0, "x"]), TypeError, "border elements must be numbers"),
]


@pytest.mark.parametrize("fn, kwargs, exc, msg", CHECKS)
def test_checks_raise_exact_errors_and_leave_sigint_alone(fn, kwargs, exc, msg):
    before = signal.getsignal(signal.SIGINT)
    # An invalid database proves the checks run before the data is looked at.
    data = DB if "border" in kwargs else 12345
    with pytest.raises(exc) as info:
        fn(data, **kwargs)
    if msg is not None:
        assert str(info.value) == msg
    assert signal.getsignal(signal.SIGINT) is before


def test_target_words_and_kinds():
    closed = tsmovl.tesmira(DB, "c", 1.0, 2)
    for t in ("cp", "cs", "ci", "closed", "clsdperms", "closure"):
        assert tsmovl.tesmira(DB, t, 1.0, 2) == closed, t
    every = tsmovl.tesmira(DB, "a", 1.0, 2)
    for t in ("f", "s", "set", "frequent", "ap", "freqseqs"):
        assert tsmovl.tesmira(DB, t, 1.0, 2) == every, t
    assert tsmovl.tesmira(DB, "maxi", 1.0, 2) == tsmovl.tesmira(DB, "m", 1.0, 2)


def test_algorithm_codes():
    def sets(pats):
        return {frozenset(s): v for s, v in pats}
    ref = sets(tsmovl.tesmira(DB, "c", 1.0, 2, algo="b"))
    assert ref
    for a in ("", "i", "isect", "intersect", "f", "filter", "r", "repo", "basic"):
        assert sets(tsmovl.tesmira(DB, "c", 1.0, 2, algo=a)) == ref, a


def test_report_strings():
    pats = tsmovl.tesmira(DB, "c", 1.0, 2, report="a")
    assert pats and all(len(p) == 2 and isinstance(p[1], float) for p in pats)
    sets = [p[0] for p in pats]
    supp = [p[1] for p in pats]
    assert tsmovl.tesmira(DB, "c", 1.0, 2, report="") == [(s,) for s in sets]
    assert tsmovl.tesmira(DB, "c", 1.0, 2, report="(") == [(s, ()) for s in sets]
    assert tsmovl.tesmira(DB, "c", 1.0, 2, report="[") == [(s, []) for s in sets]
    assert tsmovl.tesmira(DB, "c", 1.0, 2, report="[aS") == [
        (s, [v, v * 100]) for s, v in zip(sets, supp)]
    assert tsmovl.tesmira(DB, "c", 1.0, 2, report="(sq") == [
        (s, (v, 0)) for s, v in zip(sets, supp)]
    assert tsmovl.tesmira(DB, "c", 1.0, 2, report="aq") == [
        (s, v, 0) for s, v in zip(sets, supp)]
    # Weights of the train-based searches are the reporter's initial value.
    assert all(p[1] == 0.0 for p in tsmovl.tesmira(DB, "c", 1.0, 2, report="w"))
    # Item sets are tuples of the caller's own identifier objects.
    keys = {k: k for k in DB}
    for s in sets:
        assert all(x is keys[x] for x in s)


def test_spectrum_forms():
    pats = tsmovl.tesmira(DB, "c", 1.0, 2, zmin=1)
    by_size = {}
    for s, v in pats:
        lo, hi = by_size.get(len(s), (math.inf, -math.inf))
        by_size[len(s)] = (min(lo, v), max(hi, v))
    d = tsmovl.tesmira(DB, "c", 1.0, 2, zmin=1, report="#")
    assert d == by_size
    trip = [(z, lo, hi) for z, (lo, hi) in sorted(by_size.items())]
    assert tsmovl.tesmira(DB, "c", 1.0, 2, zmin=1, report="=") == trip
    assert tsmovl.tesmira(DB, "c", 1.0, 2, zmin=1, report="-x") == trip
    assert tsmovl.tesmira(DB, "c", 1.0, 2, zmin=1, report="|") == [
        [t[0] for t in trip], [t[1] for t in trip], [t[2] for t in trip]]
    assert tsmovl.tesmira(DB, "c", 1.0, 1000, report="#") == {}
    assert tsmovl.tesmira(DB, "c", 1.0, 1000, report="=") == []
    assert tsmovl.tesmira(DB, "c", 1.0, 1000, report="|") == [[], [], []]


def test_negative_support_and_unlimited_zmax():
    assert tsmovl.tesmira(DB, "a", 1.0, -3) == tsmovl.tesmira(DB, "a", 1.0, 3)
    assert tsmovl.tesmira(DB, "a", 1.0, 2, zmax=0) == tsmovl.tesmira(DB, "a", 1.0, 2)


def test_border_entries():
    # Border [0, 0, 4, 3]: size 2 needs 4, size 3 needs 3.
    pats = tsmovl.tesmira(DB, "a", 1.0, 1, zmin=1)
    want = [p for p in pats if not (len(p[0]) == 2 and p[1] < 4) and
            not (len(p[0]) == 3 and p[1] < 3)]
    assert tsmovl.tesmira(DB, "a", 1.0, 1, zmin=1, border=[0, 0, 4, 3]) == want
    assert tsmovl.tesmira(DB, "a", 1.0, 1, zmin=1, border=()) == pats
    assert tsmovl.tesmira(DB, "a", 1.0, 1, zmin=1, border=[-1.0, -1.0]) == pats


def test_tesmwox_none_equals_tesmira():
    for target in ("a", "c", "m"):
        want = tsmovl.tesmira(DB, target, 1.0, 2)
        assert tsmovl.tesmwox(DB, target, 1.0, 2, simcov="x") == want
        assert tsmovl.tesmwox(DB, target, 1.0, 2, simcov="none") == want


def test_tesmwox_measure_words_and_mode_letters():
    j = tsmovl.tesmwox(DB, "c", 1.0, 2, simcov="j", sim=10)
    assert tsmovl.tesmwox(DB, "c", 1.0, 2, simcov="jaccard", sim=10) == j
    assert tsmovl.tesmwox(DB, "c", 1.0, 2, simcov="jxyz", sim=10) == j
    assert tsmovl.tesmwox(DB, "c", 1.0, 2, simcov="j", sim=10, mode="1") == j
    # The default generic coefficients are Jaccard's.
    assert tsmovl.tesmwox(DB, "c", 1.0, 2, simcov="g", sim=10, report="aw") == \
        tsmovl.tesmwox(DB, "c", 1.0, 2, simcov="j", sim=10, report="aw")
    assert tsmovl.tesmwox(DB, "c", 1.0, 2, simcov="j", simps=5) is not None
