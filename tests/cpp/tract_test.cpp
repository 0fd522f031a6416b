// Item base: adding items with string and object keys, the item comparison
// functions and recoding by frequency.
#include "trains/tract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace tsm;

namespace {

// The number after the leading letter is the original index, which the recoding test parses back
// out of the key.
std::string item_key(int k) {
  std::string s = "i";
  s += std::to_string(k);
  return s;
}

// Reads the key as a C string, so it fits only item bases with string keys.
std::string key_str(const ItemBase* ib, int id) { return static_cast<const char*>(ib_key(ib, id)); }

TEST(ItemBase, StringKeys) {
  ItemBase* ib = ib_create(0);
  ASSERT_NE(ib, nullptr);
  EXPECT_EQ(ib->weight, 0);
  EXPECT_EQ(ib->app, 3);
  EXPECT_EQ(ib_add(ib, "n1"), 0);
  EXPECT_EQ(ib_add(ib, "n2"), 1);
  // A duplicate gives -2 and uses up no identifier: the next new key still gets 2. The empty
  // string counts as an ordinary key.
  EXPECT_EQ(ib_add(ib, "n1"), -2);
  EXPECT_EQ(ib_add(ib, ""), 2);
  EXPECT_EQ(ib_cnt(ib), 3);
  EXPECT_EQ(key_str(ib, 1), "n2");
  EXPECT_EQ(key_str(ib, 2), "");
  for (int k = 0; k < 3; ++k) {
    const ItemRec* r = ib_item(ib, k);
    EXPECT_EQ(r->id, k);
    // New items start with the base's app value of 3 and with both frequencies at zero.
    EXPECT_EQ(r->app, 3);
    EXPECT_EQ(r->frq, 0.0);
    EXPECT_EQ(r->xfq, 0.0);
  }
  EXPECT_EQ(ib->weight, 0);
  ib_delete(ib);
}

// Object keys stand for references to caller objects: 8-byte values, hashed
// and compared by the caller's functions, released by its callback.
std::uint64_t ref_hash(const void* key, int) {
  std::uint64_t v;
  std::memcpy(&v, key, 8);
  // Dropping the low four bits makes 0x1000 and 0x1008 both hash to 0x100, so only the comparison
  // function can keep them apart.
  return v >> 4;
}
int ref_cmp(const void* key, const void* stored, void* data) {
  // Confirms on each call that the data pointer given to ib_create arrives unchanged.
  EXPECT_EQ(*static_cast<int*>(data), 42);
  return std::memcmp(key, stored, 8) != 0;
}
std::vector<std::uint64_t>* g_released = nullptr;
void ref_release(void* area) {
  std::uint64_t v;
  // The callback reads the key through the data area, so the key must outlive the call; g_released
  // must be set by then.
  std::memcpy(&v, st_key(area), 8);
  g_released->push_back(v);
}

TEST(ItemBase, ObjectKeysReleasedExactlyOnce) {
  std::vector<std::uint64_t> released;
  g_released = &released;
  int data = 42;
  ItemBase* ib = ib_create(IB_OBJNAMES, ref_hash, ref_cmp, &data, ref_release);
  ASSERT_NE(ib, nullptr);
  std::vector<std::uint64_t> refs = {0x1000, 0x2010, 0x1008, 0x3000, 0x1010};
  for (std::size_t i = 0; i < refs.size(); ++i) ASSERT_EQ(ib_add(ib, &refs[i]), static_cast<int>(i));
  // A separate variable with the same value shows that keys are matched by content, not by the
  // address passed in.
  std::uint64_t again = 0x2010;
  EXPECT_EQ(ib_add(ib, &again), -2);
  EXPECT_TRUE(released.empty());  // a refused duplicate is not released
  for (std::size_t i = 0; i < refs.size(); ++i)
    EXPECT_EQ(*static_cast<const std::uint64_t*>(ib_key(ib, static_cast<int>(i))), refs[i]);

  // Recoding that removes two items releases exactly those two.
  const double frq[] = {4, 1, 6, 0, 5};
  for (int k = 0; k < 5; ++k) ib_item(ib, k)->frq = frq[k];
  // No count limit, descending order, no map wanted, minimum 2 and no maximum. Frequencies 1 and 0
  // fall below the minimum, so the keys 0x2010 and 0x3000 are dropped and three items remain.
  EXPECT_EQ(ib_recode(ib, -1, -1, nullptr, 2, -1), 3);
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::uint64_t>{0x2010, 0x3000}));

  // Deletion releases the three survivors. Comparing the complete sorted lists would expose both a
  // missed key and one released twice.
  ib_delete(ib);
  std::sort(released.begin(), released.end());
  std::vector<std::uint64_t> all = refs;
  std::sort(all.begin(), all.end());
  EXPECT_EQ(released, all);
  g_released = nullptr;
}

ItemRec rec(int id, int app, double frq, double xfq) { return ItemRec{id, app, frq, xfq}; }

