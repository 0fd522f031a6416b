// Overlap support and coincidence count against hand-computed values and
// against brute-force references on seeded random data: the overlap support
// as the length of the intersection of the influence maps (interval
// arithmetic), the count by the greedy sweep written out directly.
#include "engine/support.h"

#include "brute_support.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

using namespace tsm;

namespace {

using brute::Times;
using brute::ref_count;
using brute::ref_overlap;

// Trains built from time lists, each sorted, owned by a train set.
struct Trains {
  TrainSet* set;
  std::vector<SpikeTrain*> p;
  explicit Trains(const std::vector<Times>& ts) : set(fixture::make_set(ts)) {
    EXPECT_NE(set, nullptr);
    if (!set) return;
    tns_sort(set, 1);
    p.assign(set->trains, set->trains + set->cnt);
  }
  ~Trains() {
    if (set) tns_delete(set, 1);
  }
  Trains(const Trains&) = delete;
  Trains& operator=(const Trains&) = delete;
  int k() const { return static_cast<int>(p.size()); }
};

double overlap_of(const Trains& t, double w) {
  std::vector<const double*> cur(t.p.size(), nullptr);
  return support(t.p.data(), t.k(), cur.data(), w);
}
double count_of(const Trains& t, double w) {
  std::vector<const double*> cur(t.p.size(), nullptr);
  return intsupp(t.p.data(), t.k(), cur.data(), w);
}

struct Example {
  const char* name;
  std::vector<Times> trains;
  double w;
  double overlap;
  double count;
};

TEST(Support, WorkedExamples) {
  const Example cases[] = {
      {"one train, merged regions", {{0, 0.5, 4}}, 1, 2.5, 3},
      {"one coincidence", {{4}, {4.5}}, 1, 0.5, 1},
      {"spread equal to width", {{4}, {5}}, 1, 0, 1},
      {"second event has no partner", {{4, 4.5}, {4.25}}, 1, 1.0, 1},
      {"empty single train", {{}}, 1, 0, 0},
      {"empty train in a pair", {{1, 2}, {}}, 1, 0, 0},
      {"empty train in a triple", {{1}, {1}, {}}, 1, 0, 0},
      {"three trains, earliest dropped", {{0, 1}, {0.5, 1.2}, {0.9, 5}}, 1, 1.0, 1},
      {"four coincidences", {{0, 10, 20, 30}, {0.5, 10.5, 20.5, 30.5}}, 1, 2.0, 4},
      // Width 0: regions of length 0, so the overlap is 0 (never NaN); the
      // count finds the events with equal times.
      {"width 0, one train", {{1, 2}}, 0, 0, 2},
      {"width 0, pair", {{1, 2, 3}, {1, 2.5, 3}}, 0, 0, 2},
      {"width 0, triple", {{1, 2}, {1, 2}, {0, 2}}, 0, 0, 1},
  };
  for (const auto& c : cases) {
    Trains t(c.trains);
    EXPECT_DOUBLE_EQ(overlap_of(t, c.w), c.overlap) << c.name;
    EXPECT_DOUBLE_EQ(count_of(t, c.w), c.count) << c.name;
  }
}

TEST(Support, MixedSupportCombinesBothMeasures) {
  Trains t({{0, 10, 20, 30}, {0.5, 10.5, 20.5, 30.5}});  // overlap 2, count 4
  std::vector<const double*> cur(2);
  EXPECT_DOUBLE_EQ(mixsupp(t.p.data(), 2, cur.data(), 1, 0.5), 3.0);
  EXPECT_DOUBLE_EQ(mixsupp(t.p.data(), 2, cur.data(), 1, 0), 2.0);
  EXPECT_DOUBLE_EQ(mixsupp(t.p.data(), 2, cur.data(), 1, 1), 4.0);
  // Width 0: only the coincidence count contributes.
  Trains z({{1, 2}, {1, 3}});
  EXPECT_DOUBLE_EQ(mixsupp(z.p.data(), 2, cur.data(), 0, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(mixsupp(z.p.data(), 2, cur.data(), 0, 0), 0.0);
}

// k trains sharing jittered copies of a few pattern times plus noise.  On the
// grid (multiples of 0.25) ties and spreads of exactly w are frequent and all
// arithmetic is exact; off the grid times are continuous.
std::vector<Times> random_set(std::mt19937& gen, int k, double w, bool grid) {
  std::uniform_real_distribution<double> u(0, 1);
  auto snap = [grid](double x) { return grid ? std::round(x * 4) / 4 : x; };
  Times pattern;
  for (int i = 0; i < 12; ++i) pattern.push_back(snap(u(gen) * 100));
  std::vector<Times> ts(k);
  for (auto& t : ts) {
    for (double p : pattern)
      if (u(gen) < 0.85) t.push_back(snap(p + (u(gen) - 0.5) * w));
    int noise = static_cast<int>(u(gen) * 30);
    for (int i = 0; i < noise; ++i) t.push_back(snap(u(gen) * 100));
  }
  return ts;
}

void check_against_reference(int kmin, int kmax, int rounds, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> kd(kmin, kmax);
  int nonzero = 0;
  for (int r = 0; r < rounds; ++r) {
    for (bool grid : {true, false}) {
      const double w = grid ? 1.0 : 0.5 + std::uniform_real_distribution<double>(0, 1)(gen);
      const int k = kd(gen);
      auto ts = random_set(gen, k, w, grid);
      Trains t(ts);
      const double ov = ref_overlap(ts, w), cn = ref_count(ts, w);
      if (grid) {
        ASSERT_EQ(overlap_of(t, w), ov) << "k=" << k << " round " << r;
      } else {
        ASSERT_NEAR(overlap_of(t, w), ov, 1e-9 * (1 + ov)) << "k=" << k << " round " << r;
      }
      ASSERT_EQ(count_of(t, w), cn) << "k=" << k << " round " << r << " grid " << grid;
      nonzero += ov > 0 && cn > 0;
    }
  }
  EXPECT_GT(nonzero, rounds / 2) << "random sets too sparse to exercise the sweep";
}

TEST(Support, LinearScanMatchesReference) { check_against_reference(2, 14, 300, 4711); }

TEST(Support, HeapMatchesReference) { check_against_reference(15, 24, 150, 815); }

TEST(Support, SetOfTwentyIncludingIdenticalTrains) {
  // Duplicated trains produce equal minima everywhere; the heap must give
  // the same result as the reference whatever the tie order.
  std::mt19937 gen(99);
  for (int r = 0; r < 50; ++r) {
    auto ts = random_set(gen, 10, 1.0, true);
    auto dup = ts;
    ts.insert(ts.end(), dup.begin(), dup.end());
    std::shuffle(ts.begin(), ts.end(), gen);
    Trains t(ts);
    ASSERT_EQ(t.k(), 20);
    ASSERT_EQ(overlap_of(t, 1.0), ref_overlap(ts, 1.0));
    ASSERT_EQ(count_of(t, 1.0), ref_count(ts, 1.0));
  }
}

TEST(Support, SiftKeepsHeapOrder) {
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> d(0, 9);
  for (int n = 1; n < 40; ++n) {
    std::vector<double> vals(n);
    for (auto& v : vals) v = d(gen);
    std::vector<const double*> c(n);
    for (int i = 0; i < n; ++i) c[i] = &vals[i];
    for (int i = n / 2 - 1; i >= 0; --i) sift(c.data(), i, n - 1);
    for (int i = 1; i < n; ++i) ASSERT_LE(*c[(i - 1) / 2], *c[i]) << "n=" << n;
    std::vector<const double*> sorted(c);
    std::sort(sorted.begin(), sorted.end());
    std::vector<const double*> orig(n);
    for (int i = 0; i < n; ++i) orig[i] = &vals[i];
    ASSERT_EQ(sorted, orig) << "sift lost or duplicated an entry";
  }
}

}  // namespace
