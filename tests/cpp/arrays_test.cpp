// Sorting and searching routines against std::sort on seeded random arrays,
// plus the edge cases of the contract.
#include "util/arrays.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

using namespace tsm;

namespace {

// Gets the array's pointers themselves, not their addresses. Comparing twice yields -1, 0 or 1 and
// avoids the overflow that x - y could have.
int cmp_int_ptr(const void* a, const void* b, void*) {
  int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return (x > y) - (x < y);
}

// The tag holds the record's original index. cmp_rec ignores it, so records with equal keys may
// end up in any order, but each can still be identified.
struct Rec32 { int key; int tag; char pad[24]; };
static_assert(sizeof(Rec32) == 32);
int cmp_rec(const void* a, const void* b, void*) {
  int x = static_cast<const Rec32*>(a)->key, y = static_cast<const Rec32*>(b)->key;
  return (x > y) - (x < y);
}

// A larger record with a double key; the remaining bytes carry a fill pattern that shows whether
// the whole record moved.
struct Rec256 { double key; unsigned char rest[248]; };
static_assert(sizeof(Rec256) == 256);
int cmp_rec256(const void* a, const void* b, void*) {
  double x = static_cast<const Rec256*>(a)->key, y = static_cast<const Rec256*>(b)->key;
  return (x > y) - (x < y);
}

// Sizes cover the trivial cases, the smallest sections and larger arrays;
// value ranges cover many duplicates (range 3) and few (range 1e6).
TEST(Arrays, SortsMatchStdSortBothDirections) {
  // The fixed seed makes a failing combination of size, range and direction reproducible.
  std::mt19937 gen(12345);
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 16u, 33u, 100u, 1000u, 5000u}) {
    for (int range : {1, 3, 1000000}) {
      // Direction 0 is expected to sort like 1, since only a negative value reverses the expected
      // array below.
      for (int dir : {-1, 0, 1}) {
        std::uniform_int_distribution<int> d(0, range - 1);
        std::vector<int> a(n);
        for (auto& x : a) x = d(gen);
        // Small integers convert to double exactly, so the results can be compared for equality
        // without a tolerance.
        std::vector<double> b(a.begin(), a.end());
        // The pointers need a copy of their own: int_qsort reorders a in place, which would change
        // the values behind them before ptr_qsort runs.
        std::vector<int> vals = a;
        std::vector<void*> p(n);
        for (std::size_t i = 0; i < n; ++i) p[i] = &vals[i];
        std::vector<Rec32> r(n);
        for (std::size_t i = 0; i < n; ++i) { r[i].key = a[i]; r[i].tag = int(i); }

        std::vector<int> expect = a;
        std::sort(expect.begin(), expect.end());
        if (dir < 0) std::reverse(expect.begin(), expect.end());

        int_qsort(a.data(), n, dir);
        dbl_qsort(b.data(), n, dir);
        ptr_qsort(p.data(), n, dir, cmp_int_ptr, nullptr);
        obj_qsort(r.data(), n, sizeof(Rec32), dir, cmp_rec, nullptr);
        ASSERT_EQ(a, expect) << "n=" << n << " range=" << range << " dir=" << dir;
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_EQ(b[i], expect[i]);
          ASSERT_EQ(*static_cast<int*>(p[i]), expect[i]);
          ASSERT_EQ(r[i].key, expect[i]);
        }
        // The record sort moves whole records: every tag appears once.
        std::vector<int> tags;
        for (auto& x : r) tags.push_back(x.tag);
        std::sort(tags.begin(), tags.end());
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(tags[i], int(i));
      }
    }
  }
}

// Both directions start from the same unsorted values, among them 5 four times and 1 twice, so
// runs of duplicates are covered as well.
TEST(Arrays, DescendingIsExactReverseOfAscending) {
  std::vector<int> a = {5, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5};
  std::vector<int> up = a, down = a;
  int_qsort(up.data(), up.size(), 1);
  int_qsort(down.data(), down.size(), -1);
  std::reverse(down.begin(), down.end());
  EXPECT_EQ(up, down);
}

TEST(Arrays, TrivialLengthsUntouched) {
  int one[1] = {7};
  int_qsort(one, 1, -1);
  EXPECT_EQ(one[0], 7);
  int_qsort(nullptr, 0, 1);  // must not touch the (absent) array
}

TEST(Arrays, RecordsOf256BytesSort) {
  std::vector<Rec256> r(50);
  for (std::size_t i = 0; i < r.size(); ++i) {
    // 37 and 50 have no common factor, so the keys are 0 to 49, each once, in scrambled order: i =
    // 1 gives 37, i = 2 gives 74 mod 50 = 24. After sorting, position i must therefore hold key i.
    r[i].key = double((i * 37) % 50);
    // The index stays below 50, so it fits a byte and can be recovered from the payload.
    std::memset(r[i].rest, int(i), sizeof r[i].rest);
  }
  obj_qsort(r.data(), r.size(), sizeof(Rec256), 1, cmp_rec256, nullptr);
  for (std::size_t i = 0; i < r.size(); ++i) {
    ASSERT_EQ(r[i].key, double(i));
    // The payload travelled with its key: key k came from the i with 37 i = k mod 50.
    unsigned char fill = r[i].rest[0];
    for (unsigned char c : r[i].rest) ASSERT_EQ(c, fill);
    // Recomputes the key from the original index in the payload: a fill of 2 must sit beside key
    // 24.
    ASSERT_EQ(double((fill * 37) % 50), r[i].key);
  }
}

TEST(Arrays, BisectReturnsOnePastEqualRunOrInsertionIndex) {
  Rec32 r[5] = {};
  int keys[5] = {1, 3, 3, 3, 8};
  for (int i = 0; i < 5; ++i) r[i].key = keys[i];
  // Key 3 fills positions 1 to 3, so 4 is expected; the absent key 2 belongs before that run, at
  // 1. Keys 0 and 9 fall off either end and give 0 and 5.
  struct Case { int key; std::size_t expect; } cases[] = {
      {3, 4}, {0, 0}, {1, 1}, {2, 1}, {5, 4}, {8, 5}, {9, 5}};
  for (auto c : cases) {
    // The search key is a whole record because cmp_rec reads both of its arguments as Rec32; only
    // the key field counts.
    Rec32 k{}; k.key = c.key;
    EXPECT_EQ(obj_bisect(&k, r, 5, sizeof(Rec32), cmp_rec, nullptr), c.expect) << c.key;
  }
  // With no elements the only possible insertion index is 0, even though r itself is not empty.
  Rec32 k{};
  EXPECT_EQ(obj_bisect(&k, r, 0, sizeof(Rec32), cmp_rec, nullptr), 0u);
}

}  // namespace
