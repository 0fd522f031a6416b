// Interval lists (building, intersection, union) and the two repository
// searches: the repository search with the reporter's repository and with
// the closed/maximal filter, and the interval-list intersection, against a
// brute-force enumeration of all item sets.
#include "engine/ivlist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cover_ref.h"
#include "fixture.h"
#include "engine/search.h"
#include "engine/support.h"
#include "util/interrupt.h"

using namespace tsm;

namespace {

using cover::Coverage;
using fixture::DB;
using fixture::Found;
using fixture::MinerRun;
using Pairs = std::vector<double>;  // lo, hi, lo, hi, ... (no end pair)

Pairs with_end(Pairs p) {
  p.push_back(TRN_INF);
  p.push_back(TRN_INF);
  return p;
}

// The list starting at p, up to (not including) its end pair; checks that
// the end pair lies where the writer said.
Pairs read_list(const double* p, const double* end) {
  Pairs v;
  for (; p[0] <= TRN_MAXTIME; p += 2) {
    v.push_back(p[0]);
    v.push_back(p[1]);
  }
  EXPECT_EQ(p + 2, end);
  EXPECT_EQ(p[1], TRN_INF);
  return v;
}

TEST(IntervalList, BuildMergesTouchingRegionsAndClipsToRange) {
  struct Case {
    const char* name;
    std::vector<double> times;
    double h, beg, end;
    Pairs expect;
  } cases[] = {
      {"overlapping regions merge", {0, 0.5, 4}, 0.5, -TRN_INF, TRN_INF, {-0.5, 1, 3.5, 4.5}},
      {"touching regions merge", {0, 1, 3}, 0.5, -TRN_INF, TRN_INF, {-0.5, 1.5, 2.5, 3.5}},
      {"no events", {}, 0.5, -TRN_INF, TRN_INF, {}},
      {"clipped at both ends", {1, 5}, 1, 0.5, 5.5, {0.5, 2, 4, 5.5}},
      // Regions wholly outside the range contribute nothing (they must not
      // produce intervals that end before they start).
      {"regions outside the range dropped", {0, 5, 10}, 1, 4, 6, {4, 6}},
      {"every region outside", {0, 10}, 1, 4, 6, {}},
      {"region touching the range", {3, 5}, 1, 4, 6, {4, 6}},
  };
  for (const Case& c : cases) {
    std::vector<double> t = c.times;
    t.push_back(TRN_INF);
    std::vector<double> out(2 * (c.times.size() + 1), -1.0);
    double* end = ivl_build(out.data(), t.data(), c.h, c.beg, c.end);
    EXPECT_EQ(read_list(out.data(), end), c.expect) << c.name;
  }
}

TEST(IntervalList, IntersectionAndUnionAreMaximalIntervals) {
  struct Case {
    const char* name;
    Pairs a, b, isect, unite;
  } cases[] = {
      {"partial overlaps", {0, 2, 4, 6}, {1, 5}, {1, 2, 4, 5}, {0, 6}},
      {"touching intervals share no length", {0, 1}, {1, 2}, {}, {0, 2}},
      {"contributions that touch merge", {0, 1, 1, 2}, {0.5, 1.5}, {0.5, 1.5}, {0, 2}},
      {"equal ends", {0, 2, 3, 4}, {1, 2, 3.5, 5}, {1, 2, 3.5, 4}, {0, 2, 3, 5}},
      {"nested", {0, 10}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {0, 10}},
      {"disjoint", {0, 1, 4, 5}, {2, 3}, {}, {0, 1, 2, 3, 4, 5}},
      {"empty list", {}, {1, 2}, {}, {1, 2}},
      {"both empty", {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    for (int swap = 0; swap < 2; ++swap) {
      const Pairs a = with_end(swap ? c.b : c.a), b = with_end(swap ? c.a : c.b);
      std::vector<double> out(a.size() + b.size(), -1.0);
      double* end = ivl_isect(out.data(), a.data(), b.data());
      EXPECT_EQ(read_list(out.data(), end), c.isect) << c.name << " swap " << swap;
      double len = 0;
      for (std::size_t i = 0; i < c.isect.size(); i += 2) len += c.isect[i + 1] - c.isect[i];
      EXPECT_EQ(ivl_length(out.data()), len) << c.name;
      EXPECT_EQ(ivl_count(out.data(), end), static_cast<std::int64_t>(c.isect.size() / 2));
      end = ivl_union(out.data(), a.data(), b.data());
      EXPECT_EQ(read_list(out.data(), end), c.unite) << c.name << " swap " << swap;
    }
  }
}

// Influence maps intersected list by list give the overlap support of the
// sweep over the events, for sets of 1 to 20 trains (beyond 14 the sweep
// uses its heap), on unrounded random times.
TEST(IntervalList, IntersectionLengthEqualsOverlapSupport) {
  std::mt19937 gen(4711);
  std::uniform_real_distribution<double> time(0.0, 10.0);
  for (int round = 0; round < 200; ++round) {
    const int k = 1 + round % 20;
    const double w = (round % 3 == 0) ? 0.3 : 1.1;
    std::vector<std::vector<double>> times(static_cast<std::size_t>(k));
    std::vector<SpikeTrain*> trains;
    for (auto& t : times) {
      const int n = std::uniform_int_distribution<int>(0, 30)(gen);
      for (int i = 0; i < n; ++i) t.push_back(time(gen));
      std::sort(t.begin(), t.end());
      trains.push_back(trn_create(static_cast<int>(trains.size()), t.data(), n));
      t.push_back(TRN_INF);
    }
    // times[i] holds the end marker, so 2 * size doubles have room for
    // every event's pair and the end pair.
    std::vector<double> acc(2 * times[0].size()), next, map;
    ivl_build(acc.data(), times[0].data(), w / 2, -TRN_INF, TRN_INF);
    for (int i = 1; i < k; ++i) {
      map.assign(2 * times[static_cast<std::size_t>(i)].size(), 0);
      ivl_build(map.data(), times[static_cast<std::size_t>(i)].data(), w / 2, -TRN_INF, TRN_INF);
      next.assign(acc.size() + map.size(), 0);
      ivl_isect(next.data(), acc.data(), map.data());
      std::swap(acc, next);
    }
    std::vector<const double*> cursors(static_cast<std::size_t>(k));
    const double ref = support(trains.data(), k, cursors.data(), w);
    EXPECT_NEAR(ivl_norm(ivl_length(acc.data()), w), ref, 1e-12 * (1 + ref))
        << "round " << round << " k " << k;
    for (SpikeTrain* t : trains) trn_delete(t);
  }
}

// ---------------------------------------------------------------------------
// Searches against brute force
// ---------------------------------------------------------------------------

using SetSupp = std::pair<std::vector<int>, double>;

std::vector<SetSupp> strip(const std::vector<Found>& f) {
  std::vector<SetSupp> v;
  for (const Found& x : f) v.push_back({x.items, x.supp});
  std::sort(v.begin(), v.end());
  return v;
}

// Overlap supports of all item sets of the (renumbered) trains.
struct Reference {
  int n;
  std::vector<double> s;  // by bit set of items

  Reference(const TrainSet* ts, double w) : n(ts->cnt), s(std::size_t{1} << ts->cnt) {
    const Coverage cov(ts, w);
    for (std::uint32_t x = 1; x < s.size(); ++x) s[x] = cov.isect(x) / w;
  }
  static std::uint32_t bits(const std::vector<int>& items) {
    std::uint32_t x = 0;
    for (int i : items) x |= 1u << i;
    return x;
  }
  // Whether the one-larger superset x + y rules x out.
  bool rules_out(std::uint32_t x, int y, int target, double smin) const {
    const double e = s[x | 1u << y];
    return (target == TSM_CLOSED && e >= s[x]) || (target == TSM_MAXIMAL && e >= smin);
  }
  // All frequent, closed or maximal sets with their supports.
  std::vector<SetSupp> expected(int target, double smin, int zmin, int zmax) const {
    std::vector<SetSupp> v;
    for (std::uint32_t x = 1; x < s.size(); ++x) {
      const int z = cover::popcount(x);
      if (s[x] < smin || z < zmin || z > zmax) continue;
      bool keep = true;
      for (int y = 0; y < n && keep; ++y)
        if (!(x >> y & 1u) && rules_out(x, y, target, smin)) keep = false;
      if (keep) v.push_back({cover::items_of(x), s[x]});
    }
    std::sort(v.begin(), v.end());
    return v;
  }
  // The interval-list intersection builds no set larger than zmax + 1 and
  // skips the branches that its reporter's repository refuses.  A set that
  // is not closed (maximal) can then be delivered when every superset that
  // would rule it out in a search without size limit is larger than
  // zmax + 1: for closed sets the closure (all items that keep the
  // support), for maximal sets every maximal superset.
  bool beyond_depth(std::uint32_t x, int target, double smin, int zmax) const {
    const int limit = zmax + 1;
    if (target == TSM_CLOSED) {
      std::uint32_t c = x;
      for (int y = 0; y < n; ++y)
        if (!(x >> y & 1u) && s[x | 1u << y] >= s[x]) c |= 1u << y;
      return cover::popcount(c) > limit;
    }
    for (std::uint32_t m = 1; m < s.size(); ++m) {
      if ((m & x) != x || m == x || s[m] < smin) continue;
      bool maximal = true;
      for (int y = 0; y < n && maximal; ++y)
        if (!(m >> y & 1u) && s[m | 1u << y] >= smin) maximal = false;
      if (maximal && cover::popcount(m) <= limit) return false;
    }
    return true;
  }
};

// The sets only in a (marked "+") or only in b ("-"), for failure messages.
std::string diff(const std::vector<SetSupp>& a, const std::vector<SetSupp>& b) {
  std::string out;
  auto show = [&](char sign, const SetSupp& x) {
    out += sign;
    out += '{';
    for (std::size_t i = 0; i < x.first.size(); ++i) {
      if (i) out += ',';
      out += std::to_string(x.first[i]);
    }
    out += "} ";
    out += std::to_string(x.second);
    out += '\n';
  };
  for (const SetSupp& x : a)
    if (!std::binary_search(b.begin(), b.end(), x)) show('+', x);
  for (const SetSupp& x : b)
    if (!std::binary_search(a.begin(), a.end(), x)) show('-', x);
  return out;
}

struct Route {
  const char* name;
  int algo;
  unsigned mode;
};
constexpr Route kRoutes[] = {
    {"cmrepo", TSM_CMREPO, 0},
    {"cmrepo+filter", TSM_CMREPO, TSM_CMFILTER},
    {"isect", TSM_ISECT, 0},
};

TEST(RepoSearch, MatchesBruteForceEnumeration) {
  std::mt19937 gen(20240601);
  const std::pair<int, int> sizes[] = {{1, ISR_ZMAX}, {2, ISR_ZMAX}, {1, 2}, {2, 3}, {3, 4}};
  int runs = 0, nonempty = 0, limited = 0, delivered = 0;
  for (int round = 0; round < 40; ++round) {
    const int ntrains = 6 + round % 5;
    const DB db = cover::random_db(gen, ntrains, 12.0);
    const double w = (round % 2) ? 1.0 : 0.5;
    const double smin = (round % 3 == 0) ? 1.0 : 2.0;
    for (const Route& route : kRoutes)
      for (int target : {TSM_ALL, TSM_CLOSED, TSM_MAXIMAL})
        for (unsigned perfect : {TSM_PERFECT, 0u})
          for (auto [zmin, zmax] : sizes) {
            const unsigned mode = (TSM_DEFAULT & ~TSM_PERFECT) | perfect | route.mode;
            MinerRun run(db, target, route.algo, mode, w, smin, zmin, zmax);
            ASSERT_EQ(run.mine(), 0);
            const Reference ref(run.trains(), w);
            const auto expect = ref.expected(target, smin, zmin, zmax);
            auto found = strip(run.sets);
            delivered += static_cast<int>(found.size());
            if (route.algo == TSM_ISECT && target != TSM_ALL && zmax < ISR_ZMAX) {
              // Take out (and count) the extra sets that the size limit explains.
              std::vector<SetSupp> kept;
              for (const SetSupp& f : found) {
                const std::uint32_t x = Reference::bits(f.first);
                if (!std::binary_search(expect.begin(), expect.end(), f) &&
                    ref.beyond_depth(x, target, smin, zmax) && f.second == ref.s[x])
                  ++limited;
                else
                  kept.push_back(f);
              }
              found = kept;
            }
            ASSERT_TRUE(found == expect)
                << diff(found, expect) << route.name << " round " << round << " target "
                << target << " perfect " << perfect << " zmin " << zmin << " zmax " << zmax;
            ++runs;
            nonempty += !expect.empty();
          }
  }
  // The data must exercise the searches, not only their early exits.
  EXPECT_GT(nonempty, runs / 2);
  std::printf("%d runs, %d sets delivered, %d explained by the size limit\n", runs, delivered,
              limited);
}

// Maps that interleave: the train with the fewest events (the last record
// after renumbering) has regions [3k, 3k + 2], every other train regions
// that overlap two of them, so every child of that record has the largest
// possible number of intervals, n_e + n_k - 1, and the child buffer is
// filled to its bound.
TEST(RepoSearch, InterleavedMapsFillTheChildBuffer) {
  const int m = 24;
  DB db(5);
  for (int k = 1; k < m; ++k) db[0].push_back(3 * k + 1);
  for (std::size_t j = 1; j < db.size(); ++j)
    for (int k = 0; k < m; ++k)
      db[j].push_back(3 * k + 2.5 + 0.0625 * static_cast<double>(j));
  for (int target : {TSM_ALL, TSM_CLOSED}) {
    MinerRun run(db, target, TSM_ISECT, TSM_DEFAULT, 2.0, 1.0);
    ASSERT_EQ(run.mine(), 0);
    const Reference ref(run.trains(), 2.0);
    EXPECT_EQ(strip(run.sets), ref.expected(target, 1.0, 1, ISR_ZMAX)) << target;
    EXPECT_EQ(run.trains()->trains[4]->cnt, m - 1);
  }
}

// Two identical trains and an unrelated one, at least two items per set:
// the only closed set is the pair, found as a 1-item node whose perfect
// extension is the other train.  Every route must deliver it.
TEST(RepoSearch, PairFromPerfectExtensionReachesMinimumSize) {
  const DB db = {{1, 3, 5, 7, 9}, {1, 3, 5, 7, 9}, {20, 30}};
  for (const Route& route : kRoutes)
    for (int target : {TSM_CLOSED, TSM_MAXIMAL}) {
      MinerRun run(db, target, route.algo, TSM_DEFAULT | route.mode, 1.0, 1.0, 2);
      ASSERT_EQ(run.mine(), 0);
      ASSERT_EQ(run.sets.size(), 1u) << route.name << " target " << target;
      EXPECT_EQ(run.sets[0].items, (std::vector<int>{0, 1})) << route.name;
      EXPECT_EQ(run.sets[0].supp, 5.0) << route.name;
    }
}

TEST(RepoSearch, NothingToFind) {
  struct Case {
    const char* name;
    DB db;
    double width, supp;
  } cases[] = {
      {"support above every train's size", {{1, 2}, {1, 2, 3}}, 1.0, 4.0},
      {"width 0: every region has length 0", {{1, 2, 3}, {1, 2, 3}}, 0.0, 0.5},
      {"no trains", {}, 1.0, 1.0},
      {"only empty trains", {{}, {}}, 1.0, 0.5},
  };
  for (const Case& c : cases)
    for (const Route& route : kRoutes)
      for (int target : {TSM_ALL, TSM_CLOSED}) {
        MinerRun run(c.db, target, route.algo, TSM_DEFAULT | route.mode, c.width, c.supp);
        EXPECT_EQ(run.mine(), 0) << c.name << " " << route.name;
        EXPECT_TRUE(run.sets.empty()) << c.name << " " << route.name;
      }
}

// With a mixed support the repository search computes it on restricted
// trains; it must equal the mixed support of the full trains.
TEST(RepoSearch, MixedSupportEqualsFullTrains) {
  std::mt19937 gen(99);
  for (int round = 0; round < 10; ++round) {
    const DB db = cover::random_db(gen, 7, 12.0);
    MinerRun run(db, TSM_ALL, TSM_ISECT, TSM_DEFAULT & ~TSM_PERFECT, 1.0, 1.5, 1, ISR_ZMAX, 0.5);
    ASSERT_EQ(run.miner->algo, TSM_CMREPO);
    ASSERT_EQ(run.mine(), 0);
    ASSERT_FALSE(run.sets.empty());
    std::vector<const double*> cursors(db.size());
    for (const Found& f : run.sets) {
      std::vector<SpikeTrain*> t;
      for (int i : f.items) t.push_back(run.trains()->trains[i]);
      const double e =
          mixsupp(t.data(), static_cast<int>(t.size()), cursors.data(), 1.0, 0.5);
      EXPECT_EQ(f.supp, e);
    }
  }
}

TEST(RepoSearch, InterruptUnwindsWithMinusOne) {
  std::mt19937 gen(5);
  const DB db = cover::random_db(gen, 8, 12.0);
  for (const Route& route : kRoutes) {
    MinerRun run(db, TSM_CLOSED, route.algo, TSM_DEFAULT | route.mode, 1.0, 1.0);
    sig_abort(1);
    const int r = run.mine();
    sig_abort(0);
    EXPECT_EQ(r, -1) << route.name;
    EXPECT_TRUE(run.sets.empty()) << route.name;
  }
}

}  // namespace