TEST(ItemCompare, RemovedItemsLastThenByField) {
  // An app of 0 marks an item as removed. Such items have the lowest and the highest frq here, yet
  // both sort last and tie with each other, so the mark outranks the fields.
  const ItemRec a = rec(0, 3, 5, 1), b = rec(1, 3, 2, 7), gone = rec(2, 0, 1, 0), gone2 = rec(3, 0, 9, 9);
  struct Case { CompareFn fn; const char* name; int ab; };
  const Case cases[] = {
      {nocmp, "nocmp", -1}, {asccmp, "asccmp", 1}, {descmp, "descmp", -1},
      {asccmpx, "asccmpx", -1}, {descmpx, "descmpx", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.fn(&a, &b, nullptr), c.ab) << c.name;
    // Swapping the arguments must flip the sign, or a sort using the function could give an
    // inconsistent order.
    EXPECT_EQ(c.fn(&b, &a, nullptr), -c.ab) << c.name;
    EXPECT_EQ(c.fn(&a, &a, nullptr), 0) << c.name;
    EXPECT_EQ(c.fn(&a, &gone, nullptr), -1) << c.name;
    EXPECT_EQ(c.fn(&gone, &b, nullptr), 1) << c.name;
    EXPECT_EQ(c.fn(&gone, &gone2, nullptr), 0) << c.name;
  }
}

// Recoding cases over items "i0".."i<n-1>": frequencies, extended
// frequencies, initial app values and the arguments, with the expected keys
// in new identifier order (as index lists) and the expected map.
struct RecodeCase {
  const char* name;
  // An empty xfq list means the frequencies are used for both fields.
  std::vector<double> frq, xfq;
  // An empty list leaves the app values as ib_add set them.
  std::vector<int> app;
  // A negative maxcnt means no limit. The sign of dir gives the order, 0 keeps the present one,
  // and a magnitude above 1 sorts by xfq instead of frq.
  int maxcnt, dir;
  // A negative max means no upper limit.
  double min, max;
  std::vector<int> order;  // old identifiers in new order
  std::vector<int> map;    // old -> new, -1 removed
};

TEST(ItemBase, Recode) {
  // In "maxcnt", descending order is 1, 0, 3, 2 by frequencies 9, 5, 2, 1. Keeping two leaves {1,
  // 0}, and the map becomes {1, 0, -1, -1}.
  const RecodeCase cases[] = {
      {"desc", {5, 9, 9, 2}, {}, {}, -1, -1, 0, -1, {1, 2, 0, 3}, {2, 0, 1, 3}},
      {"desc min 3", {5, 9, 9, 2}, {}, {}, -1, -1, 3, -1, {1, 2, 0}, {2, 0, 1, -1}},
      {"asc", {5, 9, 1, 2}, {}, {}, -1, 1, 0, -1, {2, 3, 0, 1}, {2, 3, 0, 1}},
      {"keep order, max 5", {5, 9, 1, 2}, {}, {}, -1, 0, 0, 5, {0, 2, 3}, {0, -1, 1, 2}},
      {"app 0 removed in range", {5, 9, 1, 2}, {}, {3, 0, 3, 3}, -1, 0, 0, -1, {0, 2, 3}, {0, -1, 1, 2}},
      {"maxcnt", {5, 9, 1, 2}, {}, {}, 2, -1, 0, -1, {1, 0}, {1, 0, -1, -1}},
      {"asc by xfq", {5, 9, 1, 2}, {3, 1, 4, 2}, {}, -1, 2, 0, -1, {1, 3, 0, 2}, {2, 0, 3, 1}},
      {"desc by xfq", {5, 9, 1, 2}, {3, 1, 4, 2}, {}, -1, -5, 0, -1, {2, 0, 3, 1}, {1, 3, 0, 2}},
      {"none left", {1, 1}, {}, {}, -1, -1, 2, -1, {}, {-1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ItemBase* ib = ib_create(0);
    ASSERT_NE(ib, nullptr);
    int n = static_cast<int>(c.frq.size());
    for (int k = 0; k < n; ++k) {
      std::string key = item_key(k);
      ASSERT_EQ(ib_add(ib, key.c_str()), k);
      ItemRec* r = ib_item(ib, k);
      r->frq = c.frq[k];
      r->xfq = c.xfq.empty() ? c.frq[k] : c.xfq[k];
      if (!c.app.empty()) r->app = c.app[k];
    }
    // The filler differs from -1, so an entry never written is not mistaken for a removed item.
    std::vector<int> map(n, -7);
    int cnt = ib_recode(ib, c.maxcnt, c.dir, map.data(), c.min, c.max);
    // A wrong count must stop the test here, since the loop below reads items up to cnt.
    ASSERT_EQ(cnt, static_cast<int>(c.order.size()));
    ASSERT_EQ(ib_cnt(ib), cnt);
    std::vector<int> order;
    for (int k = 0; k < cnt; ++k) {
      EXPECT_EQ(ib_item(ib, k)->id, k);
      order.push_back(std::stoi(key_str(ib, k).substr(1)));
    }
    std::vector<int> expect_order = c.order, expect_map = c.map;
    // Equal frequencies may come in either order: accept the swap of the tie.
    if (std::string(c.name).rfind("desc", 0) == 0 && c.frq[1] == c.frq[2] && order != expect_order) {
      std::swap(expect_order[0], expect_order[1]);
      std::swap(expect_map[1], expect_map[2]);
    }
    EXPECT_EQ(order, expect_order);
    EXPECT_EQ(map, expect_map);
    for (int k = 0; k < n; ++k) {
      // Removed items have no new identifier, so their entry must not be used to fetch a key.
      if (map[k] < 0) continue;
      EXPECT_EQ(key_str(ib, map[k]), item_key(k));
    }
    ib_delete(ib);
  }
}

}  // namespace
