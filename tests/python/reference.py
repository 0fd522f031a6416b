"""Brute-force reference of the mining results, used only by the tests.

Everything here is computed directly from the definitions with plain
interval arithmetic and subset enumeration, independently of the engine:

* the influence map of a train is the union of [t - w/2, t + w/2] over its
  events; the overlap support of a set is the length of the intersection of
  its items' maps divided by w;
* the coincidence count is the number of disjoint coincidences (one event
  per train, spread at most w) that a greedy sweep finds: while every train
  has events left, if the current events form a coincidence count it and
  consume them, otherwise drop the earliest current event;
* frequent, closed and maximal sets come from enumerating all subsets.
"""
import math
from itertools import combinations


def influence_map(times, w):
    out = []
    for t in sorted(times):
        a, b = t - w / 2, t + w / 2
        if out and a <= out[-1][1]:
            out[-1][1] = max(out[-1][1], b)
        else:
            out.append([a, b])
    return [tuple(iv) for iv in out]


def intersect(x, y):
    out, i, j = [], 0, 0
    while i < len(x) and j < len(y):
        a, b = max(x[i][0], y[j][0]), min(x[i][1], y[j][1])
        if a < b:
            out.append((a, b))
        if x[i][1] < y[j][1]:
            i += 1
        else:
            j += 1
    return out


def union(x, y):
    out = []
    for a, b in sorted(x + y):
        if out and a <= out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], b))
        else:
            out.append((a, b))
    return out


def length(ivs):
    return sum(b - a for a, b in ivs)


def clip(ivs, beg, end):
    out = []
    for a, b in ivs:
        a, b = max(a, beg), min(b, end)
        if a < b:
            out.append((a, b))
    return out


def overlap_support(trains, w):
    if w <= 0 or any(len(t) == 0 for t in trains):
        return 0.0
    m = influence_map(trains[0], w)
    for t in trains[1:]:
        m = intersect(m, influence_map(t, w))
    return length(m) / w


def coincidence_count(trains, w):
    if len(trains) == 1:
        return float(len(trains[0]))
    ts = [sorted(t) for t in trains]
    pos = [0] * len(ts)
    count = 0
    while all(p < len(t) for p, t in zip(pos, ts)):
        cur = [t[p] for p, t in zip(pos, ts)]
        if max(cur) - min(cur) <= w:
            count += 1
            pos = [p + 1 for p in pos]
        else:
            k = cur.index(min(cur))
            pos[k] += 1
    return float(count)


def mixed_support(trains, w, mix=0.0):
    s = overlap_support(trains, w)
    if mix > 0:
        s = (1 - mix) * s + mix * coincidence_count(trains, w)
    return s


def all_supports(db, w, mix=0.0):
    """Support of every non-empty subset of the items of db (a dict)."""
    items = list(db)
    supp = {}
    for k in range(1, len(items) + 1):
        for c in combinations(items, k):
            supp[frozenset(c)] = mixed_support([db[i] for i in c], w, mix)
    return supp


def mine(db, w, smin, target="a", zmin=1, zmax=None, border=None, mix=0.0):
    """Frequent ('a'), closed ('c') or maximal ('m') sets as {frozenset: supp}.

    Closedness and maximality are decided among all frequent sets; the size
    range and the border only filter what is returned.
    """
    supp = all_supports(db, w, mix)
    freq = {s: v for s, v in supp.items() if v >= smin}
    items = list(db)
    res = {}
    for s, v in freq.items():
        ext = [s | {i} for i in items if i not in s]
        if target == "c" and any(e in freq and freq[e] >= v for e in ext):
            continue
        if target == "m" and any(e in freq for e in ext):
            continue
        res[s] = v
    out = {}
    for s, v in res.items():
        z = len(s)
        if z < zmin or (zmax is not None and z > zmax):
            continue
        if border is not None and z < len(border) and border[z] > v:
            continue
        out[s] = v
    return out


def cover_quantities(trains, w, beg, end):
    """(s, r, n) of a set: clipped intersection and union lengths over w."""
    maps = [clip(influence_map(t, w), beg, end) for t in trains]
    inter, uni = maps[0], maps[0]
    for m in maps[1:]:
        inter = intersect(inter, m)
        uni = union(uni, m)
    return length(inter) / w, length(uni) / w, (end - beg) / w


DBL_MIN = 2.2250738585072014e-308
GENERIC_DEFAULT = (1, 0, 0, 0, 0, -1, 1, 0)


def cover_similarity(measure, s, r, n, coeffs=GENERIC_DEFAULT):
    """Item cover similarity of a set from its (s, r, n), by measure letter.

    q = r - s is the time with some but not all items active, z = n - r the
    time with none; 'g' is the generic measure with the eight coefficients
    (c0 s + c1 z + c2 n + c3 t) / (c4 s + c5 z + c6 n + c7 t), t = sqrt(s r).
    Needs s > 0 (every measured set reaches a positive minimum support).
    """
    inf = float("inf")
    q, z = r - s, n - r
    if measure == "r":
        return s / n
    if measure == "k":
        return s / q if q > 0 else inf
    if measure == "j":
        return s / r
    if measure == "d":
        return 2 * s / (s + r)
    if measure == "s":
        return s / (2 * r - s)
    if measure == "m":
        return (s + z) / n
    if measure == "f":
        return (s + z / 2) / n
    if measure == "t":
        return (s + z) / (n + q)
    if measure == "n":
        v = s + z
        return 2 * v / (n + v)
    if measure == "o":
        return (s + z) / q if q > 0 else inf
    if measure == "b":
        return (s + math.sqrt(s * z)) / (r + math.sqrt(s * z))
    if measure == "g":
        c = coeffs
        t = math.sqrt(s * r)
        num = c[0] * s + c[1] * z + c[2] * n + c[3] * t
        den = c[4] * s + c[5] * z + c[6] * n + c[7] * t
        return inf if abs(den) <= DBL_MIN else num / den
    raise ValueError(measure)
