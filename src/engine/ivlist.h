// Interval lists of influence maps: their format and every operation on
// them, shared by the basic, repository, interval-list intersection and
// cover-similarity searches.
//
// A list is an array of (lo, hi) pairs of doubles, ascending and disjoint,
// ended by the pair (+inf, +inf).  The functions below write into memory the
// caller supplies (they allocate nothing and test no lengths: every walk ends
// at the +inf end pairs) and return the position just behind the end pair
// they wrote, so that records can be laid out back to back.
//
// Room the caller must provide (pairs, end pair included):
//   ivl_build  number of events + 1
//   ivl_isect  m + n - 1 + 1 for lists of m and n intervals (m, n >= 1)
//   ivl_union  m + n + 1
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "trains/train.h"

namespace tsm {

// Bytes of the first-level pointer table: the number of slots rounded down
// to even, plus 2 (room for every record and the end pointer).
inline std::size_t ivl_tabbytes(int slots) noexcept {
  return ((static_cast<std::size_t>(slots) & ~std::size_t{1}) + 2) * sizeof(void*);
}

// Influence map of the ascending times t (ended by +inf) for the half width h,
// clipped to [beg, end]: every event gives [max(beg, t - h), min(end, t + h)];
// regions that overlap or touch merge.  An event whose region lies wholly
// outside [beg, end] (the clipped interval ends before it starts) contributes
// nothing.  Pass beg = -inf and end = +inf for no clipping.
inline double* ivl_build(double* out, const double* t, double h, double beg,
                         double end) noexcept {
  double* o = out;
  double* cur = out;  // last interval written; none yet: its end is NaN
  out[1] = std::numeric_limits<double>::quiet_NaN();
  for (; *t <= TRN_MAXTIME; ++t) {
    const double lo = std::max(beg, *t - h);
    const double hi = std::min(end, *t + h);
    if (hi < lo) continue;
    if (lo <= cur[1]) {
      cur[1] = hi;  // times ascend, so hi never decreases
    } else {
      cur = o;
      o[0] = lo;
      o[1] = hi;
      o += 2;
    }
  }
  o[0] = o[1] = TRN_INF;
  return o + 2;
}

// One step of the intersection walks: the overlap of the current intervals
// a and b, if any, extends the previous output interval prev or opens one at
// o (tag sees a); returns the next free position.
template <class Tag>
inline double* ivl_meet(double* o, double*& prev, const double* a, const double* b,
                        Tag& tag) noexcept {
  if (a[0] < b[1] && b[0] < a[1]) {
    const double lo = std::max(a[0], b[0]);
    const double hi = std::min(a[1], b[1]);
    if (lo <= prev[1]) {
      prev[1] = hi;
    } else {
      tag(a);
      prev = o;
      o[0] = lo;
      o[1] = hi;
      o += 2;
    }
  }
  return o;
}

// Intersection of two lists as maximal intervals.  Two intervals overlap when
// each one's start is strictly less than the other's end (touching intervals
// share no length); an overlap contributes [larger start, smaller end] and
// extends the previous output interval when it starts at or before that
// interval's end.  Then b advances if a's current end is greater, otherwise a
// advances (a on equal ends); the walk ends when the list that advances
// reaches its end pair.
//
// tag, when given, is called as tag(a) whenever an output interval opens,
// with a at the interval of the first list that holds it (every output
// interval lies within one interval of each list: intervals of a list never
// touch).
struct NoTag {
  void operator()(const double*) const noexcept {}
};

template <class Tag = NoTag>
inline double* ivl_isect(double* out, const double* a, const double* b, Tag tag = {}) noexcept {
  double* o = out;
  if (a[0] > TRN_MAXTIME || b[0] > TRN_MAXTIME) {
    o[0] = o[1] = TRN_INF;
    return o + 2;
  }
  // The previous output interval; before the first one its end is NaN, so no
  // contribution can extend it.
  double* prev = out;
  out[1] = std::numeric_limits<double>::quiet_NaN();
  for (;;) {
    o = ivl_meet(o, prev, a, b, tag);
    if (a[1] > b[1]) {
      b += 2;
      if (b[0] > TRN_MAXTIME) break;
    } else {
      a += 2;
      if (a[0] > TRN_MAXTIME) break;
    }
  }
  o[0] = o[1] = TRN_INF;
  return o + 2;
}

// A coarse index of the first-level lists for their pairwise
// intersections: one grid of bins over all lists; per list the bins its
// intervals reach (a bitset), and per bin the first interval that reaches
// it or a later bin (first) and the first interval that starts in it or a
// later bin (start).  An interval reaches the bins from bin(lo) to bin(hi);
// bin() is monotone, so two intervals that share any point share a bin.
struct IvlGrid {
  double origin = 0, scale = 0;  // bin(t) = (t - origin) * scale, clamped to 0 .. bins - 1
  std::int64_t bins = 0, words = 0;
  std::int64_t bin(double t) const noexcept {
    const double x = (t - origin) * scale;
    if (!(x > 0)) return 0;
    if (x >= static_cast<double>(bins - 1)) return bins - 1;
    return static_cast<std::int64_t>(x);
  }
};

// Per list: words bitset words, then bins + 1 first, then bins + 1 start.
inline std::size_t ivl_gridbytes(const IvlGrid& g) noexcept {
  return static_cast<std::size_t>(g.words) * sizeof(std::uint64_t) +
         2 * (static_cast<std::size_t>(g.bins) + 1) * sizeof(std::int32_t);
}

inline void ivl_index(const IvlGrid& g, const double* iv, unsigned char* out) noexcept {
  auto* bits = reinterpret_cast<std::uint64_t*>(out);
  auto* first = reinterpret_cast<std::int32_t*>(bits + g.words);
  std::int32_t* start = first + g.bins + 1;
  for (std::int64_t w = 0; w < g.words; ++w) bits[w] = 0;
  std::int32_t i = 0, f = 0, s = 0;
  for (const double* p = iv; p[0] <= TRN_MAXTIME; p += 2, ++i) {
    const std::int64_t lo = g.bin(p[0]), hi = g.bin(p[1]);
    for (std::int64_t b = lo; b <= hi; ++b) bits[b >> 6] |= std::uint64_t{1} << (b & 63);
    for (; f <= hi; ++f) first[f] = i;    // bins up to hi: interval i or an earlier one
    for (; s <= lo; ++s) start[s] = i;    // bins up to lo: interval i starts there or later
  }
  for (; f <= g.bins; ++f) first[f] = i;
  for (; s <= g.bins; ++s) start[s] = i;
}

// The walk of ivl_isect restricted to a[0 .. na-1] and b[0 .. nb-1] (pairs,
// na, nb >= 1), appending at o, with prev the last output interval so far.
template <class Tag>
inline double* ivl_isect_part(double* o, double*& prev, const double* a, std::int64_t na,
                              const double* b, std::int64_t nb, Tag& tag) noexcept {
  const double* ae = a + 2 * na;
  const double* be = b + 2 * nb;
  for (;;) {
    o = ivl_meet(o, prev, a, b, tag);
    if (a[1] > b[1]) {
      b += 2;
      if (b == be) break;
    } else {
      a += 2;
      if (a == ae) break;
    }
  }
  return o;
}

// ivl_isect of two first-level lists through their grid indexes ia and ib:
// only the runs of bins that both reach are walked, each over the intervals
// of either list that reach the run.  Every overlap lies in one such run
// (both intervals reach the bins of the shared points, and two intervals
// that reached two runs would both reach the bins between them), so the
// same intervals come out in the same order.
template <class Tag = NoTag>
inline double* ivl_isect_grid(double* out, const double* a, const unsigned char* ia,
                              const double* b, const unsigned char* ib, const IvlGrid& g,
                              Tag tag = {}) noexcept {
  double* o = out;
  double* prev = out;
  out[1] = std::numeric_limits<double>::quiet_NaN();
  const auto* ba = reinterpret_cast<const std::uint64_t*>(ia);
  const auto* bb = reinterpret_cast<const std::uint64_t*>(ib);
  const auto* fa = reinterpret_cast<const std::int32_t*>(ba + g.words);
  const auto* fb = reinterpret_cast<const std::int32_t*>(bb + g.words);
  const std::int32_t* sa = fa + g.bins + 1;
  const std::int32_t* sb = fb + g.bins + 1;
  std::int64_t w = 0;
  std::uint64_t x = g.words ? ba[0] & bb[0] : 0;
  for (;;) {
    while (x == 0) {
      if (++w >= g.words) {
        o[0] = o[1] = TRN_INF;
        return o + 2;
      }
      x = ba[w] & bb[w];
    }
    const std::int64_t s = w * 64 + __builtin_ctzll(x);
    // The run ends before the next bin that not both reach.
    std::uint64_t y = ~x & (~std::uint64_t{0} << (s & 63));
    while (y == 0) {
      if (++w >= g.words) break;
      x = ba[w] & bb[w];
      y = ~x;
    }
    const std::int64_t e = (w >= g.words) ? g.words * 64 - 1 : w * 64 + __builtin_ctzll(y) - 1;
    if (w < g.words) x &= ~std::uint64_t{0} << (__builtin_ctzll(y) & 63);  // bits past the run
    const std::int64_t last = e < g.bins - 1 ? e : g.bins - 1;
    const std::int32_t a0 = fa[s], a1 = sa[last + 1], b0 = fb[s], b1 = sb[last + 1];
    if (a1 > a0 && b1 > b0) o = ivl_isect_part(o, prev, a + 2 * a0, a1 - a0, b + 2 * b0, b1 - b0, tag);
    if (w >= g.words) break;
  }
  o[0] = o[1] = TRN_INF;
  return o + 2;
}

// Every pairwise intersection of n lists at once, by one sweep over all
// their intervals in order of their starts: an interval that starts meets
// exactly the intervals of the other lists that are still open there.  It
// needs lists whose intervals neither overlap nor touch (those of
// ivl_build), so that no two contributions to one pair can merge; each pair
// then gets the intervals of ivl_isect(list i, list j), j < i, in its order
// and with its values.  Pair (i, j) is number i (i - 1) / 2 + j.
struct IvlStart {
  double lo, hi;
  std::int32_t list, idx;  // the interval idx of list list
};

inline std::int64_t ivl_pairno(std::int64_t i, std::int64_t j) noexcept {
  return i * (i - 1) / 2 + j;
}

// The starts of all intervals of lists[0 .. n-1] (each ended by its end
// pair) in ev, ascending by start; returns their number.  ev and tmp have
// room for every interval, and cnt for as many counts plus one.  A bucket
// sort: about one bucket per interval over the span of the starts (the
// bucket is monotone in the start), then each bucket in order.
inline std::int64_t ivl_starts(const double* const* lists, int n, IvlStart* ev, IvlStart* tmp,
                               std::int64_t* cnt) noexcept {
  std::int64_t m = 0;
  double lo = TRN_INF, hi = -TRN_INF;
  for (int k = 0; k < n; ++k) {
    std::int32_t idx = 0;
    for (const double* p = lists[k]; p[0] <= TRN_MAXTIME; p += 2, ++idx) {
      tmp[m++] = IvlStart{p[0], p[1], k, idx};
      lo = std::min(lo, p[0]);
      hi = std::max(hi, p[0]);
    }
  }
  const auto by_start = [](const IvlStart& x, const IvlStart& y) { return x.lo < y.lo; };
  const double scale = m > 1 ? static_cast<double>(m) / (hi - lo) : 0.0;
  if (!(scale > 0) || !(scale <= TRN_MAXTIME)) {  // one start, one value, or no usable span
    std::copy(tmp, tmp + m, ev);
    std::sort(ev, ev + m, by_start);
    return m;
  }
  const auto bucket = [lo, scale, m](double x) {
    const double b = (x - lo) * scale;
    return b < static_cast<double>(m) ? static_cast<std::int64_t>(b) : m - 1;
  };
  for (std::int64_t b = 0; b <= m; ++b) cnt[b] = 0;
  for (std::int64_t e = 0; e < m; ++e) ++cnt[bucket(tmp[e].lo) + 1];
  for (std::int64_t b = 0; b < m; ++b) cnt[b + 1] += cnt[b];
  for (std::int64_t e = 0; e < m; ++e) ev[cnt[bucket(tmp[e].lo)]++] = tmp[e];
  // cnt[b] is now the end of bucket b.
  for (std::int64_t b = 0, beg = 0; b < m; beg = cnt[b++]) {
    const std::int64_t end = cnt[b];
    if (end - beg > 32) {
      std::sort(ev + beg, ev + end, by_start);
      continue;
    }
    for (std::int64_t i = beg + 1; i < end; ++i) {
      const IvlStart x = ev[i];
      std::int64_t j = i;
      for (; j > beg && x.lo < ev[j - 1].lo; --j) ev[j] = ev[j - 1];
      ev[j] = x;
    }
  }
  return m;
}

// The sweep over the m starts ev, with open (n slots) as scratch.  For every
// overlap of an interval of list i with one of list j, j < i, it calls
// emit(pair number, lo, hi, index of list i's interval), pair by pair in the
// order of ivl_isect.  It gives up (false) once more than most overlaps are
// found, so that its time stays proportional to what may be stored.
template <class Emit>
inline bool ivl_sweep(const IvlStart* ev, std::int64_t m, const IvlStart** open,
                      std::int64_t most, Emit&& emit) noexcept {
  std::int64_t nopen = 0, found = 0;
  for (std::int64_t e = 0; e < m; ++e) {
    if (found > most) return false;
    const IvlStart& x = ev[e];
    for (std::int64_t k = 0; k < nopen;) {
      const IvlStart& y = *open[k];
      if (y.hi <= x.lo) {  // ended (an earlier interval of x's list among them)
        open[k] = open[--nopen];
        continue;
      }
      ++k;
      if (!(y.lo < x.hi)) continue;  // a zero-length x at y's start
      const IvlStart& a = x.list > y.list ? x : y;  // list i
      const IvlStart& b = x.list > y.list ? y : x;
      emit(ivl_pairno(a.list, b.list), std::max(a.lo, b.lo), std::min(a.hi, b.hi), a.idx);
      ++found;
    }
    open[nopen++] = &x;
  }
  return found <= most;
}

// Union of two lists: intervals in order of their starts; one that starts at
// or before the current output end extends it (to the larger end), otherwise
// a new output interval opens.
inline double* ivl_union(double* out, const double* a, const double* b) noexcept {
  double* o = out;
  double* prev = out;
  out[1] = std::numeric_limits<double>::quiet_NaN();
  for (;;) {
    const double* p;
    if (a[0] <= b[0]) {
      p = a;
      a += 2;
    } else {
      p = b;
      b += 2;
    }
    if (p[0] > TRN_MAXTIME) break;  // the smaller start is an end pair: both done
    if (p[0] <= prev[1]) {
      if (p[1] > prev[1]) prev[1] = p[1];
    } else {
      prev = o;
      o[0] = p[0];
      o[1] = p[1];
      o += 2;
    }
  }
  o[0] = o[1] = TRN_INF;
  return o + 2;
}

// Total length of a list, summed in list order.
inline double ivl_length(const double* p) noexcept {
  double len = 0;
  for (; p[0] <= TRN_MAXTIME; p += 2) len += p[1] - p[0];
  return len;
}

// Number of intervals of the list that starts at p and whose end pair lies
// just before e (the position returned by the functions above).
inline std::int64_t ivl_count(const double* p, const double* e) noexcept {
  return static_cast<std::int64_t>(e - p) / 2 - 1;
}

// A length in units of the window width.  A width of 0 (or less) gives 0:
// zero-width influence regions have length 0, and 0/0 must not leak into the
// threshold tests as not-a-number.
inline double ivl_norm(double len, double width) noexcept {
  return width > 0 ? len / width : 0.0;
}

// Interval lists against trains (ivlist.cpp).

// Restricts the source interval list to the parts within distance w of the
// train's events that lie in it; writes the merged result to dst (room for
// count + 1 pairs) and returns the number of such events.
int trn_isect(double* dst, const double* src, const SpikeTrain* t, double w) noexcept;
// Writes, for each source train (missing ones skipped), the train of its times
// inside the interval list (bounds inclusive) at *mem and stores it in dst;
// *mem is advanced past the last train kept.  tna_filter returns -1 as soon as
// a train keeps fewer than min events (*mem then unchanged, dst partly
// written); tna_reduce drops such trains and reuses their memory.  Both return
// the number of trains written.  The block at *mem needs trn_bytes(src[i]->cnt)
// bytes per source train and must not overlap the source trains; dst may be
// the source array itself.  Allocation-free; the scans stop at the markers.
int tna_filter(SpikeTrain** dst, SpikeTrain* const* src, int n, const double* iv,
               unsigned char** mem, double min) noexcept;
int tna_reduce(SpikeTrain** dst, SpikeTrain* const* src, int n, const double* iv,
               unsigned char** mem, double min) noexcept;

}  // namespace tsm
