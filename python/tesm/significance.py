"""The tests built on the surrogates' maxima: p-values of patterns,
corrections for testing many patterns, the alpha-level border and the
reductions of subsets and of overlapping patterns.

The surrogates themselves are run by `tesm.runs`.
"""
from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any, Optional

import numpy as np

CORRECTIONS = ("minp", "bonferroni", "holm", "fdr_bh", None)
_NAMES = "'minp', 'bonferroni', 'holm', 'fdr_bh' or None"


def check_correction(correction: Any) -> Optional[str]:
    """`correction` when it is one of `CORRECTIONS`; ValueError otherwise."""
    if not (correction is None or isinstance(correction, str)) \
            or correction not in CORRECTIONS:
        raise ValueError(f"correction must be one of {_NAMES}, not {correction!r}")
    return correction

# -- borders, p-values and corrections ----------------------------------------------

def max_border(maxima: np.ndarray, zmin: int) -> list[float]:
    """The border of the largest surrogate maxima, in the form of
    `tsmovl.psp2bdr`: entry z is the largest m_k(z) (z >= zmin), +inf for
    sizes 0 and 1, and sizes 2 .. zmin-1 take the entry of zmin."""
    cols = maxima.shape[1]
    top = maxima.max(axis=0) if maxima.shape[0] else np.zeros(cols)
    border = [math.inf, math.inf]
    for z in range(2, zmin + cols):
        border.append(float(top[max(z - zmin, 0)]) if cols else 0.0)
    if len(border) == 2:
        border.append(0.0)
    return border


def pvalues(maxima: np.ndarray, zmin: int, sizes: Sequence[int],
            supports: Sequence[float]) -> np.ndarray:
    """p(z, c) = (1 + #{k : m_k(z) >= c}) / (n + 1) for each pattern of size
    z and support c; m_k(z) is 0 for sizes beyond the columns.

    Column j of `maxima` holds m_k(zmin + j), so sizes below `zmin` have no
    p-value here (ValueError), and `sizes` and `supports` must pair up.
    """
    n, cols = maxima.shape
    if len(sizes) != len(supports):
        raise ValueError(f"sizes and supports differ in length ({len(sizes)} and "
                         f"{len(supports)})")
    low = [int(z) for z in sizes if int(z) < zmin]
    if low:
        raise ValueError(f"size {low[0]} is below zmin ({zmin}): the maxima do not "
                         f"cover it")
    out = np.empty(len(sizes))
    for i, (z, c) in enumerate(zip(sizes, supports)):
        j = int(z) - zmin
        count = int(np.count_nonzero(maxima[:, j] >= c)) if j < cols else 0
        out[i] = (1 + count) / (n + 1)
    return out


# The p-values are ratios of whole numbers and the thresholds alpha times such
# ratios, so a p-value may equal its threshold exactly (2/40 against 0.15/3),
# and floating point then puts the tie on either side.  Ties pass, as the rule
# says (p <= t); no two values that differ for real are this close.
_TIE = 1e-12


def passes(p: float, t: float) -> bool:
    """Whether p-value `p` is at most the threshold `t`, ties included."""
    return bool(p <= t * (1 + _TIE))


