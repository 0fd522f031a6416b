// Item set reporter: delivery orders, counting, filters, border handling and
// the closed/maximal decisions of a repository-driven depth-first search
// against plain enumeration.
#include "report/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace tsm;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// An item base with n string items "0", "1", ...
ItemBase* make_base(int n) {
  ItemBase* base = ib_create(0);
  if (!base) return nullptr;
  for (int i = 0; i < n; ++i) {
    std::string key = std::to_string(i);
    if (ib_add(base, key.c_str()) != i) { ib_delete(base); return nullptr; }
  }
  return base;
}

struct Delivered {
  std::vector<int> items;
  double supp;
  double wgt;
  bool operator==(const Delivered&) const = default;
};

void record(ItemSetReporter* rep, void* data) {
  auto* out = static_cast<std::vector<Delivered>*>(data);
  out->push_back({std::vector<int>(rep->items, rep->items + rep->cnt), rep->supps[rep->cnt],
                  rep->wgts[rep->cnt]});
}

// Owns a reporter over its own item base.
struct Fixture {
  ItemSetReporter* rep = nullptr;
  std::vector<Delivered> out;
  explicit Fixture(int nitems, int capacity = 0) {
    ItemBase* base = make_base(nitems);
    if (base) rep = isr_createx(base, capacity);
    if (!rep) ib_delete(base);
  }
  ~Fixture() { if (rep) isr_delete(rep, 1); }
  void collect() { isr_setrepo(rep, record, &out); }
};

// Per-size counts of a spectrum: size -> count, empty rows left out.
std::map<int, std::uint64_t> counts(const PatternSpectrum* psp) {
  std::map<int, std::uint64_t> m;
  if (!psp) return m;
  for (int z = psp->zmin; z <= psp->max_used; ++z)
    if (psp->rows[z].count) m[z] = psp->rows[z].count;
  return m;
}

// Base set {1, 2} with support 5 and the perfect extensions 7, 8, 9.
void build_base_with_pexs(ItemSetReporter* rep, double wgt = 0.0) {
  ASSERT_EQ(isr_addwgt(rep, 1, 5.0, wgt), 1);
  ASSERT_EQ(isr_addwgt(rep, 2, 5.0, wgt), 1);
  for (int p : {7, 8, 9}) ASSERT_EQ(isr_addpex(rep, p), 0);
}

TEST(Reporter, ExpandsPerfectExtensionsSupersetsFirst) {
  using V = std::vector<std::vector<int>>;
  struct Case { int zmin, zmax; V expect; };
  const Case cases[] = {
      {1, ISR_ZMAX,
       {{1, 2, 7, 8, 9}, {1, 2, 7, 8}, {1, 2, 7, 9}, {1, 2, 7}, {1, 2, 8, 9}, {1, 2, 8},
        {1, 2, 9}, {1, 2}}},
      {4, 4, {{1, 2, 7, 8}, {1, 2, 7, 9}, {1, 2, 8, 9}}},
      {3, 3, {{1, 2, 7}, {1, 2, 8}, {1, 2, 9}}},
      {6, ISR_ZMAX, {}},
  };
  for (const Case& c : cases) {
    Fixture f(10);
    ASSERT_NE(f.rep, nullptr);
    isr_setsize(f.rep, c.zmin, c.zmax);
    f.collect();
    ASSERT_EQ(isr_setup(f.rep), 0);
    build_base_with_pexs(f.rep, 0.25);
    ASSERT_EQ(isr_report(f.rep), 0);
    V got;
    for (const Delivered& d : f.out) {
      got.push_back(d.items);
      EXPECT_EQ(d.supp, 5.0);
      EXPECT_EQ(d.wgt, 0.25);
    }
    EXPECT_EQ(got, c.expect) << "zmin " << c.zmin << " zmax " << c.zmax;
    // Reporting leaves the current set and its extensions as they were.
    EXPECT_EQ(f.rep->cnt, 2);
    EXPECT_EQ(isr_pexcnt(f.rep), 3);
  }
}

