// Symbol table and identifier map: hashing, insertion/lookup/removal,
// bucket and identifier array growth, sorting, truncation and the deletion
// callback.
#include "trains/symtab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

using namespace tsm;

namespace {

// A case pairs a key and type with the full 64-bit hash. The type is the starting value and each
// byte folds in as h * 251 + byte, so "ab" with type 1 gives (251 + 97) * 251 + 98 = 87446.
struct HashCase { const char* key; int type; std::uint64_t expect; };

TEST(StrHash, Values) {
  const HashCase cases[] = {
      {"", 0, 0},
      {"a", 0, 97},
      {"ab", 1, (1ull * 251 + 97) * 251 + 98},
      {"", -1, ~0ull},                                  // type is sign-extended
      {"\xff", 0, 255},                                 // bytes are unsigned
      {"", 7, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(st_strhash(c.key, c.type), c.expect) << c.key << "/" << c.type;
}

// The comparison only tells equal from unequal: "abd" against "abc" gives -1 although it sorts
// later, so the result cannot serve as an ordering.
TEST(StrCmp, EqualOrMinusOne) {
  EXPECT_EQ(st_strcmp("abc", "abc", nullptr), 0);
  EXPECT_EQ(st_strcmp("ab", "abc", nullptr), -1);
  EXPECT_EQ(st_strcmp("abd", "abc", nullptr), -1);
  EXPECT_EQ(st_strcmp("", "", nullptr), 0);
}

// Records the key of every data area handed to the deletion callback (keys,
// not addresses: freed addresses may be reused by later insertions).
std::vector<std::string>* g_deleted = nullptr;
// The key must still be readable while the callback runs, and g_deleted must point to a live
// vector before anything is deleted.
void count_delete(void* area) { g_deleted->push_back(static_cast<const char*>(st_key(area))); }

// Takes a copy, so the recorded deletion order stays untouched while the tests compare contents
// regardless of order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(SymbolTable, InsertLookupRemove) {
  std::vector<std::string> deleted;
  g_deleted = &deleted;
  // Zero sizes select the defaults checked below, and null functions give string keys. An idsize
  // of SIZE_MAX marks a plain symbol table; an identifier map starts with 0 there.
  SymbolTable* tab = st_create(0, 0, nullptr, nullptr, nullptr, count_delete);
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->size, 32767u);
  EXPECT_EQ(tab->max, 4194303u);
  EXPECT_EQ(tab->idsize, SIZE_MAX);

  // The key size of 6 counts the terminator of "alpha"; the last argument is the size of the data
  // area.
  void* a0 = st_insert(tab, "alpha", 0, 6, 5);
  ASSERT_NE(a0, nullptr);
  ASSERT_NE(a0, st_exists());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a0) % 8, 0u);
  // The data area is zeroed over its rounded size (5 -> 8 bytes).
  const auto* bytes = static_cast<const unsigned char*>(a0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], 0) << i;
  // Overwriting all eight rounded bytes would damage the key if the two areas overlapped.
  std::memset(a0, 0xab, 8);
  EXPECT_STREQ(static_cast<const char*>(st_key(a0)), "alpha");  // key not overwritten

  // A duplicate yields the st_exists() marker, which is neither null nor a usable data area, so
  // callers have to test for both before dereferencing.
  EXPECT_EQ(st_insert(tab, "alpha", 0, 6, 5), st_exists());
  void* a1 = st_insert(tab, "alpha", 1, 6, 5);  // other type: another symbol
  ASSERT_NE(a1, st_exists());
  ASSERT_NE(a1, nullptr);
  EXPECT_NE(a1, a0);
  EXPECT_EQ(tab->count, 2u);

  EXPECT_EQ(st_lookup(tab, "alpha", 0), a0);
  EXPECT_EQ(st_lookup(tab, "alpha", 1), a1);
  EXPECT_EQ(st_lookup(tab, "alpha", 2), nullptr);
  EXPECT_EQ(st_lookup(tab, "alph", 0), nullptr);

  // Removing an unknown symbol returns -1 without running the callback, which is why only one key
  // is recorded after the next removal.
  EXPECT_EQ(st_remove(tab, "alpha", 2), -1);
  EXPECT_EQ(st_remove(tab, "alpha", 0), 0);
  EXPECT_EQ(deleted, (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(tab->count, 1u);
  EXPECT_EQ(st_lookup(tab, "alpha", 0), nullptr);
  EXPECT_EQ(st_lookup(tab, "alpha", 1), a1);
  EXPECT_EQ(st_remove(tab, "alpha", 0), -1);

  ASSERT_NE(st_insert(tab, "beta", 0, 5, 4), nullptr);
  // With a null key the type does not matter: "alpha" of type 1 and "beta" of type 0 both go.
  EXPECT_EQ(st_remove(tab, nullptr, 0), 0);  // removes everything
  EXPECT_EQ(tab->count, 0u);
  EXPECT_EQ(sorted(deleted), (std::vector<std::string>{"alpha", "alpha", "beta"}));
  EXPECT_EQ(st_lookup(tab, "alpha", 1), nullptr);
  // Still usable after clearing.
  EXPECT_NE(st_insert(tab, "gamma", 1, 6, 4), nullptr);
  // Deleting the table still runs the callback for "gamma", so g_deleted may be reset only
  // afterwards. It has to be reset because the vector is local to this test.
  st_delete(tab);
  EXPECT_EQ(sorted(deleted), (std::vector<std::string>{"alpha", "alpha", "beta", "gamma"}));
  g_deleted = nullptr;
}

std::string key_of(int i) {
  std::string s = "k";
  s += std::to_string(i);
  return s;
}

TEST(SymbolTable, BucketGrowthAtDefaultSize) {
  SymbolTable* tab = st_create(0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(tab, nullptr);
  // The 32768th insertion still finds 32767 symbols in 32767 buckets, which is not more than the
  // size, so the table stays as it is.
  for (int i = 0; i < 32768; ++i) {
    std::string k = key_of(i);
    ASSERT_NE(st_insert(tab, k.c_str(), 0, k.size() + 1, 4), nullptr);
  }
  // 32768 > 32767 symbols are stored, but growth happens only on the next insertion.
  EXPECT_EQ(tab->size, 32767u);
  ASSERT_NE(st_insert(tab, "last", 0, 5, 4), nullptr);
  // Growth goes to twice the old size plus one: 2 * 32767 + 1 = 65535.
  EXPECT_EQ(tab->size, 65535u);
  // Samples every 97th key to show that symbols stored before the growth are still found in the
  // enlarged table.
  for (int i = 0; i < 32768; i += 97) {
    std::string k = key_of(i);
    void* d = st_lookup(tab, k.c_str(), 0);
    ASSERT_NE(d, nullptr) << k;
    EXPECT_EQ(std::string(static_cast<const char*>(st_key(d))), k);
  }
  EXPECT_NE(st_lookup(tab, "last", 0), nullptr);
  st_delete(tab);
}

TEST(SymbolTable, BucketGrowthStopsAtMax) {
  SymbolTable* tab = st_create(3, 5, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(tab, nullptr);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 12; ++i) {
    std::string k = key_of(i);
    ASSERT_NE(st_insert(tab, k.c_str(), 0, k.size() + 1, 4), nullptr);
    sizes.push_back(tab->size);
  }
  // count > size first holds when the 5th symbol is inserted: 3 -> min(7, 5).
  std::vector<std::size_t> expect = {3, 3, 3, 3, 5, 5, 5, 5, 5, 5, 5, 5};
  EXPECT_EQ(sizes, expect);
  // Once the size is capped, 12 symbols share 5 buckets, so at least one bucket holds three or
  // more and lookups must tell them apart.
  for (int i = 0; i < 12; ++i) EXPECT_NE(st_lookup(tab, key_of(i).c_str(), 0), nullptr) << i;
  st_delete(tab);
}

// Object-reference keys: the key is the address of an 8-byte value.
std::uint64_t obj_hash(const void* key, int) {
  std::uint64_t v;
  // Copying the bytes reads the value without requiring the key to be aligned.
  std::memcpy(&v, key, 8);
  return v % 7;  // many collisions on purpose
}
int obj_cmp(const void* key, const void* stored, void* data) {
  // The data pointer carries the call counter, so a map using this function must be created with a
  // pointer to an int. The result is 0 for equal values and 1 otherwise.
  ++*static_cast<int*>(data);
  return *static_cast<const std::uint64_t*>(key) != *static_cast<const std::uint64_t*>(stored);
}

TEST(IdentifierMap, DenseIdsAndIdArrayGrowth) {
  int calls = 0;
  IdentifierMap* map = idm_create(0, 0, obj_hash, obj_cmp, &calls, nullptr);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->idsize, 0u);
  std::vector<std::size_t> steps;  // idsize after each change
  for (std::uint64_t i = 0; i < 12289; ++i) {
    // This variable is overwritten on every pass, so the map has to hold its own copy of the eight
    // bytes for later lookups to work.
    std::uint64_t key = i * 1000003;
    void* d = st_insert(map, &key, 0, 8, 8);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d, st_exists());
    // The map stores the identifier in the first int of the data area, counting up from 0 in
    // insertion order.
    ASSERT_EQ(*static_cast<int*>(d), static_cast<int>(i));
    ASSERT_EQ(idm_byid(map, i), d);
    // Only changes are recorded. The array grows by 4096 or by half, whichever is larger: 8192 +
    // 4096 = 12288, then 12288 + 6144 = 18432 when the 12289th item arrives.
    if (steps.empty() || steps.back() != map->idsize) steps.push_back(map->idsize);
  }
  EXPECT_EQ(steps, (std::vector<std::size_t>{4096, 8192, 12288, 18432}));
  EXPECT_EQ(idm_cnt(map), 12289u);
  std::uint64_t key = 5 * 1000003;
  EXPECT_EQ(st_insert(map, &key, 0, 8, 8), st_exists());
  EXPECT_EQ(*static_cast<const std::uint64_t*>(st_key(st_lookup(map, &key, 0))), key);
  EXPECT_GT(calls, 0);  // the caller's data reaches the comparison
  idm_delete(map);
}

