// Basic and filtered search against brute-force enumeration: every subset of
// a small train database gets its support from the reference measures, and
// the frequent, closed and maximal sets derived from those supports must be
// exactly what the searches deliver through the reporter.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "brute_support.h"
#include "fixture.h"
#include "engine/search.h"
#include "engine/tesmira.h"
#include "engine/support.h"
#include "util/interrupt.h"
#include "report/report.h"
#include "trains/train.h"

using namespace tsm;

namespace {

using brute::Times;
using DB = std::vector<Times>;

using fixture::Collector;
using fixture::Found;
using fixture::Ids;
using fixture::make_set;
using Result = std::vector<Found>;

std::string show(const Result& r) {
  std::ostringstream os;
  for (const auto& f : r) {
    PrintTo(f, &os);
    os << " ";
  }
  return os.str();
}

struct Params {
  int target = TSM_ALL;
  unsigned mode = TSM_PERFECT | TSM_REORDER;
  int zmin = 1, zmax = ISR_ZMAX;
  double supp = 1.0, mix = 0.0, width = 1.0;
};

std::string show(const Params& p, int algo) {
  std::ostringstream os;
  os << "algo " << algo << " target " << p.target << " mode 0x" << std::hex << p.mode << std::dec
     << " z [" << p.zmin << "," << p.zmax << "] supp " << p.supp << " mix " << p.mix
     << " width " << p.width;
  return os.str();
}

// Runs one search through the miner (create, attach data and reporter,
// mine, delete) and returns tsm_mine's result; the delivered sets go to col.
int run(const DB& db, const Params& p, int algo, Collector* col) {
  TrainSet* ts = make_set(db);
  if (!ts) return -100;
  Miner* m = tsm_create(p.target, p.zmin, p.zmax, algo, static_cast<int>(p.mode), p.width,
                        p.supp, p.mix);
  if (!m) {
    tns_delete(ts, 1);
    return -100;
  }
  int r = tsm_data(m, ts, 0);
  ItemSetReporter* rep = isr_createx(ts->ib, 0);
  if (r != 0 || !rep) {
    tsm_delete(m, 1);
    return -100;
  }
  r = tsm_report(m, rep);
  // The repository searches renumber the items; the sets name them by their
  // index in the database.
  col->attach(rep, Ids::database);
  if (r == 0) r = isr_setup(rep);
  if (r == 0) r = tsm_mine(m);
  if (algo <= TSM_FILTER) {
    EXPECT_EQ(m->work, nullptr) << "scratch pointers left behind";
    if (r == 0) {
      EXPECT_EQ(rep->cnt, 0) << "reporter's set not unwound";
    }
  }
  tsm_delete(m, 1);
  std::sort(col->sets.begin(), col->sets.end());
  return r;
}

// Supports of all non-empty subsets (bit i of the mask: item i).
struct Reference {
  int n;
  std::vector<double> s;

  Reference(const DB& db, double w, double mix) : n(static_cast<int>(db.size())), s(1u << n, 0) {
    for (unsigned mask = 1; mask < s.size(); ++mask) {
      DB sub;
      for (int i = 0; i < n; ++i)
        if (mask >> i & 1) sub.push_back(db[i]);
      double v = brute::ref_overlap(sub, w);
      if (mix > 0) v = (1 - mix) * v + mix * brute::ref_count(sub, w);
      s[mask] = v;
    }
  }

  // Is there a proper superset of mask whose support is at least lim?
  bool superset_reaches(unsigned mask, double lim) const {
    const unsigned rest = (static_cast<unsigned>(s.size()) - 1) & ~mask;
    for (unsigned sub = rest; sub; sub = (sub - 1) & rest)
      if (s[mask | sub] >= lim) return true;
    return false;
  }

