// Interval lists against spike trains: the restriction of a list to a
// train's events and the filtering of trains by a list, used by the basic and
// repository searches (the list format is described in ivlist.h).
#include "engine/ivlist.h"

namespace tsm {

namespace {

inline bool is_time(double t) noexcept { return t <= TRN_MAXTIME; }

// Writes the times of src that lie in an interval of iv into dst (header,
// times, +inf marker) and returns the number written.  Merged scan over the
// two +inf terminated lists; no length is tested.
inline int filter_train(SpikeTrain* dst, const SpikeTrain* src, const double* iv) noexcept {
  const double* tp = src->times;
  double* out = dst->times;
  for (;;) {
    double t = *tp++;
    if (!is_time(t)) break;
    while (t > iv[1]) iv += 2;     // the end pair's hi is +inf and stops this
    if (!is_time(iv[0])) break;    // end of the interval list
    if (t < iv[0]) continue;       // in a gap between intervals
    *out++ = t;
  }
  *out = TRN_INF;
  int cnt = static_cast<int>(out - dst->times);
  dst->item = src->item;
  dst->size = cnt;
  dst->cnt = cnt;
  dst->pad_ = 0;
  return cnt;
}

// Shared body of tna_filter (strict: fail on a short train) and tna_reduce
// (drop short trains).
template <bool Strict>
int filter_all(SpikeTrain** dst, SpikeTrain* const* src, int n, const double* iv,
               unsigned char** mem, double min) noexcept {
  unsigned char* p = *mem;
  int k = 0;
  for (int i = 0; i < n; ++i) {
    const SpikeTrain* s = src[i];
    if (!s) continue;
    auto* d = reinterpret_cast<SpikeTrain*>(p);
    int cnt = filter_train(d, s, iv);
    if (min > static_cast<double>(cnt)) {
      if constexpr (Strict) return -1;
      else continue;  // the next train reuses this memory
    }
    dst[k++] = d;
    p = reinterpret_cast<unsigned char*>(d->times + cnt + 1);
  }
  *mem = p;
  return k;
}

}  // namespace

int trn_isect(double* dst, const double* src, const SpikeTrain* t, double w) noexcept {
  const double* tp = t->times;
  double* prev = dst;  // last pair written; its hi starts below every lo
  double* out = dst;
  dst[1] = -TRN_INF;
  int count = 0;
  for (;;) {
    double x = *tp++;
    if (!is_time(x)) break;
    while (x > src[1]) src += 2;   // the end pair's hi is +inf and stops this
    if (!is_time(src[0])) break;   // no further interval can hold an event
    if (x < src[0]) continue;      // event in a gap of the source list
    double lo = x - w, hi = x + w;
    if (lo < src[0]) lo = src[0];
    if (hi > src[1]) hi = src[1];
    if (prev[1] >= lo) {
      prev[1] = hi;                // touches or overlaps: extend
    } else {
      out[0] = lo;
      out[1] = hi;
      prev = out;
      out += 2;
    }
    ++count;
  }
  out[0] = out[1] = TRN_INF;
  return count;
}

int tna_filter(SpikeTrain** dst, SpikeTrain* const* src, int n, const double* iv,
               unsigned char** mem, double min) noexcept {
  return filter_all<true>(dst, src, n, iv, mem, min);
}

int tna_reduce(SpikeTrain** dst, SpikeTrain* const* src, int n, const double* iv,
               unsigned char** mem, double min) noexcept {
  return filter_all<false>(dst, src, n, iv, mem, min);
}

}  // namespace tsm
