// Lagged train sets, the configuration of the searches over them, and the
// mining of lagged patterns with closedness and maximality up to shift.
#include "engine/lagged.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/ivlist.h"
#include "engine/support.h"
#include "report/report.h"
#include "util/interrupt.h"
#include "util/scratch.h"

namespace tsm {

namespace {

// Relative tolerance of the comparisons of supports in the closedness and
// maximality checks: the supports of a pattern and of its shifted copy
// inside an extension are computed from differently shifted times, so an
// exact tie can come out a few units in the last place apart.
constexpr double LAG_TOL = 1e-9;

// Grows a malloc'ed array to hold at least need elements; false when out
// of memory (the array is then unchanged).
template <class T>
bool grow(T** a, std::size_t* cap, std::size_t need) noexcept {
  if (need <= *cap) return true;
  std::size_t n = *cap ? *cap : 64;
  while (n < need) n *= 2;
  void* p = std::realloc(*a, n * sizeof(T));
  if (!p) return false;
  *a = static_cast<T*>(p);
  *cap = n;
  return true;
}

struct Collect {
  LagFound* out;
  int err;
};

// The reporter's callback: appends the delivered set.
void collect(ItemSetReporter* rep, void* data) noexcept {
  auto* c = static_cast<Collect*>(data);
  LagFound* f = c->out;
  if (c->err) return;
  const std::size_t n = static_cast<std::size_t>(rep->cnt);
  if (!grow(&f->items, &f->capitems, f->nitems + n) || !grow(&f->supp, &f->cap, f->count + 1) ||
      !grow(&f->off, &f->capoff, f->count + 2)) {
    c->err = 1;
    return;
  }
  if (f->count == 0) f->off[0] = 0;
  std::memcpy(f->items + f->nitems, rep->items, n * sizeof(int));
  f->nitems += n;
  f->supp[f->count] = rep->supps[rep->cnt];
  f->off[++f->count] = f->nitems;
}

// Length of the intersection of the list m (pairs ended by the end pair)
// with the list x shifted by -shift, walked interval by interval of m; gives
// up (returning -1) as soon as more than slack of m's length is left
// uncovered, and stops early once the length reaches enough.
double shifted_overlap(const double* m, const double* x, std::int64_t nx, double shift,
                       double slack, double enough) noexcept {
  // The first interval of x that ends after m's first start.
  std::int64_t lo = 0, hi = nx;
  const double a0 = m[0];
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (x[2 * mid + 1] - shift <= a0) lo = mid + 1;
    else hi = mid;
  }
  std::int64_t k = lo;
  double len = 0, lost = 0;
  for (const double* p = m; p[0] <= TRN_MAXTIME; p += 2) {
    const double a = p[0], b = p[1];
    double got = 0;
    while (k < nx && x[2 * k + 1] - shift <= a) ++k;
    for (std::int64_t j = k; j < nx; ++j) {
      const double c = x[2 * j] - shift;
      if (c >= b) break;
      const double d = x[2 * j + 1] - shift;
      const double o = std::min(b, d) - std::max(a, c);
      if (o > 0) got += o;
      if (d > b) break;
    }
    len += got;
    lost += (b - a) - got;
    if (lost > slack) return -1;
    if (len >= enough) return len;
  }
  return len;
}

// What the checks of one mining share.
struct Checker {
  const TrainSet* lag;     // the lagged set
  int units, steps;
  double step, width, smin, mix;
  int target;
  const double* const* maps;  // per unit: the influence map of its lag-0 train, or none
  const std::int64_t* nmaps;  // intervals of each
  int* lagof;              // per unit: its lag in the pattern under test, -1: not in it
  SpikeTrain** sel;        // units + 1 train pointers
  const double** work;     // as many cursors, for the mixed support
};

// True when some one-member extension of the pattern (items, support s)
// reaches s (closed target) or the minimum support (maximal target), within
// the tolerance: then the pattern is neither closed nor maximal.  An
// extension adds a unit u of no member at a lag l of the grid, also below
// the pattern's smallest lag 0 (the extension is then the pattern shifted by
// -l with u at lag 0), as long as all its lags span at most steps.  Sets *err
// when out of memory.
bool extended(const Checker* ck, const int* items, int n, double s, int* err) noexcept {
  const int units = ck->units, steps = ck->steps;
  int top = 0;
  std::size_t events = 0;
  for (int i = 0; i < units; ++i) ck->lagof[i] = -1;
  for (int i = 0; i < n; ++i) {
    const int u = lag_unit(items[i], units);
    const int k = lag_index(items[i], units, steps);
    ck->lagof[u] = k;
    top = std::max(top, k);
    events += static_cast<std::size_t>(ck->lag->trains[items[i]]->cnt) + 1;
  }
  const double want = (ck->target == TSM_CLOSED ? s : ck->smin) * (1 - LAG_TOL);
  if (ck->mix > 0) {
    for (int u = 0; u < units; ++u) {
      if (ck->lagof[u] >= 0 || !ck->maps[u]) continue;
      if (ck->lag->trains[lag_item(u, 0, units, steps)]->cnt < want) continue;
      for (int l = top - steps; l <= steps; ++l) {
        const int up = l < 0 ? -l : 0;  // the members' lags rise by up
        for (int i = 0; i < n; ++i)
          ck->sel[i] = ck->lag->trains[lag_item(lag_unit(items[i], units),
                                                lag_index(items[i], units, steps) + up, units,
                                                steps)];
        ck->sel[n] = ck->lag->trains[lag_item(u, l + up, units, steps)];
        if (mixsupp(ck->sel, n + 1, ck->work, ck->width, ck->mix) >= want) return true;
      }
    }
    return false;
  }
  // The pattern's map: the intersection of its members' maps.
  FreePtr<> blk = scratch_alloc(3 * 2 * (events + static_cast<std::size_t>(n) + 2) * sizeof(double));
  if (!blk) {
    *err = 1;
    return false;
  }
  auto* cur = reinterpret_cast<double*>(blk.get());
  double* nxt = cur + 2 * (events + n + 2);
  double* one = nxt + 2 * (events + n + 2);
  ivl_build(cur, ck->lag->trains[items[0]]->times, ck->width / 2, -TRN_INF, TRN_INF);
  for (int i = 1; i < n; ++i) {
    ivl_build(one, ck->lag->trains[items[i]]->times, ck->width / 2, -TRN_INF, TRN_INF);
    ivl_isect(nxt, cur, one);
    std::swap(cur, nxt);
  }
  const double len = ivl_length(cur);
  if (cur[0] > TRN_MAXTIME) return false;  // no overlap: nothing extends it
  const double need = want * ck->width;
  const double slack = len - need;
  if (slack < 0) return false;
  for (int u = 0; u < units; ++u) {
    if (ck->lagof[u] >= 0 || !ck->maps[u]) continue;
    if (ck->lag->trains[lag_item(u, 0, units, steps)]->cnt < want) continue;
    for (int l = top - steps; l <= steps; ++l)
      if (shifted_overlap(cur, ck->maps[u], ck->nmaps[u], l * ck->step, slack, need) >= need)
        return true;
  }
  return false;
}

// Keeps the patterns of f that no extension shows to be not closed (or not
// maximal); -1 when out of memory.
int keep_unextended(const TrainSet* lag, int units, const LagGrid& g, const MinerParams& mp,
                    int target, bool ends, LagFound* f) noexcept {
  const auto nu = static_cast<std::size_t>(units);
  std::size_t bytes = nu * (sizeof(double*) + sizeof(std::int64_t) + sizeof(int)) +
                      (nu + 1) * (sizeof(SpikeTrain*) + sizeof(double*));
  bytes = (bytes + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);  // maps behind
  std::size_t mapbytes = 0;
  for (int u = 0; u < units; ++u) {
    const SpikeTrain* t = lag->trains[lag_item(u, 0, units, g.steps)];
    if (t) mapbytes += 2 * (static_cast<std::size_t>(t->cnt) + 1) * sizeof(double);
  }
  FreePtr<> blk = scratch_alloc(bytes + mapbytes);
  if (!blk) return -1;
  auto** maps = reinterpret_cast<double**>(blk.get());
  auto* nmaps = reinterpret_cast<std::int64_t*>(maps + units);
  auto** sel = reinterpret_cast<SpikeTrain**>(nmaps + units);
  auto** work = static_cast<const double**>(static_cast<void*>(sel + units + 1));
  auto* lagof = static_cast<int*>(static_cast<void*>(work + units + 1));
  auto* mem = reinterpret_cast<double*>(blk.get() + bytes);
  for (int u = 0; u < units; ++u) {
    const SpikeTrain* t = lag->trains[lag_item(u, 0, units, g.steps)];
    maps[u] = nullptr;
    nmaps[u] = 0;
    if (!t) continue;
    double* e = ivl_build(mem, t->times, mp.width / 2, -TRN_INF, TRN_INF);
    maps[u] = mem;
    nmaps[u] = ivl_count(mem, e);
    mem = e;
  }
  const Checker ck{lag, units, g.steps, g.step, mp.width,
                   mp.supp > 0 ? mp.supp : 1.0, mp.mix, target, maps, nmaps, lagof, sel, work};
  int err = 0;
  const auto size_of = [f](std::size_t k) { return f->off[k + 1] - f->off[k]; };
  // 1: delivered, 0: not, -1: not checked yet.
  FreePtr<signed char> pass(static_cast<signed char*>(std::malloc(f->count + 1)));
  if (!pass) return -1;
  for (std::size_t k = 0; k < f->count; ++k) pass.get()[k] = -1;
  const auto check = [&](std::size_t k) noexcept {
    if (pass.get()[k] < 0)
      pass.get()[k] = extended(&ck, f->items + f->off[k], static_cast<int>(size_of(k)),
                               f->supp[k], &err) ? 0 : 1;
    return pass.get()[k] == 1;
  };
  if (ends && f->count > 0) {
    // Per size, the patterns in order of support; from each end the first
    // that passes is the size's smallest or largest delivered support.
    FreePtr<std::size_t> order(static_cast<std::size_t*>(std::malloc(f->count * sizeof(std::size_t))));
    if (!order) return -1;
    std::size_t* o = order.get();
    for (std::size_t k = 0; k < f->count; ++k) o[k] = k;
    std::sort(o, o + f->count, [&](std::size_t x, std::size_t y) {
      const std::size_t zx = size_of(x), zy = size_of(y);
      return zx != zy ? zx < zy : (f->supp[x] != f->supp[y] ? f->supp[x] < f->supp[y] : x < y);
    });
    for (std::size_t lo = 0; lo < f->count;) {
      std::size_t hi = lo;
      while (hi < f->count && size_of(o[hi]) == size_of(o[lo])) ++hi;
      std::size_t first = lo;
      for (; first < hi; ++first) {
        if (sig_aborted() || err) return -1;
        if (check(o[first])) break;
      }
      for (std::size_t last = hi; last > first + 1; --last) {
        if (sig_aborted() || err) return -1;
        if (check(o[last - 1])) break;
      }
      for (std::size_t q = lo; q < hi; ++q)
        if (pass.get()[o[q]] < 0) pass.get()[o[q]] = 0;
      lo = hi;
    }
  }
  std::size_t kept = 0, at = 0;
  for (std::size_t k = 0; k < f->count; ++k) {
    if (sig_aborted()) return -1;
    const int* items = f->items + f->off[k];
    const int n = static_cast<int>(f->off[k + 1] - f->off[k]);
    if (!check(k)) continue;
    if (err) return -1;
    std::memmove(f->items + at, items, static_cast<std::size_t>(n) * sizeof(int));
    f->supp[kept] = f->supp[k];
    f->off[kept] = at;
    at += static_cast<std::size_t>(n);
    ++kept;
  }
  if (f->count) f->off[kept] = at;
  f->count = kept;
  f->nitems = at;
  return 0;
}

}  // namespace

