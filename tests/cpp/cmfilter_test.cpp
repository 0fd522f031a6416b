// Closed/maximal filter: selection passes on small fixtures and against
// plain enumeration, block layout, and the reporter's filters on delivery.
#include "report/cmfilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace tsm;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Set {
  std::vector<int> items;
  double supp;
  bool operator==(const Set&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Set& s) {
  os << "{";
  for (std::size_t i = 0; i < s.items.size(); ++i) os << (i ? "," : "") << s.items[i];
  return os << "}@" << s.supp;
}

void record(ItemSetReporter* rep, void* data) {
  static_cast<std::vector<Set>*>(data)->push_back(
      {std::vector<int>(rep->items, rep->items + rep->cnt), rep->supps[rep->cnt]});
}

// A reporter over n string items with the recording callback, plus a filter.
struct Fixture {
  ItemSetReporter* rep = nullptr;
  ClosedMaxFilter* cmf = nullptr;
  std::vector<Set> out;
  explicit Fixture(int nitems, std::uint64_t block_size = 0) {
    ItemBase* base = ib_create(0);
    if (!base) return;
    for (int i = 0; i < nitems; ++i) {
      std::string key = std::to_string(i);
      if (ib_add(base, key.c_str()) != i) { ib_delete(base); return; }
    }
    rep = isr_createx(base, 0);
    if (!rep) { ib_delete(base); return; }
    isr_setrepo(rep, record, &out);
    cmf = cmf_create(block_size);
  }
  ~Fixture() {
    cmf_delete(cmf);
    if (rep) isr_delete(rep, 1);
  }
  bool ready() { return rep && cmf && isr_setup(rep) == 0; }
  void add(const std::vector<Set>& sets) {
    for (const Set& s : sets)
      ASSERT_EQ(cmf_add(cmf, s.items.data(), static_cast<int>(s.items.size()), s.supp), 0);
  }
};

using Sets = std::vector<Set>;

Sets by_items(Sets v) {
  std::sort(v.begin(), v.end(), [](const Set& a, const Set& b) {
    return std::pair(a.items, a.supp) < std::pair(b.items, b.supp);
  });
  return v;
}

std::vector<std::vector<int>> items_of(const Sets& v) {
  std::vector<std::vector<int>> out;
  for (const Set& s : v) out.push_back(s.items);
  return out;
}

// The delivery order: closed sets by ascending support and, within one
// support, larger sets first; maximal sets larger first.
void expect_order(const Sets& out, bool maximal, const std::string& what) {
  for (std::size_t i = 1; i < out.size(); ++i) {
    const Set &a = out[i - 1], &b = out[i];
    if (!maximal) {
      EXPECT_LE(a.supp, b.supp) << what;
    }
    if (maximal || a.supp == b.supp) {
      EXPECT_GE(a.items.size(), b.items.size()) << what;
    }
  }
}

int run(Fixture& f, bool maximal) {
  return maximal ? cmf_maximal(f.cmf, f.rep) : cmf_closed(f.cmf, f.rep);
}

TEST(ClosedMaxFilter, SelectionPasses) {
  struct Case { const char* name; Sets in, closed, maximal; };
  const Case cases[] = {
      {"chain", {{{3, 2, 1}, 5}, {{2, 1}, 5}, {{2}, 5}, {{1}, 7}},
       {{{3, 2, 1}, 5}, {{1}, 7}}, {{{3, 2, 1}, 5}}},
      {"equal sets", {{{4, 2}, 3}, {{4, 2}, 3}}, {{{4, 2}, 3}}, {{{4, 2}, 3}}},
      {"same items, other support", {{{4, 2}, 3}, {{4, 2}, 6}},
       {{{4, 2}, 3}, {{4, 2}, 6}}, {{{4, 2}, 3}}},
      {"smaller support first", {{{2, 1}, 5}, {{3, 2, 1}, 4}},
       {{{3, 2, 1}, 4}, {{2, 1}, 5}}, {{{3, 2, 1}, 4}}},
      {"gapped subset", {{{3, 1}, 2}, {{4, 3, 2, 1}, 2}}, {{{4, 3, 2, 1}, 2}},
       {{{4, 3, 2, 1}, 2}}},
      {"no subsets", {{{4, 2}, 2}, {{4, 3, 1}, 2}, {{2, 1}, 2}, {{3, 2}, 2}},
       {{{4, 3, 1}, 2}, {{4, 2}, 2}, {{2, 1}, 2}, {{3, 2}, 2}},
       {{{4, 3, 1}, 2}, {{4, 2}, 2}, {{2, 1}, 2}, {{3, 2}, 2}}},
      {"empty set", {{{}, 9}, {{1}, 9}, {{}, 10}}, {{{1}, 9}, {{}, 10}}, {{{1}, 9}}},
      {"empty filter", {}, {}, {}},
  };
  for (const Case& c : cases) {
    for (bool maximal : {false, true}) {
      const std::string what = std::string(c.name) + (maximal ? " maximal" : " closed");
      Fixture f(8);
      ASSERT_TRUE(f.ready());
      isr_setsize(f.rep, 0, ISR_ZMAX);
      f.add(c.in);
      ASSERT_EQ(run(f, maximal), 0);
      if (maximal) {
        // Of equal item sets any one may survive, whatever its support.
        EXPECT_EQ(items_of(by_items(f.out)), items_of(by_items(c.maximal))) << what;
      } else {
        EXPECT_EQ(by_items(f.out), by_items(c.closed)) << what;
      }
      expect_order(f.out, maximal, what);
      // The passes leave the records alone: a second pass gives the same.
      const Sets first = f.out;
      f.out.clear();
      ASSERT_EQ(run(f, maximal), 0);
      EXPECT_EQ(by_items(f.out), by_items(first)) << what;
    }
  }
}