def thresholds(size_pvalues: dict[int, float], alpha: float,
               correction: Optional[str]) -> dict[int, float]:
    """Per-size p-value thresholds t(z) for the sizes that are rejected, by
    a correction over the sizes (not ``"minp"``, see `levels`).

    `size_pvalues` maps each size with at least one real pattern to p_z, the
    smallest p-value of its patterns; these S sizes are the family.  A
    size's patterns with p(z, c) <= t(z) are significant; sizes not in the
    result have none.

    - ``None``: t = alpha for every size with p_z <= alpha;
    - ``"bonferroni"``: t = alpha / S for every size with p_z <= alpha / S;
    - ``"holm"``: step-down: with the p_z ascending, the i-th (from 1) is
      rejected when it and all before it pass alpha / (S - i + 1), and gets
      that threshold; sizes with equal p_z share the threshold of the first
      of their ranks (the strictest), so that the order of ties does not
      matter;
    - ``"fdr_bh"``: step-up (`scipy.stats.false_discovery_control`): the k
      sizes whose adjusted p-values are <= alpha are rejected, each with
      t = k * alpha / S.
    """
    check_correction(correction)
    if correction == "minp":
        raise ValueError("correction 'minp' adjusts by the surrogates' maxima, not by the "
                         "sizes' p-values alone: use significance.levels")
    if not 0 < alpha <= 1:
        raise ValueError(f"alpha must be in (0, 1], not {alpha!r}")
    sizes = sorted(size_pvalues)
    S = len(sizes)
    p = np.array([size_pvalues[z] for z in sizes], dtype=float)
    if correction is None:
        return {z: alpha for z, pz in zip(sizes, p) if passes(pz, alpha)}
    if correction == "bonferroni":
        return {z: alpha / S for z, pz in zip(sizes, p) if passes(pz, alpha / S)}
    if correction == "fdr_bh":
        from scipy.stats import false_discovery_control
        if S == 0:
            return {}
        rejected = [passes(q, alpha) for q in false_discovery_control(p, method="bh")]
        k = sum(rejected)
        return {z: k * alpha / S for z, r in zip(sizes, rejected) if r}
    # Holm
    order = sorted(range(S), key=lambda i: (p[i], sizes[i]))
    out: dict[int, float] = {}
    i = 0
    while i < S:
        j = i
        while j + 1 < S and p[order[j + 1]] == p[order[i]]:
            j += 1
        # Ranks i .. j (from 0) tie: they pass together when the first does,
        # and all take the first one's level, the strictest, which no order
        # of the ties would undercut.
        level = alpha / (S - i)
        if not passes(p[order[i]], level):
            break
        for r in range(i, j + 1):
            out[sizes[order[r]]] = level
        i = j + 1
    return out


def _ranks(maxima: np.ndarray, zmin: int, z: int, supports: np.ndarray) -> np.ndarray:
    """#{k : m_k(z) >= c} for each support c (0 where the maxima have no
    column for z)."""
    n, cols = maxima.shape
    j = z - zmin
    if j < 0:
        raise ValueError(f"size {z} is below zmin ({zmin}): the maxima do not cover it")
    if j >= cols:
        return np.zeros(len(supports), dtype=np.int64)
    column = np.sort(maxima[:, j])
    return n - np.searchsorted(column, supports, side="left")


def surrogate_minp(maxima: np.ndarray, zmin: int, sizes: Sequence[int]) -> np.ndarray:
    """Per surrogate k, r_k with q_k = (1 + r_k) / (n + 1) the smallest
    p-value of its maxima over `sizes`: q_k = min over z of p_z(m_k(z)).

    A surrogate with no set of size z (m_k(z) = 0, or no column for z)
    takes p = 1 there (r = n).  Integers, so that equal p-values compare
    equal."""
    n = maxima.shape[0]
    r = np.full(n, n, dtype=np.int64)
    cols = maxima.shape[1]
    for z in sorted({int(z) for z in sizes}):
        j = z - zmin
        if j < 0:
            raise ValueError(f"size {z} is below zmin ({zmin}): the maxima do not cover it")
        if j >= cols:
            continue
        own = _ranks(maxima, zmin, z, maxima[:, j])
        own[maxima[:, j] <= 0] = n
        np.minimum(r, own, out=r)
    return r


def minp_adjusted(maxima: np.ndarray, zmin: int, tested: Sequence[int],
                  sizes: Sequence[int], supports: Sequence[float]) -> np.ndarray:
    """Single-step minP adjusted p-values of patterns (size, support).

    With p_z(c) = (1 + #{k : m_k(z) >= c}) / (n + 1) and q_k the smallest
    p_z(m_k(z)) of surrogate k over the `tested` sizes (`surrogate_minp`), a
    pattern (z, c) has P(z, c) = (1 + #{k : q_k <= p_z(c)}) / (n + 1).
    P <= alpha bounds the chance of any false pattern over all patterns of
    the tested sizes by alpha: the surrogates give the distribution of the
    smallest p-value over every pattern of a data set without assemblies.
    """
    if len(sizes) != len(supports):
        raise ValueError(f"sizes and supports differ in length ({len(sizes)} and "
                         f"{len(supports)})")
    n = maxima.shape[0]
    q = np.sort(surrogate_minp(maxima, zmin, tested))
    out = np.empty(len(sizes))
    for i, (z, c) in enumerate(zip(sizes, supports)):
        r = int(_ranks(maxima, zmin, int(z), np.array([float(c)]))[0])
        out[i] = (1 + int(np.searchsorted(q, r, side="right"))) / (n + 1)
    return out


