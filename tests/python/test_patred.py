"""Pattern set reduction: the relations and their codes, both pattern set
forms, the caller's objects in the result, border, intersections, errors,
input that changes or runs dry, reference counts, memory and Ctrl-C."""
import gc
import random
import sys

import pytest

import tsmovl
from children import interrupted, wait_for_cpu
from hostile import Boom, NoIter, RaisingHash, RaisingItem, rss

INF = float("inf")

# Letters and words of every method, by relation.
METHODS = {
    "none": ("x", ["none"]),
    "coins0": ("c", ["coins", "coins0"]),
    "coins1": ("C", ["coins1", "coins+1"]),
    "items2": ("i", ["items", "items2", "neurons"]),
    "cover0": ("s", ["cover", "cover0", "covered", "covered0"]),
    "cover1": ("S", ["cover1", "covered1"]),
    "leni0": ("l", ["leni", "leni0", "lenient", "lenient0"]),
    "leni1": ("L", ["leni1", "lenient1"]),
    "strict0": ("t", ["strict", "strict0"]),
    "strict1": ("T", ["strict1"]),
}


def relation(name, za, ca, zb, cb, t):
    """Preference of superset a over subset b from the definitions: +1 keeps
    a, -1 keeps b, 0 keeps both.  t maps sizes to border values (default 0,
    sizes 0 and 1 are +inf)."""
    if name == "none":
        return 0
    if ca >= cb:
        return 1
    border = lambda z: INF if z < 2 else t.get(z, 0.0)
    b_expl = border(zb) > cb - ca + 1
    b_expl0 = border(zb) > cb - ca
    a_expl = border(za - zb + 2) > ca
    cov0 = 1 if za * ca >= zb * cb else -1
    cov1 = 1 if (za - 1) * ca >= (zb - 1) * cb else -1
    simple = {"coins0": 1 if b_expl0 else -1, "coins1": 1 if b_expl else -1,
              "items2": -1 if a_expl else 1, "cover0": cov0, "cover1": cov1}
    if name in simple:
        return simple[name]
    tie = cov0 if name.endswith("0") else cov1
    if b_expl and not a_expl:
        return 1
    if a_expl and not b_expl:
        return -1
    if b_expl and a_expl:
        return tie
    return tie if name.startswith("strict") else 0


ITEMS = ("a", "b", "c", "d")

# (za, ca, zb, cb, border): together they give every relation its own outcome.
PAIRS = [
    (3, 4, 2, 10, {}),
    (3, 4, 2, 10, {2: 7}),
    (3, 4, 2, 10, {2: 8}),
    (3, 4, 2, 10, {3: 5}),
    (4, 3, 2, 7, {2: 9, 4: 4}),
    (3, 4, 2, 10, {2: 8, 3: 5}),
]


def border_list(t, zmax):
    return [0, 0] + [t.get(z, 0) for z in range(2, zmax + 1)]


def outcome(result, a, b):
    """+1 when only the superset a survived, -1 when only b, 0 when both."""
    keys = set(result) if isinstance(result, dict) else {p[0] for p in result}
    return {frozenset({a}): 1, frozenset({b}): -1, frozenset({a, b}): 0}[frozenset(keys)]


def test_relation_signatures_are_distinct():
    sigs = {n: tuple(relation(n, *p) for p in PAIRS) for n in METHODS}
    assert len(set(sigs.values())) == len(METHODS)


@pytest.mark.parametrize("name", METHODS)
def test_every_code_selects_its_relation(name):
    letter, words = METHODS[name]
    for za, ca, zb, cb, t in PAIRS:
        a, b = ITEMS[:za], ITEMS[:zb]
        expect = relation(name, za, ca, zb, cb, t)
        bdr = border_list(t, za)
        for code in [letter] + words:
            got = tsmovl.patred({b: cb, a: ca}, method=code, border=bdr)
            assert outcome(got, a, b) == expect, (code, za, ca, zb, cb, t)
            got = tsmovl.patred([(a, ca), (b, cb)], code, bdr)
            assert outcome(got, a, b) == expect, (code, za, ca, zb, cb, t)


# {a,b}:10 and {a,b,c}:4 without border: what each relation keeps.
@pytest.mark.parametrize("code, kept", [
    ("x", {("a", "b"), ("a", "b", "c")}),
    ("c", {("a", "b")}),           # 10 - 4 = 6 is not below the border 0
    ("C", {("a", "b")}),
    ("i", {("a", "b", "c")}),      # border of size 3 is 0, and 0 > 4 is false
    ("s", {("a", "b")}),           # 3 x 4 = 12 < 2 x 10 = 20
    ("S", {("a", "b")}),           # 2 x 4 = 8 < 1 x 10 = 10
    ("l", {("a", "b"), ("a", "b", "c")}),
    ("L", {("a", "b"), ("a", "b", "c")}),
    ("t", {("a", "b")}),
    ("T", {("a", "b")}),
])
def test_subset_pair_outcomes(code, kept):
    assert set(tsmovl.patred({("a", "b"): 10, ("a", "b", "c"): 4}, code)) == kept
    # equal support: the subset goes under every relation but none
    expect = {("a", "b"), ("a", "b", "c")} if code == "x" else {("a", "b", "c")}
    assert set(tsmovl.patred({("a", "b"): 10, ("a", "b", "c"): 10}, code)) == expect