  Result expected(const Params& p) const {
    Result r;
    for (unsigned mask = 1; mask < s.size(); ++mask) {
      const int z = std::popcount(mask);
      if (s[mask] < p.supp || z < p.zmin || z > p.zmax) continue;
      if (p.target == TSM_CLOSED && superset_reaches(mask, s[mask])) continue;
      if (p.target == TSM_MAXIMAL && superset_reaches(mask, p.supp)) continue;
      Found f{{}, s[mask]};
      for (int i = 0; i < n; ++i)
        if (mask >> i & 1) f.items.push_back(i);
      r.push_back(f);
    }
    std::sort(r.begin(), r.end());
    return r;
  }
};

// A database of n trains on a grid of 0.25 (all arithmetic exact for a width
// of 1): planted coincidences of random item groups, background events, and
// some trains that copy (or copy and extend) another one, which makes
// perfect extensions and equal supports common.  jitter 0 plants exactly
// equal times.
DB random_db(std::mt19937& gen, int n, double jitter) {
  std::uniform_real_distribution<double> u(0, 1);
  auto grid = [](double x) { return std::round(x * 4) / 4; };
  DB db(n);
  for (int g = 0; g < 4; ++g) {
    std::vector<int> members;
    for (int i = 0; i < n; ++i)
      if (u(gen) < 0.45) members.push_back(i);
    const int occ = 3 + static_cast<int>(u(gen) * 5);
    for (int o = 0; o < occ; ++o) {
      const double t = grid(u(gen) * 40);
      for (int i : members)
        if (u(gen) < 0.9) db[i].push_back(grid(t + (u(gen) - 0.5) * 2 * jitter));
    }
  }
  for (auto& t : db) {
    const int noise = static_cast<int>(u(gen) * 8);
    for (int i = 0; i < noise; ++i) t.push_back(grid(u(gen) * 40));
  }
  for (int i = 1; i < n; ++i) {
    const double r = u(gen);
    const int src = static_cast<int>(u(gen) * i);
    if (r < 0.15) {
      db[i] = db[src];
    } else if (r < 0.25) {
      db[i] = db[src];
      db[i].push_back(grid(u(gen) * 40));
    }
  }
  for (auto& t : db) std::sort(t.begin(), t.end());
  return db;
}

void compare_all(unsigned seed, int rounds, double width, double jitter,
                 std::initializer_list<double> mixes, std::initializer_list<double> supps,
                 std::initializer_list<int> algos = {TSM_BASIC, TSM_FILTER},
                 std::initializer_list<unsigned> modes = {TSM_PERFECT | TSM_REORDER, TSM_PERFECT,
                                                          TSM_REORDER, 0}) {
  std::mt19937 gen(seed);
  const std::pair<int, int> zranges[] = {{1, ISR_ZMAX}, {2, 3}, {1, 2}};
  int large = 0;
  for (int r = 0; r < rounds; ++r) {
    const int n = 6 + static_cast<int>(gen() % 5);
    const DB db = random_db(gen, n, jitter);
    for (double mix : mixes) {
      const Reference ref(db, width, mix);
      for (double supp : supps) {
        Params p;
        p.supp = supp;
        p.mix = mix;
        p.width = width;
        p.target = TSM_MAXIMAL;
        for (const auto& f : ref.expected(p)) large += f.items.size() >= 3;
        for (int target : {TSM_ALL, TSM_CLOSED, TSM_MAXIMAL})
          for (unsigned mode : modes)
            for (auto [zmin, zmax] : zranges) {
              p.target = target;
              p.mode = mode;
              p.zmin = zmin;
              p.zmax = zmax;
              const Result want = ref.expected(p);
              for (int algo : algos) {
                Collector col;
                ASSERT_EQ(run(db, p, algo, &col), 0) << show(p, algo);
                ASSERT_EQ(col.sets, want) << show(p, algo) << " round " << r;
              }
            }
      }
    }
  }
  EXPECT_GT(large, rounds) << "databases too sparse to give sets of 3 or more items";
}

TEST(Search, MatchesBruteForceOverlapSupport) {
  compare_all(2024, 12, 1.0, 0.5, {0.0}, {1.0, 2.0, 3.25});
}

TEST(Search, MatchesBruteForceMixedSupport) {
  compare_all(77, 12, 1.0, 0.5, {0.5}, {1.5, 2.5});
}

// tsm_mine dispatches every algorithm code, including the repository
// searches and the alias 4, to a search that finds the same sets.
TEST(Search, EveryAlgorithmCodeFindsTheSameSets) {
  compare_all(404, 4, 1.0, 0.5, {0.0, 0.5}, {2.0}, {TSM_CMREPO, TSM_ISECT, 4},
              {TSM_DEFAULT, TSM_DEFAULT & ~TSM_PERFECT, TSM_DEFAULT | TSM_CMFILTER});
}

// Width 0: the overlap support is 0, so only the coincidence count of
// exactly equal times can make a set frequent.
TEST(Search, WidthZeroFindsOnlyExactCoincidencesThroughTheCount) {
  compare_all(5, 6, 0.0, 0.0, {0.0, 0.5}, {1.0, 2.0});
  std::mt19937 gen(5);
  const DB db = random_db(gen, 8, 0.0);
  Params p;
  p.width = 0;
  p.supp = 0.5;
  for (int algo : {TSM_BASIC, TSM_FILTER}) {
    Collector col;
    EXPECT_EQ(run(db, p, algo, &col), 0);
    EXPECT_TRUE(col.sets.empty()) << show(col.sets);
    p.mix = 0.5;
    Collector mixed;
    EXPECT_EQ(run(db, p, algo, &mixed), 0);
    EXPECT_FALSE(mixed.sets.empty());
    p.mix = 0;
  }
}

// Two identical trains: with perfect extensions the second tried is a
// perfect extension of the first; without, the pair is a child and the
// single items are not closed.  Either way one closed set holds both.
TEST(Search, IdenticalTrainsGiveOneClosedSet) {
  const DB db = {{1, 5, 9}, {1, 5, 9}, {3}};  // the third is infrequent
  for (unsigned mode : {TSM_PERFECT, 0u})
    for (int algo : {TSM_BASIC, TSM_FILTER}) {
      Params p;
      p.target = TSM_CLOSED;
      p.supp = 2;
      p.mode = mode;
      Collector col;
      ASSERT_EQ(run(db, p, algo, &col), 0);
      EXPECT_EQ(col.sets, (Result{{{0, 1}, 3.0}})) << show(p, algo);
    }
}

TEST(Search, MinimumAboveEveryTrainFindsNothing) {
  const DB db = {{1, 2, 3}, {1, 2, 3}};
  Params p;
  p.supp = 3.5;
  for (int algo : {TSM_BASIC, TSM_FILTER}) {
    Collector col;
    EXPECT_EQ(run(db, p, algo, &col), 0);
    EXPECT_TRUE(col.sets.empty());
  }
  const DB none = {};
  for (int algo : {TSM_BASIC, TSM_FILTER}) {
    Collector col;
    EXPECT_EQ(run(none, Params{}, algo, &col), 0);
    EXPECT_TRUE(col.sets.empty());
  }
}

// An interrupt before the run stops it at the root; one raised at the first
// delivery (a leaf of the first branch) unwinds the whole recursion.  Either
// way the result is -1 and all scratch memory is released (checked by the
// leak sanitizer and by run()).
TEST(Search, InterruptUnwindsWithMinusOne) {
  std::mt19937 gen(31);
  const DB db = random_db(gen, 9, 0.5);
  for (int target : {TSM_ALL, TSM_CLOSED, TSM_MAXIMAL})
    for (int algo : {TSM_BASIC, TSM_FILTER}) {
      Params p;
      p.target = target;
      sig_abort(-1);
      Collector before;
      EXPECT_EQ(run(db, p, algo, &before), -1) << show(p, algo);
      EXPECT_TRUE(before.sets.empty());
      sig_abort(0);

      Collector full;
      ASSERT_EQ(run(db, p, algo, &full), 0);
      ASSERT_GT(full.sets.size(), 1u);
      Collector during;
      during.abort_after = 1;
      EXPECT_EQ(run(db, p, algo, &during), -1) << show(p, algo);
      EXPECT_LT(during.sets.size(), full.sets.size());
      sig_abort(0);
    }
}

}  // namespace

