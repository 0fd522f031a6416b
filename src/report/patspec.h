// Pattern spectrum: per item set size, the smallest and largest support
// counted and the number of sets counted.  Sizes and supports outside the
// ranges given at creation are ignored silently.  Not locked: each thread
// counts into its own spectrum; spectra are merged by one thread afterwards.
//
// Ownership: a spectrum owns its row array; whoever holds the spectrum owns
// it (the reporter while it is attached).
#pragma once
#include <cstdint>

namespace tsm {

struct PspRow {
  double min;            // +inf while empty
  double max;            // -inf while empty; a row is empty exactly when min > max
  std::uint64_t count;
};

struct PatternSpectrum {
  int zmin;              // smallest counted size (at least 0)
  int zmax;              // largest counted size, at most 2147483646
  double smin;           // smallest counted support
  double smax;           // largest counted support (+inf for none)
  int row_max;           // highest size with a row; zmin - 1 at creation
  int max_used;          // largest size that received a count; zmin - 1 at creation
  int err;               // 0, or -1 once a row allocation failed (stays -1)
  PspRow* rows;          // rows[z] valid for z = zmin .. row_max; indexed by size
};

constexpr int PSP_ZMAX_LIMIT = 2147483646;

// New spectrum without rows, or none when memory runs out.  zmax above
// PSP_ZMAX_LIMIT or negative becomes PSP_ZMAX_LIMIT; smax negative or above
// the largest finite double becomes +inf; a negative zmin becomes 0.
[[nodiscard]] PatternSpectrum* psp_create(int zmin, int zmax, double smin, double smax) noexcept;
// Releases the rows and the spectrum.  Null is a no-op.
void psp_delete(PatternSpectrum* psp) noexcept;
// Counts frq sets of the given size and support.  0 counted or ignored
// (outside the ranges), -1 when rows cannot be allocated (err becomes -1;
// the rows counted before stay valid).
[[nodiscard]] int psp_incfrq(PatternSpectrum* psp, int size, std::uint64_t frq, double supp) noexcept;
// Merges src into dst (src unchanged); returns dst's err afterwards.  Source
// rows whose size lies outside dst's size range are skipped.
[[nodiscard]] int psp_addpsp(PatternSpectrum* dst, const PatternSpectrum* src) noexcept;
// Empties every row (the rows stay allocated); err is kept.
void psp_clear(PatternSpectrum* psp) noexcept;

}  // namespace tsm