std::vector<int> descending(int from, int to, int skip) {
  std::vector<int> v;
  for (int i = to; i >= from; --i)
    if (i != skip) v.push_back(i);
  return v;
}

TEST(ClosedMaxFilter, BlockLayout) {
  Fixture f(400, 4096);                     // large records from 512 bytes
  ASSERT_TRUE(f.ready());
  EXPECT_EQ(f.cmf->block_size, 4096u);
  FilterBlock* first = f.cmf->current;
  ASSERT_EQ(first->next, nullptr);

  Sets in;
  // A small record, a large one (12 + 4 * 125 = 512 bytes) and a small one.
  in.push_back({{391, 390}, 1});
  in.push_back({descending(200, 325, 250), 2});
  in.push_back({{392}, 3});
  f.add(in);
  EXPECT_EQ(f.cmf->current, first);         // the large record went elsewhere
  ASSERT_NE(first->next, nullptr);          // into a block behind the current one
  EXPECT_EQ(first->next->next, nullptr);
  const auto* big = reinterpret_cast<const FilterRecord*>(first->next + 1);
  EXPECT_EQ(big->size, 125);
  EXPECT_EQ(std::vector<int>(big->items, big->items + big->size), in[1].items);
  // Both small records sit in the first block, one after the other at
  // 8-byte boundaries (12 + 8 bytes rounded to 24, then 16).
  const auto* data = reinterpret_cast<const unsigned char*>(first + 1);
  EXPECT_EQ(first->fill - data, 40);
  EXPECT_EQ(reinterpret_cast<const FilterRecord*>(data + 24)->supp, 3.0);

  // Records of 400 bytes: ten fill the rest of the first block nearly, the
  // next one opens a new standard block in front of the list.
  for (int i = 0; i < 11; ++i) in.push_back({descending(0, 96, i), 10.0 + i});
  f.add(Sets(in.begin() + 3, in.end()));
  EXPECT_NE(f.cmf->current, first);
  EXPECT_EQ(f.cmf->current->next, first);
  EXPECT_EQ(f.cmf->end, reinterpret_cast<unsigned char*>(f.cmf->current) + 4096);
  EXPECT_EQ(f.cmf->count, in.size());
  for (const FilterBlock* b = f.cmf->current; b; b = b->next)
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->fill) % 8, 0u);

  // No record contains another and all supports differ: every record comes
  // back intact from every block.
  for (bool maximal : {false, true}) {
    f.out.clear();
    ASSERT_EQ(run(f, maximal), 0);
    EXPECT_EQ(by_items(f.out), by_items(in)) << maximal;
  }
}

TEST(ClosedMaxFilter, SmallBlockSizeSelectsDefault) {
  for (std::uint64_t size : {0u, 4095u}) {
    ClosedMaxFilter* cmf = cmf_create(size);
    ASSERT_NE(cmf, nullptr);
    EXPECT_EQ(cmf->block_size, 1048576u);
    EXPECT_EQ(cmf->end, reinterpret_cast<unsigned char*>(cmf->current) + 1048576);
    cmf_delete(cmf);
  }
}