TEST(Reporter, NoExpandDeliversOneSetWithExtensionsLast) {
  struct Case { int zmax; std::vector<Delivered> expect; };
  const Case cases[] = {
      {ISR_ZMAX, {{{1, 2, 7, 8, 9}, 5.0, 0.5}}},
      {4, {}},   // the one set has five items
  };
  for (const Case& c : cases) {
    Fixture f(10);
    ASSERT_NE(f.rep, nullptr);
    ASSERT_EQ(isr_settarg(f.rep, 0, ISR_NOEXPAND, -1), 0);
    isr_setsize(f.rep, 1, c.zmax);
    f.collect();
    ASSERT_EQ(isr_setup(f.rep), 0);
    build_base_with_pexs(f.rep, 0.5);
    ASSERT_EQ(isr_report(f.rep), 0);
    EXPECT_EQ(f.out, c.expect);
    EXPECT_EQ(f.rep->cnt, 2);
  }
}

TEST(Reporter, CountingOnlyUsesBinomialCounts) {
  struct Case { int zmin, zmax, mode; std::map<int, std::uint64_t> expect; };
  const Case cases[] = {
      {1, ISR_ZMAX, 0, {{2, 1}, {3, 3}, {4, 3}, {5, 1}}},
      {1, 3, 0, {{2, 1}, {3, 3}}},
      {4, ISR_ZMAX, 0, {{4, 3}, {5, 1}}},
      {6, ISR_ZMAX, 0, {}},
      {1, ISR_ZMAX, ISR_NOEXPAND, {{5, 1}}},
      {1, 4, ISR_NOEXPAND, {}},
  };
  for (const Case& c : cases) {
    Fixture f(10);
    ASSERT_NE(f.rep, nullptr);
    ASSERT_EQ(isr_settarg(f.rep, 0, c.mode, -1), 0);
    isr_setsize(f.rep, c.zmin, c.zmax);
    // A spectrum wider than the reporter's ranges, so the reporter's own
    // size filtering is what is seen.
    PatternSpectrum* psp = psp_create(0, ISR_ZMAX, 0.0, kInf);
    ASSERT_NE(psp, nullptr);
    ASSERT_EQ(isr_addpsp(f.rep, psp), 0);
    ASSERT_EQ(isr_setup(f.rep), 0);
    ASSERT_EQ(f.rep->delivery, -1);
    build_base_with_pexs(f.rep);
    ASSERT_EQ(isr_report(f.rep), 0);
    EXPECT_EQ(counts(f.rep->psp), c.expect) << "zmin " << c.zmin << " zmax " << c.zmax;
    for (const auto& [z, n] : c.expect) {
      EXPECT_EQ(f.rep->psp->rows[z].min, 5.0);
      EXPECT_EQ(f.rep->psp->rows[z].max, 5.0);
    }
  }
}

// C(k, i) exactly for k up to 120 (C(120, 60) < 2^117) by Pascal's triangle.
std::vector<unsigned __int128> binomials(int k) {
  std::vector<unsigned __int128> row{1};
  for (int n = 1; n <= k; ++n) {
    std::vector<unsigned __int128> next(n + 1, 1);
    for (int i = 1; i < n; ++i) next[i] = row[i - 1] + row[i];
    row = std::move(next);
  }
  return row;
}

TEST(Reporter, CountingOnlySaturatesCountsBeyond64Bits) {
  for (int k : {67, 68, 120}) {
    Fixture f(k + 1);
    ASSERT_NE(f.rep, nullptr);
    PatternSpectrum* psp = psp_create(0, ISR_ZMAX, 0.0, kInf);
    ASSERT_NE(psp, nullptr);
    ASSERT_EQ(isr_addpsp(f.rep, psp), 0);
    ASSERT_EQ(isr_setup(f.rep), 0);
    ASSERT_EQ(isr_add(f.rep, k, 3.0), 1);
    for (int p = 0; p < k; ++p) ASSERT_EQ(isr_addpex(f.rep, p), 0);
    ASSERT_EQ(isr_report(f.rep), 0);
    const auto exact = binomials(k);
    bool saturated = false;
    for (int i = 0; i <= k; ++i) {
      const unsigned __int128 max64 = std::numeric_limits<std::uint64_t>::max();
      const std::uint64_t expect =
          exact[i] > max64 ? std::numeric_limits<std::uint64_t>::max()
                           : static_cast<std::uint64_t>(exact[i]);
      saturated |= exact[i] > max64;
      ASSERT_EQ(f.rep->psp->rows[1 + i].count, expect) << "k " << k << " i " << i;
    }
    EXPECT_EQ(saturated, k >= 68);   // C(67, 33) < 2^64 < C(68, 34)
  }
}

