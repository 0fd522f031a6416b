// Pattern spectrum: creation limits, row growth, range filtering and merging.
#include "report/patspec.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <limits>
#include <memory>
#include <vector>

using namespace tsm;

namespace {

// Upper support limit expected when a negative smax is given to psp_create.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Lets a failed ASSERT leave a test early while the spectrum still goes through psp_delete.
struct PspDeleter {
  void operator()(PatternSpectrum* p) const noexcept { psp_delete(p); }
};
using PspPtr = std::unique_ptr<PatternSpectrum, PspDeleter>;

// The default smax of -1 means no upper support limit, so tests that pass only sizes accept every
// support from 0 up.
PspPtr make(int zmin, int zmax, double smin = 0.0, double smax = -1.0) {
  PspPtr p(psp_create(zmin, zmax, smin, smax));
  EXPECT_NE(p, nullptr);
  return p;
}

// Both conditions are needed: a count with frequency 0 leaves count at 0 but still sets min and
// max, and such a row is not empty.
bool empty_row(const PspRow& r) { return r.min > r.max && r.count == 0; }

// Rows are indexed directly by pattern size, so the size is checked against row_max before the
// first access. A failed ASSERT leaves only this helper, and the calling test goes on. Exact
// comparison works because supports are stored, not computed.
void expect_row(const PatternSpectrum* p, int z, double min, double max, std::uint64_t count) {
  ASSERT_LE(z, p->row_max);
  EXPECT_EQ(p->rows[z].min, min) << "size " << z;
  EXPECT_EQ(p->rows[z].max, max) << "size " << z;
  EXPECT_EQ(p->rows[z].count, count) << "size " << z;
}

TEST(PatternSpectrum, CreationLimitsRanges) {
  struct Case { int zmin, zmax; double smax; int want_zmin, want_zmax; double want_smax; };
  const Case cases[] = {
      {2, 2147483647, -1.0, 2, PSP_ZMAX_LIMIT, kInf},
      {2, -1, 5.0, 2, PSP_ZMAX_LIMIT, 5.0},
      {1, 10, kInf, 1, 10, kInf},
      {1, PSP_ZMAX_LIMIT, DBL_MAX, 1, PSP_ZMAX_LIMIT, DBL_MAX},
      {-3, 10, 0.0, 0, 10, 0.0},  // rows are indexed by size: no negative sizes
  };
  for (const Case& c : cases) {
    PspPtr p = make(c.zmin, c.zmax, 1.0, c.smax);
    EXPECT_EQ(p->zmin, c.want_zmin);
    EXPECT_EQ(p->zmax, c.want_zmax);
    EXPECT_EQ(p->smax, c.want_smax);
    EXPECT_EQ(p->smin, 1.0);
    // A new spectrum has nothing to convert.
    EXPECT_EQ(p->max_used, c.want_zmin - 1);
    EXPECT_EQ(p->row_max, c.want_zmin - 1);
    EXPECT_EQ(p->rows, nullptr);
    EXPECT_EQ(p->err, 0);
  }
}

TEST(PatternSpectrum, FirstCountCreatesRowsUpTo33) {
  PspPtr p = make(2, -1);
  ASSERT_EQ(psp_incfrq(p.get(), 3, 1, 4.5), 0);
  EXPECT_EQ(p->row_max, 33);
  EXPECT_EQ(p->max_used, 3);
  expect_row(p.get(), 3, 4.5, 4.5, 1);
  for (int z = 2; z <= 33; ++z)
    if (z != 3) { EXPECT_TRUE(empty_row(p->rows[z])) << "size " << z; }
}

// Above 32 the expected row_max grows by half of itself, rounded down: 33 + 16 = 49, 49 + 24 = 73,
// 73 + 36 = 109, 109 + 54 = 163. From 32 it grows by 32, to 64. A size that already has a row,
// like the second 33, causes no growth.
TEST(PatternSpectrum, RowsGrowByHalfAtLeastToSizeAtMostToZmax) {
  struct Case { int zmin, zmax; std::vector<int> sizes, row_max; };
  const Case cases[] = {
      {2, -1, {3, 34, 50, 74, 110}, {33, 49, 73, 109, 163}},
      {2, -1, {33, 33, 34}, {33, 33, 49}},
      {2, -1, {500, 501}, {500, 750}},  // a jump takes at least the size asked for
      {0, -1, {0, 33, 65}, {32, 64, 96}},
      {2, 40, {3, 34, 41}, {33, 40, 40}},  // never beyond zmax; 41 is ignored
  };
  for (const Case& c : cases) {
    PspPtr p = make(c.zmin, c.zmax);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const int z = c.sizes[i];
      // The support depends on the size alone, so a row that ended up at the wrong index after a
      // reallocation would show a wrong min and max.
      ASSERT_EQ(psp_incfrq(p.get(), z, 2, 1.0 + z), 0);
      ASSERT_EQ(p->row_max, c.row_max[i]) << "after size " << z;
    }
    // Every counted row kept its values across the reallocations, every
    // other row is empty.
    for (int z = c.zmin; z <= p->row_max; ++z) {
      bool counted = false;
      for (int s : c.sizes) counted |= (s == z && z <= p->zmax);
      if (!counted) { EXPECT_TRUE(empty_row(p->rows[z])) << "size " << z; continue; }
      // Repeated sizes add up in one row: 33 counted twice with frequency 2 gives 4.
      int times = 0;
      for (int s : c.sizes) times += (s == z);
      expect_row(p.get(), z, 1.0 + z, 1.0 + z, 2u * times);
    }
  }
}

