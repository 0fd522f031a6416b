// Pattern spectrum: per item set size, the smallest and largest support
// counted and the number of sets counted.  Sizes and supports outside the
// ranges given at creation are ignored silently.  Not locked.
#pragma once
#include <cstdint>

struct PspRow {
  double min;            // +inf while empty
  double max;            // -inf while empty; a row is empty exactly when min > max
  std::uint64_t count;
};

struct PatternSpectrum {
  int zmin;              // smallest counted size
  int zmax;              // largest counted size, at most 2147483646
  double smin;           // smallest counted support
  double smax;           // largest counted support (+inf for none)
  int row_max;           // highest size with a row; zmin - 1 at creation
  int max_used;          // largest size that received a count; zmin - 1 at creation
  int err;               // 0, or -1 once a row allocation failed (stays -1)
  PspRow* rows;          // rows[z] valid for z = zmin .. row_max; indexed by size
};

constexpr int PSP_ZMAX_LIMIT = 2147483646;

[[nodiscard]] PatternSpectrum* psp_create(int zmin, int zmax, double smin, double smax) noexcept;
void psp_delete(PatternSpectrum* psp) noexcept;
// 0 counted or ignored, -1 when rows cannot be allocated.
[[nodiscard]] int psp_incfrq(PatternSpectrum* psp, int size, std::uint64_t frq, double supp) noexcept;
// Merges src into dst; returns dst's err afterwards.
[[nodiscard]] int psp_addpsp(PatternSpectrum* dst, const PatternSpectrum* src) noexcept;