def minp_threshold(maxima: np.ndarray, zmin: int, tested: Sequence[int],
                   alpha: float) -> Optional[float]:
    """The largest raw p-value (1 + r) / (n + 1) whose minP adjusted p-value
    is at most `alpha` (None when none is): every tested size shares it."""
    n = maxima.shape[0]
    q = np.sort(surrogate_minp(maxima, zmin, tested))
    best = None
    for r in range(n + 1):
        if passes((1 + int(np.searchsorted(q, r, side="right"))) / (n + 1), alpha):
            best = (1 + r) / (n + 1)
        else:
            break
    return best


def size_levels(maxima: np.ndarray, zmin: int, tops: dict[int, float], alpha: float,
           correction: Optional[str]) -> dict[int, float]:
    """Per-size thresholds t(z) on the raw p-values of the test at `alpha`.

    `tops` maps each tested size (one with a pattern in the data) to the
    largest support of its patterns.  For ``"minp"`` every tested size gets
    the largest raw p-value that passes (`minp_threshold`); the other
    corrections test the sizes by their smallest p-values (`thresholds`).
    """
    check_correction(correction)
    if not 0 < alpha <= 1:
        raise ValueError(f"alpha must be in (0, 1], not {alpha!r}")
    if correction == "minp":
        t = minp_threshold(maxima, zmin, list(tops), alpha) if tops else None
        return {} if t is None else {int(z): t for z in sorted(tops)}
    pz = dict(zip(tops, pvalues(maxima, zmin, list(tops), list(tops.values()))))
    return thresholds(pz, alpha, correction)


def alpha_border(maxima: np.ndarray, zmin: int, levels: dict[int, float],
                 length: int) -> list[float]:
    """Per size the smallest support c with p(z, c) <= t(z), as a border of
    `length` entries for `tsmovl.tesmira` (which keeps a pattern whose
    support is at least its size's entry); +inf where no support passes.

    Sizes 0 and 1 are never significant (+inf), and sizes 2 .. zmin-1, which
    are not tested, take the entry of zmin, as in `max_border`: the
    reductions judge the parts of patterns by those entries."""
    n, cols = maxima.shape
    border = [math.inf] * length
    for z, t in levels.items():
        if z < 2 or z >= length:
            continue
        # Largest r with (1 + r) / (n + 1) <= t: at most r surrogates may
        # reach c, so c must exceed the (r+1)-th largest m_k(z).
        r = int(math.floor(t * (n + 1))) - 1
        while r + 1 <= n and passes((2 + r) / (n + 1), t):
            r += 1
        while r >= 0 and not passes((1 + r) / (n + 1), t):
            r -= 1
        if r < 0:
            continue
        j = z - zmin
        column = maxima[:, j] if 0 <= j < cols else np.zeros(n)
        if r >= n:
            border[z] = 0.0
        else:
            kth = float(np.sort(column)[::-1][r])
            border[z] = float(np.nextafter(kth, math.inf))
    for z in range(2, min(zmin, length)):
        border[z] = border[zmin] if zmin < length else math.inf
    return border


