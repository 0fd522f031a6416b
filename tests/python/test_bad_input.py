"""Malformed and extreme input for the five functions, generated with
hypothesis: every call either returns a well-formed result or raises one of
the module's own exceptions (with its exact message), an error of the
argument parser, or an error raised by the interpreter while it runs the
caller's objects (a raising __hash__, __eq__, __iter__, __len__ or
__getitem__, a number that does not fit).  Nothing else: no SystemError, no
crash, no hang.  After every call the reference counts of the objects
passed in are back where they were and a SIGINT still reaches Python.

Hangs are turned into failures by faulthandler (the process exits with a
traceback after WATCHDOG seconds).  Under the sanitizer run every example is
also checked for memory errors and leaks.

The runs are deterministic (derandomized).  For a deeper search set
TSM_FUZZ_EXAMPLES (examples per test) and TSM_FUZZ_RANDOM=1 (a new random
sequence each run).
"""
import array
import faulthandler
import gc
import math
import os
import re
import signal
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import HealthCheck, settings, strategies as st, given

import tsmovl
from hostile import (Boom, HugeShort, Label, LyingSeq, NoIter, RaisingEq, RaisingHash, RaisingItem,
                     RaisingIter, RaisingLen, RefusingIter, Short, WeirdEq)

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
EXAMPLES = int(os.environ.get("TSM_FUZZ_EXAMPLES", 60 if SANITIZED else 250))
WATCHDOG = 1800 if SANITIZED else 600 + EXAMPLES
SETTINGS = settings(max_examples=EXAMPLES, deadline=None, database=None,
                    derandomize=not os.environ.get("TSM_FUZZ_RANDOM"),
                    suppress_health_check=list(HealthCheck))
OMIT = object()      # an argument left out
INF = math.inf
COUNT = {}           # examples run, per test (printed at the end)