LagFound::~LagFound() {
  std::free(items);
  std::free(off);
  std::free(supp);
}

TrainSet* lag_build(const TrainSet* src, const LagGrid& g) noexcept {
  const int units = src->cnt;
  TrainSet* set = tns_create(src->ib);
  if (!set) return nullptr;
  for (int k = g.steps; k >= 0; --k) {
    const double lag = k * g.step;
    for (int u = 0; u < units; ++u) {
      const SpikeTrain* t = src->trains[u];
      if (!t) continue;
      SpikeTrain* c = trn_create(lag_item(u, k, units, g.steps), t->times, t->cnt);
      if (!c) {
        tns_delete(set, 0);
        return nullptr;
      }
      if (k > 0)
        for (int i = 0; i < t->cnt; ++i) c->times[i] = t->times[i] - lag;
      if (tns_add(set, c) != 0) {
        trn_delete(c);
        tns_delete(set, 0);
        return nullptr;
      }
    }
  }
  return set;
}

void lag_configure(Miner* miner, int units, const LagGrid& g, int* unit_of) noexcept {
  const int slots = lag_slots(units, g);
  for (int x = 0; x < slots; ++x) unit_of[x] = lag_unit(x, units);
  miner->lag_unit_of = unit_of;
  miner->lag_roots = g.steps * units;
  miner->mode &= ~TSM_PERFECT;
  miner->sweep_bytes = 1;
}