namespace {

TEST(Miner, CreationNormalisesParameters) {
  constexpr int D = static_cast<int>(TSM_DEFAULT);
  constexpr int NR = static_cast<int>(TSM_DEFAULT & ~TSM_REORDER);
  struct Case {
    int target, algo, mode;
    double supp, mix;
    int want_target, want_algo, want_mode;
    double want_supp;
  } cases[] = {
      {0x101, 0, D, 2.0, 0, TSM_CLOSED, 0, D, 2.0},     // closed permutations act as closed
      {0x202, 1, D, 0.0, 0, TSM_MAXIMAL, 1, D, 1.0},    // codes 0 and 1 keep the reorder bit
      {0x100, 2, D, -3.0, 0, TSM_ALL, 2, D, 1.0},       // target all keeps it
      {1, 2, D, 1.5, 0, TSM_CLOSED, 2, NR, 1.5},
      {2, 3, D, 1.5, 0, TSM_MAXIMAL, 3, NR, 1.5},
      {0, 3, D, 1.5, 0.5, TSM_ALL, 2, D, 1.5},          // mixed support: repository search
      {1, 3, D, 1.5, 0.5, TSM_CLOSED, 2, NR, 1.5},
      {0, 4, D, 1.5, 0, TSM_ALL, 2, D, 1.5},            // code 4 runs as 2
      {2, 4, D, 1.5, 0, TSM_MAXIMAL, 2, NR, 1.5},
  };
  for (const auto& c : cases) {
    Miner* m = tsm_create(c.target, 2, 7, c.algo, c.mode, 0.25, c.supp, c.mix);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->target, c.want_target) << "target " << c.target << " algo " << c.algo;
    EXPECT_EQ(m->algo, c.want_algo) << "target " << c.target << " algo " << c.algo;
    EXPECT_EQ(m->mode, static_cast<unsigned>(c.want_mode)) << "target " << c.target << " algo " << c.algo;
    EXPECT_EQ(m->supp, c.want_supp);
    EXPECT_EQ(m->width, 0.25);
    EXPECT_EQ(m->mix, c.mix);
    EXPECT_EQ(m->zmin, 2);
    EXPECT_EQ(m->zmax, 7);
    EXPECT_EQ(m->trains, nullptr);
    EXPECT_EQ(m->report, nullptr);
    EXPECT_EQ(m->cmfadd, nullptr);
    tsm_delete(m, 1);
  }
}

