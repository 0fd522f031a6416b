// Pattern spectrum: a row array indexed by set size that grows on demand.
#include "report/patspec.h"

#include <cfloat>
#include <cstdlib>
#include <limits>

namespace tsm {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Makes rows exist up to at least size: by 32 rows while small, then by
// half, never beyond zmax.  0, or -1 (err set) when the array cannot grow.
int grow(PatternSpectrum* psp, int size) noexcept {
  long long r = psp->row_max > 0 ? psp->row_max : 0;
  long long n = (psp->row_max <= 32) ? r + 32 : r + r / 2;
  if (n < size) n = size;
  if (n > psp->zmax) n = psp->zmax;
  auto* rows = static_cast<PspRow*>(
      std::realloc(psp->rows, static_cast<std::size_t>(n + 1) * sizeof(PspRow)));
  if (!rows) { psp->err = -1; return -1; }
  for (long long z = static_cast<long long>(psp->row_max) + 1; z <= n; ++z)
    rows[z] = PspRow{kInf, -kInf, 0};
  psp->rows = rows;
  psp->row_max = static_cast<int>(n);
  return 0;
}

// Grows the rows if needed and widens rows[size]'s support range by supp.
// Requires zmin <= size <= zmax.
int resize(PatternSpectrum* psp, int size, double supp) noexcept {
  if (size > psp->row_max && grow(psp, size) != 0) return -1;
  PspRow& row = psp->rows[size];
  if (supp < row.min) row.min = supp;
  if (supp > row.max) row.max = supp;
  return 0;
}

}  // namespace

PatternSpectrum* psp_create(int zmin, int zmax, double smin, double smax) noexcept {
  auto* psp = static_cast<PatternSpectrum*>(std::malloc(sizeof(PatternSpectrum)));
  if (!psp) return nullptr;
  if (zmin < 0) zmin = 0;  // rows are indexed by size
  if (zmax < 0 || zmax > PSP_ZMAX_LIMIT) zmax = PSP_ZMAX_LIMIT;
  if (smax < 0 || smax > DBL_MAX) smax = kInf;
  psp->zmin = zmin;
  psp->zmax = zmax;
  psp->smin = smin;
  psp->smax = smax;
  psp->row_max = zmin - 1;
  psp->max_used = zmin - 1;
  psp->err = 0;
  psp->rows = nullptr;
  return psp;
}

void psp_delete(PatternSpectrum* psp) noexcept {
  if (!psp) return;
  std::free(psp->rows);
  std::free(psp);
}

int psp_incfrq(PatternSpectrum* psp, int size, std::uint64_t frq, double supp) noexcept {
  if (size < psp->zmin || size > psp->zmax || supp < psp->smin || supp > psp->smax) return 0;
  if (resize(psp, size, supp) != 0) return -1;
  if (size > psp->max_used) psp->max_used = size;
  psp->rows[size].count += frq;
  return 0;
}

int psp_addpsp(PatternSpectrum* dst, const PatternSpectrum* src) noexcept {
  for (int z = src->zmin; z <= src->row_max; ++z) {
    const PspRow& s = src->rows[z];
    if (s.min > s.max) continue;                   // empty source row
    if (z < dst->zmin || z > dst->zmax) continue;  // no row for it in dst
    if (z > dst->row_max && grow(dst, z) != 0) return -1;
    PspRow& d = dst->rows[z];
    if (s.min < d.min) d.min = s.min;
    if (s.min > d.max) d.max = s.min;
    if (s.max >= dst->smin && s.max <= dst->smax) {
      (void)resize(dst, z, s.max);  // cannot fail: the row exists
      if (z > dst->max_used) dst->max_used = z;
      d.count += s.count;
    }
  }
  return dst->err;
}

void psp_clear(PatternSpectrum* psp) noexcept {
  for (int z = psp->zmin; z <= psp->row_max; ++z) psp->rows[z] = PspRow{kInf, -kInf, 0};
  psp->max_used = psp->zmin - 1;
}
}  // namespace tsm