def reduce_subsets(pats: Sequence[tuple[Any, float]], border: Sequence[float]
                   ) -> list[tuple[Any, float]]:
    """Drop significant patterns explained by a significant superset.

    A pattern B that is a proper subset of a pattern A is explained by A
    when the support B has beyond A, supp(B) - supp(A), would not be
    significant for a pattern of B's size (it is below ``border[|B|]``),
    unless A is itself explained by B: A's support would not be significant
    for a pattern of A's extra items plus two (it is below
    ``border[|A| - |B| + 2]``).  Entries past the end of `border` count as
    0 (every support significant).  The order of `pats` is kept.

    An alpha-level border admits the subsets of a true assembly whose
    support is the assembly's own occurrences plus chance coincidences;
    without this step a reduction that weighs size against support (such as
    ``patred``'s default) may keep such a subset and drop the assembly.
    """
    def level(size: int) -> float:
        return float(border[size]) if size < len(border) else 0.0

    sets = [frozenset(p[0]) for p in pats]
    supps = [float(p[1]) for p in pats]
    having: dict[Any, set[int]] = {}
    for i, s in enumerate(sets):
        for item in s:
            having.setdefault(item, set()).add(i)
    keep = []
    for i, b in enumerate(sets):
        holders = set.intersection(*(having[item] for item in b)) if b else set()
        zb, cb = len(b), supps[i]
        explained = any(
            len(sets[j]) > zb and cb - supps[j] < level(zb)
            and not supps[j] < level(len(sets[j]) - zb + 2)
            for j in holders)
        if not explained:
            keep.append(pats[i])
    return keep


def reduce_overlap(pats: Sequence[tuple[Any, float]], border: Sequence[float]
                   ) -> list[tuple[Any, float]]:
    """Drop significant patterns that overlap another one without being
    nested in it and are explained by it.

    For two patterns A and B that share items but are not nested, A is
    explained by B unless the signature of A's own part, (|A - B|, supp(A)),
    is itself significant, i.e. supp(A) reaches ``border[|A - B|]``; and
    likewise the other way round.  When neither part is significant, the one
    with the larger (z - 1) * c stays (both stay on a tie).  Every pattern is
    judged against every other of `pats` at once, and dropped when some
    pattern explains it.
    """
    def sig(size: int, supp: float) -> bool:
        return size >= len(border) or supp >= border[size]

    sets = [frozenset(p[0]) for p in pats]
    keys = [(len(s) - 1) * float(p[1]) for s, p in zip(sets, pats)]
    keep = []
    for i, (a, pa) in enumerate(zip(sets, pats)):
        explained = False
        for j, (b, pb) in enumerate(zip(sets, pats)):
            if i == j or not (a & b) or a <= b or b <= a:
                continue
            if sig(len(a - b), float(pa[1])):
                continue
            if sig(len(b - a), float(pb[1])) or keys[j] > keys[i]:
                explained = True
                break
        if not explained:
            keep.append(pa)
    return keep


# -- reductions of lagged patterns, up to shift ------------------------------------
#
# A lagged pattern is a set of members (unit, step), distinct units, smallest
# step 0; (unit, step + s) for every member is the same pattern shifted by s.
# Pattern A lies under pattern B when some shift of A is a subset of B.  The
# reductions below are those of `tsmovl.patred`, `reduce_subsets` and
# `reduce_overlap` with "subset" read as "lies under": on patterns whose steps
# are all 0 they give the same results (tests/python/package/test_lagged.py
# checks this on random tables, for every method code of `tsmovl.patred`).
#
# Why not `tsmovl.patred` on the members themselves: it sees A = {(a, 0), (b, 1)}
# and B = {(c, 0), (a, 1), (b, 2)} as disjoint, though A shifted by one step is
# part of B; no fixed encoding of the members as items makes every shifted
# subset a plain subset.  So the relation is computed here.  Since units are
# distinct within a pattern, every shared unit u fixes one shift,
# step_B(u) - step_A(u): the shifts that make A and B share members are these
# differences, and the members shared at shift s are the units with that
# difference.


def _members(items: Any) -> dict[Any, int]:
    """A lagged pattern's members as unit -> step."""
    return {u: int(k) for u, k in items}


def shared_parts(a: dict[Any, int], b: dict[Any, int]) -> dict[int, list[Any]]:
    """Shift s -> the units shared by `a` shifted by s and `b` (members
    unit -> step), for every shift with at least one shared member."""
    out: dict[int, list[Any]] = {}
    small, large = (a, b) if len(a) <= len(b) else (b, a)
    for u in small:
        if u in large:
            out.setdefault(b[u] - a[u], []).append(u)
    return out


