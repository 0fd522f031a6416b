// The sibling bound of the interval-list search: on dense random trains it
// skips most sibling intersections, and the search still delivers exactly
// what the basic search (which has no such bound) delivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/ivlist.h"
#include "engine/ivnode.h"
#include "engine/tesmira.h"
#include "report/report.h"
#include "poisson.h"

using namespace tsm;

namespace {

// Result of one mining run. rows[0] belongs to the smallest size in the reporter's spectrum, not
// to size 0. stats holds two counters per set size z: intersections made at 2 * z, candidates
// skipped at 2 * z + 1.
struct Spectrum {
  std::vector<PspRow> rows;
  std::vector<std::int64_t> stats = std::vector<std::int64_t>(2 * TSM_STAT_SIZES, 0);
};

struct Shape {
  int units;
  double seconds, rate;
};
constexpr Shape kDense{40, 5.0, 20.0};

Spectrum mine(int algo, int target, int zmax, double width, double supp, unsigned seed,
             std::size_t sweep_bytes = 0, Shape shape = kDense) {
  Spectrum out;
  TrainSet* set = fixture::poisson_set(shape.units, shape.seconds, shape.rate, seed);
  Miner* m = set ? tsm_create(target, 2, zmax, algo, static_cast<int>(TSM_DEFAULT), width, supp, 0.0)
                 : nullptr;
  if (!m || tsm_data(m, set, 0) < 0) {
    ADD_FAILURE() << "setup";
    if (m) tsm_delete(m, 1); else tns_delete(set, 1);
    return out;
  }
  ItemSetReporter* rep = isr_createx(set->ib, 0);
  if (!rep || tsm_report(m, rep) != 0 || isr_addpsp(rep, nullptr) != 0 || isr_setup(rep) < 0) {
    ADD_FAILURE() << "reporter";
    if (rep && !m->report) isr_delete(rep, 0);
    tsm_delete(m, 1);
    return out;
  }
  m->stats = out.stats.data();
  m->sweep_bytes = sweep_bytes;
  EXPECT_EQ(tsm_mine(m), 0);
  for (int z = rep->psp->zmin; z <= rep->psp->max_used; ++z) out.rows.push_back(rep->psp->rows[z]);
  tsm_delete(m, 1);
  return out;
}

// The basic search serves as the reference: both interval-list runs must agree with it in the
// number of sets per size and in the lowest and highest support.
TEST(SiblingBound, SkipsIntersectionsWithoutChangingTheResult) {
  struct Case { int target, zmax; double width, supp; };
  const Case cases[] = {
      {TSM_CLOSED, 2147483647, 0.003, 2.0}, {TSM_ALL, 2147483647, 0.003, 2.0},
      {TSM_ALL, 3, 0.005, 2.0},             {TSM_MAXIMAL, 2147483647, 0.004, 3.0},
      {TSM_CLOSED, 2147483647, 0.01, 5.0},
  };
  for (unsigned seed : {1u, 2u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " target " + std::to_string(c.target) +
                   " width " + std::to_string(c.width));
      const Spectrum bounded = mine(TSM_ISECT, c.target, c.zmax, c.width, c.supp, seed);
      const Spectrum basic = mine(TSM_BASIC, c.target, c.zmax, c.width, c.supp, seed);
      // A sweep budget of one byte sends the first level through the grid walk.
      const Spectrum gridded = mine(TSM_ISECT, c.target, c.zmax, c.width, c.supp, seed, 1);
      // Equal row counts come first, since the loop below indexes all three spectra by the same z.
      ASSERT_EQ(bounded.rows.size(), basic.rows.size());
      ASSERT_EQ(gridded.rows.size(), basic.rows.size());
      ASSERT_GE(bounded.rows.size(), 2u);
      for (std::size_t z = 0; z < basic.rows.size(); ++z) {
        for (const Spectrum* got : {&bounded, &gridded}) {
          EXPECT_EQ(got->rows[z].count, basic.rows[z].count) << z;
          // A size without any set has no meaningful support range, so only its count is compared.
          if (basic.rows[z].count) {
            EXPECT_EQ(got->rows[z].min, basic.rows[z].min) << z;
            EXPECT_EQ(got->rows[z].max, basic.rows[z].max) << z;
          }
        }
      }
      // The pairs are all intersected; most candidates of size 3 are not.
      EXPECT_EQ(bounded.stats[2 * 2 + 1], 0);
      // For size 3 this compares stats[7] (skipped) with stats[6] (intersected), so more than half
      // of the candidates must have been skipped.
      EXPECT_GT(bounded.stats[2 * 3 + 1], bounded.stats[2 * 3]);
    }
  }
}