TEST(Reporter, PerfectExtensionRegistration) {
  Fixture f(10);
  ASSERT_NE(f.rep, nullptr);
  ASSERT_EQ(isr_setup(f.rep), 0);
  ASSERT_EQ(isr_addpex(f.rep, 9), 0);       // level 0
  ASSERT_EQ(isr_add(f.rep, 1, 4.0), 1);
  ASSERT_EQ(isr_addpex(f.rep, 7), 0);       // level 1
  ASSERT_EQ(isr_add(f.rep, 2, 3.0), 1);
  ASSERT_EQ(isr_addpex(f.rep, 8), 0);       // level 2
  EXPECT_EQ(isr_addpex(f.rep, 2), -1);      // in the current set
  EXPECT_EQ(isr_addpex(f.rep, 7), -1);      // registered already
  EXPECT_EQ(isr_pexcnt(f.rep), 3);
  // The stack lies directly below the items: one run, most recent first.
  EXPECT_EQ(std::vector<int>(f.rep->pexs, f.rep->pexs + 5), (std::vector<int>{8, 7, 9, 1, 2}));

  isr_remove(f.rep, 1);                     // drops 2 and 8
  EXPECT_EQ(f.rep->cnt, 1);
  EXPECT_EQ(isr_pexcnt(f.rep), 2);
  EXPECT_EQ(isr_addpex(f.rep, 7), -1);      // still registered at level 1
  ASSERT_EQ(isr_add(f.rep, 8, 2.0), 1);     // 8 is free again
  EXPECT_EQ(isr_addpex(f.rep, 2), 0);       // and so is 2
  isr_remove(f.rep, 5);                     // more than there is
  EXPECT_EQ(f.rep->cnt, 0);
  EXPECT_EQ(isr_pexcnt(f.rep), 1);          // the level-0 extension stays
  for (int i : {1, 2, 7, 8}) EXPECT_EQ(isr_addpex(f.rep, i), 0) << i;
}

TEST(Reporter, SpectrumAttachAndDetach) {
  Fixture f(4);
  ASSERT_NE(f.rep, nullptr);
  isr_setsize(f.rep, 2, 7);
  isr_setsupp(f.rep, 1.5, 9.0);
  ASSERT_EQ(isr_addpsp(f.rep, nullptr), 0);
  ASSERT_NE(f.rep->psp, nullptr);
  EXPECT_EQ(f.rep->psp->zmin, 2);
  EXPECT_EQ(f.rep->psp->zmax, 7);
  EXPECT_EQ(f.rep->psp->smin, 1.5);
  EXPECT_EQ(f.rep->psp->smax, 9.0);

  PatternSpectrum* other = psp_create(1, 3, 1.0, kInf);
  ASSERT_NE(other, nullptr);
  PatternSpectrum* attached = f.rep->psp;
  EXPECT_EQ(isr_addpsp(f.rep, other), 1);
  EXPECT_EQ(f.rep->psp, attached);
  psp_delete(other);                        // still ours

  EXPECT_EQ(isr_rempsp(f.rep, 0), attached);
  EXPECT_EQ(f.rep->psp, nullptr);
  EXPECT_EQ(isr_addpsp(f.rep, attached), 0);
  EXPECT_EQ(isr_rempsp(f.rep, 1), nullptr);
  EXPECT_EQ(f.rep->psp, nullptr);
  EXPECT_EQ(isr_rempsp(f.rep, 0), nullptr);
}

