// Cover-similarity search: the similarity measures and the generic measure's
// coefficient rewriting, and the search against brute force: every reported
// set with its overlap support s and its similarity computed from s, the
// union length r and the recording length n of influence maps clipped to
// the recording range.
#include "engine/simrepo.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "cover_ref.h"
#include "fixture.h"
#include "engine/search.h"
#include "util/interrupt.h"

using namespace tsm;

namespace {

using cover::Coverage;
using fixture::DB;
using fixture::Found;
using fixture::MinerRun;

constexpr double kInf = INFINITY;
constexpr double kDefaults[8] = {1, 0, 0, 0, 0, -1, 1, 0};

// The measures written from their definitions, with q = r - s and
// z = n - r; code 12 is the user's generic form
// (c0 s + c1 z + c2 n + c3 t) / (c4 s + c5 z + c6 n + c7 t), t = sqrt(s r).
double ref_sim(int code, const double* c, double s, double r, double n) {
  const double q = r - s, z = n - r;
  switch (code) {
    case 1: return s / n;
    case 2: return q > 0 ? s / q : kInf;
    case 3: return s / r;
    case 4: return 2 * s / (s + r);
    case 5: return s / (2 * r - s);
    case 6: return (s + z) / n;
    case 7: return (s + z / 2) / n;
    case 8: return (s + z) / (n + q);
    case 9: return 2 * (s + z) / (n + s + z);
    case 10: return q > 0 ? (s + z) / q : kInf;
    case 11: return (s + std::sqrt(s * z)) / (r + std::sqrt(s * z));
    default: {
      const double t = std::sqrt(s * r);
      const double num = c[0] * s + c[1] * z + c[2] * n + c[3] * t;
      const double den = c[4] * s + c[5] * z + c[6] * n + c[7] * t;
      return std::fabs(den) <= DBL_MIN ? kInf : num / den;
    }
  }
}

bool same_sim(double a, double b) {
  if (std::isinf(a) || std::isinf(b)) return a == b;
  return std::fabs(a - b) <= 1e-12 * std::max(1.0, std::fabs(b));
}

TEST(CoverMeasures, GenericCoefficientsSelectVariant) {
  struct Case {
    const char* name;
    double c[8];
    double g[8];
    SimFn variant;
  } cases[] = {
      {"defaults: Jaccard", {1, 0, 0, 0, 0, -1, 1, 0}, {1, 0, 0, 0, 0, 1, 0, 0}, generic_3},
      {"root term above", {1, 0, 0, 1, 0, -1, 1, 0}, {1, 0, 0, 1, 0, 1, 0, 0}, generic_0},
      {"root term below", {1, 0, 0, 0, 0, -1, 1, 2}, {1, 0, 0, 0, 0, 1, 0, 2}, generic_0},
      {"n term", {1, 0, 1, 0, 0, -1, 1, 0}, {1, 0, 1, 0, 0, 1, 0, 0}, generic_1},
      {"z term cancelled in n", {1, 1, -1, 0, 0, -1, 1, 0}, {1, -1, 0, 0, 0, 1, 0, 0}, generic_2},
      {"z term kept in n", {1, 1, 0, 0, 0, -1, 1, 0}, {1, -1, 1, 0, 0, 1, 0, 0}, generic_1},
      {"subnormal counts as zero", {1, 0, 0, 1e-310, 0, -1, 1, 0}, {1, 0, 0, 1e-310, 0, 1, 0, 0},
       generic_3},
  };
  for (const Case& c : cases) {
    double g[8];
    EXPECT_EQ(sim_generic(g, c.c), c.variant) << c.name;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(g[i], c.g[i]) << c.name << " g" << i;
  }
  EXPECT_EQ(simfns[SIM_GENERIC], generic_0);
}

// Every variant equals the full form where its dropped terms are zero, and
// a vanishing denominator gives +infinity.
TEST(CoverMeasures, GenericVariantsAgreeAndGuardTheDenominator) {
  const double g[8] = {1.5, -0.5, 0, 0, 0.25, 1, 0.125, 0};
  for (double s : {0.5, 2.0})
    for (double r : {2.0, 3.5}) {
      const double full = generic_0(g, s, r, 10.0);
      EXPECT_EQ(generic_1(g, s, r, 10.0), full);
      EXPECT_EQ(generic_2(g, s, r, 10.0), full);
    }
  const double h[8] = {2, 0, 0, 0, 0.5, 0, 0, 0};
  EXPECT_EQ(generic_3(h, 3, 4, 10), 4.0);
  const double zero[8] = {1, 1, 1, 1, 0, 0, 0, 0};
  for (SimFn f : {generic_0, generic_1, generic_2, generic_3}) EXPECT_EQ(f(zero, 1, 2, 3), kInf);
}

// ---------------------------------------------------------------------------
// Search against brute force
// ---------------------------------------------------------------------------

struct Measure {
  int code;
  std::vector<double> c;  // generic coefficients (code 12)
};

std::string show(const Measure& m) {
  std::string s = "measure " + std::to_string(m.code);
  for (double x : m.c) {
    s += ' ';
    s += std::to_string(x);
  }
  return s;
}

// What the search must deliver for target all: the sets x1 > x2 > ... > xk
// (the order in which items are added) such that, for every depth m, each
// set of the first m - 1 items plus one of the later items x_j (j >= m)
// reaches the minimum support and the minimum similarity (those are the
// records from which the search builds the deeper levels).
struct Expected {
  std::vector<int> items;
  double s, sim;
};

std::vector<Expected> expected(const TrainSet* ts, double w, double beg, double end,
                               const Measure& m, double supp, double simmin) {
  const Coverage cov(ts, w, beg, end);
  const double n = (end - beg) / w;
  const std::uint32_t all = (1u << ts->cnt) - 1;
  std::vector<double> s(all + 1), sim(all + 1);
  for (std::uint32_t x = 1; x <= all; ++x) {
    s[x] = cov.isect(x) / w;
    sim[x] = ref_sim(m.code, m.c.data(), s[x], cov.unite(x) / w, n);
  }
  auto passes = [&](std::uint32_t x) { return s[x] >= supp && sim[x] >= simmin; };
  std::vector<Expected> v;
  for (std::uint32_t x = 1; x <= all; ++x) {
    std::vector<int> desc = cover::items_of(x);
    std::reverse(desc.begin(), desc.end());
    bool found = true;
    std::uint32_t prefix = 0;
    for (std::size_t d = 0; d < desc.size() && found; ++d) {
      for (std::size_t j = d; j < desc.size() && found; ++j)
        found = passes(prefix | 1u << desc[j]);
      prefix |= 1u << desc[d];
    }
    if (found) v.push_back({cover::items_of(x), s[x], sim[x]});
  }
  std::sort(v.begin(), v.end(),
            [](const Expected& a, const Expected& b) { return a.items < b.items; });
  return v;
}

TEST(CoverSearch, MatchesBruteForceForEveryMeasure) {
  std::vector<Measure> measures;
  for (int code = 1; code <= 11; ++code) measures.push_back({code, {kDefaults, kDefaults + 8}});
  for (const std::vector<double>& c : std::vector<std::vector<double>>{
           {1, 0, 0, 0, 0, -1, 1, 0},   // Jaccard
           {2, 0, 0, 0, 0, -1, 1, 0},   // twice Jaccard
           {1, 0, 0, 1, 0, -1, 1, 1},   // root terms
           {1, 0, 1, 0, 0, -1, 1, 0},   // n term
           {1, 1, -1, 0, 0, -1, 1, 0},  // r term in the numerator: negative values
           {1, 0, 0, 0, 0, 0, 0, 0},    // denominator 0: +infinity everywhere
       })
    measures.push_back({SIM_GENERIC, c});

  std::mt19937 gen(777);
  int checked = 0;
  for (int round = 0; round < 8; ++round) {
    const DB db = cover::random_db(gen, 5 + round % 4, 12.0);
    const double w = (round % 2) ? 1.0 : 0.5;
    const double supp = (round % 3) ? 1.0 : 2.0;
    double tmin = kInf, tmax = -kInf;
    for (const auto& t : db)
      for (double x : t) tmin = std::min(tmin, x), tmax = std::max(tmax, x);
    // The default range from the data, and a narrower one that cuts off
    // events (regions wholly outside it must contribute nothing).
    const std::pair<double, double> ranges[] = {{-kInf, kInf},
                                                {std::floor(tmin) + 2, std::ceil(tmax) - 2}};
    for (auto [beg, end] : ranges)
      for (const Measure& m : measures)
        for (double simmin : {0.0, 0.3})
          for (unsigned exchange : {0u, TSM_EXCHANGE}) {
            MinerRun run(db, TSM_ALL, TSM_ISECT, TSM_DEFAULT | exchange, w, supp);
            ASSERT_EQ(run.wox(m.code, m.c.data(), simmin, beg, end), 0);
            const double b = std::isfinite(beg) ? beg : std::floor(tmin);
            const double e = std::isfinite(end) ? end : std::ceil(tmax);
            const auto expect = expected(run.trains(), w, b, e, m, supp, simmin);
            const auto found = run.sorted();
            const std::string where = show(m) + " round " + std::to_string(round) +
                                      " simmin " + std::to_string(simmin) + " range " +
                                      std::to_string(b) + ".." + std::to_string(e) +
                                      (exchange ? " exchanged" : "");
            ASSERT_EQ(found.size(), expect.size()) << where;
            for (std::size_t i = 0; i < found.size(); ++i) {
              ASSERT_EQ(found[i].items, expect[i].items) << where;
              const double s = exchange ? found[i].wgt : found[i].supp;
              const double sim = exchange ? found[i].supp : found[i].wgt;
              EXPECT_EQ(s, expect[i].s) << where;
              EXPECT_TRUE(same_sim(sim, expect[i].sim))
                  << where << ": " << sim << " vs " << expect[i].sim;
            }
            checked += static_cast<int>(found.size());
          }
  }
  EXPECT_GT(checked, 1000);
}

// Closed sets by overlap support with a similarity that never prunes
// (Jaccard, minimum 0): the reporter's repository decides.  Without a
// repository (algorithm codes 0 and 1) a closed target filters nothing.
TEST(CoverSearch, ClosedTargetUsesTheRepository) {
  std::mt19937 gen(31);
  for (int round = 0; round < 10; ++round) {
    const DB db = cover::random_db(gen, 7, 12.0);
    MinerRun closed(db, TSM_CLOSED, TSM_ISECT, TSM_DEFAULT, 1.0, 1.0);
    ASSERT_EQ(closed.wox(3, kDefaults, 0.0, -kInf, kInf), 0);
    MinerRun plain(db, TSM_CLOSED, TSM_FILTER, TSM_DEFAULT, 1.0, 1.0);
    ASSERT_EQ(plain.wox(3, kDefaults, 0.0, -kInf, kInf), 0);

    double tmin = kInf, tmax = -kInf;
    for (const auto& t : db)
      for (double x : t) tmin = std::min(tmin, x), tmax = std::max(tmax, x);
    const Coverage cov(closed.trains(), 1.0, std::floor(tmin), std::ceil(tmax));
    const std::uint32_t all = (1u << db.size()) - 1;
    std::vector<std::vector<int>> want_closed, want_all;
    for (std::uint32_t x = 1; x <= all; ++x) {
      const double s = cov.isect(x);
      if (s < 1.0) continue;
      want_all.push_back(cover::items_of(x));
      bool keep = true;
      for (std::size_t y = 0; y < db.size() && keep; ++y)
        if (!(x >> y & 1u) && cov.isect(x | 1u << y) >= s) keep = false;
      if (keep) want_closed.push_back(cover::items_of(x));
    }
    std::sort(want_closed.begin(), want_closed.end());
    std::sort(want_all.begin(), want_all.end());
    std::vector<std::vector<int>> got_closed, got_all;
    for (const Found& f : closed.sorted()) got_closed.push_back(f.items);
    // The filtered search keeps the original numbering; the count suffices.
    for (const Found& f : plain.sorted()) got_all.push_back(f.items);
    EXPECT_EQ(got_closed, want_closed) << "round " << round;
    EXPECT_EQ(got_all.size(), want_all.size()) << "round " << round;
  }
}

TEST(CoverSearch, IdenticalTrains) {
  // Range [1, 5] from the data; the regions [1, 2], [2.5, 3.5], [4, 5] lie
  // inside it: s = r = 3, n = 4.
  const DB db = {{1.5, 3, 4.5}, {1.5, 3, 4.5}};
  struct Case {
    int code;
    double pair, single;  // similarity of the pair and of a single item
  } cases[] = {
      {3, 1.0, 1.0},    // Jaccard: s = r
      {4, 1.0, 1.0},    // Dice
      {5, 1.0, 1.0},    // Sokal & Sneath 1
      {2, kInf, kInf},  // Kulczynski: q = 0
      {10, kInf, kInf}, // Sokal & Sneath 3
      {1, 0.75, 0.75},  // Russel & Rao: s / n
  };
  for (const Case& c : cases) {
    MinerRun run(db, TSM_ALL, TSM_ISECT, TSM_DEFAULT, 1.0, 1.0);
    ASSERT_EQ(run.wox(c.code, kDefaults, 0.0, -kInf, kInf), 0);
    const auto found = run.sorted();
    ASSERT_EQ(found.size(), 3u) << c.code;
    for (const Found& f : found) {
      EXPECT_EQ(f.supp, 3.0) << c.code;
      EXPECT_EQ(f.wgt, f.items.size() == 2 ? c.pair : c.single) << c.code;
    }
  }
}

// Events cut off by the range contribute nothing: of the train 0, 5, 10
// with width 2 only [4, 6] remains in [4, 6], so s = r = 1 and n = 1.
TEST(CoverSearch, RangeCutsOffEvents) {
  const DB db = {{0, 5, 10}};
  MinerRun run(db, TSM_ALL, TSM_ISECT, TSM_DEFAULT, 2.0, 0.5);
  ASSERT_EQ(run.wox(1, kDefaults, 0.0, 4.0, 6.0), 0);
  ASSERT_EQ(run.sets.size(), 1u);
  EXPECT_EQ(run.sets[0].supp, 1.0);
  EXPECT_EQ(run.sets[0].wgt, 1.0);
  EXPECT_EQ(run.miner->nwin, 1.0);
}

TEST(CoverSearch, ExchangeMovesTheMinimumToTheSimilarity) {
  const DB db = {{1, 3, 5, 7}, {1, 3, 5, 7.5}, {20}};
  MinerRun run(db, TSM_ALL, TSM_ISECT, TSM_DEFAULT | TSM_EXCHANGE, 1.0, 1.0);
  ASSERT_EQ(run.wox(3, kDefaults, 0.8, 0.0, 30.0), 0);
  EXPECT_EQ(run.miner->report->smin, 0.8);
  // Singles have similarity 1, the pair 3.5 / 4.5 < 0.8 is pruned; the
  // single of one event (s = 1) passes the support threshold.
  const auto found = run.sorted();
  ASSERT_EQ(found.size(), 3u);
  for (const Found& f : found) {
    EXPECT_EQ(f.items.size(), 1u);
    EXPECT_EQ(f.supp, 1.0);  // the similarity
  }
}

TEST(CoverSearch, NothingToFind) {
  struct Case {
    const char* name;
    DB db;
    double width, supp;
  } cases[] = {
      {"width 0: every region has length 0", {{1, 2, 3}, {1, 2, 3}}, 0.0, 0.5},
      {"support above every train's size", {{1, 2}, {1, 2, 3}}, 1.0, 4.0},
      {"no trains", {}, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    MinerRun run(c.db, TSM_ALL, TSM_ISECT, TSM_DEFAULT, c.width, c.supp);
    EXPECT_EQ(run.wox(3, kDefaults, 0.0, -kInf, kInf), 0) << c.name;
    EXPECT_TRUE(run.sets.empty()) << c.name;
  }
}

TEST(CoverSearch, InterruptUnwindsWithMinusOne) {
  std::mt19937 gen(8);
  MinerRun run(cover::random_db(gen, 8, 12.0), TSM_CLOSED, TSM_ISECT, TSM_DEFAULT, 1.0, 1.0);
  sig_abort(1);
  const int r = run.wox(3, kDefaults, 0.0, -kInf, kInf);
  sig_abort(0);
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(run.sets.empty());
}

}  // namespace
