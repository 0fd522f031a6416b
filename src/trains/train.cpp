// Spike trains and train sets.
#include "trains/train.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/arrays.h"

namespace tsm {

namespace {

constexpr int TNS_BLKSIZE = 256;  // slot array growth step while small

inline bool is_time(double t) noexcept { return t <= TRN_MAXTIME; }

inline void invalidate(TrainSet* set) noexcept {
  set->tmin = TRN_INF;
  set->tmax = -TRN_INF;
  std::free(set->pool);
  set->pool = nullptr;
}

}  // namespace

SpikeTrain* trn_create(int item, const double* src, int n) noexcept {
  if (n < 0) return nullptr;
  auto* t = static_cast<SpikeTrain*>(std::malloc(trn_bytes(static_cast<std::size_t>(n))));
  if (!t) return nullptr;
  t->item = item;
  t->size = n;
  t->pad_ = 0;
  if (src) {
    if (n > 0) std::memcpy(t->times, src, static_cast<std::size_t>(n) * sizeof(double));
    t->cnt = n;
  } else {
    t->cnt = 0;
    t->times[0] = TRN_INF;
  }
  t->times[n] = TRN_INF;
  return t;
}

TrainSet* tns_create(ItemBase* ib) noexcept {
  auto* set = static_cast<TrainSet*>(std::calloc(1, sizeof(TrainSet)));
  if (!set) return nullptr;
  if (!ib) {
    ib = ib_create(0);
    if (!ib) {
      std::free(set);
      return nullptr;
    }
  }
  set->ib = ib;
  set->tmin = TRN_INF;
  set->tmax = -TRN_INF;
  return set;
}

void tns_delete(TrainSet* set, int delib) noexcept {
  if (!set) return;
  for (int k = 0; k < set->cnt; ++k) trn_delete(set->trains[k]);
  std::free(set->trains);
  std::free(set->pool);
  std::free(set->cursors);
  if (delib) ib_delete(set->ib);
  std::free(set);
}

int tns_add(TrainSet* set, SpikeTrain* t) noexcept {
  int k = t->item;
  if (k < 0) return -2;  // no slot exists for a negative identifier
  if (k >= set->size) {
    long n = set->size;
    n += (n <= TNS_BLKSIZE) ? TNS_BLKSIZE : n / 2;
    if (n > INT_MAX) n = INT_MAX;
    if (k >= n) n = static_cast<long>(k) + 1;
    auto** trains = static_cast<SpikeTrain**>(
        std::realloc(set->trains, static_cast<std::size_t>(n) * sizeof(SpikeTrain*)));
    if (!trains) return -1;
    set->trains = trains;
    set->size = static_cast<int>(n);
  }
  if (k > set->cnt) {
    for (int i = set->cnt; i < k; ++i) set->trains[i] = nullptr;
    set->cnt = k + 1;
  } else if (k < set->cnt) {
    if (set->trains[k]) return -2;
  } else {
    set->cnt = k + 1;
  }
  set->trains[k] = t;
  if (t->cnt > set->max) set->max = t->cnt;
  set->total += static_cast<std::size_t>(t->cnt);
  invalidate(set);
  return 0;
}

void tns_sort(TrainSet* set, int dir) noexcept {
  for (int k = 0; k < set->cnt; ++k) {
    SpikeTrain* t = set->trains[k];
    if (t) dbl_qsort(t->times, static_cast<std::size_t>(t->cnt), dir);
  }
}

void tns_sort_fast(TrainSet* set) noexcept {
  for (int k = 0; k < set->cnt; ++k) {
    SpikeTrain* t = set->trains[k];
    if (t) std::sort(t->times, t->times + t->cnt);
  }
}

void tns_filter(TrainSet* set, double beg, double end) noexcept {
  set->total = 0;
  for (int k = 0; k < set->cnt; ++k) {
    SpikeTrain* t = set->trains[k];
    if (!t) continue;
    int n = 0;
    for (int i = 0; i < t->cnt; ++i) {
      double x = t->times[i];
      // +inf and NaN are never kept, so the result is a clean list of times.
      if (x >= beg && x <= end && is_time(x)) t->times[n++] = x;
    }
    t->times[n] = TRN_INF;
    t->cnt = n;
    set->total += static_cast<std::size_t>(n);
  }
  invalidate(set);
}

double tns_min(TrainSet* set, int recompute) noexcept {
  if (set->tmin > -TRN_INF && set->tmin < TRN_INF && !recompute) return set->tmin;
  double m = TRN_INF;
  for (int k = 0; k < set->cnt; ++k) {
    const SpikeTrain* t = set->trains[k];
    if (!t) continue;
    for (int i = 0; i < t->cnt; ++i)
      if (t->times[i] < m) m = t->times[i];
  }
  set->tmin = m;
  return m;
}

double tns_max(TrainSet* set, int recompute) noexcept {
  if (set->tmax > -TRN_INF && set->tmax < TRN_INF && !recompute) return set->tmax;
  double m = -TRN_INF;
  for (int k = 0; k < set->cnt; ++k) {
    const SpikeTrain* t = set->trains[k];
    if (!t) continue;
    for (int i = 0; i < t->cnt; ++i) {
      double x = t->times[i];
      if (x > m && is_time(x)) m = x;  // +inf is a marker, not a time
    }
  }
  set->tmax = m;
  return m;
}

int tns_recode(TrainSet* set, int dir) noexcept {
  ItemBase* ib = set->ib;
  int nitems = ib_cnt(ib);
  int cnt = set->cnt;
  if (cnt > nitems) return -1;  // a train of an item the item base does not know

  // One block: the new slot array (cnt pointers), then the item map.
  std::size_t bytes = static_cast<std::size_t>(cnt) * sizeof(SpikeTrain*) +
                      static_cast<std::size_t>(nitems) * sizeof(int);
  void* block = std::malloc(bytes ? bytes : 1);
  if (!block) return -1;
  auto** slots = static_cast<SpikeTrain**>(block);
  auto* map = reinterpret_cast<int*>(slots + cnt);

  // Items without a train (an empty slot, or an identifier beyond cnt) get a
  // frequency that puts them behind every item with a train: +inf for an
  // ascending order (kept, last), -1 otherwise (removed).  So the trains
  // always end up in slots 0 .. (number of trains)-1.
  double none = dir > 0 ? TRN_INF : -1.0;
  for (int k = 0; k < nitems; ++k) {
    const SpikeTrain* t = k < cnt ? set->trains[k] : nullptr;
    ItemRec* item = ib_item(ib, k);
    item->frq = item->xfq = t ? static_cast<double>(t->cnt) : none;
  }

  ib_recode(ib, -1, dir, map, 0.0, -1.0);

  for (int k = 0; k < cnt; ++k) slots[k] = nullptr;
  int ncnt = 0;
  for (int k = 0; k < cnt; ++k) {
    SpikeTrain* t = set->trains[k];
    if (!t) continue;
    int m = map[k];
    if (m < 0 || m >= cnt) {
      // The item was already marked for removal (app 0) and is gone from the
      // item base; its train goes with it.
      set->total -= static_cast<std::size_t>(t->cnt);
      trn_delete(t);
      continue;
    }
    t->item = m;
    slots[m] = t;
    if (m >= ncnt) ncnt = m + 1;
  }
  if (cnt > 0) std::memcpy(set->trains, slots, static_cast<std::size_t>(cnt) * sizeof(SpikeTrain*));
  set->cnt = ncnt;
  std::free(block);
  return 0;
}

TrainSet* clone(const TrainSet* set) noexcept {
  auto* dst = static_cast<TrainSet*>(std::calloc(1, sizeof(TrainSet)));
  if (!dst) return nullptr;
  dst->ib = set->ib;
  dst->max = set->max;
  dst->total = set->total;
  dst->tmin = TRN_INF;
  dst->tmax = -TRN_INF;
  int cnt = set->cnt;
  if (cnt > 0) {
    dst->trains = static_cast<SpikeTrain**>(std::calloc(static_cast<std::size_t>(cnt), sizeof(SpikeTrain*)));
    if (!dst->trains) {
      std::free(dst);
      return nullptr;
    }
  }
  dst->cnt = dst->size = cnt;
  for (int k = 0; k < cnt; ++k) {
    const SpikeTrain* t = set->trains[k];
    if (!t) continue;  // an empty slot stays empty
    dst->trains[k] = trn_create(t->item, nullptr, t->cnt);
    if (!dst->trains[k]) {
      tns_delete(dst, 0);
      return nullptr;
    }
  }
  return dst;
}

TrainSet* tns_clone(const TrainSet* set) noexcept {
  TrainSet* dst = clone(set);
  if (!dst) return nullptr;
  for (int k = 0; k < set->cnt; ++k) {
    const SpikeTrain* s = set->trains[k];
    if (!s) continue;
    SpikeTrain* d = dst->trains[k];
    d->item = s->item;
    d->cnt = s->cnt;
    std::memcpy(d->times, s->times, (static_cast<std::size_t>(s->cnt) + 1) * sizeof(double));
  }
  dst->tmin = set->tmin;
  dst->tmax = set->tmax;
  return dst;
}

}  // namespace tsm
