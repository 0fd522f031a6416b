// Surrogate generators: what each keeps, the wrapping rule, the exact draw
// order (against reference computations on a twin generator), reuse of the
// destination, empty data and degenerate block widths.
#include "trains/surrogate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fixture.h"
#include "util/interrupt.h"

using namespace tsm;

namespace {

using Trains = std::vector<std::vector<double>>;

// Source set with each train's times in ascending order.
TrainSet* make_sorted(const Trains& data) {
  TrainSet* set = fixture::make_set(data);
  if (set) tns_sort(set, 1);
  return set;
}

Trains times_of(const TrainSet* set) {
  Trains out;
  for (int k = 0; k < set->cnt; ++k) {
    const SpikeTrain* t = set->trains[k];
    out.emplace_back(t->times, t->times + t->cnt);
  }
  return out;
}

std::vector<double> sorted_all(const Trains& tr) {
  std::vector<double> all;
  for (auto& t : tr) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  return all;
}

bool same_state(const RandomGenerator* a, const RandomGenerator* b) {
  return a->x == b->x && a->y == b->y && a->z == b->z && a->w == b->w && a->v == b->v;
}

struct Rng {
  RandomGenerator* p;
  Rng(std::uint32_t seed, unsigned type, double sigma) : p(rng_createx(seed, type, sigma)) {}
  ~Rng() { rng_delete(p); }
};

// Source set plus the surrogate built from it, released in the right order.
struct Fixture {
  TrainSet* src;
  TrainSet* dst = nullptr;
  explicit Fixture(const Trains& data) : src(make_sorted(data)) {}
  ~Fixture() {
    if (dst && dst != src) tns_delete(dst, 0);
    tns_delete(src, 1);
  }
};

const Trains kData = {{0.5, 2.0, 3.25, 9.75}, {}, {1.0, 4.0, 4.5, 6.0, 8.5}, {7.0}};
constexpr double kBeg = 0.0, kEnd = 10.0;

TEST(Surrogate, WrapIsCircularOverTheRange) {
  struct Case { double x, d, beg, end, expect; };
  const Case cases[] = {
      {9.5, 1.0, 0, 10, 0.5},    // pushed out at the end, re-enters at beg
      {0.5, -1.0, 0, 10, 9.5},   // fmod keeps the sign: -0.5 + end
      {10.0, 0.0, 0, 10, 0.0},   // a time at end wraps to beg
      {0.0, 0.0, 0, 10, 0.0},
      {3.0, 25.0, 0, 10, 8.0},   // more than one period
      {5.25, 0.0, 5, 5, 5.25},   // end <= beg: period 1
      {4.5, 0.0, 5, 5, 4.5},     // fmod(-0.5, 1) = -0.5, plus end
      {7.75, 0.5, 6, 2, 6.25},   // fmod(2.25, 1) = 0.25, plus beg
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(tns_wrap(c.x, c.d, c.beg, c.end), c.expect)
        << c.x << " + " << c.d << " in [" << c.beg << ", " << c.end << "]";
}

// Every generator keeps the number of events per train, stays inside the
// range, leaves the source alone and reuses its destination.
TEST(Surrogate, EveryGeneratorKeepsTrainCountsAndRange) {
  for (int m = 0; m < 7; ++m) {
    for (unsigned type : {0u, 1u, 2u}) {
      Fixture f(kData);
      ASSERT_NE(f.src, nullptr);
      Rng rng(77, type, 0.8);
      for (int round = 0; round < 3; ++round) {
        TrainSet* out = sur_tab[m](f.src, rng.p, f.dst, kBeg, kEnd, 2.5);
        ASSERT_NE(out, nullptr);
        if (f.dst) {
          EXPECT_EQ(out, f.dst) << "method " << m << " did not reuse its destination";
        }
        f.dst = out;
        ASSERT_NE(out, f.src);
        EXPECT_EQ(out->ib, f.src->ib);
        ASSERT_EQ(out->cnt, f.src->cnt);
        for (int k = 0; k < out->cnt; ++k) {
          const SpikeTrain* t = out->trains[k];
          EXPECT_EQ(t->item, k);
          ASSERT_EQ(t->cnt, static_cast<int>(kData[k].size())) << "method " << m;
          EXPECT_EQ(t->times[t->cnt], TRN_INF);
          for (int i = 0; i < t->cnt; ++i) {
            EXPECT_GE(t->times[i], kBeg) << "method " << m;
            EXPECT_LE(t->times[i], kEnd) << "method " << m;
          }
        }
        EXPECT_EQ(times_of(f.src), kData) << "method " << m << " changed its source";
        if (m == 0) {
          EXPECT_EQ(times_of(out), kData);
        }
      }
    }
  }
}

// Same seed, same input: identical surrogates over a sequence of calls;
// another seed gives others.
TEST(Surrogate, SameSeedSameSurrogates) {
  for (int m = 1; m < 7; ++m) {
    Fixture a(kData), b(kData), c(kData);
    Rng ra(5, 2, 0.4), rb(5, 2, 0.4), rc(6, 2, 0.4);
    for (int round = 0; round < 3; ++round) {
      a.dst = sur_tab[m](a.src, ra.p, a.dst, kBeg, kEnd, 2.5);
      b.dst = sur_tab[m](b.src, rb.p, b.dst, kBeg, kEnd, 2.5);
      c.dst = sur_tab[m](c.src, rc.p, c.dst, kBeg, kEnd, 2.5);
      ASSERT_TRUE(a.dst && b.dst && c.dst);
      Trains ta = times_of(a.dst), tb = times_of(b.dst);
      for (std::size_t k = 0; k < ta.size(); ++k)
        for (std::size_t i = 0; i < ta[k].size(); ++i)
          ASSERT_EQ(std::memcmp(&ta[k][i], &tb[k][i], sizeof(double)), 0) << "method " << m;
      EXPECT_NE(ta, times_of(c.dst)) << "method " << m;
    }
  }
}

// Reference computations of the draw order on a twin generator; two rounds
// so that a pool or cursor left over from the first call would show.
TEST(Surrogate, DrawOrderMatchesReference) {
  const double sigma = 0.7;
  for (int m = 1; m <= 5; ++m) {
    Fixture f(kData);
    Rng rng(31, 0, sigma), twin(31, 0, sigma);
    for (int round = 0; round < 2; ++round) {
      f.dst = sur_tab[m](f.src, rng.p, f.dst, kBeg, kEnd, 1.0);
      ASSERT_NE(f.dst, nullptr);
      Trains expect = kData;
      std::vector<double> pool;
      for (auto& t : kData) pool.insert(pool.end(), t.begin(), t.end());
      const std::size_t c = pool.size();
      switch (m) {
        case 1:
          for (auto& t : expect)
            for (double& x : t) x = kBeg + rng_dbl(twin.p) * (kEnd - kBeg);
          break;
        case 2:
          for (auto& t : expect)
            for (double& x : t) x = tns_wrap(x, rng_rect(twin.p), kBeg, kEnd);
          break;
        case 3:
          for (auto& t : expect) {
            double d = rng_rect(twin.p);  // also for the empty train
            for (double& x : t) x = tns_wrap(x, d, kBeg, kEnd);
          }
          break;
        case 4:
          for (auto& t : expect)
            for (double& x : t) {
              auto j = static_cast<std::size_t>(std::floor(c * rng_dbl(twin.p)));
              double d = rng_rect(twin.p);
              x = tns_wrap(pool[std::min(j, c - 1)], d, kBeg, kEnd);
            }
          break;
        case 5: {
          for (std::size_t k = 0; k + 1 < c; ++k) {
            std::size_t j = k + std::min<std::size_t>(
                                    static_cast<std::size_t>(rng_dbl(twin.p) * double(c - k)),
                                    c - k - 1);
            std::swap(pool[k], pool[j]);
          }
          std::size_t at = 0;
          for (auto& t : expect)
            for (double& x : t) x = tns_wrap(pool[at++], rng_rect(twin.p), kBeg, kEnd);
          break;
        }
      }
      EXPECT_EQ(times_of(f.dst), expect) << "method " << m << " round " << round;
      EXPECT_TRUE(same_state(rng.p, twin.p)) << "method " << m;
    }
  }
}

// With sigma 0 no displacement is drawn: dithering and shifting draw
// nothing and keep the times (a time at end becomes beg); kernel sampling
// draws one number per event and only picks pooled times; permutation
// draws c - 1 numbers and keeps the multiset of times.
TEST(Surrogate, ZeroSigmaDrawsNoDisplacement) {
  const Trains data = {{0.5, 2.0, 10.0}, {}, {1.0, 4.0, 4.5, 6.0}};
  const Trains at_end_wrapped = {{0.0, 0.5, 2.0}, {}, {1.0, 4.0, 4.5, 6.0}};
  const std::size_t c = 7;
  struct Case { int method; std::size_t draws; };
  for (Case k : {Case{2, 0}, Case{3, 0}, Case{4, c}, Case{5, c - 1}}) {
    for (unsigned type : {0u, 1u, 2u}) {
      Fixture f(data);
      Rng rng(9, type, 0.0), twin(9, type, 0.0);
      f.dst = sur_tab[k.method](f.src, rng.p, nullptr, 0.0, 10.0, 1.0);
      ASSERT_NE(f.dst, nullptr);
      for (std::size_t i = 0; i < k.draws; ++i) rng_step(twin.p);
      EXPECT_TRUE(same_state(rng.p, twin.p)) << "method " << k.method << " type " << type;
      Trains got = times_of(f.dst);
      if (k.method <= 3) {
        for (auto& t : got) std::sort(t.begin(), t.end());
        EXPECT_EQ(got, at_end_wrapped) << "method " << k.method;
      } else if (k.method == 5) {
        EXPECT_EQ(sorted_all(got), sorted_all(at_end_wrapped));
      } else {
        const std::vector<double> pool = sorted_all(at_end_wrapped);
        for (auto& t : got)
          for (double x : t)
            EXPECT_TRUE(std::binary_search(pool.begin(), pool.end(), x)) << x;
      }
    }
  }
}

// Per train, the number of events in [beg + (b-1) delta, beg + b delta)
// for every block b, with block ends accumulated as a running sum.
std::vector<std::vector<int>> block_counts(const Trains& tr, double beg, double end, double delta) {
  std::vector<double> ends;
  for (double f = beg + delta; ; f += delta) {
    ends.push_back(f);
    if (f > end) break;
  }
  std::vector<std::vector<int>> out;
  for (auto& t : tr) {
    std::vector<int> n(ends.size(), 0);
    for (double x : t) n[std::upper_bound(ends.begin(), ends.end(), x) - ends.begin()]++;
    out.push_back(n);
  }
  return out;
}

TEST(Surrogate, BlockedPermutationKeepsBlockCountsAndMultiset) {
  const Trains data = {{0.1, 0.4, 1.2, 2.9, 3.3, 7.7}, {0.2, 0.3, 2.5, 5.0}, {},
                       {0.9, 1.1, 1.15, 3.0, 6.6, 9.9}};  // 3.0 lies on a block end
  for (double delta : {0.5, 1.0, 3.0}) {
    Fixture f(data);
    Rng rng(4, 0, 0.0), twin(4, 0, 0.0);
    for (int round = 0; round < 2; ++round) {  // cursors are reset on reuse
      f.dst = tns_permblk(f.src, rng.p, f.dst, 0.0, 10.0, delta);
      ASSERT_NE(f.dst, nullptr);
      Trains got = times_of(f.dst);
      EXPECT_EQ(block_counts(got, 0.0, 10.0, delta), block_counts(data, 0.0, 10.0, delta))
          << "delta " << delta;
      EXPECT_EQ(sorted_all(got), sorted_all(data));
      // Shuffle draws only: g - 1 per block of g times.
      std::size_t draws = 0;
      for (auto& blk : block_counts({sorted_all(data)}, 0.0, 10.0, delta))
        for (int g : blk) draws += g > 1 ? g - 1 : 0;
      for (std::size_t i = 0; i < draws; ++i) rng_step(twin.p);
      EXPECT_TRUE(same_state(rng.p, twin.p)) << "delta " << delta;
    }
  }
}

TEST(Surrogate, BlockedPermutationWithOneBlockPermutesEverything) {
  Fixture f(kData);
  Rng rng(12, 1, 0.0);
  bool moved = false;
  for (int round = 0; round < 10; ++round) {
    f.dst = tns_permblk(f.src, rng.p, f.dst, kBeg, kEnd, 100.0);
    ASSERT_NE(f.dst, nullptr);
    Trains got = times_of(f.dst);
    EXPECT_EQ(sorted_all(got), sorted_all(kData));
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].size(), kData[k].size());
      std::vector<double> s = got[k];
      std::sort(s.begin(), s.end());
      moved |= s != kData[k];
    }
  }
  EXPECT_TRUE(moved);
}

