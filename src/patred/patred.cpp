// Pattern set reduction engine.
#include "patred/patred.h"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "util/arrays.h"
#include "util/interrupt.h"

namespace tsm {

namespace {

// Relation building blocks for a superset a (size za, support ca) and its
// subset b (zb, cb) with ca < cb.

// The coincidences b has beyond a, plus one, would not be significant for a
// pattern of b's size: b is explained by a.
inline bool b_explained(const PatternRec* a, const PatternRec* b, const double* t) {
  return t[b->size] > b->supp - a->supp + 1;
}
inline bool b_explained0(const PatternRec* a, const PatternRec* b, const double* t) {
  return t[b->size] > b->supp - a->supp;
}
// a's support would not be significant for a pattern made of a's extra items
// plus two: a is explained by b.  The index reaches maxsize + 1 for a
// one-item b under a largest a; the border holds 0 (no limit) there.
inline bool a_explained(const PatternRec* a, const PatternRec* b, const double* t) {
  return t[a->size - b->size + 2] > a->supp;
}
// Covered events: size (or size minus one) times support.
inline int cover0(const PatternRec* a, const PatternRec* b) {
  return (double(a->size) * a->supp >= double(b->size) * b->supp) ? +1 : -1;
}
inline int cover1(const PatternRec* a, const PatternRec* b) {
  return (double(a->size - 1) * a->supp >= double(b->size - 1) * b->supp) ? +1 : -1;
}

// Lenient (tie 0 when neither is explained) or strict combination of the
// coincidence and item tests; Cover breaks ties.
template <bool Strict, int (*Cover)(const PatternRec*, const PatternRec*)>
inline int combined(const PatternRec* a, const PatternRec* b, const double* t) {
  if (a->supp >= b->supp) return +1;
  bool bx = b_explained(a, b, t), ax = a_explained(a, b, t);
  if (bx && !ax) return +1;
  if (ax && !bx) return -1;
  if (!ax && !bx && !Strict) return 0;
  return Cover(a, b);
}

// Multiset intersection of two ascending item lists into out; returns its size.
inline int intersect(const int* a, int na, const int* b, int nb, int* out) {
  int n = 0, i = 0, j = 0;
  while (i < na && j < nb) {
    if (a[i] < b[j]) ++i;
    else if (a[i] > b[j]) ++j;
    else { out[n++] = a[i]; ++i; ++j; }
  }
  return n;
}

// Whether the ascending list sup contains every item of the ascending list sub.
inline bool contains(const int* sup, int nsup, const int* sub, int nsub) {
  int i = 0;
  for (int j = 0; j < nsub; ++j) {
    while (i < nsup && sup[i] < sub[j]) ++i;
    if (i >= nsup || sup[i] != sub[j]) return false;
    ++i;
  }
  return true;
}

}  // namespace

int psr_none(const PatternRec*, const PatternRec*, const double*) noexcept { return 0; }

int psr_coins0(const PatternRec* a, const PatternRec* b, const double* t) noexcept {
  if (a->supp >= b->supp) return +1;
  return b_explained0(a, b, t) ? +1 : -1;
}

int psr_coins1(const PatternRec* a, const PatternRec* b, const double* t) noexcept {
  if (a->supp >= b->supp) return +1;
  return b_explained(a, b, t) ? +1 : -1;
}

int psr_items2(const PatternRec* a, const PatternRec* b, const double* t) noexcept {
  if (a->supp >= b->supp) return +1;
  return a_explained(a, b, t) ? -1 : +1;
}

int psr_cover0(const PatternRec* a, const PatternRec* b, const double*) noexcept {
  if (a->supp >= b->supp) return +1;
  return cover0(a, b);
}

int psr_cover1(const PatternRec* a, const PatternRec* b, const double*) noexcept {
  if (a->supp >= b->supp) return +1;
  return cover1(a, b);
}

int psr_leni0(const PatternRec* a, const PatternRec* b, const double* t) noexcept {
  return combined<false, cover0>(a, b, t);
}
int psr_leni1(const PatternRec* a, const PatternRec* b, const double* t) noexcept {
  return combined<false, cover1>(a, b, t);
}
int psr_strict0(const PatternRec* a, const PatternRec* b, const double* t) noexcept {
  return combined<true, cover0>(a, b, t);
}
int psr_strict1(const PatternRec* a, const PatternRec* b, const double* t) noexcept {
  return combined<true, cover1>(a, b, t);
}

const PsrFn psr_tab[10] = {psr_none,  psr_coins0, psr_coins1, psr_items2,  psr_cover0,
                           psr_cover1, psr_leni0, psr_leni1,  psr_strict0, psr_strict1};

int patcmp(const void* a, const void* b, void*) noexcept {
  const auto* p = static_cast<const PatternRec*>(a);
  const auto* q = static_cast<const PatternRec*>(b);
  if (p->size < q->size) return -1;
  if (p->size > q->size) return +1;
  for (int i = 0; i < p->size; ++i) {
    if (p->items[i] < q->items[i]) return -1;
    if (p->items[i] > q->items[i]) return +1;
  }
  return 0;
}

PatternReducer* psr_create(std::uint64_t n, int zmax, std::uint64_t total,
                           IdentifierMap* map) noexcept {
  int maxsize = (zmax < 2) ? 2 : zmax;
  if (maxsize == INT_MAX) return nullptr;  // the border needs maxsize + 2 entries
  // Refuse counts whose byte sizes do not fit into the address space.
  if (n > (SIZE_MAX - sizeof(PatternReducer)) / sizeof(PatternRec)) return nullptr;
  if (total > SIZE_MAX / sizeof(int) - std::uint64_t(maxsize)) return nullptr;

  auto* psr = static_cast<PatternReducer*>(
      std::calloc(1, sizeof(PatternReducer) + n * sizeof(PatternRec)));
  if (!psr) return nullptr;
  psr->border = static_cast<double*>(std::malloc((std::size_t(maxsize) + 2) * sizeof(double)));
  if (!psr->border) { std::free(psr); return nullptr; }
  psr->buffer = static_cast<int*>(std::malloc((std::size_t(maxsize) + total) * sizeof(int)));
  if (!psr->buffer) { std::free(psr->border); std::free(psr); return nullptr; }

  psr->border[0] = psr->border[1] = INFINITY;
  for (int z = 2; z <= maxsize + 1; ++z) psr->border[z] = 0.0;
  psr->idmap = map;
  psr->maxsize = maxsize;
  psr->capacity = n;
  psr->count = 0;
  psr->free_items = total;
  psr->cursor = (total > 0) ? psr->buffer + maxsize : nullptr;
  psr->inter.size = 0;
  psr->inter.supp = 0.0;
  psr->inter.items = psr->buffer;
  psr->inter.orig = nullptr;
  return psr;
}

void psr_delete(PatternReducer* psr, int delmap) noexcept {
  if (!psr) return;
  if (delmap && psr->idmap) idm_delete(psr->idmap);
  std::free(psr->buffer);
  std::free(psr->border);
  std::free(psr);
}

void psr_setbdr(PatternReducer* psr, int size, double supp) noexcept {
  if (size >= 0 && size <= psr->maxsize) psr->border[size] = supp;
}

void psr_addorig(PatternReducer* psr, void* orig) noexcept {
  if (psr->count >= psr->capacity) return;
  PatternRec* p = psr->pats + psr->count;
  p->size = 0;
  p->supp = 0.0;
  p->items = psr->cursor;
  p->orig = orig;
}

int psr_additem(PatternReducer* psr, const void* key) noexcept {
  if (psr->count >= psr->capacity || psr->free_items == 0) return -2;
  PatternRec* p = psr->pats + psr->count;
  if (!p->orig || p->size >= psr->maxsize) return -2;
  void* d = st_lookup(psr->idmap, key, 0);
  if (!d) {
    d = st_insert(psr->idmap, key, 0, sizeof(void*), sizeof(int));
    if (!d || d == st_exists()) return -1;
  }
  *psr->cursor++ = *static_cast<const int*>(d);
  p->size += 1;
  psr->free_items -= 1;
  return 0;
}

void psr_addsupp(PatternReducer* psr, double supp) noexcept {
  if (psr->count >= psr->capacity) return;
  PatternRec* p = psr->pats + psr->count;
  if (!p->orig) return;  // no pattern started
  p->supp = supp;
  int_qsort(p->items, std::size_t(p->size), +1);
  psr->count += 1;
}

std::uint64_t psr_reduce(PatternReducer* psr, int method, int addis) noexcept {
  const std::size_t n = psr->count;  // only completed patterns take part
  if (method <= 0 || method >= int(sizeof(psr_tab) / sizeof(*psr_tab))) return n;
  const PsrFn f = psr_tab[method];
  const double* t = psr->border;
  PatternRec* pats = psr->pats;
  PatternRec* inter = &psr->inter;

  obj_qsort<patcmp>(pats, n, sizeof(PatternRec), +1, nullptr);
  for (std::size_t i = 1; i < n; ++i) {
    PatternRec* p = pats + i;  // the later, at least as large pattern
    for (std::size_t j = 0; j < i; ++j) {
      if (sig_aborted()) return 0;
      PatternRec* q = pats + j;
      if (!p->orig && !q->orig) continue;
      inter->size = intersect(q->items, q->size, p->items, p->size, inter->items);
      inter->supp = (q->supp > p->supp) ? q->supp : p->supp;
      if (q->size <= 0 || inter->size <= 0) continue;
      if (inter->size == q->size) {  // q is a subset of p
        int r = f(p, q, t);
        if (r > 0) q->orig = nullptr;
        else if (r < 0) p->orig = nullptr;
        continue;
      }
      // A proper overlap: a significant intersection that is not itself a
      // pattern of the set competes with every pattern that contains it.
      if (!addis || t[inter->size] > inter->supp) continue;
      std::size_t m = obj_bisect(inter, pats, n, sizeof(PatternRec), patcmp, nullptr);
      if (m > 0 && patcmp(pats + m - 1, inter, nullptr) == 0) continue;
      for (std::size_t k = m; k < n; ++k) {
        if (sig_aborted()) return 0;
        PatternRec* r = pats + k;
        if (!r->orig || r->size <= inter->size) continue;  // removing twice changes nothing
        if (!contains(r->items, r->size, inter->items, inter->size)) continue;
        if (f(r, inter, t) < 0) r->orig = nullptr;
      }
    }
  }
  std::uint64_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) kept += (pats[i].orig != nullptr);
  return kept;
}

}  // namespace tsm