def test_dictionary_form_keeps_callers_objects():
    k1, k2, v = (1, 2), (1, 2, 3), 5
    pats = {k1: v, k2: 5.0}
    got = tsmovl.patred(pats)
    assert got == {(1, 2, 3): 5.0}
    (key, val), = got.items()
    assert key is k2 and val is pats[k2]
    assert got is not pats and pats == {k1: v, k2: 5.0}


def test_pair_form_keeps_callers_pairs():
    pats = [((1, 2), 5, "a"), ((1, 2, 3), 5, "b")]
    got = tsmovl.patred(pats)
    assert got == [((1, 2, 3), 5, "b")] and got[0] is pats[1]
    pats = [[frozenset({1, 2}), 3], [{1, 2, 3}, 3, None]]   # lists as pairs, sets as item sets
    got = tsmovl.patred(pats)
    assert len(got) == 1 and got[0] is pats[1]


def test_method_none_keeps_input_order():
    pats = [((5, 6, 7), 1), ((1, 2), 9), ((1, 2), 9), ((3,), 2)]
    got = tsmovl.patred(pats, "x")
    assert got == pats and all(g is p for g, p in zip(got, pats))
    d = {(5, 6, 7): 1, (1, 2): 9, (3,): 2}
    got = tsmovl.patred(d, "none")
    assert list(got.items()) == list(d.items()) and got is not d


def test_result_sorted_by_size_then_items():
    # identifiers by first appearance: 5, 6, 7, 1, 2, 3
    pats = [((5, 6, 7), 1), ((2, 1), 1), ((3,), 1), ((6, 5), 1)]
    got = tsmovl.patred(pats, "S", addis=0)
    # (6,5) is a subset of (5,6,7) with equal support and goes; the rest come
    # by size, and (6,5) -> ids 0,1 would precede (2,1) -> ids 3,4
    assert [p[0] for p in got] == [(3,), (2, 1), (5, 6, 7)]


@pytest.mark.parametrize("pats, kept", [
    ([], []),
    ({}, {}),
    ([((), 3), ((1,), 2)], [((), 3), ((1,), 2)]),   # an empty item set is never compared
    ([((1, 1, 2), 5), ((1, 2), 5)], [((1, 1, 2), 5)]),  # repeated items count twice
    ([((1, 2), 10), ((1,), 50)], [((1, 2), 10)]),   # a one-item subset is explained (border +inf)
])
def test_small_sets(pats, kept):
    assert tsmovl.patred(pats, "c") == kept


def test_border_entries():
    ab, abc = ("a", "b"), ("a", "b", "c")
    pats = {ab: 10, abc: 4}
    # items2 removes abc only when border[3] > 4; a non-number entry is skipped
    assert set(tsmovl.patred(pats, "i", border=[0, 0, "x", 5])) == {ab}
    assert set(tsmovl.patred(pats, "i", border=(0, 0, "x", 4))) == {abc}
    assert set(tsmovl.patred(pats, "i", border=[0, 0, 0, 5.5, "never read"])) == {ab}
    assert set(tsmovl.patred(pats, "i", border=[])) == {abc}
    # entries 0 and 1 stay +inf: a one-item subset is always explained
    assert tsmovl.patred({("a",): 50, ab: 1}, "c", border=[0, 0, 0]) == {ab: 1}

    class Strict:   # entries beyond the largest size + 1 are never fetched
        def __len__(self):
            return 100

        def __getitem__(self, z):
            if z > 3:
                raise AssertionError(z)
            return [0, 0, 0, 5][z]

    assert set(tsmovl.patred(pats, "i", border=Strict())) == {ab}


def test_intersection_step():
    abc, abd, abef = ("a", "b", "c"), ("a", "b", "d"), ("a", "b", "e", "f")
    pats = {abc: 5, abd: 6, abef: 2}
    # {a,b} with support 6 removes the larger patterns with less support
    assert tsmovl.patred(pats, "c") == {abd: 6}
    assert tsmovl.patred(pats, "c", addis=True) == {abd: 6}
    assert tsmovl.patred(pats, "c", addis=0) == pats
    assert tsmovl.patred(pats, "c", border=[0, 0, 7]) == pats    # {a,b} not significant
    # items2: only abef is explained by {a,b} (border 10 for size 4)
    assert tsmovl.patred(pats, "i", border=[0, 0, 6, 0, 10]) == {abc: 5, abd: 6}
    assert tsmovl.patred(pats, "i", border=[0, 0, 6.5, 0, 10]) == pats
    # {a,b} already in the set: no intersection pattern is formed
    assert tsmovl.patred({abc: 5, abd: 6, ("a", "b"): 1}, "c") == {abc: 5, abd: 6}