// A block width that cannot move the block end at the magnitude of the
// times (or is not a number) must still end.
TEST(Surrogate, BlockedPermutationEndsForUnresolvableBlockWidth) {
  const Trains data = {{1e9, 1e9 + 1.0, 1e9 + 2.0}, {1e9 + 0.5, 1e9 + 2.0}};
  for (double delta : {1e-12, std::nan("")}) {
    Fixture f(data);
    Rng rng(3, 0, 0.0);
    f.dst = tns_permblk(f.src, rng.p, nullptr, 1e9, 1e9 + 3.0, delta);
    ASSERT_NE(f.dst, nullptr);
    EXPECT_EQ(times_of(f.dst), data);  // single-value blocks: nothing to permute
  }
}

// Subnormal and tiny widths near 0: the number of empty blocks before the
// next event overflows, or the width has too few digits to land a skip in
// the gap; the walk then goes straight to the next event's block.
TEST(Surrogate, BlockedPermutationEndsForSubnormalBlockWidth) {
  const Trains data = {{0.0, 0.2}, {0.1}};
  for (double delta : {5e-324, 1e-311, 4e-310, 1e-300}) {
    Fixture f(data);
    Rng rng(3, 0, 0.0);
    f.dst = tns_permblk(f.src, rng.p, nullptr, 0.0, 1.0, delta);
    ASSERT_NE(f.dst, nullptr) << delta;
    EXPECT_EQ(times_of(f.dst), data) << delta;  // single-value blocks
  }
}

