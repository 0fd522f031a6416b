// Surrogate data generators.  Each turns the source train set into one
// surrogate data set, written into the destination (created on the first
// call and overwritten by later calls), with the draws made in a fixed order
// so that a seed determines the result.
#include "trains/surrogate.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "util/arrays.h"
#include "util/interrupt.h"

namespace tsm {

namespace {

void discard_pool(TrainSet* set) noexcept {
  std::free(set->pool);
  set->pool = nullptr;
}

void invalidate(TrainSet* set) noexcept {
  set->tmin = TRN_INF;
  set->tmax = -TRN_INF;
}

// The destination given, or a skeleton copy of the source.
TrainSet* make_dst(TrainSet* src, TrainSet* dst) noexcept { return dst ? dst : clone(src); }

// Overwrites the destination's trains with the source's (the destination was
// made from the same source, so every train has room for the source's count).
void copy_trains(const TrainSet* src, TrainSet* dst) noexcept {
  if (dst == src) return;
  discard_pool(dst);
  for (int k = 0; k < src->cnt; ++k) {
    const SpikeTrain* s = src->trains[k];
    SpikeTrain* t = dst->trains[k];
    if (!s || !t) continue;
    t->item = s->item;
    t->cnt = s->cnt;
    if (s->cnt > 0) std::memcpy(t->times, s->times, static_cast<std::size_t>(s->cnt) * sizeof(double));
    t->times[s->cnt] = TRN_INF;
  }
  dst->tmin = src->tmin;
  dst->tmax = src->tmax;
}

// Forward Fisher-Yates shuffle of a[0 .. c-1]: c - 1 draws for c >= 2.
void shuffle(double* a, std::size_t c, RandomGenerator* rng) noexcept {
  if (c < 2) return;
  for (std::size_t k = 0; k + 1 < c; ++k) {
    std::size_t r = c - k;
    auto j = static_cast<std::size_t>(rng_dbl(rng) * static_cast<double>(r));
    if (j > r - 1) j = r - 1;
    j += k;
    double x = a[k];
    a[k] = a[j];
    a[j] = x;
  }
}

}  // namespace

const SurrogateFn sur_tab[SUR_COUNT] = {tns_ident,   tns_random,  tns_dither, tns_shift,
                                tns_kernest, tns_permute, tns_permblk};

double tns_wrap(double x, double d, double beg, double end) noexcept {
  double len = end - beg;
  if (!(len > 0)) len = 1.0;
  double m = std::fmod(x - beg + d, len);
  return (m < 0) ? m + end : m + beg;
}

int tns_buildpool(TrainSet* set) noexcept {
  if (set->pool) return 0;
  std::size_t n = set->total;
  auto* pool = static_cast<double*>(std::malloc((n + 1) * sizeof(double)));
  if (!pool) return -1;
  double* p = pool;
  for (int k = 0; k < set->cnt; ++k) {
    const SpikeTrain* t = set->trains[k];
    if (!t || t->cnt <= 0) continue;
    std::memcpy(p, t->times, static_cast<std::size_t>(t->cnt) * sizeof(double));
    p += t->cnt;
  }
  *p = TRN_INF;
  set->pool = pool;
  return 0;
}

TrainSet* tns_ident(TrainSet* src, RandomGenerator*, TrainSet* dst, double, double,
                    double) noexcept {
  if (dst) return dst;  // already holds a copy of the source
  return tns_clone(src);
}

TrainSet* tns_random(TrainSet* src, RandomGenerator* rng, TrainSet* dst, double beg, double end,
                     double) noexcept {
  dst = make_dst(src, dst);
  if (!dst) return nullptr;
  copy_trains(src, dst);
  double len = end - beg;
  if (!(len > 0)) len = 1.0;
  for (int k = 0; k < dst->cnt; ++k) {
    SpikeTrain* t = dst->trains[k];
    if (!t) continue;
    for (int i = 0; i < t->cnt; ++i) t->times[i] = beg + rng_dbl(rng) * len;
  }
  invalidate(dst);
  return dst;
}

TrainSet* tns_dither(TrainSet* src, RandomGenerator* rng, TrainSet* dst, double beg, double end,
                     double) noexcept {
  dst = make_dst(src, dst);
  if (!dst) return nullptr;
  copy_trains(src, dst);
  for (int k = 0; k < dst->cnt; ++k) {
    SpikeTrain* t = dst->trains[k];
    if (!t) continue;
    for (int i = 0; i < t->cnt; ++i) t->times[i] = tns_wrap(t->times[i], rng_displace(rng), beg, end);
  }
  invalidate(dst);
  return dst;
}

TrainSet* tns_shift(TrainSet* src, RandomGenerator* rng, TrainSet* dst, double beg, double end,
                    double) noexcept {
  dst = make_dst(src, dst);
  if (!dst) return nullptr;
  copy_trains(src, dst);
  for (int k = 0; k < dst->cnt; ++k) {
    SpikeTrain* t = dst->trains[k];
    if (!t) continue;
    double d = rng_displace(rng);  // drawn for empty trains as well
    for (int i = 0; i < t->cnt; ++i) t->times[i] = tns_wrap(t->times[i], d, beg, end);
  }
  invalidate(dst);
  return dst;
}

TrainSet* tns_kernest(TrainSet* src, RandomGenerator* rng, TrainSet* dst, double beg, double end,
                      double) noexcept {
  if (tns_buildpool(src) != 0) return nullptr;  // kept in the source for later calls
  dst = make_dst(src, dst);
  if (!dst) return nullptr;
  const double* pool = src->pool;
  const std::size_t total = src->total;
  for (int k = 0; k < src->cnt; ++k) {
    const SpikeTrain* s = src->trains[k];
    SpikeTrain* t = dst->trains[k];
    if (!s || !t) continue;
    int n = s->cnt;
    t->cnt = n;
    for (int i = 0; i < n; ++i) {
      auto j = static_cast<std::size_t>(std::floor(static_cast<double>(total) * rng_dbl(rng)));
      if (j >= total) j = total - 1;
      double d = rng_displace(rng);
      t->times[i] = tns_wrap(pool[j], d, beg, end);
    }
    t->times[n] = TRN_INF;
  }
  invalidate(dst);
  return dst;
}

TrainSet* tns_permute(TrainSet* src, RandomGenerator* rng, TrainSet* dst, double beg,
                      double end, double) noexcept {
  dst = make_dst(src, dst);
  if (!dst) return nullptr;
  copy_trains(src, dst);
  if (tns_buildpool(dst) != 0) return nullptr;
  double* p = dst->pool;
  shuffle(p, src->total, rng);  // all shuffle draws precede the displacements
  for (int k = 0; k < src->cnt; ++k) {
    const SpikeTrain* s = src->trains[k];
    SpikeTrain* t = dst->trains[k];
    if (!s || !t) continue;
    int n = s->cnt;
    t->cnt = n;
    for (int i = 0; i < n; ++i) {
      double x = *p++;
      t->times[i] = tns_wrap(x, rng_displace(rng), beg, end);
    }
    t->times[n] = TRN_INF;
  }
  invalidate(dst);
  return dst;
}

// Number of consecutive empty blocks beyond which the blocked permutation
// jumps to the next event instead of stepping through them.
constexpr double BLOCK_SKIP = 1048576.0;

TrainSet* tns_permblk(TrainSet* src, RandomGenerator* rng, TrainSet* dst, double beg,
                      double end, double delta) noexcept {
  dst = make_dst(src, dst);
  if (!dst) return nullptr;
  copy_trains(src, dst);
  if (tns_buildpool(dst) != 0) return nullptr;
  const int n = dst->cnt;
  if (!dst->cursors) {
    dst->cursors = static_cast<double**>(
        std::malloc(static_cast<std::size_t>(n > 0 ? n : 1) * sizeof(double*)));
    if (!dst->cursors) return nullptr;
  }
  double** cur = dst->cursors;
  for (int k = 0; k < n; ++k) cur[k] = dst->trains[k] ? dst->trains[k]->times : nullptr;
  double* pool = dst->pool;
  dbl_qsort(pool, dst->total, +1);

  double f = beg;      // end of the current block (running sum)
  double* p = pool;    // next pooled time to deal
  double* q = pool;    // scan position
  while (*q <= TRN_MAXTIME) {
    if (sig_aborted()) break;  // the caller discards the unfinished set
    double next = f + delta;
    // A block width below the resolution of the times (or not a number)
    // would never move the block end; take the smallest block that holds
    // the next unused time instead, so that the loop always advances.
    if (!(next > f)) next = std::nextafter(f > *q ? f : *q, TRN_INF);
    f = next;
    while (f > *q) ++q;
    if (q == p) {  // empty block
      // Far to the next unused time: skip the empty blocks before it in one
      // step instead of one block at a time (a single distant event would
      // otherwise cost range / delta iterations).  Gaps of fewer blocks keep
      // the running sum exactly.  When the block count is not representable
      // (a non-finite ratio), the width is subnormal (too few digits for the
      // count to land the block end in the gap) or the skip misses the gap,
      // the walk goes straight to the block that holds the next time, so
      // that it never depends on delta being representable.
      const double gap = *q - f;
      if (gap > BLOCK_SKIP * delta) {
        const double ratio = gap / delta;
        const double skip = f + (std::floor(ratio) - 1) * delta;
        if (std::isfinite(ratio) && std::isnormal(delta) && skip > f && skip <= *q) f = skip;
        else f = *q;
      }
      continue;
    }
    shuffle(p, static_cast<std::size_t>(q - p), rng);
    for (int k = 0; k < n; ++k) {
      double*& c = cur[k];
      if (!c) continue;
      while (f > *c) {  // the train's next unprocessed time lies in the block
        double d = rng_displace(rng);
        *c++ = tns_wrap(*p++, d, beg, end);
      }
    }
  }
  invalidate(dst);
  return dst;
}

}  // namespace tsm