TEST(Reporter, BorderGrowth) {
  Fixture f(4);
  ASSERT_NE(f.rep, nullptr);
  EXPECT_EQ(f.rep->delivery, -1);
  EXPECT_EQ(isr_setbdr(f.rep, 0, 2.5), 0);
  EXPECT_EQ(f.rep->border_cap, 32);
  EXPECT_EQ(f.rep->border_count, 1);
  EXPECT_EQ(f.rep->delivery, 0);
  EXPECT_EQ(isr_setbdr(f.rep, 100, 4.0), 0);
  EXPECT_EQ(f.rep->border_cap, 101);
  EXPECT_EQ(f.rep->border_count, 101);
  EXPECT_EQ(isr_setbdr(f.rep, 101, 1.0), 0);
  EXPECT_EQ(f.rep->border_cap, 151);
  EXPECT_EQ(isr_setbdr(f.rep, 50, 3.0), 0);  // inside: no growth, count kept
  EXPECT_EQ(f.rep->border_cap, 151);
  EXPECT_EQ(f.rep->border_count, 102);
  EXPECT_EQ(f.rep->border[0], 2.5);
  EXPECT_EQ(f.rep->border[1], 0.0);
  EXPECT_EQ(f.rep->border[99], 0.0);
  EXPECT_EQ(f.rep->border[100], 4.0);
  EXPECT_EQ(f.rep->border[150], 0.0);
}

// Border with entries for sizes 0 to 2: border[1] = 0 (no limit),
// border[2] = 10.  Search delivery and isr_iset agree: sizes beyond the
// entries are not limited.
TEST(Reporter, BorderFiltersSearchAndCompleteSetsAlike) {
  struct Case { std::vector<int> items; double supp; bool delivered; };
  const Case cases[] = {
      {{3}, 1.0, true},                 // entry 0 never filters
      {{3, 4}, 9.5, false},
      {{3, 4}, 10.0, true},
      {{3, 4, 5}, 1.0, true},           // at border_count
      {{1, 2, 3, 4, 5}, 1.0, true},     // beyond it
  };
  for (const Case& c : cases) {
    for (bool complete : {false, true}) {
      Fixture f(10);
      ASSERT_NE(f.rep, nullptr);
      ASSERT_EQ(isr_setbdr(f.rep, 2, 10.0), 0);
      ASSERT_EQ(isr_setbdr(f.rep, 1, 0.0), 0);
      ASSERT_EQ(f.rep->border_count, 3);
      f.collect();
      ASSERT_EQ(isr_addpsp(f.rep, nullptr), 0);
      ASSERT_EQ(isr_setup(f.rep), 0);
      const int n = static_cast<int>(c.items.size());
      if (complete) {
        ASSERT_EQ(isr_iset(f.rep, c.items.data(), n, c.supp, 0.0), 0);
      } else {
        for (int i : c.items) ASSERT_EQ(isr_add(f.rep, i, c.supp), 1);
        ASSERT_EQ(isr_report(f.rep), 0);
      }
      ASSERT_EQ(f.out.size(), c.delivered ? 1u : 0u) << "size " << n << " complete " << complete;
      std::map<int, std::uint64_t> expect_counts;
      if (c.delivered) expect_counts[n] = 1;
      EXPECT_EQ(counts(f.rep->psp), expect_counts);
      if (c.delivered) {
        EXPECT_EQ(f.out[0].items, c.items);
      }
    }
  }
}