// The reporter's filters apply to what the pass delivers, after the
// selection: {3,2,1}@5 still suppresses {2,1}@5 when it is itself rejected.
TEST(ClosedMaxFilter, DeliveryFiltersOfTheReporter) {
  struct Case {
    const char* name;
    double smin;
    int zmin, zmax;
    int bsize;        // border entry for this size, none if negative
    double bsupp;
    Sets expect;
  };
  const Case cases[] = {
      {"none", 1, 1, ISR_ZMAX, -1, 0, {{{3, 2, 1}, 5}, {{1}, 7}}},
      {"smin", 6, 1, ISR_ZMAX, -1, 0, {{{1}, 7}}},
      {"zmin", 1, 2, ISR_ZMAX, -1, 0, {{{3, 2, 1}, 5}}},
      {"zmax", 1, 1, 2, -1, 0, {{{1}, 7}}},
      {"border", 1, 1, ISR_ZMAX, 3, 5.5, {{{1}, 7}}},
      {"border met", 1, 1, ISR_ZMAX, 3, 5.0, {{{3, 2, 1}, 5}, {{1}, 7}}},
      {"beyond border", 1, 1, ISR_ZMAX, 1, 8.0, {{{3, 2, 1}, 5}}},
  };
  for (const Case& c : cases) {
    Fixture f(8);
    ASSERT_NE(f.rep, nullptr);
    isr_setsupp(f.rep, c.smin, kInf);
    isr_setsize(f.rep, c.zmin, c.zmax);
    if (c.bsize >= 0) {
      ASSERT_EQ(isr_setbdr(f.rep, c.bsize, c.bsupp), 0);
    }
    ASSERT_EQ(isr_addpsp(f.rep, nullptr), 0);
    ASSERT_TRUE(f.ready());
    f.add({{{3, 2, 1}, 5}, {{2, 1}, 5}, {{2}, 5}, {{1}, 7}});
    ASSERT_EQ(cmf_closed(f.cmf, f.rep), 0);
    EXPECT_EQ(f.out, c.expect) << c.name;
    // The spectrum counts exactly the delivered sets.
    std::map<int, std::uint64_t> expect_counts, got_counts;
    for (const Set& s : c.expect) expect_counts[static_cast<int>(s.items.size())] += 1;
    for (int z = f.rep->psp->zmin; z <= f.rep->psp->max_used; ++z)
      if (f.rep->psp->rows[z].count) got_counts[z] = f.rep->psp->rows[z].count;
    EXPECT_EQ(got_counts, expect_counts) << c.name;
  }
}

// All frequent sets of a random transaction universe, buffered in random
// order in small blocks, against plain enumeration of the closed and the
// maximal ones.
TEST(ClosedMaxFilter, MatchesEnumeration) {
  std::mt19937 gen(977);
  for (int round = 0; round < 30; ++round) {
    const int m = 5 + round % 6;
    std::vector<unsigned> trans(6 + round % 10);
    std::bernoulli_distribution in(round % 2 ? 0.65 : 0.4);
    for (unsigned& t : trans)
      for (int x = 0; x < m; ++x) t |= unsigned(in(gen)) << x;
    auto supp = [&](unsigned set) {
      double n = 0;
      for (unsigned t : trans) n += (t & set) == set;
      return n;
    };
    const double smin = 1 + round % 2;
    Sets all, closed, maximal;
    for (unsigned set = 1; set < (1u << m); ++set) {
      const double s = supp(set);
      if (s < smin) continue;
      Set rec{{}, s};
      for (int x = m - 1; x >= 0; --x)
        if (set & 1u << x) rec.items.push_back(x);
      bool is_closed = true, is_maximal = true;
      for (int x = 0; x < m; ++x) {
        if (set & 1u << x) continue;
        const double e = supp(set | 1u << x);
        is_closed &= e < s;
        is_maximal &= e < smin;
      }
      all.push_back(rec);
      if (is_closed) closed.push_back(rec);
      if (is_maximal) maximal.push_back(rec);
    }
    std::shuffle(all.begin(), all.end(), gen);
    for (bool max_pass : {false, true}) {
      Fixture f(m, 4096);
      ASSERT_TRUE(f.ready());
      f.add(all);
      ASSERT_EQ(run(f, max_pass), 0);
      const std::string what = "round " + std::to_string(round) + (max_pass ? " maximal" : " closed");
      EXPECT_EQ(by_items(f.out), by_items(max_pass ? maximal : closed)) << what;
      expect_order(f.out, max_pass, what);
    }
  }
}

}  // namespace