// Closedness and maximality among lagged patterns are decided like those of
// plain sets: a frequent pattern is not closed when a one-member extension
// (up to shift, within the lag span) is frequent and has at least its
// support, and not maximal when one is frequent.  An extension needs no
// more members, so the search runs for all frequent patterns in the size
// range and each delivered one is checked against its extensions directly;
// sizes and the border only filter what is delivered.
int lag_mine(TrainSet* src, const MinerParams& mp, int target, const LagGrid& g,
             const double* border, int nborder, LagFound* out, bool ends) noexcept {
  const int units = src->cnt;
  if (units <= 0) return 0;
  const int slots = lag_slots(units, g);
  if (slots == 0) return -1;
  struct SetGuard {
    TrainSet* s;
    ~SetGuard() { if (s) tns_delete(s, 0); }
  } lag{lag_build(src, g)};
  if (!lag.s) return -1;
  MinerParams p = mp;
  p.target = 0;  // all frequent patterns; closedness is checked below
  struct MinerGuard {
    Miner* m;
    ItemSetReporter* r;
    ~MinerGuard() {
      if (m) tsm_delete(m, 0);
      if (r) isr_delete(r, 0);
    }
  } g2{tsm_create(p), nullptr};
  Miner* m = g2.m;
  FreePtr<int> unit_of(static_cast<int*>(std::malloc(static_cast<std::size_t>(slots) * sizeof(int))));
  if (!m || !unit_of) return -1;
  lag_configure(m, units, g, unit_of.get());
  if (tsm_data(m, lag.s, TSM_NORECODE | TSM_SORTED) < 0) return -1;
  g2.r = isr_createx(src->ib, slots);
  if (!g2.r || tsm_report(m, g2.r) != 0) return -1;
  for (int z = nborder - 1; z >= 0; --z)
    if (isr_setbdr(g2.r, z, border[z]) != 0) return -1;
  Collect col{out, 0};
  isr_setrepo(g2.r, collect, &col);
  if (isr_setup(g2.r) < 0) return -1;
  if (tsm_mine(m) < 0 || col.err) return -1;
  if (target == TSM_ALL) return 0;
  return keep_unextended(lag.s, units, g, mp, target, ends, out);
}

}  // namespace tsm