// Sparse trains (a few events each over a span of many windows): the grid
// walk of the first level then joins a record only with the records that
// reach one of its bins, and the search still delivers what the basic
// search delivers.
TEST(SiblingBound, SparseFirstLevelJoinsOnlyRecordsThatShareABin) {
  const Shape sparse{60, 3.0, 1.5};
  for (unsigned seed : {3u, 4u, 5u}) {
    for (int target : {TSM_ALL, TSM_CLOSED}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " target " + std::to_string(target));
      const Spectrum basic = mine(TSM_BASIC, target, 2147483647, 0.01, 0.3, seed, 0, sparse);
      const Spectrum gridded = mine(TSM_ISECT, target, 2147483647, 0.01, 0.3, seed, 1, sparse);
      ASSERT_EQ(gridded.rows.size(), basic.rows.size());
      ASSERT_GE(basic.rows.size(), 1u);
      for (std::size_t z = 0; z < basic.rows.size(); ++z) {
        EXPECT_EQ(gridded.rows[z].count, basic.rows[z].count) << z;
        if (basic.rows[z].count) {
          EXPECT_EQ(gridded.rows[z].min, basic.rows[z].min) << z;
          EXPECT_EQ(gridded.rows[z].max, basic.rows[z].max) << z;
        }
      }
      // Most pairs never meet and are not joined.
      EXPECT_GT(gridded.stats[2 * 2 + 1], gridded.stats[2 * 2]);
    }
  }
}

// The first level's pair lists come from one sweep that keeps its overlaps
// when they fit beside the lists, from a second sweep when only the lists
// fit, or from the grid walk: every budget gives the same sets and skips
// the same intersections.
TEST(SiblingBound, EverySweepBudgetGivesTheSameSearch) {
  for (const double width : {0.003, 0.01}) {
    SCOPED_TRACE("width " + std::to_string(width));
    const Spectrum want = mine(TSM_ISECT, TSM_CLOSED, 2147483647, width, 2.0, 3);
    ASSERT_GE(want.rows.size(), 2u);
    for (std::size_t budget = std::size_t{1} << 16; budget <= std::size_t{1} << 22;
         budget += budget / 4) {
      const Spectrum got = mine(TSM_ISECT, TSM_CLOSED, 2147483647, width, 2.0, 3, budget);
      ASSERT_EQ(got.rows.size(), want.rows.size()) << budget;
      for (std::size_t z = 0; z < want.rows.size(); ++z) {
        EXPECT_EQ(got.rows[z].count, want.rows[z].count) << budget << " " << z;
        EXPECT_EQ(got.rows[z].min, want.rows[z].min) << budget << " " << z;
        EXPECT_EQ(got.rows[z].max, want.rows[z].max) << budget << " " << z;
      }
      EXPECT_EQ(got.stats, want.stats) << budget;
    }
  }
}

// The share bound of two entries is the smaller of their lengths and of
// the overlap of their extents, 0 when that is not positive, bit for bit
// (a sum of shares decides which pairs the search skips), whether the second
// entry comes from the records' entries or from the inverted index.
double share_by_definition(const SibEntry& x, const SibEntry& y) {
  const double m = std::min({x.len, y.len, std::min(x.hi, y.hi) - std::max(x.lo, y.lo)});
  return m > 0.0 ? m : 0.0;
}

void expect_same_bits(double got, double want, const char* what) {
  EXPECT_EQ(std::memcmp(&got, &want, sizeof(double)), 0) << what << ": " << got << " vs " << want;
}