TEST(Reporter, CompleteSetFiltersAndReplacesCurrentSet) {
  struct Case { std::vector<int> items; double supp; bool delivered; };
  const Case cases[] = {
      {{4, 2}, 2.0, true},
      {{4, 2}, 1.5, false},             // below smin
      {{4, 2}, 8.5, false},             // above smax
      {{4}, 3.0, false},                // below zmin
      {{5, 4, 3, 2}, 3.0, true},
      {{5, 4, 3, 2, 1}, 3.0, false},    // above zmax
  };
  Fixture f(6);
  ASSERT_NE(f.rep, nullptr);
  isr_setsupp(f.rep, 2.0, 8.0);
  isr_setsize(f.rep, 2, 4);
  f.collect();
  ASSERT_EQ(isr_addpsp(f.rep, nullptr), 0);
  ASSERT_EQ(isr_setup(f.rep), 0);
  std::vector<Delivered> expect;
  std::map<int, std::uint64_t> expect_counts;
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.items.size());
    ASSERT_EQ(isr_iset(f.rep, c.items.data(), n, c.supp, 0.75), 0);
    if (c.delivered) {
      expect.push_back({c.items, c.supp, 0.75});
      expect_counts[n] += 1;
    }
  }
  EXPECT_EQ(f.out, expect);
  EXPECT_EQ(counts(f.rep->psp), expect_counts);
  // The last delivered set stays in the reporter, marked as present.
  EXPECT_EQ(f.rep->cnt, 4);
  EXPECT_EQ(isr_addpex(f.rep, 3), -1);
  EXPECT_EQ(isr_addpex(f.rep, 1), 0);
}

// Target maximal with a repository: neither the empty set nor a set made only
// of extensions registered before any item is delivered, even with zmin 0
// (the repository answers with its root support, at least 0).
TEST(Reporter, MaximalNeverDeliversSetsWithoutItems) {
  Fixture f(4);
  ASSERT_NE(f.rep, nullptr);
  ASSERT_EQ(isr_settarg(f.rep, 2, 0, -1), 0);
  ASSERT_NE(f.rep->repo, nullptr);
  isr_setsize(f.rep, 0, ISR_ZMAX);
  f.collect();
  ASSERT_EQ(isr_setup(f.rep), 0);
  f.rep->supps[0] = 3.0;
  ASSERT_EQ(isr_report(f.rep), 0);
  ASSERT_EQ(isr_addpex(f.rep, 3), 0);
  ASSERT_EQ(isr_addpex(f.rep, 1), 0);
  ASSERT_EQ(isr_report(f.rep), 0);
  EXPECT_TRUE(f.out.empty());
}

// ---------------------------------------------------------------------------
// A depth-first search over a small transaction universe, driven through the
// reporter with its repository, against plain enumeration of all item sets.

struct Universe {
  int m;                                  // items 0 .. m-1
  std::vector<unsigned> trans;            // transactions as bit masks
  double supp(unsigned set) const {
    int n = 0;
    for (unsigned t : trans) n += (t & set) == set;
    return n;
  }
};

unsigned mask_of(const int* items, int n) {
  unsigned m = 0;
  for (int i = 0; i < n; ++i) m |= 1u << items[i];
  return m;
}

struct Search {
  const Universe& u;
  ItemSetReporter* rep;
  double smin;
  bool perfect;
  bool refuse;   // add with the repository's closedness check, or without

  // cands: frequent extensions of the current set, ascending identifiers;
  // tried from the last, a child's candidates are the ones before it.
  int node(const std::vector<int>& cands, unsigned cur) {
    for (int i = static_cast<int>(cands.size()) - 1; i >= 0; --i) {
      const unsigned set = cur | 1u << cands[i];
      const double s = u.supp(set);
      int r = refuse ? isr_add(rep, cands[i], s) : isr_addnc(rep, cands[i], s);
      if (r < 0) return r;
      if (r == 0) continue;
      std::vector<int> kids;
      if (rep->cnt < rep->extmax) {
        for (int j = 0; j < i; ++j) {
          const double e = u.supp(set | 1u << cands[j]);
          if (perfect && e >= s) {
            if (isr_addpex(rep, cands[j]) != 0) return -3;
          } else if (e >= smin) {
            kids.push_back(cands[j]);
          }
        }
      }
      if (!kids.empty() && (r = node(kids, set)) < 0) return r;
      if ((r = isr_report(rep)) < 0) return r;
      isr_remove(rep, 1);
    }
    return 0;
  }
};