def lies_under(a: dict[Any, int], b: dict[Any, int]) -> bool:
    """Whether some shift of lagged pattern `a` is a subset of `b` (members
    unit -> step)."""
    if len(a) > len(b) or any(u not in b for u in a):
        return False
    return len({b[u] - k for u, k in a.items()}) <= 1


def best_overlap(a: dict[Any, int], b: dict[Any, int]) -> tuple[int, int]:
    """(shift, shared members) of the shift of `a` that shares the most
    members with `b`; ties go to the smallest |shift|, then the smaller
    shift.  (0, 0) when they share no unit."""
    parts = shared_parts(a, b)
    if not parts:
        return 0, 0
    s = min(parts, key=lambda d: (-len(parts[d]), abs(d), d))
    return s, len(parts[s])


def _canonical(members: dict[Any, int]) -> frozenset:
    low = min(members.values())
    return frozenset((u, k - low) for u, k in members.items())


# The relations of `tsmovl.patred` for a pattern a (size za, support ca) and
# a pattern b (zb, cb) that lies under it: +1 keeps a (b goes), -1 keeps b,
# 0 both; t is the border as the reduction reads it (`_reducer_border`).
def _b_explained(a: tuple[int, float], b: tuple[int, float], t: list[float],
                 plus: float) -> bool:
    return t[b[0]] > b[1] - a[1] + plus


def _a_explained(a: tuple[int, float], b: tuple[int, float], t: list[float]) -> bool:
    return t[a[0] - b[0] + 2] > a[1]


def _cover(a: tuple[int, float], b: tuple[int, float], less: int) -> int:
    return +1 if float(a[0] - less) * a[1] >= float(b[0] - less) * b[1] else -1


def _relation(code: int) -> Any:
    def rel(a: tuple[int, float], b: tuple[int, float], t: list[float]) -> int:
        if code == 0:
            return 0
        if a[1] >= b[1]:
            return +1
        if code in (1, 2):
            return +1 if _b_explained(a, b, t, 0.0 if code == 1 else 1.0) else -1
        if code == 3:
            return -1 if _a_explained(a, b, t) else +1
        if code in (4, 5):
            return _cover(a, b, code - 4)
        bx, ax = _b_explained(a, b, t, 1.0), _a_explained(a, b, t)
        if bx and not ax:
            return +1
        if ax and not bx:
            return -1
        if not ax and not bx and code in (6, 7):
            return 0
        return _cover(a, b, code % 2)
    return rel


_CODES = {"x": 0, "c": 1, "C": 2, "i": 3, "s": 4, "S": 5, "l": 6, "L": 7, "t": 8, "T": 9,
          "none": 0, "coins": 1, "coins0": 1, "coins1": 2, "coins+1": 2, "items": 3,
          "items2": 3, "neurons": 3, "cover": 4, "cover0": 4, "covered": 4,
          "covered0": 4, "cover1": 5, "covered1": 5, "leni": 6, "leni0": 6,
          "lenient": 6, "lenient0": 6, "leni1": 7, "lenient1": 7, "strict": 8,
          "strict0": 8, "strict1": 9}


def _reducer_border(border: Optional[Sequence[float]], largest: int) -> list[float]:
    """The border as `tsmovl.patred` reads it: +inf for sizes 0 and 1, the
    given entries for sizes 2 .. largest, 0 (no limit) for the sizes the
    border does not reach and for size largest + 1."""
    top = max(largest, 2)
    t = [math.inf, math.inf] + [0.0] * top
    if border is not None:
        for z in range(2, min(len(border), top + 1)):
            v = border[z]
            if isinstance(v, (int, float, np.floating, np.integer)):
                t[z] = float(v)
    return t