def test_item_set_forms_and_one_shot_inputs():
    ab, abc = ("a", "b"), ("a", "b", "c")
    expect = [1]  # index of the kept pattern under items2
    forms = [tuple, list, set, frozenset, iter, lambda s: (x for x in s),
             lambda s: dict.fromkeys(s), lambda s: "".join(s)]
    for form in forms:
        pats = [(form(ab), 10), (form(abc), 4)]
        got = tsmovl.patred(pats, "i")
        assert [pats.index(g) for g in got] == expect, form
    # one-shot pattern sets give the result of the equivalent list
    rows = [(ab, 10, "x"), (abc, 4, "y"), (("c", "d"), 3, "z")]
    expect = tsmovl.patred(rows, "i")
    assert tsmovl.patred(iter(rows), "i") == expect
    assert tsmovl.patred((r for r in rows), "i") == expect
    got = tsmovl.patred(((iter(r[0]), r[1]) for r in rows), "i")
    assert [p[1] for p in got] == [p[1] for p in expect] == [3, 4]
    assert tsmovl.patred({ab: 10, abc: 4}.items(), "i") == [(abc, 4)]


def test_generated_patterns_and_items_stay_valid():
    class Item:
        def __init__(self, k):
            self.k = k

        def __hash__(self):
            return hash(self.k)

        def __eq__(self, other):
            return isinstance(other, Item) and self.k == other.k

    def gen():   # per group g: {a,b}:10 is removed by {a,b,c}:4
        for g in range(50):
            yield (iter([Item((g, k)) for k in "ab"]), 10, [])
            yield (iter([Item((g, k)) for k in "abc"]), 4, [g])
    got = tsmovl.patred(gen(), "i")
    gc.collect()
    assert sorted(p[2][0] for p in got) == list(range(50))
    assert all(p[1] == 4 for p in got)


def raising_pats():
    yield ((1, 2), 3)
    raise Boom


def raising_items():
    yield 1
    raise Boom


@pytest.mark.parametrize("args, kw, exc, msg", [
    (({}, "Q"), {}, ValueError, "invalid pattern set reduction method"),
    (({}, ""), {}, ValueError, "invalid pattern set reduction method"),
    ((5, "cover2"), {}, ValueError, "invalid pattern set reduction method"),  # method first
    (({}, "X"), {}, ValueError, "invalid pattern set reduction method"),
    (({}, 3), {}, TypeError, None),
    (({}, None), {}, TypeError, None),
    (({},), {"addis": 256}, OverflowError, None),
    (({},), {"addis": -1}, OverflowError, None),
    (({},), {"bogus": 1}, TypeError, None),
    ((5,), {}, TypeError, "pattern set must be iterable"),
    ((None,), {}, TypeError, "pattern set must be iterable"),
    (([("a",)],), {}, TypeError, "patterns in non-dictionary must be pairs (sequences with length >= 2)"),
    (([5],), {}, TypeError, "patterns in non-dictionary must be pairs (sequences with length >= 2)"),
    (([{1, 2}],), {}, TypeError, "patterns in non-dictionary must be pairs (sequences with length >= 2)"),
    (([(5, 3)],), {}, TypeError, "item set of a pattern must be iterable"),
    (({5: 3},), {}, TypeError, "item set of a pattern must be iterable"),
    (([(NoIter(1, 2), 3)],), {}, TypeError, "item set of a pattern must be an iterable"),
    (([((1, 2), "5")],), {}, TypeError, "pattern support must be a number"),
    (([((1, 2), 1), ((1, 2), None)],), {}, TypeError, "pattern support must be a number"),
    (({(1, 2): "5"},), {}, TypeError, "pattern support must be a number"),
    (([((1, 2), 2 ** 70)],), {}, OverflowError, None),
    (({(1, 2): 5},), {"border": 5}, TypeError, "border must be a sequence"),
    (({(1, 2): 5},), {"border": None}, TypeError, "border must be a sequence"),
    (({(1, 2): 5},), {"border": {2: 1}}, TypeError, "border must be a sequence"),
    (({(1, 2): 5},), {"border": RaisingItem()}, Boom, None),
    (({(1, 2): 5},), {"border": [0, 0, 2 ** 70]}, OverflowError, None),
    ((raising_pats(),), {}, Boom, None),
    (([(raising_items(), 3)],), {}, Boom, None),
    (([((RaisingHash(),), 3)],), {}, Boom, None),
    (([(([1], 2), 3)],), {}, TypeError, "unhashable type: 'list'"),
])
def test_errors(args, kw, exc, msg):
    with pytest.raises(exc) as info:
        tsmovl.patred(*args, **kw)
    if msg is not None:
        assert str(info.value) == msg