TEST(Miner, DataSortsAndRenumbersForTheRepositorySearches) {
  // Item 0 has the fewest events, item 2 the most; times arrive unsorted.
  const DB db = {{7}, {3, 1}, {9, 2, 5}};
  struct Case {
    int algo, flags;
    std::vector<int> counts;  // event count per slot after tsm_data
  } cases[] = {
      {TSM_BASIC, 0, {1, 2, 3}}, {TSM_FILTER, 0, {1, 2, 3}}, {TSM_CMREPO, 0, {3, 2, 1}},
      {TSM_ISECT, 0, {3, 2, 1}}, {TSM_ISECT, 1, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    TrainSet* ts = make_set(db);
    ASSERT_NE(ts, nullptr);
    Miner* m = tsm_create(0, 1, ISR_ZMAX, c.algo, TSM_DEFAULT, 1, 1, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(tsm_data(m, ts, c.flags), 0);
    EXPECT_EQ(m->trains, ts);
    for (int k = 0; k < ts->cnt; ++k) {
      const SpikeTrain* t = ts->trains[k];
      EXPECT_EQ(t->cnt, c.counts[k]) << "algo " << c.algo << " slot " << k;
      EXPECT_EQ(t->item, k);
      EXPECT_TRUE(std::is_sorted(t->times, t->times + t->cnt));
    }
    tsm_delete(m, 1);
  }
}

TEST(Miner, ReportConfiguresTheReporter) {
  const DB db = {{1, 2}, {1, 2}};
  struct Case {
    int algo, target;
    bool repo;
  } cases[] = {
      {TSM_BASIC, TSM_CLOSED, false}, {TSM_FILTER, TSM_MAXIMAL, false},
      {TSM_CMREPO, TSM_ALL, false},   {TSM_ISECT, TSM_CLOSED, true},
      {TSM_CMREPO, TSM_MAXIMAL, true},
  };
  for (const auto& c : cases) {
    TrainSet* ts = make_set(db);
    Miner* m = tsm_create(c.target, 2, 5, c.algo, TSM_DEFAULT, 1, 1.5, 0);
    ASSERT_TRUE(ts && m);
    ASSERT_EQ(tsm_data(m, ts, 0), 0);
    ItemSetReporter* rep = isr_createx(ts->ib, 0);
    ASSERT_NE(rep, nullptr);
    ASSERT_EQ(tsm_report(m, rep), 0);
    EXPECT_EQ(m->report, rep);
    EXPECT_EQ(rep->repo != nullptr, c.repo) << "algo " << c.algo << " target " << c.target;
    EXPECT_EQ(rep->target, c.target);
    EXPECT_EQ(rep->smin, 1.5);
    EXPECT_EQ(rep->smax, TRN_INF);
    EXPECT_EQ(rep->zmin, 2);
    EXPECT_EQ(rep->zmax, 5);
    EXPECT_EQ(rep->supps[0], 1.0);
    EXPECT_EQ(rep->wgts[0], 1.0);
    tsm_delete(m, 1);
  }
}

// The exchange makes the reporter's minimum the minimum similarity.
TEST(Miner, WoxSetsTheMinimumByTheExchangeBit) {
  const DB db = {{1, 2, 3}, {1, 2, 3}, {5}};
  for (bool exchange : {true, false}) {
    TrainSet* ts = make_set(db);
    const unsigned mode = exchange ? (TSM_DEFAULT | TSM_EXCHANGE) : TSM_DEFAULT;
    Miner* m = tsm_create(TSM_CLOSED, 1, ISR_ZMAX, TSM_ISECT, static_cast<int>(mode), 1, 1.5, 0);
    ASSERT_TRUE(ts && m);
    ASSERT_EQ(tsm_data(m, ts, 0), 0);
    ItemSetReporter* rep = isr_createx(ts->ib, 0);
    ASSERT_EQ(tsm_report(m, rep), 0);
    ASSERT_EQ(isr_setup(rep), 0);
    const double params[8] = {};
    EXPECT_EQ(tsm_wox(m, 1, params, 0.2, -TRN_INF, TRN_INF), 0);
    EXPECT_EQ(rep->smin, exchange ? 0.2 : 1.5);
    tsm_delete(m, 1);
  }
}

// A shallow delete leaves the train set and the reporter to the caller (the
// leak sanitizer checks that the deep delete releases both).
TEST(Miner, ShallowDeleteLeavesDataAndReporter) {
  TrainSet* ts = make_set({{1, 2}, {3}});
  Miner* m = tsm_create(0, 1, ISR_ZMAX, TSM_BASIC, TSM_DEFAULT, 1, 1, 0);
  ASSERT_TRUE(ts && m);
  ASSERT_EQ(tsm_data(m, ts, 0), 0);
  ItemSetReporter* rep = isr_createx(ts->ib, 0);
  ASSERT_EQ(tsm_report(m, rep), 0);
  tsm_delete(m, 0);
  EXPECT_EQ(tns_min(ts, 1), 1.0);
  EXPECT_EQ(rep->smin, 1.0);
  isr_delete(rep, 0);
  tns_delete(ts, 1);
}

}  // namespace