// The walk looks at the abort flag: 1e11 blocks of a microsecond, each
// gap too short for the skip, end at once once the flag is set.
TEST(Surrogate, BlockedPermutationStopsOnTheAbortFlag) {
  Trains data(1);
  for (int k = 0; k < 100000; ++k) data[0].push_back(static_cast<double>(k));
  Fixture f(data);
  Rng rng(3, 0, 0.0);
  sig_abort(-1);
  f.dst = tns_permblk(f.src, rng.p, nullptr, 0.0, 100000.0, 1e-6);
  sig_abort(0);
  EXPECT_NE(f.dst, nullptr);
}

// One event far from all others: the empty blocks in between are skipped in
// one step (stepping through 3e13 blocks would never end), and the block
// counts are still kept on both sides of the gap.
TEST(Surrogate, BlockedPermutationSkipsLongRunsOfEmptyBlocks) {
  const Trains data = {{0.0, 0.2, 0.31, 1e12}, {0.1, 0.25, 0.32, 1e12 + 0.01}};
  Fixture f(data);
  Rng rng(5, 0, 0.0);
  f.dst = tns_permblk(f.src, rng.p, nullptr, 0.0, 1e12 + 1.0, 0.03);
  ASSERT_NE(f.dst, nullptr);
  Trains got = times_of(f.dst);
  EXPECT_EQ(sorted_all(got), sorted_all(data));
  for (std::size_t k = 0; k < data.size(); ++k) {
    std::vector<double> s = got[k];
    std::sort(s.begin(), s.end());
    ASSERT_EQ(s.size(), data[k].size());
    // The distant event of each train stays in the distant block.
    EXPECT_GT(s.back(), 1e11);
    EXPECT_LT(s[s.size() - 2], 1.0);
  }
}