class Liar:
    """A sequence whose length differs from what its iteration delivers."""

    def __init__(self, n, items):
        self.n, self.items = n, items

    def __len__(self):
        return self.n

    def __getitem__(self, k):
        return self.items[k]


def test_item_sets_that_change_size():
    # more items than counted: refused, never written past the arrays
    for pats in ([(Liar(2, "abc"), 3)], [(Liar(1, "abc"), 3), (("d", "e", "f", "g"), 2)]):
        with pytest.raises(RuntimeError, match="^pattern set changed during reduction$"):
            tsmovl.patred(pats)
    # fewer items than counted: the items delivered are used
    got = tsmovl.patred([(Liar(6, "ab"), 10), (("a", "b", "c"), 4)], "i")
    assert [p[1] for p in got] == [4]


def test_key_removed_while_running():
    class Key:
        """An item set whose hash is taken once per dictionary lookup; the
        second lookup of the first key (while the result is built) removes
        the other key."""
        def __init__(self, items):
            self.items, self.calls = items, 0

        def __iter__(self):
            return iter(self.items)

        def __hash__(self):
            self.calls += 1
            if self is first and self.calls == 2:
                del pats[victim]
            return hash(self.items)

    first, victim = Key("ab"), Key("cd")
    pats = {first: 1, victim: 2}
    first.calls = victim.calls = 0
    with pytest.raises(RuntimeError, match="^pattern set changed during reduction$"):
        tsmovl.patred(pats, "x")
    assert victim.items == "cd"   # still a valid object


def test_reference_counts_stable():
    i1, i2, i3 = "item-one", "item-two", "item-three"
    s1, s2 = 10.5, 4.25
    ab, abc = (i1, i2), (i1, i2, i3)
    p1, p2 = (ab, s1, "x"), (abc, s2, "y")
    pats = [p1, p2]
    d = {ab: s1, abc: s2}
    bval = 3.75
    border = [0, 0, bval]
    objs = [i1, i2, i3, s1, s2, ab, abc, p1, p2, pats, d, bval, border]
    gc.collect()
    before = [sys.getrefcount(o) for o in objs]
    for _ in range(200):
        for code in ("x", "i", "S"):
            tsmovl.patred(pats, code, border)
            tsmovl.patred(d, code, border)
            tsmovl.patred(iter(pats), code, addis=0)
            tsmovl.patred([(iter(ab), s1), (list(abc), s2)], code)
        with pytest.raises(TypeError):
            tsmovl.patred(pats + [(abc, "bad")])
        with pytest.raises(TypeError):
            tsmovl.patred(d, border=5)
        with pytest.raises(TypeError):
            tsmovl.patred([(ab, s1), 7])
    gc.collect()
    assert [sys.getrefcount(o) for o in objs] == before


def test_no_memory_growth():
    import tracemalloc
    rnd = random.Random(7)
    pats = [(tuple(rnd.sample(range(30), rnd.randint(2, 6))), rnd.randint(1, 9))
            for _ in range(300)]
    d = dict(pats)

    def work():
        tsmovl.patred(pats, "S")
        tsmovl.patred(d, "c", border=[0, 0, 3, 2])
        with pytest.raises(TypeError):
            tsmovl.patred(pats + [((1, 2), "x")])

    for _ in range(30):
        work()
    gc.collect()
    tracemalloc.start()
    snap = tracemalloc.take_snapshot()
    start = rss()
    for _ in range(300):
        work()
    gc.collect()
    grown_py = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(snap, "filename"))
    tracemalloc.stop()
    grown_rss = rss() - start
    # Each call allocates about 20 kB in the reducer (records, items,
    # identifier map); 900 calls leaking it would add over 15 MB.
    assert grown_py < 200_000
    assert grown_rss < 8_000_000


# Ctrl-C during a long reduction ends it with RuntimeError "user abort" and a
# pending KeyboardInterrupt, and reinstates the interpreter's handler; errors
# before and after installing the handler leave Ctrl-C working.
def test_ctrl_c_aborts_reduction():
    # The reduction of these patterns (with intersections) takes well over
    # ten seconds; half a second of computing after the input was read, it
    # is running.  The machine may be busy, hence the generous bound.
    lines, took = interrupted("patred_ctrl_c",
                              ready=lambda child: wait_for_cpu(child.proc.pid, 0.5))
    assert lines[0] == "'user abort' True True"
    assert took < 3.0, f"the reduction stopped {took:.1f} s after Ctrl-C"