TEST(PatternSpectrum, CountsWidenTheSupportRange) {
  PspPtr p = make(2, -1);
  // The first support sets both ends, 2.0 then lowers min and 7.25 raises max.
  for (double s : {4.5, 2.0, 7.25}) ASSERT_EQ(psp_incfrq(p.get(), 3, 1, s), 0);
  ASSERT_EQ(psp_incfrq(p.get(), 5, 7, 3.0), 0);
  expect_row(p.get(), 3, 2.0, 7.25, 3);
  expect_row(p.get(), 5, 3.0, 3.0, 7);
  EXPECT_TRUE(empty_row(p->rows[4]));
  EXPECT_EQ(p->max_used, 5);
}

TEST(PatternSpectrum, OutOfRangeCountsAreIgnored) {
  struct Case { int size; double supp; };
  // Each case breaks one limit of sizes 2 to 10 and supports 1 to 9. The call still returns 0, and
  // rows staying null shows that the limits are checked before memory is allocated.
  const Case cases[] = {{3, 0.5}, {3, 9.5}, {11, 4.0}, {1, 4.0}, {-1, 4.0}};
  for (const Case& c : cases) {
    PspPtr p = make(2, 10, 1.0, 9.0);
    EXPECT_EQ(psp_incfrq(p.get(), c.size, 1, c.supp), 0);
    EXPECT_EQ(p->rows, nullptr) << "size " << c.size << " supp " << c.supp;
    EXPECT_EQ(p->max_used, 1);
  }
  // The bounds themselves are counted.
  PspPtr p = make(2, 10, 1.0, 9.0);
  ASSERT_EQ(psp_incfrq(p.get(), 2, 1, 1.0), 0);
  ASSERT_EQ(psp_incfrq(p.get(), 10, 1, 9.0), 0);
  expect_row(p.get(), 2, 1.0, 1.0, 1);
  expect_row(p.get(), 10, 9.0, 9.0, 1);
}

TEST(PatternSpectrum, MergeTakesExtremesAndSumsCounts) {
  PspPtr a = make(2, -1), b = make(2, -1);
  ASSERT_EQ(psp_incfrq(a.get(), 2, 1, 3.0), 0);
  ASSERT_EQ(psp_incfrq(a.get(), 2, 3, 5.0), 0);
  ASSERT_EQ(psp_incfrq(b.get(), 2, 1, 2.0), 0);
  // Frequency 0 adds nothing to the count but widens the range, so this row becomes 2.0 to 4.0
  // with count 1.
  ASSERT_EQ(psp_incfrq(b.get(), 2, 0, 4.0), 0);
  ASSERT_EQ(psp_incfrq(b.get(), 4, 2, 6.0), 0);
  ASSERT_EQ(psp_addpsp(a.get(), b.get()), 0);
  // min(3, 2) = 2, max(5, 4) = 5 and 1 + 3 + 1 + 0 = 5.
  expect_row(a.get(), 2, 2.0, 5.0, 5);
  expect_row(a.get(), 4, 6.0, 6.0, 2);
  EXPECT_TRUE(empty_row(a->rows[3]));
  EXPECT_GE(a->max_used, 4);
  // The source is unchanged.
  expect_row(b.get(), 2, 2.0, 4.0, 1);
  expect_row(b.get(), 4, 6.0, 6.0, 2);
  EXPECT_EQ(b->max_used, 4);

  // Into an empty spectrum, including rows beyond the first growth step.
  ASSERT_EQ(psp_incfrq(b.get(), 60, 3, 1.5), 0);
  PspPtr c = make(2, -1);
  ASSERT_EQ(psp_addpsp(c.get(), b.get()), 0);
  EXPECT_EQ(c->max_used, 60);
  EXPECT_GE(c->row_max, 60);
  expect_row(c.get(), 2, 2.0, 4.0, 1);
  expect_row(c.get(), 4, 6.0, 6.0, 2);
  expect_row(c.get(), 60, 1.5, 1.5, 3);
  for (int z = 2; z <= c->row_max; ++z)
    if (z != 2 && z != 4 && z != 60) { EXPECT_TRUE(empty_row(c->rows[z])) << "size " << z; }
}

TEST(PatternSpectrum, MergeSkipsSourceRowsOutsideDestinationSizes) {
  PspPtr src = make(2, -1), dst = make(3, 4);
  // Only size 3 fits the destination's range of 3 to 4. Its max_used must therefore end at 3, not
  // at the source's 40.
  for (int z : {2, 3, 5, 40}) ASSERT_EQ(psp_incfrq(src.get(), z, 1, 2.0 * z), 0);
  ASSERT_EQ(psp_addpsp(dst.get(), src.get()), 0);
  EXPECT_LE(dst->row_max, 4);
  EXPECT_EQ(dst->max_used, 3);
  expect_row(dst.get(), 3, 6.0, 6.0, 1);
  // Row 4 can be read although nothing was counted there, because the first growth step reaches up
  // to zmax.
  EXPECT_TRUE(empty_row(dst->rows[4]));
}

}  // namespace
