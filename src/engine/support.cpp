// Overlap support and coincidence count of a set of trains.
//
// Both sweep all events of the set in time order with one cursor per train.
// The earliest current event is found by a linear scan for up to HEAP_MIN
// trains and through a binary min-heap of the cursors above that.  Every
// train ends with a +infinity marker, so the sweeps test no lengths: a train
// is exhausted when its cursor reads a value above the largest finite double.
#include "engine/support.h"

#include <cfloat>

namespace tsm {

namespace {

// Sets of more than this many trains keep their cursors in a min-heap.
constexpr int HEAP_MIN = 14;

inline bool is_time(double t) noexcept { return t <= TRN_MAXTIME; }

// Index of the cursor with the smallest time; the first in array order on ties.
inline int argmin(const double* const* cur, int k) noexcept {
  int m = 0;
  double v = *cur[0];
  for (int i = 1; i < k; ++i)
    if (*cur[i] < v) { v = *cur[i]; m = i; }
  return m;
}

inline void make_heap(const double** cur, int k) noexcept {
  for (int i = k / 2 - 1; i >= 0; --i) sift(cur, i, k - 1);
}

// Points every cursor at its train's first time; returns the largest of them.
inline double start(SpikeTrain* const* trains, int k, const double** cur) noexcept {
  double hi = -TRN_INF;
  for (int i = 0; i < k; ++i) {
    cur[i] = trains[i]->times;
    if (*cur[i] > hi) hi = *cur[i];
  }
  return hi;
}

// Length of the influence map of one train, divided by w.
double single_overlap(const SpikeTrain* t, double w) noexcept {
  const double h = w / 2;
  const double* p = t->times;
  if (!is_time(*p)) return 0;
  double a = *p - h, f = *p + h, acc = 0;
  for (++p; is_time(*p); ++p) {
    if (*p - h > f) {  // a gap: close the current interval
      acc += f - a;
      a = *p - h;
    }
    f = *p + h;        // touching regions merge
  }
  return (f - a + acc) / w;
}

// Union of the common regions of all coincidences met by the sweep, i.e. the
// intersection of the k influence maps.  k >= 2.
template <bool Heap>
double multi_overlap(SpikeTrain* const* trains, int k, const double** cur, double w) noexcept {
  const double h = w / 2;
  double hi = start(trains, k, cur);
  if (!is_time(hi)) return 0;  // some train is empty
  if constexpr (Heap) make_heap(cur, k);
  double s0 = -DBL_MAX, e0 = -DBL_MAX, acc = 0;
  for (;;) {
    const int m = Heap ? 0 : argmin(cur, k);
    const double lo = *cur[m];
    if (hi - lo <= w) {        // the current events form a coincidence
      if (hi - h > e0) {       // its region starts after the current one ends
        acc += e0 - s0;
        s0 = hi - h;
      }
      e0 = lo + h;
    }
    const double t = *++cur[m];
    if (t > hi) {
      hi = t;
      if (!is_time(hi)) return (e0 - s0 + acc) / w;
    }
    if constexpr (Heap) sift(cur, 0, k - 1);
  }
}

// Greedy count of disjoint coincidences of k >= 3 trains: the earliest event
// is dropped while it cannot be in a coincidence with the current events of
// the other trains; otherwise the current events are counted and consumed.
template <bool Heap>
double multi_count(SpikeTrain* const* trains, int k, const double** cur, double w) noexcept {
  double hi = start(trains, k, cur);
  if (!is_time(hi)) return 0;
  if constexpr (Heap) make_heap(cur, k);
  double n = 0;
  for (;;) {
    const int m = Heap ? 0 : argmin(cur, k);
    if (hi - *cur[m] > w) {
      const double t = *++cur[m];
      if (t > hi) {
        hi = t;
        if (!is_time(hi)) return n;
      }
      if constexpr (Heap) sift(cur, 0, k - 1);
    } else {
      n += 1;
      for (int i = 0; i < k; ++i) {
        const double t = *++cur[i];
        if (t > hi) hi = t;
      }
      if (!is_time(hi)) return n;
      if constexpr (Heap) make_heap(cur, k);
    }
  }
}

// Greedy count for two trains.
double pair_count(SpikeTrain* const* trains, double w) noexcept {
  const double* a = trains[0]->times;
  const double* b = trains[1]->times;
  if (!is_time(*a)) return 0;
  double n = 0;
  for (;;) {
    if (!is_time(*b)) return n;
    const double d = *a - *b;
    if (d > w) {
      ++b;            // the event of train 1 is the earlier one
    } else if (-d > w) {
      ++a;
    } else {
      n += 1;
      ++a;
      ++b;
    }
    if (!is_time(*a)) return n;
  }
}

}  // namespace

void sift(const double** cursors, int i, int last) noexcept {
  const double* x = cursors[i];
  for (int j = 2 * i + 1; j <= last; j = 2 * i + 1) {
    if (j < last && *cursors[j + 1] < *cursors[j]) ++j;  // right child only if strictly smaller
    if (!(*cursors[j] < *x)) break;
    cursors[i] = cursors[j];
    i = j;
  }
  cursors[i] = x;
}

double support(SpikeTrain* const* trains, int k, const double** cursors, double w) noexcept {
  // With a width of 0 every influence region has length 0, and so has every
  // intersection of influence maps.  Defining the support as 0 avoids 0/0.
  if (!(w > 0)) return 0;
  if (k == 1) return single_overlap(trains[0], w);
  return (k > HEAP_MIN) ? multi_overlap<true>(trains, k, cursors, w)
                        : multi_overlap<false>(trains, k, cursors, w);
}

double intsupp(SpikeTrain* const* trains, int k, const double** cursors, double w) noexcept {
  if (k == 1) return static_cast<double>(trains[0]->cnt);
  if (k == 2) return pair_count(trains, w);
  return (k > HEAP_MIN) ? multi_count<true>(trains, k, cursors, w)
                        : multi_count<false>(trains, k, cursors, w);
}

}  // namespace tsm
