// Interval lists of influence maps, shared by the interval-list intersection
// and the cover-similarity search.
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

}  // namespace tsm