def lagged_patred(pats: Sequence[tuple[Any, float]], method: str = "S",
                  border: Optional[Sequence[float]] = None, addis: bool = True
                  ) -> list[tuple[Any, float]]:
    """`tsmovl.patred` for lagged patterns, with "subset" read as "lies
    under" (a shift of the one is a subset of the other).

    Parameters
    ----------
    pats : sequence of (members, support)
        Members: a sequence of (unit, step) pairs, distinct units.
    method : str
        A reduction method of `tsmovl.patred` (letter or name).
    border : sequence of float, optional
        Decision border indexed by pattern size.
    addis : bool
        Let significant intersections of pairs take part: for two patterns
        that share members at some shift without one lying under the other,
        the shared part at each such shift (canonical, with the larger of
        the two supports, as `tsmovl.patred` gives an intersection), when it
        is significant and not itself one of `pats`, competes with every
        pattern it lies under.

    Returns
    -------
    list of (members, support)
        The kept entries of `pats`, in the order in which the reduction
        compared them.

    Notes
    -----
    The steps are `tsmovl.patred`'s: the patterns sorted by size, then by
    their members' identifiers (numbered in order of first appearance in
    `pats`); each pattern compared with every earlier one; a pair of which
    both are already removed skipped.  With all steps 0 the result is that
    of `tsmovl.patred` on the units.
    """
    code = _CODES.get(method) if isinstance(method, str) else None
    if code is None:
        raise ValueError(f"invalid pattern set reduction method {method!r}")
    entries = list(pats)
    members = [_members(p[0]) for p in entries]
    if code == 0:
        return entries
    f = _relation(code)
    ident: dict[Any, int] = {}
    for m in members:
        for item in m.items():
            ident.setdefault(item, len(ident))
    keys = [(len(m), sorted(ident[it] for it in m.items())) for m in members]
    order = sorted(range(len(entries)), key=keys.__getitem__)
    t = _reducer_border(border, max((len(m) for m in members), default=0))
    known = {_canonical(m) for m in members if m}
    alive = [True] * len(entries)
    sig = [(len(m), float(p[1])) for m, p in zip(members, entries)]
    for x in range(1, len(order)):
        i = order[x]
        for y in range(x):
            j = order[y]
            if not alive[i] and not alive[j]:
                continue
            p, q = members[i], members[j]
            if not q:
                continue
            parts = shared_parts(q, p)
            if not parts:
                continue
            if lies_under(q, p):
                r = f(sig[i], sig[j], t)
                if r > 0:
                    alive[j] = False
                elif r < 0:
                    alive[i] = False
                continue
            if not addis:
                continue
            supp = max(sig[i][1], sig[j][1])
            for units in parts.values():
                inter = {u: q[u] for u in units}
                if t[len(inter)] > supp or _canonical(inter) in known:
                    continue
                for k in range(len(entries)):
                    if not alive[k] or len(members[k]) <= len(inter):
                        continue
                    if lies_under(inter, members[k]) and f(sig[k], (len(inter), supp), t) < 0:
                        alive[k] = False
    return [entries[i] for i in order if alive[i]]


def lagged_reduce_subsets(pats: Sequence[tuple[Any, float]], border: Sequence[float]
                          ) -> list[tuple[Any, float]]:
    """`reduce_subsets` for lagged patterns: B is explained by A when it lies
    under A (a shift of B is a subset of A) and A is larger, by the same
    rule.  Members as in `lagged_patred`; the order of `pats` is kept."""
    def level(size: int) -> float:
        return float(border[size]) if size < len(border) else 0.0

    members = [_members(p[0]) for p in pats]
    supps = [float(p[1]) for p in pats]
    having: dict[Any, set[int]] = {}
    for i, m in enumerate(members):
        for u in m:
            having.setdefault(u, set()).add(i)
    keep = []
    for i, b in enumerate(members):
        holders = set.intersection(*(having[u] for u in b)) if b else set()
        zb, cb = len(b), supps[i]
        explained = any(
            len(members[j]) > zb and lies_under(b, members[j])
            and cb - supps[j] < level(zb) and not supps[j] < level(len(members[j]) - zb + 2)
            for j in holders)
        if not explained:
            keep.append(pats[i])
    return keep