TEST(SiblingShare, IsTheClampedSmallestOfLengthsAndOverlap) {
  struct Case { SibEntry x, y; const char* what; };
  const Case cases[] = {
      {{1.0, 0.0, 2.0, 0}, {1.0, 3.0, 4.0, 0}, "disjoint extents"},
      {{1.0, 0.0, 2.0, 0}, {1.0, 2.0, 4.0, 0}, "touching extents"},
      {{0.5, 0.0, 2.0, 0}, {1.5, 1.0, 4.0, 0}, "length below the overlap"},
      {{2.0, 0.0, 4.0, 0}, {3.0, 1.0, 4.5, 0}, "overlap below the lengths"},
      {{0.0, 1.0, 1.0, 0}, {1.0, 0.5, 2.0, 0}, "zero-length entry inside"},
      {{0.0, 3.0, 3.0, 0}, {1.0, 0.5, 2.0, 0}, "zero-length entry outside"},
      {{1.0, 0.1, 0.30000000000000004, 0}, {1.0, 0.2, 0.3, 0}, "rounded overlap"},
  };
  for (const Case& c : cases)
    for (const auto& [x, y] : {std::pair{c.x, c.y}, std::pair{c.y, c.x}}) {
      const double want = share_by_definition(x, y);
      expect_same_bits(sib_share(x, y), want, c.what);
      expect_same_bits(sib_share(x, SibUse{y.len, y.lo, y.hi, 7}), want, c.what);
    }
  // Ends on a coarse grid, so that extents touch, nest and coincide often.
  std::mt19937_64 gen(3);
  std::uniform_int_distribution<int> slot(0, 12);
  for (int trial = 0; trial < 20000; ++trial) {
    SibEntry e[2];
    for (SibEntry& x : e) {
      double lo = slot(gen) * 0.1, hi = slot(gen) * 0.1;
      if (hi < lo) std::swap(lo, hi);
      x = SibEntry{(hi - lo) * (slot(gen) / 12.0), lo, hi, 0};
    }
    expect_same_bits(sib_share(e[0], e[1]), share_by_definition(e[0], e[1]), "random");
    if (HasFailure()) break;
  }
}

// Influence map of random times on a grid of the given step (so that
// regions touch and share ends), with long runs of merged regions now and then.
std::vector<double> random_map(std::mt19937_64& gen, int events, double step, double h) {
  std::uniform_int_distribution<int> slot(0, 400);
  std::vector<double> t;
  // Slots may repeat, so equal times occur. With a step of 0.25 and h of 0.125, events in
  // neighbouring slots have regions that just touch.
  for (int i = 0; i < events; ++i) t.push_back(slot(gen) * step);
  std::sort(t.begin(), t.end());
  // The infinite time ends the list, as ivl_build is given no length.
  t.push_back(TRN_INF);
  std::vector<double> iv(2 * t.size() + 2);
  // Cut to what was written: two doubles per merged interval plus a closing pair, so three
  // intervals leave 8 values.
  iv.resize(static_cast<std::size_t>(ivl_build(iv.data(), t.data(), h, -TRN_INF, TRN_INF) - iv.data()));
  return iv;
}

TEST(IntervalGrid, IntersectionEqualsTheFullWalk) {
  std::mt19937_64 gen(5);
  std::uniform_int_distribution<int> events(0, 60);
  for (int trial = 0; trial < 3000; ++trial) {
    const double step = trial % 3 ? 0.25 : 0.1;
    const double h = (trial % 4 + 1) * 0.125;
    std::vector<std::vector<double>> maps;
    for (int k = 0; k < 2; ++k) maps.push_back(random_map(gen, events(gen), step, h));
    IvlGrid g;
    double lo = TRN_INF, hi = -TRN_INF;
    std::int64_t total = 0;
    for (const auto& m : maps) {
      // The closing pair is not an interval: 8 values give 8 / 2 - 1 = 3.
      const std::int64_t n = static_cast<std::int64_t>(m.size()) / 2 - 1;
      total += n;
      // An empty list has no first start or last end to read; 2 * n - 1 would be -1.
      if (n == 0) continue;
      lo = std::min(lo, m[0]);
      hi = std::max(hi, m[static_cast<std::size_t>(2 * n - 1)]);
    }
    // With both lists empty, lo and hi keep their infinite start values and no grid can be laid.
    // One empty list still goes through the test.
    if (!(hi > lo)) continue;
    // For 20 intervals in total the bins run through 1, 21, 41, 61 and 81 from trial to trial.
    g.bins = (trial % 5) * total + 1;  // from a single bin to several per interval
    // One bit per bin, rounded up to whole words: 64 bins take one word, 65 take two.
    g.words = (g.bins + 63) / 64;
    g.origin = lo;
    g.scale = static_cast<double>(g.bins) / (hi - lo);
    // Both indexes are built on the same grid, which the walk needs to compare them bin by bin.
    std::vector<unsigned char> ia(ivl_gridbytes(g)), ib(ivl_gridbytes(g));
    ivl_index(g, maps[0].data(), ia.data());
    ivl_index(g, maps[1].data(), ib.data());
    std::vector<double> want(maps[0].size() + maps[1].size()), got(want.size());
    const double* we = ivl_isect(want.data(), maps[0].data(), maps[1].data());
    const double* ge = ivl_isect_grid(got.data(), maps[0].data(), ia.data(), maps[1].data(),
                                      ib.data(), g);
    // Both results are cut to their written length, so the comparison covers the closing pair too
    // and is exact, without tolerance.
    want.resize(static_cast<std::size_t>(we - want.data()));
    got.resize(static_cast<std::size_t>(ge - got.data()));
    ASSERT_EQ(got, want) << "trial " << trial;
  }
}