TEST(Surrogate, SetsWithoutEventsGiveEmptyTrains) {
  for (int m = 0; m < 7; ++m) {
    Fixture f(Trains{{}, {}});
    Rng rng(1, 0, 0.5), twin(1, 0, 0.5);
    f.dst = sur_tab[m](f.src, rng.p, nullptr, 0.0, 10.0, 1.0);
    ASSERT_NE(f.dst, nullptr) << "method " << m;
    ASSERT_EQ(f.dst->cnt, 2);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(f.dst->trains[k]->cnt, 0);
      EXPECT_EQ(f.dst->trains[k]->times[0], TRN_INF);
    }
    if (m == 3) {  // shifting draws one displacement per train
      rng_rect(twin.p);
      rng_rect(twin.p);
    }
    EXPECT_TRUE(same_state(rng.p, twin.p)) << "method " << m;
  }
  for (int m = 0; m < 7; ++m) {  // no slots at all
    Fixture f(Trains{});
    Rng rng(1, 0, 0.5);
    f.dst = sur_tab[m](f.src, rng.p, nullptr, 0.0, 10.0, 1.0);
    ASSERT_NE(f.dst, nullptr) << "method " << m;
    EXPECT_EQ(f.dst->cnt, 0);
  }
}

TEST(Surrogate, KernelPoolIsBuiltOnceInTheSource) {
  Fixture f(kData);
  ASSERT_EQ(f.src->pool, nullptr);
  ASSERT_EQ(tns_buildpool(f.src), 0);
  double* pool = f.src->pool;
  ASSERT_NE(pool, nullptr);
  std::vector<double> expect;
  for (auto& t : kData) expect.insert(expect.end(), t.begin(), t.end());
  ASSERT_EQ(std::vector<double>(pool, pool + expect.size()), expect);
  EXPECT_EQ(pool[expect.size()], TRN_INF);
  ASSERT_EQ(tns_buildpool(f.src), 0);
  Rng rng(2, 0, 0.1);
  f.dst = tns_kernest(f.src, rng.p, nullptr, kBeg, kEnd, 1.0);
  ASSERT_NE(f.dst, nullptr);
  EXPECT_EQ(f.src->pool, pool);  // reused, not rebuilt
}

}  // namespace