def lagged_reduce_overlap(pats: Sequence[tuple[Any, float]], border: Sequence[float]
                          ) -> list[tuple[Any, float]]:
    """`reduce_overlap` for lagged patterns.

    Two patterns overlap when some shift of the one shares members with the
    other and neither lies under the other; A's own part is what A has
    beyond the members shared at the shift that shares the most (ties: the
    smallest |shift|), and the rule of `reduce_overlap` applies to its size.
    Members as in `lagged_patred`; the order of `pats` is kept.
    """
    def sig(size: int, supp: float) -> bool:
        return size >= len(border) or supp >= border[size]

    members = [_members(p[0]) for p in pats]
    keys = [(len(m) - 1) * float(p[1]) for m, p in zip(members, pats)]
    keep = []
    for i, (a, pa) in enumerate(zip(members, pats)):
        explained = False
        for j, (b, pb) in enumerate(zip(members, pats)):
            if i == j:
                continue
            _s, shared = best_overlap(a, b)
            if not shared or lies_under(a, b) or lies_under(b, a):
                continue
            if sig(len(a) - shared, float(pa[1])):
                continue
            if sig(len(b) - shared, float(pb[1])) or keys[j] > keys[i]:
                explained = True
                break
        if not explained:
            keep.append(pa)
    return keep



# -- decision-bounded surrogate runs --------------------------------------------------

# Whether `tesm.analyze` bounds its surrogate runs (below).  Off by default:
# the results are the full run's, but on the workloads measured
# (bench/bench_bounded.py) the floors saved no time, because the searches
# spend it on the first level's pairs and on the intersections that form the
# sets of three, which the floors do not reach.
BOUNDED_RUNS = False

#
# A bounded run computes the maxima of a first batch of surrogates in full and
# gives the others per-size floors F(z) (`bounded_floors`): their search then
# skips what can only raise m_k(z) to at most F(z), and such a value comes back
# censored, as -F(z) (`tesm._engine.surrogate_maxima`).  Every entry above its
# floor is exact, and zero entries (no set) and the number of columns are the
# full run's.  `bounded_exact` checks, on the combined maxima, that the
# decisions cannot differ from the full run's; when it fails, the censored
# rows are run again in full.
#
# Why the check suffices.  Write E_z for the number of entries of column z
# above F(z); they are the same entries, with the same values, in the full run.
# Every other entry, stored (a batch value at most F(z), or a negative marker)
# or true (a value at most F(z)), is below all of them.
#
# Raw p-values.  For c > F(z), #{k : m_k(z) >= c} counts only entries above the
# floor, so p(z, c) is exact.
#
# minP.  surrogate_minp's rank of an entry above the floor counts entries above
# the floor only: exact.  The rank of any other entry, stored or true, is at
# least E_z + 1 (all E_z entries and itself; the stored rule gives n, which is
# at least E_z + 1 too, for a size with a censored entry).  So for every
# r <= E, the smallest E_z over the tested sizes with an entry at most its
# floor, r_k <= r in the full run exactly when it is in the bounded run, with
# the same r_k: the counts #{k : r_k <= r} agree for r <= E.  minp_threshold
# walks r = 0, 1, ... and stops at the first r whose count fails; if the
# bounded walk ends at r* (the last r that passes, -1 for none) with
# r* + 1 <= E, the full walk takes the same steps and ends there too: the
# threshold t = (1 + r*) / (n + 1) of every tested size is the full run's.
# alpha_border takes the (r* + 1)-th largest entry of each tested column,
# which is one of the E_z >= r* + 1 entries above the floor: the border is
# the full run's, so are the significant patterns (mined with it) and their
# reductions (by it).  A significant pattern has c >= border[z] > F(z): its
# raw p-value is exact, its count #{m_k(z) >= c} is at most r* < E, and so its
# adjusted p-value (1 + #{k : r_k <= count}) / (n + 1) is exact.
#
# The other corrections.  If F(z) < top(z), the largest support of size z in
# the data, p_z = p(z, top(z)) is exact for every tested size, and so are the
# thresholds, which depend on the p_z only.  A rejected size's border is the
# (r_z + 1)-th largest entry, r_z the rank its threshold passes: with
# E_z >= r_z + 1 it is exact, and the significant patterns' p-values as above.
#
# Without alpha the border is each column's largest entry: exact when some
# entry is above the floor (the batch's largest, with F just below it).
#
# Sizes with no data pattern enter no decision with alpha (their columns only
# feed smaller sizes through larger sets, which the floors of those sizes
# cover); they get a floor above every support, which leaves only whether a
# set of that size exists, and so keeps the columns of the full run.