// Expected sets (mask -> support) by enumeration.
std::map<unsigned, double> enumerate(const Universe& u, int target, double smin, int zmin,
                                     int zmax) {
  std::map<unsigned, double> out;
  for (unsigned set = 1; set < (1u << u.m); ++set) {
    const double s = u.supp(set);
    const int z = __builtin_popcount(set);
    if (s < smin || z < zmin || z > zmax) continue;
    bool keep = true;
    for (int x = 0; x < u.m && keep; ++x) {
      if (set & 1u << x) continue;
      const double e = u.supp(set | 1u << x);
      if (target == 1 && e == s) keep = false;
      if (target == 2 && e >= smin) keep = false;
    }
    if (keep) out[set] = s;
  }
  return out;
}

TEST(Reporter, RepositorySearchMatchesEnumeration) {
  std::mt19937 gen(20240607);
  const char* names[] = {"all", "closed", "maximal"};
  for (int round = 0; round < 40; ++round) {
    Universe u;
    u.m = 6 + round % 5;
    const int ntrans = 8 + round % 9;
    std::bernoulli_distribution in(round % 2 ? 0.6 : 0.45);
    for (int t = 0; t < ntrans; ++t) {
      unsigned mask = 0;
      for (int x = 0; x < u.m; ++x) mask |= unsigned(in(gen)) << x;
      u.trans.push_back(mask);
    }
    const double smin = 1 + round % 3;
    for (int target : {0, 1, 2}) {
      // Closed and maximal sets are checked without an upper size limit:
      // with one the search stops a level above it and the decisions are
      // only relative to the sets it found there.
      const std::pair<int, int> ranges[2] = {
          {1, ISR_ZMAX}, target ? std::pair{3, ISR_ZMAX} : std::pair{2, 3}};
      for (auto [zmin, zmax] : ranges) {
        const auto expect = enumerate(u, target, smin, zmin, zmax);
        std::map<int, std::uint64_t> expect_counts;
        for (const auto& [set, s] : expect) expect_counts[__builtin_popcount(set)] += 1;
        std::vector<int> roots;
        for (int x = 0; x < u.m; ++x)
          if (u.supp(1u << x) >= smin) roots.push_back(x);
        for (int variant = 0; variant < 8; ++variant) {
          const bool perfect = variant & 1, refuse = variant & 2, counting = variant & 4;
          Fixture f(u.m);
          ASSERT_NE(f.rep, nullptr);
          isr_setsupp(f.rep, smin, kInf);
          isr_setsize(f.rep, zmin, zmax);
          f.rep->supps[0] = f.rep->wgts[0] = 1.0;
          ASSERT_EQ(isr_settarg(f.rep, target, 0, -1), 0);
          // Per set through the callback, or counting only into a spectrum.
          if (counting) ASSERT_EQ(isr_addpsp(f.rep, nullptr), 0);
          else f.collect();
          ASSERT_EQ(isr_setup(f.rep), 0);
          Search search{u, f.rep, smin, perfect, refuse};
          ASSERT_EQ(search.node(roots, 0), 0);
          EXPECT_EQ(f.rep->cnt, 0);
          EXPECT_EQ(isr_pexcnt(f.rep), 0);
          const std::string what =
              std::string(names[target]) + " round " + std::to_string(round) + " variant " +
              std::to_string(variant) + " zmin " + std::to_string(zmin) + " zmax " +
              std::to_string(zmax);
          if (counting) {
            EXPECT_EQ(counts(f.rep->psp), expect_counts) << what;
            continue;
          }
          std::map<unsigned, double> got;
          for (const Delivered& d : f.out) {
            const unsigned set = mask_of(d.items.data(), static_cast<int>(d.items.size()));
            EXPECT_EQ(__builtin_popcount(set), static_cast<int>(d.items.size())) << what;
            EXPECT_TRUE(got.emplace(set, d.supp).second) << "delivered twice: " << what;
          }
          EXPECT_EQ(got, expect) << what;
        }
      }
    }
  }
}

}  // namespace
