// Item set reporter.
//
// Layout of the shared int block (3 * capacity + 2 ints):
//   block[0 .. capacity]              marks
//   block[capacity + 1 .. 2*capacity] perfect extension stack, filled from
//                                     its upper end downward
//   block[2*capacity + 1 ..]          items (capacity + 1 entries)
// so the k registered perfect extensions (pexs[0] the most recent) followed
// by the cnt current items are one contiguous run starting at pexs.
#include "report/report.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "util/arrays.h"

namespace tsm {

namespace {

constexpr int MARK = INT_MIN;      // bit 31: item in the set or registered
constexpr int COUNT = INT_MAX;     // bits 0-30: perfect extensions of a level

void set_delivery(ItemSetReporter* rep) noexcept {
  rep->delivery = (rep->border || rep->report_fn) ? 0 : -1;
}

// Appends an item with the support of the enlarged set; the new level has
// no perfect extensions yet.
inline void push(ItemSetReporter* rep, int item, double supp) noexcept {
  rep->marks[item] |= MARK;
  rep->items[rep->cnt++] = item;
  rep->supps[rep->cnt] = supp;
  rep->marks[rep->cnt] &= MARK;
}

// Removes the last n items (at most cnt) and the perfect extensions
// registered at their levels; the repository is left alone.
void pop(ItemSetReporter* rep, int n) noexcept {
  if (n > rep->cnt) n = rep->cnt;
  int* marks = rep->marks;
  for (; n > 0; --n) {
    int k = marks[rep->cnt] & COUNT;
    for (; k > 0; --k) marks[*rep->pexs++] &= COUNT;
    marks[rep->cnt] &= MARK;
    rep->cnt -= 1;
    marks[rep->items[rep->cnt]] &= COUNT;
  }
}

// Counts one set of the current size into the spectrum and hands it to the
// callback, unless the border rejects it.  A spectrum failure stays recorded
// in the spectrum's err, which the caller examines.
void leaf(ItemSetReporter* rep) noexcept {
  const int n = rep->cnt;
  const double s = rep->supps[n];
  if (rep->border && n < rep->border_count && rep->border[n] > s) return;
  if (rep->psp) (void)psp_incfrq(rep->psp, n, 1, s);
  if (rep->report_fn) rep->report_fn(rep, rep->report_data);
}

// Delivers every combination of the current set with a subset of the
// topmost j stack entries, each set after all its supersets among them and
// the set without any of them last.  supps/wgts of the levels above cnt have
// been filled by the caller.
void expand(ItemSetReporter* rep, int j) noexcept {
  for (int e = j - 1; e >= 0; --e) {
    rep->items[rep->cnt++] = rep->pexs[e];
    if (rep->cnt + e >= rep->zmin && rep->cnt <= rep->zmax) expand(rep, e);
    rep->cnt -= 1;
  }
  if (rep->cnt >= rep->zmin) leaf(rep);
}

// Counts the 2^k combinations of the current set (size cnt, support s) with
// its k perfect extensions by size, without building them.  The number of
// combinations with i extensions is the binomial coefficient C(k, i); values
// that do not fit 64 bits are counted as UINT64_MAX.
int count_combinations(ItemSetReporter* rep, int k, double s) noexcept {
  PatternSpectrum* psp = rep->psp;
  if (!psp) return 0;
  const int cnt = rep->cnt;
  if (cnt >= rep->zmin && psp_incfrq(psp, cnt, 1, s) < 0) return -1;
  // c = C(k, i) while exact.  The step c * (k-i+1) / i is exact and fits 128
  // bits (c < 2^64, k < 2^31).  Once a value exceeds 64 bits (first at
  // i = sat_at), the coefficients stay above it up to i = k - sat_at; at
  // i = k - sat_at + 1 the value is C(k, sat_at - 1) again by symmetry, and
  // from there on they fall and the step is exact again.
  std::uint64_t c = 1, before_sat = 0;
  int sat_at = -1;
  for (int i = 1; i <= k; ++i) {
    const int z = cnt + i;
    if (z > rep->zmax) break;
    if (sat_at >= 0) {
      if (k - i == sat_at - 1) { c = before_sat; sat_at = -1; }
    } else {
      unsigned __int128 t = static_cast<unsigned __int128>(c) * static_cast<unsigned>(k - i + 1);
      t /= static_cast<unsigned>(i);
      if (t > UINT64_MAX) { sat_at = i; before_sat = c; }
      else c = static_cast<std::uint64_t>(t);
    }
    if (z >= rep->zmin && psp_incfrq(psp, z, sat_at >= 0 ? UINT64_MAX : c, s) < 0) return -1;
  }
  return 0;
}

}  // namespace

ItemSetReporter* isr_createx(ItemBase* base, int capacity) noexcept {
  const int n = ib_cnt(base);
  if (capacity < n) capacity = n;
  if (capacity < 0 || capacity > (INT_MAX - 2) / 3) return nullptr;
  const std::size_t cap = static_cast<std::size_t>(capacity);
  auto* rep = static_cast<ItemSetReporter*>(std::calloc(1, sizeof(ItemSetReporter)));
  if (!rep) return nullptr;
  rep->block = static_cast<int*>(std::calloc(3 * cap + 2, sizeof(int)));
  rep->iset = static_cast<int*>(std::malloc((cap + 1) * sizeof(int)));
  rep->supps = static_cast<double*>(std::malloc((cap + 1) * sizeof(double)));
  rep->wgts = static_cast<double*>(std::calloc(cap + 1, sizeof(double)));
  if (!rep->block || !rep->iset || !rep->supps || !rep->wgts) {
    std::free(rep->block);
    std::free(rep->iset);
    std::free(rep->supps);
    std::free(rep->wgts);
    std::free(rep);
    return nullptr;
  }
  rep->base = base;
  rep->target = 0;
  rep->mode = 0;
  rep->zmin = 1;
  rep->zmax = ISR_ZMAX;
  rep->extmax = ISR_ZMAX;
  rep->capacity = capacity;
  rep->smin = 1.0;
  rep->smax = INFINITY;
  rep->border = nullptr;
  rep->border_count = rep->border_cap = 0;
  rep->cnt = 0;
  rep->marks = rep->block;
  rep->items = rep->block + 2 * cap + 1;
  rep->pexs = rep->items;
  rep->repo = nullptr;
  rep->super_limit = INFINITY;
  rep->dir = 0;
  rep->report_fn = nullptr;
  rep->report_data = nullptr;
  rep->psp = nullptr;
  rep->delivery = -1;
  rep->supps[0] = rep->wgts[0] = static_cast<double>(base->weight);
  return rep;
}

int isr_delete(ItemSetReporter* rep, int delbase) noexcept {
  if (!rep) return 0;
  if (rep->repo) cm_delete(rep->repo);
  if (rep->psp) psp_delete(rep->psp);
  if (delbase && rep->base) ib_delete(rep->base);
  std::free(rep->border);
  std::free(rep->block);
  std::free(rep->iset);
  std::free(rep->supps);
  std::free(rep->wgts);
  std::free(rep);
  return 0;
}

int isr_settarg(ItemSetReporter* rep, int target, int mode, int dir) noexcept {
  if (target & 2) { target = 2; mode |= ISR_NOEXPAND; }
  else if (target & 1) { target = 1; mode |= ISR_NOEXPAND; }
  else target = 0;
  rep->target = target;
  rep->mode = mode;
  if (rep->repo) { cm_delete(rep->repo); rep->repo = nullptr; }
  if (target != 0 && !(mode & ISR_NOREPO)) {
    rep->repo = cm_create(dir, ib_cnt(rep->base));
    if (!rep->repo) { set_delivery(rep); return -1; }
    rep->super_limit = (target == 2) ? 0.0 : INFINITY;
    rep->dir = (dir < 0) ? -1 : +1;
  }
  set_delivery(rep);
  return 0;
}

void isr_setsupp(ItemSetReporter* rep, double smin, double smax) noexcept {
  rep->smin = smin;
  rep->smax = smax;
}

void isr_setsize(ItemSetReporter* rep, int zmin, int zmax) noexcept {
  rep->zmin = zmin;
  rep->zmax = zmax;
  set_delivery(rep);
}

int isr_setbdr(ItemSetReporter* rep, int size, double supp) noexcept {
  if (size < 0) return 0;
  if (size >= rep->border_cap) {
    long long cap = rep->border_cap;
    cap += (cap <= 32) ? 32 : cap / 2;
    if (cap < static_cast<long long>(size) + 1) cap = static_cast<long long>(size) + 1;
    if (cap > INT_MAX) cap = INT_MAX;
    auto* b = static_cast<double*>(
        std::realloc(rep->border, static_cast<std::size_t>(cap) * sizeof(double)));
    if (!b) return -1;
    for (long long i = rep->border_cap; i < cap; ++i) b[i] = 0.0;
    rep->border = b;
    rep->border_cap = static_cast<int>(cap);
  }
  if (rep->border_count < size + 1) rep->border_count = size + 1;
  rep->border[size] = supp;
  rep->delivery = 0;
  return 0;
}

void isr_setrepo(ItemSetReporter* rep, ReportFn fn, void* data) noexcept {
  rep->report_fn = fn;
  rep->report_data = data;
  set_delivery(rep);
}

int isr_addpsp(ItemSetReporter* rep, PatternSpectrum* psp) noexcept {
  if (rep->psp) return 1;
  if (!psp) {
    psp = psp_create(rep->zmin, rep->zmax, rep->smin, rep->smax);
    if (!psp) return -1;
  }
  rep->psp = psp;
  return 0;
}

PatternSpectrum* isr_rempsp(ItemSetReporter* rep, int del) noexcept {
  PatternSpectrum* psp = rep->psp;
  rep->psp = nullptr;
  if (del) {
    if (psp) psp_delete(psp);
    return nullptr;
  }
  return psp;
}

int isr_setup(ItemSetReporter* rep) noexcept {
  isr_remove(rep, rep->cnt);
  rep->extmax = ((rep->target & 3) && rep->zmax != ISR_ZMAX) ? rep->zmax + 1 : rep->zmax;
  set_delivery(rep);
  return 0;
}

int isr_add(ItemSetReporter* rep, int item, double supp) noexcept {
  if (rep->repo) {
    int r = cm_add(rep->repo, item, supp);
    if (r < 1) return r;
  }
  push(rep, item, supp);
  return 1;
}

int isr_addnc(ItemSetReporter* rep, int item, double supp) noexcept {
  if (rep->repo && cm_addnc(rep->repo, item) < 1) return -1;
  push(rep, item, supp);
  return 1;
}

int isr_addwgt(ItemSetReporter* rep, int item, double supp, double wgt) noexcept {
  int r = isr_add(rep, item, supp);
  if (r == 1) rep->wgts[rep->cnt] = wgt;
  return r;
}

int isr_addpex(ItemSetReporter* rep, int item) noexcept {
  if (rep->marks[item] & MARK) return -1;
  rep->marks[item] |= MARK;
  *--rep->pexs = item;
  rep->marks[rep->cnt] += 1;
  return 0;
}

void isr_remove(ItemSetReporter* rep, int n) noexcept {
  if (rep->repo) cm_remove(rep->repo, n);
  pop(rep, n);
}

int isr_report(ItemSetReporter* rep) noexcept {
  const int k = isr_pexcnt(rep);
  const int cnt = rep->cnt;
  const double s = rep->supps[cnt];
  if (rep->repo) {
    const double m = cm_supp(rep->repo);
    if (m >= s || m >= rep->super_limit) return 0;
    const int* set = rep->items;
    if (k > 0) {
      std::memcpy(rep->iset, rep->pexs, static_cast<std::size_t>(cnt + k) * sizeof(int));
      int_qsort(rep->iset, static_cast<std::size_t>(cnt + k), rep->dir);
      set = rep->iset;
    }
    if (cm_update(rep->repo, set, cnt + k, s) < 0) return -1;
  }
  if (s < rep->smin || s > rep->smax) return 0;
  if (cnt > rep->zmax || cnt + k < rep->zmin) return 0;

  if (rep->delivery < 0) {
    if (rep->mode & ISR_NOEXPAND) {
      if (cnt + k > rep->zmax) return 0;
      if (rep->psp && psp_incfrq(rep->psp, cnt + k, 1, s) < 0) return -1;
      return 0;
    }
    return count_combinations(rep, k, s);
  }

  const double w = rep->wgts[cnt];
  if (rep->mode & ISR_NOEXPAND) {
    if (cnt + k > rep->zmax) return 0;
    rep->supps[cnt + k] = s;
    rep->wgts[cnt + k] = w;
    for (int i = k - 1; i >= 0; --i) rep->items[rep->cnt++] = rep->pexs[i];
    leaf(rep);
    rep->cnt = cnt;
  } else {
    for (int i = 1; i <= k; ++i) {
      rep->supps[cnt + i] = s;
      rep->wgts[cnt + i] = w;
    }
    expand(rep, k);
  }
  return (rep->psp && rep->psp->err) ? -1 : 0;
}

int isr_iset(ItemSetReporter* rep, const int* items, int n, double supp, double wgt) noexcept {
  if (supp < rep->smin || supp > rep->smax) return 0;
  if (n < rep->zmin || n > rep->zmax) return 0;
  if (rep->border && n < rep->border_count && rep->border[n] > supp) return 0;
  if (rep->psp && psp_incfrq(rep->psp, n, 1, supp) < 0) return -1;
  if (rep->report_fn) {
    // Built directly, without asking the repository: the set is delivered as
    // given, and nothing here can fail or be refused.
    isr_remove(rep, rep->cnt);
    for (int i = 0; i < n; ++i) {
      push(rep, items[i], supp);
      rep->wgts[rep->cnt] = wgt;
    }
    if (n > 0) {
      rep->report_fn(rep, rep->report_data);
    } else {
      // The empty set: level 0 holds the search's empty-set values, which
      // are shown with this set's support and weight only for the call.
      const double s0 = rep->supps[0], w0 = rep->wgts[0];
      rep->supps[0] = supp;
      rep->wgts[0] = wgt;
      rep->report_fn(rep, rep->report_data);
      rep->supps[0] = s0;
      rep->wgts[0] = w0;
    }
  }
  return 0;
}

}  // namespace tsm
