// Pattern set reduction: the nine preference relations against independent
// definitions, the reduction on small fixtures (subset pairs, intersections,
// the border entry past the largest size) and against a straightforward
// reference reduction on random pattern sets.
#include "patred/patred.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "util/interrupt.h"

using namespace tsm;

namespace {

constexpr double INF = INFINITY;

// Item keys are 8-byte integers; the reducer receives their addresses.
std::uint64_t key_hash(const void* key, int) {
  return static_cast<std::uint64_t>(*static_cast<const std::int64_t*>(key));
}
int key_cmp(const void* a, const void* b, void*) {
  return *static_cast<const std::int64_t*>(a) != *static_cast<const std::int64_t*>(b);
}

// ---------------------------------------------------------------------------
// Relations, written out from their definitions.  a: superset (za, ca),
// b: subset (zb, cb), t: border.

enum Method { NONE, COINS0, COINS1, ITEMS2, COVER0, COVER1, LENI0, LENI1, STRICT0, STRICT1 };

int expected_relation(int method, int za, double ca, int zb, double cb,
                      const std::vector<double>& t) {
  if (method == NONE) return 0;
  if (ca >= cb) return 1;
  const bool b_expl = t[zb] > cb - ca + 1;      // B's surplus + 1 not significant
  const bool b_expl0 = t[zb] > cb - ca;         // B's surplus not significant
  const bool a_expl = t[za - zb + 2] > ca;      // A not significant for its extra items + 2
  const int cov0 = za * ca >= zb * cb ? 1 : -1;
  const int cov1 = (za - 1) * ca >= (zb - 1) * cb ? 1 : -1;
  switch (method) {
    case COINS0: return b_expl0 ? 1 : -1;
    case COINS1: return b_expl ? 1 : -1;
    case ITEMS2: return a_expl ? -1 : 1;
    case COVER0: return cov0;
    case COVER1: return cov1;
    default: break;
  }
  const int tie = (method == LENI0 || method == STRICT0) ? cov0 : cov1;
  const bool strict = method == STRICT0 || method == STRICT1;
  if (b_expl == a_expl) return (b_expl || strict) ? tie : 0;
  return b_expl ? 1 : -1;
}

TEST(Relations, TableMatchesNamedFunctions) {
  EXPECT_EQ(psr_tab[0], psr_none);
  EXPECT_EQ(psr_tab[1], psr_coins0);
  EXPECT_EQ(psr_tab[2], psr_coins1);
  EXPECT_EQ(psr_tab[3], psr_items2);
  EXPECT_EQ(psr_tab[4], psr_cover0);
  EXPECT_EQ(psr_tab[5], psr_cover1);
  EXPECT_EQ(psr_tab[6], psr_leni0);
  EXPECT_EQ(psr_tab[7], psr_leni1);
  EXPECT_EQ(psr_tab[8], psr_strict0);
  EXPECT_EQ(psr_tab[9], psr_strict1);
}

// Hand-checked rows (the expected values are worked out by hand, so they also
// check the reference above).  Border index: 0 1 2 3 4 5.
struct RelCase {
  int za; double ca; int zb; double cb;
  std::vector<double> t;
  int expect[10];
};

TEST(Relations, HandCheckedCases) {
  const std::vector<double> zero = {INF, INF, 0, 0, 0, 0};
  const RelCase cases[] = {
      // Superset keeps the subset's support: always +1 (except none).
      {3, 10, 2, 10, zero, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {3, 11, 2, 10, {INF, INF, 99, 99, 99, 99}, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      // {a,b,c}:4 over {a,b}:10, no border: 12 < 20 and 8 < 10.
      {3, 4, 2, 10, zero, {0, -1, -1, 1, -1, -1, 0, 0, -1, -1}},
      // Border 7 for size 2: surplus 6 is not significant (7 > 6 and 7 > 7 is false).
      {3, 4, 2, 10, {INF, INF, 7, 0, 0, 0}, {0, 1, -1, 1, -1, -1, 0, 0, -1, -1}},
      // Border 8 for size 2: Bexp holds, Aexp does not.
      {3, 4, 2, 10, {INF, INF, 8, 0, 0, 0}, {0, 1, 1, 1, -1, -1, 1, 1, 1, 1}},
      // Border 5 for size 3 (= 3 - 2 + 2): A is explained by B.
      {3, 4, 2, 10, {INF, INF, 0, 5, 0, 0}, {0, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
      // Both explained: the cover comparison decides; 4 x 3 = 12 < 2 x 7 = 14
      // but (4-1) x 3 = 9 >= 7: cover0 and cover1 differ.
      {4, 3, 2, 7, {INF, INF, 9, 0, 4, 0}, {0, 1, 1, -1, -1, 1, -1, 1, -1, 1}},
      // One-item subset: border entries 0/1 are +inf, so Bexp always holds.
      {2, 1, 1, 50, {INF, INF, 0, 0, 0, 0}, {0, 1, 1, 1, -1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    PatternRec a{c.za, c.ca, nullptr, nullptr}, b{c.zb, c.cb, nullptr, nullptr};
    for (int m = 0; m < 10; ++m) {
      EXPECT_EQ(expected_relation(m, c.za, c.ca, c.zb, c.cb, c.t), c.expect[m])
          << "reference, method " << m << " za=" << c.za << " ca=" << c.ca;
      EXPECT_EQ(psr_tab[m](&a, &b, c.t.data()), c.expect[m])
          << "method " << m << " za=" << c.za << " ca=" << c.ca << " zb=" << c.zb
          << " cb=" << c.cb;
    }
  }
}

// Every relation over a grid of sizes, supports and borders.
TEST(Relations, MatchDefinitionsOnGrid) {
  const std::vector<std::vector<double>> borders = {
      {INF, INF, 0, 0, 0, 0, 0},
      {INF, INF, 7, 5, 3, 2, 0},
      {INF, INF, 12, 9, 6, 4, 1},
      {INF, INF, 2, 6, 1, 8, 3},  // not monotone: exercises every index
  };
  const double supps[] = {0, 1, 2.5, 3, 4, 5, 6, 9, 10, 12};
  int checked = 0;
  for (const auto& t : borders)
    for (int zb = 1; zb <= 4; ++zb)
      for (int za = zb; za <= 5; ++za)
        for (double ca : supps)
          for (double cb : supps) {
            PatternRec a{za, ca, nullptr, nullptr}, b{zb, cb, nullptr, nullptr};
            for (int m = 0; m < 10; ++m) {
              ASSERT_EQ(psr_tab[m](&a, &b, t.data()), expected_relation(m, za, ca, zb, cb, t))
                  << "method " << m << " za=" << za << " ca=" << ca << " zb=" << zb
                  << " cb=" << cb;
              ++checked;
            }
          }
  EXPECT_GT(checked, 0);
}

// ---------------------------------------------------------------------------
// The reducer on small fixtures.

// Builds a reducer from patterns given as item-key lists; the handle of
// pattern i is &handles[i].
struct Fixture {
  std::vector<std::vector<std::int64_t>> items;
  std::vector<double> supps;
  std::vector<int> handles;
  PatternReducer* psr = nullptr;

  Fixture(std::vector<std::vector<std::int64_t>> its, std::vector<double> sp,
          const std::vector<std::pair<int, double>>& border = {})
      : items(std::move(its)), supps(std::move(sp)), handles(items.size()) {
    int zmax = 1;
    std::uint64_t total = 0;
    for (const auto& p : items) {
      zmax = std::max<int>(zmax, int(p.size()));
      total += p.size();
    }
    IdentifierMap* map = idm_create(255, 0, key_hash, key_cmp, nullptr, nullptr);
    EXPECT_NE(map, nullptr);
    psr = psr_create(items.size(), zmax, total, map);
    EXPECT_NE(psr, nullptr);
    for (auto [z, v] : border) psr_setbdr(psr, z, v);
    for (std::size_t i = 0; i < items.size(); ++i) {
      psr_addorig(psr, &handles[i]);
      for (const auto& k : items[i]) EXPECT_EQ(psr_additem(psr, &k), 0);
      psr_addsupp(psr, supps[i]);
    }
  }
  ~Fixture() { psr_delete(psr, 1); }

  // Input indices of the kept patterns, in record order.
  std::vector<int> kept() const {
    std::vector<int> out;
    for (std::uint64_t i = 0; i < psr->count; ++i)
      if (psr->pats[i].orig) out.push_back(int(static_cast<int*>(psr->pats[i].orig) - handles.data()));
    return out;
  }
};

enum : std::int64_t { A = 101, B = 55, C = 7, D = 1000, E = 3, F = -4 };

TEST(Reducer, CreateSetsBorderAndCounts) {
  IdentifierMap* map = idm_create(255, 0, key_hash, key_cmp, nullptr, nullptr);
  ASSERT_NE(map, nullptr);
  PatternReducer* psr = psr_create(4, 1, 6, map);  // size 1 is raised to 2
  ASSERT_NE(psr, nullptr);
  EXPECT_EQ(psr->maxsize, 2);
  EXPECT_EQ(psr->capacity, 4u);
  EXPECT_EQ(psr->count, 0u);
  EXPECT_EQ(psr->free_items, 6u);
  EXPECT_EQ(psr->cursor, psr->buffer + 2);
  EXPECT_EQ(psr->inter.items, psr->buffer);
  EXPECT_EQ(psr->inter.orig, nullptr);
  EXPECT_EQ(psr->border[0], INF);
  EXPECT_EQ(psr->border[1], INF);
  EXPECT_EQ(psr->border[2], 0.0);
  EXPECT_EQ(psr->border[3], 0.0);        // the entry past the largest size
  psr_setbdr(psr, 2, 4.5);
  psr_setbdr(psr, 3, 9.0);   // beyond maxsize: ignored
  psr_setbdr(psr, -1, 9.0);  // negative: ignored
  EXPECT_EQ(psr->border[2], 4.5);
  EXPECT_EQ(psr->border[3], 0.0);
  psr_delete(psr, 1);

  // No items at all: no cursor; patterns without items are still counted.
  map = idm_create(255, 0, key_hash, key_cmp, nullptr, nullptr);
  psr = psr_create(2, 0, 0, map);
  ASSERT_NE(psr, nullptr);
  EXPECT_EQ(psr->cursor, nullptr);
  int h[2];
  for (int& x : h) { psr_addorig(psr, &x); psr_addsupp(psr, 1.0); }
  EXPECT_EQ(psr_reduce(psr, 5, 1), 2u);
  psr_delete(psr, 1);

  // Sizes whose byte counts overflow are refused.
  EXPECT_EQ(psr_create(UINT64_MAX / 8, 3, 3, nullptr), nullptr);
  EXPECT_EQ(psr_create(1, 3, UINT64_MAX, nullptr), nullptr);
}

TEST(Reducer, ItemsGetIdentifiersAndAreSorted) {
  Fixture f({{C, A, B}, {B, D}, {A, A}}, {1, 2, 3});
  ASSERT_EQ(psr_reduce(f.psr, 0, 1), 3u);
  // Identifiers by first appearance: C=0, A=1, B=2, D=3; repeated items stay.
  const std::vector<std::vector<int>> expect = {{0, 1, 2}, {2, 3}, {1, 1}};
  for (int i = 0; i < 3; ++i) {
    const PatternRec& p = f.psr->pats[i];
    EXPECT_EQ(std::vector<int>(p.items, p.items + p.size), expect[i]);
    EXPECT_EQ(p.supp, f.supps[i]);
    EXPECT_EQ(p.orig, &f.handles[i]);  // method 0: input order, nothing removed
  }
  EXPECT_EQ(idm_cnt(f.psr->idmap), 4u);
}

// The reduction looks at the abort flag: set, it removes nothing and gives 0.
TEST(Reducer, StopsOnTheAbortFlag) {
  Fixture f({{A, B, C}, {A, B}}, {10, 10});
  sig_abort(-1);
  const std::uint64_t kept = psr_reduce(f.psr, 5, 1);
  sig_abort(0);
  EXPECT_EQ(kept, 0u);
  EXPECT_EQ(f.kept().size(), 2u);  // without the flag the subset goes
}

TEST(Reducer, EqualSupportRemovesSubsetUnderEveryMethod) {
  for (int m = 1; m <= 9; ++m) {
    Fixture f({{A, B, C}, {A, B}}, {10, 10});
    EXPECT_EQ(psr_reduce(f.psr, m, 1), 1u) << m;
    EXPECT_EQ(f.kept(), std::vector<int>{0}) << m;
  }
}

// {a,b}:10 and {a,b,c}:4 without a border, for each method: which survive.
TEST(Reducer, SubsetPairOutcomePerMethod) {
  const std::vector<std::vector<int>> expect = {
      {0, 1},  // none
      {0},     // coins0: 10 - 4 = 6 is not below the border 0
      {0},     // coins1
      {1},     // items2: border of size 3 is 0, 0 > 4 is false
      {0},     // cover0: 12 < 20
      {0},     // cover1: 8 < 10
      {0, 1},  // leni0: neither explained
      {0, 1},  // leni1
      {0},     // strict0: falls back to cover0
      {0},     // strict1
  };
  for (int m = 0; m <= 9; ++m) {
    Fixture f({{A, B}, {A, B, C}}, {10, 4});
    EXPECT_EQ(psr_reduce(f.psr, m, 1), expect[m].size()) << m;
    EXPECT_EQ(f.kept(), expect[m]) << m;
  }
}

TEST(Reducer, RecordsEndSortedBySizeThenItems) {
  // Identifiers: D=0, C=1, A=2, B=3, E=4.
  Fixture f({{D, C, A}, {B}, {A, E}, {C, B}, {A, B}, {E}}, {1, 1, 1, 1, 1, 1});
  psr_reduce(f.psr, 4, 0);
  std::vector<std::vector<int>> got;
  for (std::uint64_t i = 0; i < f.psr->count; ++i)
    got.emplace_back(f.psr->pats[i].items, f.psr->pats[i].items + f.psr->pats[i].size);
  const std::vector<std::vector<int>> expect = {{3}, {4}, {1, 3}, {2, 3}, {2, 4}, {0, 1, 2}};
  EXPECT_EQ(got, expect);
}

TEST(Reducer, IdenticalPatternsKeepOne) {
  Fixture f({{A, B}, {B, A}}, {3, 3});
  EXPECT_EQ(psr_reduce(f.psr, 5, 1), 1u);
  // Whichever of the two ends up later (as the superset), the one with the
  // larger support survives.
  Fixture g({{A, B}, {B, A}}, {3, 7});
  EXPECT_EQ(psr_reduce(g.psr, COVER0, 1), 1u);
  EXPECT_EQ(g.kept(), std::vector<int>{1});
}

// Intersection of {a,b,c}:5 and {a,b,d}:6 is {a,b} with support 6.  Under
// coins0 with border 0 it removes every larger pattern containing {a,b} with
// less support: {a,b,c} and {a,b,e,f}.  Under items2 with border 10 for size 4
// only {a,b,e,f} (explained by {a,b}) goes, and only while the intersection
// is significant (border of size 2 not above 6).
TEST(Reducer, IntersectionStep) {
  struct Case {
    int method;
    bool addis;
    std::vector<std::pair<int, double>> border;
    std::vector<std::vector<std::int64_t>> pats;
    std::vector<double> supps;
    std::vector<int> kept;
  };
  const std::vector<std::vector<std::int64_t>> three = {{A, B, C}, {A, B, D}, {A, B, E, F}};
  const Case cases[] = {
      {COINS0, true, {}, three, {5, 6, 2}, {1}},
      {COINS0, false, {}, three, {5, 6, 2}, {0, 1, 2}},
      {ITEMS2, true, {{2, 6}, {4, 10}}, three, {5, 6, 2}, {0, 1}},
      {ITEMS2, true, {{2, 6.5}, {4, 10}}, three, {5, 6, 2}, {0, 1, 2}},  // not significant
      {ITEMS2, false, {{2, 6}, {4, 10}}, three, {5, 6, 2}, {0, 1, 2}},
      // {a,b} already in the set (support 1): no intersection pattern is
      // formed; {a,b} itself is removed by its supersets.
      {COINS0, true, {}, {{A, B, C}, {A, B, D}, {A, B}}, {5, 6, 1}, {0, 1}},
  };
  for (const auto& c : cases) {
    Fixture f(c.pats, c.supps, c.border);
    std::uint64_t kept = psr_reduce(f.psr, c.method, c.addis);
    std::vector<int> got = f.kept();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.kept) << "method " << c.method << " addis " << c.addis
                           << " pats " << c.pats.size();
    EXPECT_EQ(kept, c.kept.size());
  }
}

// A one-item subset of a largest pattern reads the border entry past
// maxsize; it means "no limit" whatever was set for the sizes below.
TEST(Reducer, BorderEntryPastLargestSize) {
  for (double b3 : {0.0, 100.0}) {
    Fixture f({{A}, {A, B, C}}, {10, 4}, {{2, 100}, {3, b3}, {4, 100}});
    EXPECT_EQ(f.psr->border[4], 0.0);
    psr_reduce(f.psr, ITEMS2, 0);
    EXPECT_EQ(f.kept(), std::vector<int>{1}) << b3;  // 0 > 4 is false: {a} is removed
  }
  // Below the largest size the real entry is used: border[3] = 5 > 4 explains
  // {a,b} by {a} ({c,d,e} only raises the largest size).
  Fixture g({{A}, {A, B}, {C, D, E}}, {10, 4, 1}, {{3, 5}});
  psr_reduce(g.psr, ITEMS2, 0);
  EXPECT_EQ(g.kept(), (std::vector<int>{0, 2}));
}

// Input that delivers more than was counted never writes past the arrays.
TEST(Reducer, RefusesUncountedPatternsAndItems) {
  IdentifierMap* map = idm_create(255, 0, key_hash, key_cmp, nullptr, nullptr);
  PatternReducer* psr = psr_create(2, 2, 3, map);
  ASSERT_NE(psr, nullptr);
  const std::int64_t k[] = {A, B, C, D};
  int h[3];
  EXPECT_EQ(psr_additem(psr, &k[0]), -2);   // no pattern started
  psr_addsupp(psr, 1.0);                    // nothing to complete
  EXPECT_EQ(psr->count, 0u);
  psr_addorig(psr, &h[0]);
  EXPECT_EQ(psr_additem(psr, &k[0]), 0);
  EXPECT_EQ(psr_additem(psr, &k[1]), 0);
  EXPECT_EQ(psr_additem(psr, &k[2]), -2);   // pattern already has maxsize items
  psr_addsupp(psr, 2.0);
  psr_addorig(psr, &h[1]);
  EXPECT_EQ(psr_additem(psr, &k[2]), 0);
  EXPECT_EQ(psr_additem(psr, &k[3]), -2);   // all counted item slots used
  psr_addsupp(psr, 3.0);
  psr_addorig(psr, &h[2]);                  // beyond the capacity: ignored
  EXPECT_EQ(psr_additem(psr, &k[3]), -2);
  psr_addsupp(psr, 4.0);
  EXPECT_EQ(psr->count, 2u);
  EXPECT_EQ(psr->free_items, 0u);
  EXPECT_EQ(psr_reduce(psr, 5, 1), 2u);
  EXPECT_EQ(psr_reduce(psr, 99, 1), 2u);    // out-of-table method: no reduction
  psr_delete(psr, 1);

  // Fewer patterns than announced: only the completed ones take part.
  map = idm_create(255, 0, key_hash, key_cmp, nullptr, nullptr);
  psr = psr_create(5, 2, 10, map);
  psr_addorig(psr, &h[0]);
  (void)psr_additem(psr, &k[0]);
  psr_addsupp(psr, 3.0);
  psr_addorig(psr, &h[1]);
  (void)psr_additem(psr, &k[0]);
  (void)psr_additem(psr, &k[1]);
  psr_addsupp(psr, 3.0);
  EXPECT_EQ(psr_reduce(psr, 5, 1), 1u);
  EXPECT_EQ(psr->pats[1].orig, &h[1]);
  EXPECT_EQ(psr->pats[2].orig, nullptr);
  psr_delete(psr, 1);
}

// ---------------------------------------------------------------------------
// Reference reduction: the same algorithm written with standard containers,
// run on random sets of distinct patterns (so that the sorted order is unique).

struct RefPat { std::vector<int> items; double supp; int index; bool removed = false; };

bool ref_less(const RefPat& a, const RefPat& b) {
  if (a.items.size() != b.items.size()) return a.items.size() < b.items.size();
  return a.items < b.items;
}

std::set<int> reference_reduce(std::vector<RefPat> pats, int method, bool addis,
                               const std::vector<double>& t) {
  std::sort(pats.begin(), pats.end(), ref_less);
  auto rel = [&](const std::vector<int>& a, double ca, const std::vector<int>& b, double cb) {
    return expected_relation(method, int(a.size()), ca, int(b.size()), cb, t);
  };
  for (std::size_t i = 1; i < pats.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) {
      RefPat &p = pats[i], &q = pats[j];
      if (p.removed && q.removed) continue;
      std::vector<int> is;
      std::set_intersection(q.items.begin(), q.items.end(), p.items.begin(), p.items.end(),
                            std::back_inserter(is));
      double isupp = std::max(p.supp, q.supp);
      if (q.items.empty() || is.empty()) continue;
      if (is.size() == q.items.size()) {
        int r = rel(p.items, p.supp, q.items, q.supp);
        if (r > 0) q.removed = true;
        if (r < 0) p.removed = true;
        continue;
      }
      if (!addis || t[is.size()] > isupp) continue;
      bool present = std::any_of(pats.begin(), pats.end(),
                                 [&](const RefPat& x) { return x.items == is; });
      if (present) continue;
      for (RefPat& r : pats)
        if (r.items.size() > is.size() &&
            std::includes(r.items.begin(), r.items.end(), is.begin(), is.end()) &&
            rel(r.items, r.supp, is, isupp) < 0)
          r.removed = true;
    }
  std::set<int> kept;
  for (const auto& p : pats)
    if (!p.removed) kept.insert(p.index);
  return kept;
}

TEST(Reducer, MatchesReferenceOnRandomSets) {
  std::mt19937 gen(4711);
  int nontrivial = 0;
  for (int round = 0; round < 150; ++round) {
    const int nitems = 3 + int(gen() % 6);
    const int npats = 1 + int(gen() % 25);
    std::set<std::vector<std::int64_t>> seen;
    std::vector<std::vector<std::int64_t>> items;
    std::vector<double> supps;
    for (int tries = 0; int(items.size()) < npats && tries < 200; ++tries) {
      int z = 1 + int(gen() % std::min(nitems, 5));
      std::vector<std::int64_t> p;
      for (int k = 0; k < nitems; ++k) p.push_back(1000 + 17 * k);
      std::shuffle(p.begin(), p.end(), gen);
      p.resize(z);
      std::vector<std::int64_t> s = p;
      std::sort(s.begin(), s.end());
      if (!seen.insert(s).second) continue;
      items.push_back(p);
      supps.push_back(double(1 + gen() % 12));
    }
    int zmax = 1;
    for (const auto& p : items) zmax = std::max<int>(zmax, int(p.size()));
    const int maxsize = std::max(zmax, 2);
    std::vector<double> t(maxsize + 2, 0.0);
    t[0] = t[1] = INF;
    std::vector<std::pair<int, double>> border;
    if (round % 3 != 0)
      for (int z = 2; z <= maxsize; ++z) {
        t[z] = double(gen() % 9);
        border.emplace_back(z, t[z]);
      }

    // Identifiers in order of first appearance, as the identifier map assigns them.
    std::map<std::int64_t, int> ids;
    std::vector<RefPat> ref;
    for (std::size_t i = 0; i < items.size(); ++i) {
      RefPat r{{}, supps[i], int(i)};
      for (auto k : items[i]) {
        auto it = ids.emplace(k, int(ids.size())).first;
        r.items.push_back(it->second);
      }
      std::sort(r.items.begin(), r.items.end());
      ref.push_back(r);
    }
    for (int m = 1; m <= 9; ++m)
      for (bool addis : {false, true}) {
        Fixture f(items, supps, border);
        std::uint64_t n = psr_reduce(f.psr, m, addis);
        std::vector<int> got = f.kept();
        std::set<int> want = reference_reduce(ref, m, addis, t);
        ASSERT_EQ(std::set<int>(got.begin(), got.end()), want)
            << "round " << round << " method " << m << " addis " << addis;
        ASSERT_EQ(n, want.size());
        for (std::uint64_t i = 1; i < f.psr->count; ++i)
          ASSERT_LT(patcmp(&f.psr->pats[i - 1], &f.psr->pats[i], nullptr), 0);
        nontrivial += want.size() < items.size();
      }
  }
  EXPECT_GT(nontrivial, 100);  // the fixtures really remove patterns
}

}  // namespace