// The id must stay the first field, because the map writes the identifier at the start of the data
// area.
struct Entry { int id; int value; };
int by_value(const void* a, const void* b, void*) {
  int x = static_cast<const Entry*>(a)->value, y = static_cast<const Entry*>(b)->value;
  // Subtracting two comparisons yields -1, 0 or 1 without the overflow that x - y could cause.
  return (x > y) - (x < y);
}

// Builds a map with keys "k0".."k<n-1>" whose data areas carry the given values.
IdentifierMap* make_map(const std::vector<int>& values, DelFn delfn = nullptr) {
  // Null functions give string keys, so each key size below includes the terminator.
  IdentifierMap* map = idm_create(0, 0, nullptr, nullptr, nullptr, delfn);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string k = key_of(static_cast<int>(i));
    auto* e = static_cast<Entry*>(st_insert(map, k.c_str(), 0, k.size() + 1, sizeof(Entry)));
    // Only value is filled in; id was already set by the insertion and belongs to the map.
    e->value = values[i];
  }
  return map;
}

TEST(IdentifierMap, SortRenumbersAndFillsMap) {
  const std::vector<int> values = {30, 10, 40, 20};  // ids 0..3
  // Sorted ascending by value: old ids 1, 3, 0, 2 get new ids 0, 1, 2, 3.
  struct Case { int dir; bool with_map; std::vector<int> expect_map; };
  // For direction -1 the array is indexed by new identifier, otherwise by old. Value 30 has old id
  // 0 and is third smallest, so m[0] is 2 in the old-to-new form.
  const Case cases[] = {
      {-1, true, {1, 3, 0, 2}},   // new -> old
      {0, true, {2, 0, 3, 1}},    // old -> new
      {1, true, {2, 0, 3, 1}},
      {1, false, {}},
  };
  for (const auto& c : cases) {
    // Sorting renumbers the map in place, so each case needs a fresh one.
    IdentifierMap* map = make_map(values);
    // The filler -7 is no valid identifier, so an element left unwritten fails the comparison.
    std::vector<int> m(values.size(), -7);
    idm_sort(map, by_value, nullptr, c.with_map ? m.data() : nullptr, c.dir);
    for (std::size_t k = 0; k < values.size(); ++k) {
      auto* e = static_cast<Entry*>(idm_byid(map, k));
      EXPECT_EQ(e->id, static_cast<int>(k));
      EXPECT_EQ(e->value, 10 * static_cast<int>(k + 1));
    }
    // Lookup by key still reaches the renumbered entries.
    EXPECT_EQ(static_cast<Entry*>(st_lookup(map, "k1", 0))->id, 0);
    if (c.with_map) {
      EXPECT_EQ(m, c.expect_map) << "dir " << c.dir;
    }
    idm_delete(map);
  }
}

