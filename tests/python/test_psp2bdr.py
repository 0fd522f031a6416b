"""Decision borders from pattern spectra: results, input forms, errors,
reference counts, and the untouched SIGINT disposition."""
import gc
import os
import sys

import pytest

import tsmovl
from children import run
from hostile import Boom, RaisingItem

INF = float("inf")


class Row:
    """A spectrum row that is a sequence but no tuple; element 0 can change
    from one access to the next."""

    def __init__(self, sizes, lo, hi):
        self.sizes, self.lo, self.hi = list(sizes), lo, hi

    def __len__(self):
        return 3

    def __getitem__(self, k):
        if k == 0:
            return self.sizes.pop(0) if len(self.sizes) > 1 else self.sizes[0]
        if k in (1, 2):
            return (self.lo, self.hi)[k - 1]
        raise IndexError(k)


@pytest.mark.parametrize("psp, border", [
    ([(2, 1.0, 5.0), (3, 2.0, 3.0), (5, 1.0, 2.0)], [INF, INF, 5.0, 3.0, 2.0, 2.0]),
    ([(2, 0, 7), (2, 0, 9)], [INF, INF, 9.0]),
    ([], [INF, INF, 0.0]),
    # a smaller size inherits the larger support of a larger size
    ([(2, 0, 1.0), (4, 0, 6.0)], [INF, INF, 6.0, 6.0, 6.0]),
    # float sizes are truncated; a size that is no number counts as 0 and
    # only reaches entry 0, which the result never shows
    ([(3.9, 0, 4.0)], [INF, INF, 4.0, 4.0]),
    ([("3", 0, 99.0), (2, 0, 1.0)], [INF, INF, 1.0]),
    # ints and floats of equal value; bool is an int; other supports count as 0
    ([(2, 0, 3), (3, 0, 2.0), (4, True, True)], [INF, INF, 3.0, 2.0, 1.0]),
    ([(2, 0, "9"), (3, 0, None)], [INF, INF, 0.0, 0.0]),
    # sizes 0 and 1 and negative sizes never show; extra elements are ignored
    ([(1, 0, 50.0), (0, 0, 60.0), (-4, 0, 70.0), (2, 0, 1.0, "x", None)], [INF, INF, 1.0]),
    ([[2, 0, 5.5]], [INF, INF, 5.5]),
    (((2, 0, 1.0),), [INF, INF, 1.0]),
])
def test_border(psp, border):
    assert tsmovl.psp2bdr(psp) == border
    assert tsmovl.psp2bdr(psp=psp) == border


def test_result_is_fresh_list_of_floats():
    b = tsmovl.psp2bdr([(3, 1, 4)])
    assert type(b) is list and all(type(x) is float for x in b)
    assert tsmovl.psp2bdr([(3, 1, 4)]) is not b


def test_one_shot_iterables_equal_lists():
    rows = [(2, 1.0, 5.0), (3, 2.0, 3.0), (5, 1.0, 2.0)]
    expect = tsmovl.psp2bdr(rows)
    cols = [[r[k] for r in rows] for k in range(3)]
    assert tsmovl.psp2bdr(zip(*cols)) == expect          # transposed columns
    assert tsmovl.psp2bdr(r for r in rows) == expect
    assert tsmovl.psp2bdr(iter(rows)) == expect
    assert tsmovl.psp2bdr({r: None for r in rows}) == expect  # keys are triplets


def test_sizes_outside_first_range_are_ignored():
    # element 0 of this row reads 2 in the first traversal and 9 in the second
    assert tsmovl.psp2bdr([Row([2, 9], 0, 7.0)]) == [INF, INF, 0.0]
    assert tsmovl.psp2bdr([Row([4, -3], 0, 7.0)]) == [INF, INF, 0.0, 0.0, 0.0]
    assert tsmovl.psp2bdr([Row([4, 3], 0, 7.0)]) == [INF, INF, 7.0, 7.0, 0.0]


def raising_rows():
    yield (2, 0, 1.0)
    raise Boom


@pytest.mark.parametrize("psp, exc, msg", [
    (5, TypeError, "pattern spectrum must be iterable"),
    (None, TypeError, "pattern spectrum must be iterable"),
    ({2: (1.0, 5.0)}, TypeError, "pattern spectrum elements must have length >= 3"),
    ([[2, 3], [1.0, 2.0], [5.0, 3.0]], TypeError, "pattern spectrum elements must have length >= 3"),
    ([(2, 0, 1), 7], TypeError, "pattern spectrum elements must have length >= 3"),
    ([{1, 2, 3}], TypeError, "pattern spectrum elements must have length >= 3"),
    (raising_rows(), Boom, None),
    ([RaisingItem(3)], Boom, None),
    ([(2 ** 70, 0, 1)], OverflowError, None),
    ([(2 ** 40, 0, 1)], OverflowError, None),    # fits 64 bits but no size
    ([(2, 0, 2 ** 70)], OverflowError, None),
    ([(float("nan"), 0, 1)], ValueError, None),
    ([(float("inf"), 0, 1)], OverflowError, None),
])
def test_errors(psp, exc, msg):
    with pytest.raises(exc) as info:
        tsmovl.psp2bdr(psp)
    if msg is not None:
        assert str(info.value) == msg


def test_argument_parsing():
    with pytest.raises(TypeError):
        tsmovl.psp2bdr()
    with pytest.raises(TypeError):
        tsmovl.psp2bdr([], [])
    with pytest.raises(TypeError):
        tsmovl.psp2bdr(spectrum=[])


def test_reference_counts_stable():
    size, lo, hi = 300, 2.5e6, 3.5e6
    row = (size, lo, hi)
    rows = [row, [size, lo, hi]]
    objs = [size, lo, hi, row, rows]
    gc.collect()
    before = [sys.getrefcount(o) for o in objs]
    for _ in range(300):
        tsmovl.psp2bdr(rows)
        tsmovl.psp2bdr(iter(rows))
        with pytest.raises(TypeError):
            tsmovl.psp2bdr(rows + [5])
    gc.collect()
    assert [sys.getrefcount(o) for o in objs] == before


def test_no_memory_growth():
    import tracemalloc
    psp = [(z, 0.0, float(100 - z)) for z in range(2, 60)]
    for _ in range(50):
        tsmovl.psp2bdr(psp)
    tracemalloc.start()
    snap = tracemalloc.take_snapshot()
    for _ in range(3000):
        tsmovl.psp2bdr(psp)
        tsmovl.psp2bdr(iter(psp))
    grown = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(snap, "filename"))
    tracemalloc.stop()
    # one leaked list of 59 floats per call would be far above 100 kB
    assert grown < 100_000


# psp2bdr never replaces or reinstates the SIGINT disposition (see
# children/psp2bdr_sigint.py).
def test_sigint_disposition_untouched():
    out = run("psp2bdr_sigint", env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