@pytest.fixture(autouse=True, scope="module")
def watchdog():
    faulthandler.dump_traceback_later(WATCHDOG, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
    print("\nexamples run:", COUNT, "total", sum(COUNT.values()))


# ---------------------------------------------------------------------------
# Number subclasses (the misbehaving objects are in hostile.py)

class IntSub(int):
    pass


class FloatSub(float):
    pass


# ---------------------------------------------------------------------------
# Expected errors

MODULE_MESSAGES = {
    "invalid target type", "invalid Tesmira algorithm", "invalid similarity measure",
    "invalid surrogate generation method", "invalid probability density function",
    "invalid pattern set reduction method", "width must be >= 0",
    "width must be finite", "zmin must be > 0",
    "zmax must be >=  zmin", "zmax must be >= zmin", "sim must be >= 0",
    "sigma must not be negative", "delta must be positive",
    "similarity parameters must be a sequence of numbers",
    "similarity parameters must be numbers",
    "train database must be iterable",
    "trains in non-dictionary must be pairs (sequences with length >= 2)",
    "items must be hashable", "event/spike time list must be iterable",
    "event/spike times must be numbers", "duplicate item identifier",
    "border must be a sequence of numbers", "border elements must be numbers",
    "pattern spectrum must be iterable", "pattern spectrum elements must have length >= 3",
    "pattern set must be iterable",
    "patterns in non-dictionary must be pairs (sequences with length >= 2)",
    "item set of a pattern must be iterable", "item set of a pattern must be an iterable",
    "pattern support must be a number", "border must be a sequence",
    "not enough memory",
    # patred: an item set that delivers more items than it had when measured
    "pattern set changed during reduction",
}
# Errors that the interpreter raises itself: argument parsing, number
# conversion, hashing an unhashable item, encoding a string argument.
INTERPRETER = re.compile("|".join([
    r"unhashable type", r"embedded null character", r"surrogates not allowed",
    r"int too (large|big) to convert", r"too large to convert to C", r"cannot convert float",
    r"signed integer is (greater|less) than (maximum|minimum)",
    r"unsigned byte integer is (greater than maximum|less than minimum)",
    r"argument \d+ must be", r"must be real number", r"^$",
]))


def check_error(e):
    if isinstance(e, (Boom, Short)):     # raised by the caller's objects
        return
    assert type(e) in (TypeError, ValueError, OverflowError, MemoryError,
                       UnicodeEncodeError, RuntimeError), repr(e)
    if type(e) is RuntimeError:
        assert str(e) == "pattern set changed during reduction", repr(e)
    msg = str(e)
    assert msg in MODULE_MESSAGES or INTERPRETER.search(msg), repr(e)


def sigint_reaches_python():
    try:
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(1000):
            pass
    except KeyboardInterrupt:
        return
    raise AssertionError("SIGINT does not reach the interpreter's handler")


def parts(obj, depth=2):
    """The object and, for plain containers, the objects inside (to depth)."""
    out = [obj]
    if depth and isinstance(obj, (list, tuple, dict)):
        items = list(obj.items()) if isinstance(obj, dict) else list(obj)
        for x in items:
            out.extend(parts(x, depth - 1))
    return out


def shared(o):
    """Objects that the interpreter shares everywhere (None, small ints,
    one-character strings, ...): their counts move with unrelated code."""
    return (o is None or type(o) is bool or (type(o) is int and -5 <= o <= 256)
            or (type(o) in (str, bytes, tuple, frozenset) and len(o) <= 1)
            or sys.getrefcount(o) > 10000)


def run(name, fn, args, kw, validate):
    COUNT[name] = COUNT.get(name, 0) + 1
    kw = {k: v for k, v in kw.items() if v is not OMIT}
    watched = [o for a in (*args, *kw.values()) for o in parts(a) if not shared(o)]
    # No garbage collection during the call: collecting cyclic garbage left
    # by the example's generation would release references to the inputs.
    gc.disable()
    try:
        before = [sys.getrefcount(o) for o in watched]
        try:
            result = fn(*args, **kw)
        except Exception as e:            # noqa: BLE001 - every type is judged below
            check_error(e)
        else:
            validate(result, *args)
            del result
        after = [sys.getrefcount(o) for o in watched]
    finally:
        gc.enable()
    changed = [(repr(o)[:60], b, a) for o, b, a in zip(watched, before, after) if a != b]
    assert not changed, f"reference counts changed: {changed}"
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    sigint_reaches_python()


# ---------------------------------------------------------------------------
# Strategies.  Each part is mostly valid and sometimes malformed, so that
# most examples get past the parameter checks and the conversion into the
# engine, and a malformed part is met at every stage.

def weighted(*choices):
    """One of the strategies, chosen with the given integer weights."""
    return st.sampled_from([s for w, s in choices for _ in range(w)]).flatmap(lambda s: s)


def text_or(*words):
    """Mostly the given codes, sometimes any short text (which may hold a
    NUL character or a lone surrogate)."""
    return weighted((4, st.sampled_from(words)), (1, st.text(max_size=4)))


small_text = st.text(max_size=3)
finite = st.floats(-20, 20)
numbers = weighted(            # what the module takes as a number
    (6, st.floats(0, 10)), (2, st.integers(-5, 15)),
    (2, st.floats()),                                   # nan, inf, huge, tiny, -0.0
    (1, st.integers(min_value=-2 ** 63, max_value=2 ** 63 - 1)), (1, st.booleans()),
    (1, st.builds(IntSub, st.integers(-5, 5))), (1, st.builds(FloatSub, finite)))
overflowing = st.one_of(st.integers(min_value=2 ** 63, max_value=2 ** 70),
                        st.integers(min_value=-2 ** 70, max_value=-2 ** 63 - 1))
non_numbers = st.one_of(
    small_text, st.none(), st.complex_numbers(max_magnitude=3, allow_nan=False),
    st.builds(Decimal, st.integers(0, 9)), st.builds(Fraction, st.integers(0, 9)),
    st.sampled_from([np.float32(1.5), np.int64(3), np.bool_(True)]),
    st.lists(st.floats(0, 1), max_size=2), overflowing)
good_ids = st.one_of(
    st.integers(-3, 3), small_text, st.floats(), st.tuples(st.integers(0, 2)), st.none(),
    st.booleans(), st.frozensets(st.integers(0, 2), max_size=2), st.builds(Label, small_text))
bad_ids = st.one_of(
    st.lists(st.integers(), max_size=1), st.builds(RaisingHash), st.builds(RaisingEq),
    st.builds(WeirdEq), st.dictionaries(st.integers(), st.integers(), max_size=1))
ids = weighted((12, good_ids), (1, bad_ids))

good_lists = st.lists(numbers, max_size=12)
DTYPES = ["f8", ">f8", "f4", "f2", "i8", "i4", "u1", "?", "O", "c16"]


def to_array(values, dtype, layout):
    a = np.array(values, dtype=dtype)
    if layout == "strided":
        return np.repeat(a, 2)[::2]
    if layout == "column":
        return a.reshape(-1, 1)
    if layout == "scalar":
        return np.array(values[0] if values else 0.0, dtype=dtype)
    if layout == "readonly":
        a.flags.writeable = False
    return a


good_times = st.one_of(          # every element a number: accepted
    good_lists, good_lists.map(tuple), good_lists.map(iter),
    good_lists.map(lambda v: (x for x in v)),
    st.sets(st.floats(0, 10), max_size=8), st.frozensets(st.integers(0, 10), max_size=8),
    st.builds(lambda v: np.array(v, dtype="f8"),
              st.lists(st.floats(allow_nan=True, allow_infinity=True), max_size=10)),
    st.builds(to_array, st.lists(st.floats(0, 10), max_size=10), st.just("f8"),
              st.sampled_from(["plain", "strided", "readonly"])),
    st.lists(st.floats(0, 10), max_size=8).map(lambda v: array.array("d", v)),
    st.lists(st.floats(0, 10), max_size=8).map(lambda v: memoryview(array.array("d", v))),
    st.builds(range, st.integers(-3, 10)), st.binary(max_size=5),
    st.builds(LyingSeq, st.integers(0, 6), st.integers(0, 6)),
    st.dictionaries(st.floats(0, 10), st.none(), max_size=4))
bad_times = st.one_of(
    st.lists(st.one_of(numbers, non_numbers), min_size=1, max_size=6),
    st.builds(to_array, st.lists(st.floats(0, 10), max_size=10), st.sampled_from(DTYPES),
              st.sampled_from(["plain", "strided", "column", "scalar", "readonly"])),
    st.builds(RaisingIter), st.builds(RefusingIter), st.builds(RaisingLen),
    st.builds(RaisingItem), st.builds(HugeShort), st.integers(), st.none(), small_text)
times = weighted((8, good_times), (1, bad_times))

pair = st.one_of(st.tuples(ids, times), st.builds(lambda i, t: [i, t], ids, times),
                 st.tuples(ids, times, st.integers()))
bad_pair = st.one_of(st.tuples(ids), st.tuples(), st.integers(), st.none(),
                     st.sets(st.integers(), max_size=2), small_text)
pairs = st.lists(weighted((15, pair), (1, bad_pair)), max_size=6)
dicts = st.dictionaries(good_ids, times, max_size=6)


class DictSub(dict):
    pass


databases = weighted(
    (4, dicts), (4, pairs),
    (1, st.one_of(dicts.map(DictSub), dicts.map(lambda d: d.items()), pairs.map(tuple),
                  pairs.map(iter), pairs.map(lambda v: (p for p in v)))),
    (1, st.one_of(st.integers(), st.none(), st.floats(), small_text,
                  st.builds(RaisingIter), st.builds(RefusingIter))))

good_borders = st.one_of(
    st.just(OMIT), st.lists(numbers, max_size=7), st.lists(st.floats(0, 5), max_size=6).map(tuple),
    st.lists(st.floats(0, 5), max_size=6).map(np.array))
borders = weighted(
    (6, good_borders),
    (1, st.one_of(st.lists(st.one_of(numbers, non_numbers), max_size=4), st.none(),
                  st.integers(), small_text, st.builds(RaisingItem), st.builds(HugeShort),
                  st.builds(LyingSeq, st.integers(0, 6), st.integers(0, 6)))))

# Parameter values: the valid range with its extremes for the data tests,
# anything of the parser's type for the parameter tests.
TARGETS = ("a", "c", "m", "f", "s", "cp", "ms", "ai", "closed", "maximal", "clsdperms",
           "frequent", "closure")
ALGOS = ("", "b", "f", "r", "i", "basic", "filter", "repo", "isect")
ok_width = weighted((6, st.floats(0, 3)), (1, st.floats(0, allow_infinity=True)),
                    (1, st.just(0.0)))
ok_supp = weighted((6, st.floats(0, 1)), (1, st.floats()))
ok_zmin = weighted((3, st.just(1)), (2, st.just(2)), (1, st.integers(3, 4)))
ok_zmax = weighted((2, st.just(-1)), (2, st.integers(4, 7)), (1, st.integers(-1, 6)))
ok_report = st.text(alphabet="#=-|([asSwWxq", max_size=4)
ok_mode = st.text(alphabet="x012eq", max_size=4)
any_float = st.floats()
any_size = st.one_of(st.integers(-2, 8), st.integers(min_value=-2 ** 65, max_value=2 ** 65))
any_text = st.text(max_size=5)

# Every test also gets a few fixed databases with results, as the first
# arguments of the parameter tests.
FIXED = {"a": [1.0, 2.0, 3.0, 4.5], "b": [1.0005, 2.0, 3.0, 5.5], "c": [1.0, 2.0005, 3.0, 7.0]}


# ---------------------------------------------------------------------------
# Result checks

def identifiers(db):
    """The identifier objects of a database that could still be read (for
    one-shot inputs there is nothing to compare against)."""
    if isinstance(db, dict):
        return list(db)
    if isinstance(db, (list, tuple)):
        return [p[0] for p in db]
    return None


def check_spectrum(res, form):
    if form == "#":
        assert isinstance(res, dict)
        for z, v in res.items():
            assert type(z) is int and z >= 1
            assert isinstance(v, tuple) and len(v) == 2 and all(type(x) is float for x in v)
    elif form in "=-":
        assert isinstance(res, list)
        for t in res:
            assert isinstance(t, tuple) and len(t) == 3 and type(t[0]) is int
            assert type(t[1]) is float and type(t[2]) is float
    else:
        assert isinstance(res, list) and len(res) == 3
        assert len(res[0]) == len(res[1]) == len(res[2])
        assert all(type(z) is int for z in res[0])
    sizes = list(res) if form == "#" else [t[0] for t in res] if form in "=-" else res[0]
    assert sizes == sorted(set(sizes))


def pattern_checker(report):
    # The module reads the report string as its UTF-8 bytes: every byte
    # after a leading combine character is a value letter.
    code = report.encode("utf-8", "surrogatepass")

    def validate(res, db):
        form = report[:1]
        if form and form in "#=-|":
            return check_spectrum(res, form)
        assert isinstance(res, list)
        ids = identifiers(db)
        combine = form if form in ("(", "[") else ""
        letters = code[1:] if combine else code
        for pat in res:
            assert isinstance(pat, tuple)
            iset = pat[0]
            assert isinstance(iset, tuple) and len(iset) >= 1
            if ids is not None:
                assert all(any(x is i for i in ids) for x in iset)
            vals = list(pat[1]) if combine else list(pat[1:])
            if combine:
                assert len(pat) == 2 and type(pat[1]) is (list if combine == "[" else tuple)
            assert len(vals) == len(letters)
            for c, v in zip(letters, vals):
                assert type(v) is (float if chr(c) in "asSwW" else int)
    return validate


def spectrum_checker(report):
    form = report[:1] if report[:1] in ("#", "=", "-") else "|"
    return lambda res, db: check_spectrum(res, form)


# ---------------------------------------------------------------------------
# The three mining functions: malformed and extreme data with valid (but
# extreme) parameters, and any parameters with a fixed database.

@SETTINGS
@given(db=databases, target=st.sampled_from(TARGETS), width=ok_width, supp=ok_supp,
       zmin=ok_zmin, zmax=ok_zmax, report=ok_report, algo=st.sampled_from(ALGOS),
       mode=ok_mode, mix=weighted((4, st.floats(0, 1)), (1, any_float)), border=borders)
def test_tesmira_data(db, target, width, supp, zmin, zmax, report, algo, mode, mix, border):
    run("tesmira data", tsmovl.tesmira, (db,),
        dict(target=target, width=width, supp=supp, zmin=zmin, zmax=zmax, report=report,
             algo=algo, mode=mode, mix=mix, border=border), pattern_checker(report))


@SETTINGS
@given(target=text_or(*TARGETS, "x", "", "cx"), width=any_float, supp=any_float, zmin=any_size,
       zmax=any_size, report=any_text, algo=text_or(*ALGOS, "I", "z"), mode=any_text,
       mix=any_float)
def test_tesmira_parameters(target, width, supp, zmin, zmax, report, algo, mode, mix):
    run("tesmira parameters", tsmovl.tesmira, (FIXED,),
        dict(target=target, width=width, supp=supp, zmin=zmin, zmax=zmax, report=report,
             algo=algo, mode=mode, mix=mix), pattern_checker(report))


SIMCOVS = ("x", "r", "k", "j", "d", "s", "m", "f", "t", "n", "o", "b", "g", "jaccard",
           "generic", "none", "dice", "baroni_buser")
simps = weighted(
    (3, st.just(OMIT)), (3, st.lists(numbers, max_size=10)),
    (1, st.one_of(st.lists(st.one_of(numbers, non_numbers), max_size=3), st.none(),
                  st.integers(), small_text, st.builds(RaisingItem))))


@SETTINGS
@given(db=databases, target=st.sampled_from(TARGETS), width=ok_width, supp=ok_supp,
       simcov=st.sampled_from(SIMCOVS), simps=simps,
       sim=weighted((4, st.floats(0, 100)), (1, st.floats(0))),
       beg=weighted((2, st.just(-INF)), (1, any_float)),
       end=weighted((2, st.just(INF)), (1, any_float)),
       zmin=ok_zmin, zmax=ok_zmax, report=ok_report, algo=st.sampled_from(ALGOS), mode=ok_mode,
       border=borders)
def test_tesmwox_data(db, target, width, supp, simcov, simps, sim, beg, end, zmin, zmax, report,
                      algo, mode, border):
    run("tesmwox data", tsmovl.tesmwox, (db,),
        dict(target=target, width=width, supp=supp, simcov=simcov, simps=simps, sim=sim,
             beg=beg, end=end, zmin=zmin, zmax=zmax, report=report, algo=algo, mode=mode,
             border=border), pattern_checker(report))


@SETTINGS
@given(target=text_or(*TARGETS, "x"), width=any_float, supp=any_float,
       simcov=text_or(*SIMCOVS, "q", ""), simps=simps, sim=any_float, beg=any_float,
       end=any_float, zmin=any_size, zmax=any_size, report=any_text,
       algo=text_or(*ALGOS, "I"), mode=any_text)
def test_tesmwox_parameters(target, width, supp, simcov, simps, sim, beg, end, zmin, zmax,
                            report, algo, mode):
    run("tesmwox parameters", tsmovl.tesmwox, (FIXED,),
        dict(target=target, width=width, supp=supp, simcov=simcov, simps=simps, sim=sim,
             beg=beg, end=end, zmin=zmin, zmax=zmax, report=report, algo=algo, mode=mode),
        pattern_checker(report))


SURRS = ("i", "r", "d", "s", "k", "p", "b", "ident", "shift", "kernel", "block", "jitter")

RANDS = ("r", "u", "t", "g", "n", "uniform", "gauss", "triangular")
genpsp_extremes = dict(
    sigma=weighted((4, st.floats(0, 0.1)), (1, st.floats(0))),
    # Tiny and subnormal block widths too: the blocked permutation's walk
    # must not depend on the width being representable against the range.
    delta=weighted((4, st.floats(1e-3, 1)), (1, st.floats(0, exclude_min=True)),
                   (1, st.sampled_from([5e-324, 1e-311, 4e-310, 2.2250738585072014e-308,
                                        1e-300, 1e-200, 1e-17]))),
    beg=weighted((2, st.just(-INF)), (1, any_float)),
    end=weighted((2, st.just(INF)), (1, any_float)),
    seed=st.one_of(st.integers(-5, 5), st.integers(min_value=-2 ** 63, max_value=2 ** 63 - 1)),
    cpus=st.integers(-2, 3))


@SETTINGS
@given(db=databases, target=st.sampled_from(TARGETS), width=ok_width, supp=ok_supp,
       zmin=ok_zmin, zmax=ok_zmax, report=st.text(max_size=2), algo=st.sampled_from(ALGOS),
       mode=ok_mode, mix=weighted((4, st.floats(0, 1)), (1, any_float)),
       cnt=st.integers(-3, 4), surr=st.sampled_from(SURRS), rand=st.sampled_from(RANDS),
       **genpsp_extremes)
def test_genpsp_data(db, target, width, supp, zmin, zmax, report, algo, mode, mix, cnt, beg,
                     end, surr, rand, sigma, delta, seed, cpus):
    run("genpsp data", tsmovl.genpsp, (db,),
        dict(target=target, width=width, supp=supp, zmin=zmin, zmax=zmax, report=report,
             algo=algo, mode=mode, mix=mix, cnt=cnt, beg=beg, end=end, surr=surr, rand=rand,
             sigma=sigma, delta=delta, seed=seed, cpus=cpus), spectrum_checker(report))


@SETTINGS
@given(target=text_or(*TARGETS, "x"), width=any_float, supp=any_float, zmin=any_size,
       zmax=any_size, report=any_text, algo=text_or(*ALGOS, "I"), mode=any_text, mix=any_float,
       cnt=weighted((4, st.integers(-3, 4)),
                    (1, st.integers(min_value=2 ** 63, max_value=2 ** 64))),
       beg=any_float, end=any_float, surr=text_or(*SURRS, "P", ""),
       rand=text_or(*RANDS, "Normal", ""), sigma=any_float, delta=any_float,
       seed=weighted((4, st.integers(-5, 5)),
                     (1, st.integers(min_value=-2 ** 64, max_value=2 ** 64))),
       cpus=weighted((4, st.integers(-2, 3)),
                     (1, st.integers(min_value=2 ** 31, max_value=2 ** 33))))
def test_genpsp_parameters(target, width, supp, zmin, zmax, report, algo, mode, mix, cnt, beg,
                           end, surr, rand, sigma, delta, seed, cpus):
    run("genpsp parameters", tsmovl.genpsp, (FIXED,),
        dict(target=target, width=width, supp=supp, zmin=zmin, zmax=zmax, report=report,
             algo=algo, mode=mode, mix=mix, cnt=cnt, beg=beg, end=end, surr=surr, rand=rand,
             sigma=sigma, delta=delta, seed=seed, cpus=cpus), spectrum_checker(report))


# ---------------------------------------------------------------------------
# psp2bdr.  Pattern sizes are kept far below 2**31 - 1: a size that large
# makes psp2bdr build a border of 2**31 floats, which is no malformed input
# but a request for more memory than the machine has.

psp_sizes = weighted(
    (8, st.integers(-5, 300)), (2, st.floats(-5, 300)),
    (1, st.one_of(st.sampled_from([math.nan, INF, -INF, 3e9, -3e9]), overflowing,
                  st.integers(min_value=2 ** 31, max_value=2 ** 62),
                  st.integers(min_value=-2 ** 62, max_value=-2 ** 31 - 1),
                  small_text, st.none(), st.builds(IntSub, st.integers(0, 9)))))
psp_values = weighted((6, numbers), (1, non_numbers))
good_rows = st.one_of(
    st.tuples(psp_sizes, psp_values, psp_values),
    st.tuples(psp_sizes, psp_values, psp_values, st.integers()),
    st.builds(lambda *v: list(v), psp_sizes, psp_values, psp_values),
    st.text(min_size=3, max_size=4))
bad_rows = st.one_of(
    st.tuples(psp_sizes, psp_values), st.tuples(), st.integers(), st.none(),
    st.sets(st.integers(), max_size=3), st.builds(RaisingItem),
    st.builds(LyingSeq, st.integers(0, 5), st.integers(0, 5)))
rows = weighted((12, good_rows), (1, bad_rows))
psps = weighted(
    (6, st.lists(rows, max_size=6)),
    (2, st.one_of(st.lists(rows, max_size=6).map(tuple), st.lists(rows, max_size=6).map(iter),
                  st.lists(st.tuples(st.integers(0, 9), st.floats(), st.floats()), max_size=4)
                  .map(lambda r: zip(*r) if r else zip()))),
    (1, st.one_of(st.dictionaries(st.integers(0, 5), st.tuples(st.floats(), st.floats()),
                                  max_size=3),
                  st.integers(), st.none(), small_text, st.builds(RaisingIter, st.just((2, 0, 1))),
                  st.builds(RefusingIter))))


def check_border(res, psp):
    assert isinstance(res, list) and len(res) >= 3
    assert all(type(x) is float for x in res)
    assert res[0] == res[1] == INF
    tail = res[2:]
    assert all(not (b > a) for a, b in zip(tail, tail[1:]))   # never increases


@SETTINGS
@given(psp=psps)
def test_psp2bdr(psp):
    run("psp2bdr", tsmovl.psp2bdr, (psp,), {}, check_border)


# ---------------------------------------------------------------------------
# patred

items = weighted((12, good_ids), (1, bad_ids))
good_itemsets = st.one_of(
    st.lists(items, max_size=5).map(tuple), st.lists(items, max_size=5),
    st.frozensets(st.integers(0, 5), max_size=4), st.sets(small_text, max_size=3),
    st.lists(items, max_size=4).map(lambda v: (x for x in v)), small_text,
    st.builds(LyingSeq, st.integers(0, 4), st.integers(0, 4), st.integers(0, 3)))
bad_itemsets = st.one_of(
    st.integers(), st.none(), st.builds(RaisingIter), st.builds(RefusingIter),
    st.builds(RaisingLen), st.builds(HugeShort),
    st.builds(lambda n: NoIter(*range(n)), st.integers(0, 3)))
itemsets = weighted((10, good_itemsets), (1, bad_itemsets))
key_itemsets = weighted(             # dictionary keys: hashable item sets
    (10, st.one_of(st.lists(good_ids, max_size=5).map(tuple),
                   st.frozensets(st.integers(0, 5), max_size=4), small_text)),
    (1, st.one_of(st.integers(), st.none(), st.builds(RaisingIter))))
supports = weighted((10, numbers), (1, non_numbers))
pattern_lists = st.lists(
    weighted((10, st.one_of(st.tuples(itemsets, supports),
                            st.tuples(itemsets, supports, small_text),
                            st.builds(lambda i, s: [i, s], itemsets, supports))),
             (1, st.one_of(st.tuples(itemsets), st.integers(), st.none()))),
    max_size=8)
pattern_sets = weighted(
    (4, st.dictionaries(key_itemsets, supports, max_size=8)), (4, pattern_lists),
    (1, pattern_lists.flatmap(lambda v: st.sampled_from([tuple(v), iter(v), (p for p in v)]))),
    (1, st.one_of(st.integers(), st.none(), st.builds(RaisingIter), st.builds(RefusingIter))))
METHODS = ("x", "c", "C", "i", "s", "S", "l", "L", "t", "T", "none", "cover1", "coins+1",
           "neurons", "lenient", "strict1")


def check_reduced(res, pats):
    if isinstance(pats, dict):
        assert type(res) is dict
        for k, v in res.items():
            assert any(k is p for p in pats) and v is pats[k]
    else:
        assert type(res) is list
        if isinstance(pats, (list, tuple)):
            assert all(any(r is p for p in pats) for r in res)


@SETTINGS
@given(pats=pattern_sets, method=text_or(*METHODS, "Q", ""), border=borders,
       addis=weighted((6, st.integers(0, 255)), (1, st.integers(-300, 600))))
def test_patred(pats, method, border, addis):
    run("patred", tsmovl.patred, (pats,), dict(method=method, border=border, addis=addis),
        check_reduced)


# ---------------------------------------------------------------------------
# The same data in every container form gives the same result.

@SETTINGS
@given(data=st.dictionaries(st.builds(Label, small_text),
                            st.lists(weighted((4, st.floats(0, 2)), (1, st.floats())),
                                     max_size=10),
                            max_size=5),
       algo=st.sampled_from("bfri"), target=st.sampled_from("acm"),
       width=weighted((4, st.floats(0.01, 1)), (1, st.floats())), supp=st.floats(0, 3))
def test_container_forms_agree(data, algo, target, width, supp):
    COUNT["forms"] = COUNT.get("forms", 0) + 1
    forms = [
        data,
        [(k, tuple(v)) for k, v in data.items()],
        ((k, (x for x in v)) for k, v in data.items()),
        {k: np.array(v, dtype="f8") for k, v in data.items()},
        {k: np.array(v, dtype=">f8") for k, v in data.items()},
        {k: array.array("d", v) for k, v in data.items()},
    ]

    def outcome(db):
        try:
            return repr(tsmovl.tesmira(db, target, width, supp, zmin=1, algo=algo))
        except ValueError as e:          # a width that is NaN or negative
            return str(e)

    results = [outcome(f) for f in forms]
    assert all(r == results[0] for r in results), results