TEST(IdentifierMap, TruncRemovesHighestIds) {
  std::vector<std::string> deleted;
  g_deleted = &deleted;
  IdentifierMap* map = make_map({1, 2, 3, 4, 5}, count_delete);
  // A limit equal to or above the current count removes nothing and calls no callback.
  idm_trunc(map, 5);
  idm_trunc(map, 9);
  EXPECT_EQ(idm_cnt(map), 5u);
  EXPECT_TRUE(deleted.empty());

  // Identifiers 0 to 2 stay, while 3 and 4 go through the callback and also vanish from key
  // lookup.
  idm_trunc(map, 3);
  EXPECT_EQ(idm_cnt(map), 3u);
  EXPECT_EQ(sorted(deleted), (std::vector<std::string>{"k3", "k4"}));
  EXPECT_EQ(st_lookup(map, "k3", 0), nullptr);
  EXPECT_EQ(st_lookup(map, "k4", 0), nullptr);
  EXPECT_EQ(st_lookup(map, "k2", 0), idm_byid(map, 2));
  // Identifiers continue densely after truncation.
  auto* e = static_cast<Entry*>(st_insert(map, "new", 0, 4, sizeof(Entry)));
  ASSERT_NE(e, nullptr);
  // The next identifier equals the current count, so 3, formerly held by "k3", is given out again.
  EXPECT_EQ(e->id, 3);
  idm_trunc(map, 0);
  EXPECT_EQ(idm_cnt(map), 0u);
  idm_delete(map);
  // Each of the six keys appears once: truncating to 0 had already released the rest, leaving
  // idm_delete nothing to report.
  EXPECT_EQ(sorted(deleted), (std::vector<std::string>{"k0", "k1", "k2", "k3", "k4", "new"}));
  g_deleted = nullptr;
}

}  // namespace