TEST(IntervalSweep, EveryPairEqualsTheFullWalk) {
  std::mt19937_64 gen(9);
  std::uniform_int_distribution<int> events(0, 40), lists(1, 7);
  for (int trial = 0; trial < 1500; ++trial) {
    const double step = trial % 3 ? 0.25 : 0.1;
    const double h = (trial % 5) * 0.125;  // width 0 (points) included
    const int n = lists(gen);
    std::vector<std::vector<double>> maps;
    std::vector<const double*> heads;
    std::size_t total = 0;
    for (int k = 0; k < n; ++k) {
      // Now and then one far interval (a crowded first bucket), or every
      // list the same single event (one start value).
      maps.push_back(trial % 11 == 0 ? random_map(gen, 1, 0.0, h)
                                     : random_map(gen, events(gen), step, h));
      // The far interval goes before the closing pair, which keeps the list ascending: all other
      // times are at most 100.
      if (trial % 7 == 0 && k == 0)
        maps[0].insert(maps[0].end() - 2, {1e6 - h, 1e6 + h});
      total += maps.back().size() / 2 - 1;
    }
    // Pointers are taken only once the lists are final, because the insertion above can move a
    // list's storage.
    for (const auto& m : maps) heads.push_back(m.data());
    std::vector<IvlStart> ev(total), tmp(total);
    std::vector<std::int64_t> cnt(total + 1);
    std::vector<const IvlStart*> open(static_cast<std::size_t>(n));
    const std::int64_t m = ivl_starts(heads.data(), n, ev.data(), tmp.data(), cnt.data());
    ASSERT_EQ(m, static_cast<std::int64_t>(total));
    ASSERT_TRUE(std::is_sorted(ev.begin(), ev.end(),
                               [](const IvlStart& x, const IvlStart& y) { return x.lo < y.lo; }));
    // Per pair: the intervals and, per interval, the interval of list i.
    std::vector<std::vector<double>> got(static_cast<std::size_t>(ivl_pairno(n, 0)));
    // Pairs (i, j) with j < i are numbered consecutively, so the number of (n, 0) is also the
    // count of pairs among n lists.
    std::vector<std::vector<std::int32_t>> held(got.size());
    std::int64_t found = 0;
    ASSERT_TRUE(ivl_sweep(ev.data(), m, open.data(), INT64_MAX,
                          [&](std::int64_t p, double lo, double hi, std::int32_t t) {
                            // Intervals are appended as the sweep finds them, so the comparison
                            // below also demands ascending order within each pair.
                            got[p].insert(got[p].end(), {lo, hi});
                            held[p].push_back(t);
                            ++found;
                          }));
    // With a budget one short of what there is, the sweep gives up.
    if (found > 0) {
      // The guard keeps the budget from becoming negative when no intersection exists.
      EXPECT_FALSE(ivl_sweep(ev.data(), m, open.data(), found - 1,
                             [](std::int64_t, double, double, std::int32_t) {}));
    }
    for (int i = 1; i < n; ++i)
      for (int j = 0; j < i; ++j) {
        const auto& a = maps[i];
        std::vector<double> want(a.size() + maps[j].size());
        std::vector<std::int32_t> tags;
        // Turns the pointer to an interval of list i into its index: base + 6 is interval 3. It
        // holds a pointer to the tags, so a copy of it still fills the same vector.
        struct Rec {
          std::vector<std::int32_t>* out;
          const double* base;
          void operator()(const double* x) const { out->push_back((x - base) / 2); }
        };
        const double* e = ivl_isect(want.data(), a.data(), maps[j].data(), Rec{&tags, a.data()});
        // The sweep reports intervals only, hence the closing pair is dropped: two intersections
        // written as 6 values leave 4.
        want.resize(static_cast<std::size_t>(e - want.data()) - 2);  // without the end pair
        const std::int64_t p = ivl_pairno(i, j);
        ASSERT_EQ(got[p], want) << "trial " << trial << " pair " << i << " " << j;
        ASSERT_EQ(held[p], tags) << "trial " << trial << " pair " << i << " " << j;
      }
  }
}

}  // namespace