def _pass_rank(t: float, n: int) -> int:
    """The largest r with (1 + r) / (n + 1) <= t (ties pass), -1 for none,
    at most n."""
    r = int(math.floor(t * (n + 1))) - 1
    while r + 1 <= n and passes((2 + r) / (n + 1), t):
        r += 1
    while r >= 0 and not passes((1 + r) / (n + 1), t):
        r -= 1
    return r


def _minp_rank(maxima: np.ndarray, zmin: int, tested: Sequence[int], alpha: float) -> int:
    """r* of `minp_threshold`: its threshold is (1 + r*) / (n + 1); -1 for
    none."""
    t = minp_threshold(maxima, zmin, tested, alpha)
    return -1 if t is None else _pass_rank(t, maxima.shape[0])


def bounded_floors(batch: np.ndarray, zmin: int, tops: dict[int, float],
                   alpha: Optional[float], correction: Optional[str], length: int,
                   ceiling: float, margin: float = 2.0) -> list[float]:
    """Per-size floors (entry j for size zmin + j, `length` of them) for the
    surrogates after a first `batch` of full maxima.

    Without alpha a size's floor is just below the batch's largest value
    (-inf where the batch has none).  With alpha, a tested size (in `tops`)
    gets the value below which about `margin` times the share of surrogates
    that its decision reads in the batch stay uncensored (for ``"minp"`` the
    batch's own rank r*, else the rank that alpha passes), below the data's
    largest support of that size for the corrections by p_z; every other
    size gets `ceiling`, a value no support reaches.  The floors are a
    guess that `bounded_exact` checks after the run.
    """
    b, cols = batch.shape
    floors = [-math.inf] * length
    if alpha is None:
        for j in range(min(cols, length)):
            top = float(batch[:, j].max()) if b else 0.0
            if top > 0:
                floors[j] = float(np.nextafter(top, -math.inf))
        return floors
    floors = [float(ceiling)] * length
    tested = sorted(int(z) for z in tops)
    if correction == "minp":
        r = _minp_rank(batch, zmin, tested, alpha) if b else b
    else:
        r = _pass_rank(alpha, b)
    keep = int(math.ceil(margin * (r + 1))) + 2
    for z in tested:
        j = z - zmin
        if not 0 <= j < length:
            continue
        column = np.sort(batch[:, j])[::-1] if j < cols else np.zeros(b)
        f = float(column[keep]) if keep < b else -math.inf
        if f <= 0:
            f = -math.inf
        if correction != "minp":
            f = min(f, float(np.nextafter(tops[z], -math.inf)))
        floors[j] = f
    return floors


def bounded_exact(maxima: np.ndarray, zmin: int, floors: Sequence[float],
                  tops: dict[int, float], alpha: Optional[float],
                  correction: Optional[str]) -> bool:
    """Whether the decisions drawn from `maxima`, a bounded run with
    `floors` (entries at most their floor censored), are certainly those of
    the full run: the thresholds, the border, the significant patterns and
    their p-values (see the proof above)."""
    n, cols = maxima.shape

    def floor(j: int) -> float:
        return float(floors[j]) if j < len(floors) else -math.inf

    def above(j: int) -> int:
        return int(np.count_nonzero(maxima[:, j] > floor(j)))

    def censored(j: int) -> bool:
        return bool(np.any(maxima[:, j] < 0))

    if alpha is None:
        return all(above(j) > 0 for j in range(cols) if censored(j))
    tested = sorted(int(z) for z in tops)
    cut = [z for z in tested if 0 <= z - zmin < cols and censored(z - zmin)]
    if not cut:
        return True
    if correction == "minp":
        r = _minp_rank(maxima, zmin, tested, alpha)
        return r + 1 <= min(above(z - zmin) for z in cut)
    levels = size_levels(maxima, zmin, tops, alpha, correction)
    for z in cut:
        j = z - zmin
        if not floor(j) < tops[z]:
            return False
        if z in levels and above(j) < _pass_rank(levels[z], n) + 1:
            return False
    return True
