// Memory pool: objects never overlap, freed objects come back first, and a
// cleared pool hands out its retained blocks again before growing.
#include "util/memsys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

using namespace tsm;

namespace {

struct PoolDeleter {
  void operator()(MemoryPool* p) const noexcept { ms_delete(p); }
};
using PoolPtr = std::unique_ptr<MemoryPool, PoolDeleter>;

std::size_t block_count(const MemoryPool* pool) {
  std::size_t n = 0;
  for (void** b = pool->newest; b; b = static_cast<void**>(b[0])) ++n;
  return n;
}

// Fills every object with a pattern of its own, then checks all patterns:
// any two objects that share a byte spoil one of them.
void fill_and_check(const std::vector<void*>& objs, std::size_t size) {
  for (std::size_t i = 0; i < objs.size(); ++i)
    std::memset(objs[i], static_cast<int>(0x11 + i % 200), size);
  for (std::size_t i = 0; i < objs.size(); ++i) {
    const auto* p = static_cast<const unsigned char*>(objs[i]);
    for (std::size_t k = 0; k < size; ++k)
      ASSERT_EQ(p[k], static_cast<unsigned char>(0x11 + i % 200)) << "object " << i << " byte " << k;
  }
}

std::vector<void*> alloc_n(MemoryPool* pool, std::size_t n) {
  std::vector<void*> objs;
  for (std::size_t i = 0; i < n; ++i) {
    void* p = ms_alloc(pool);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
    objs.push_back(p);
  }
  return objs;
}

TEST(MemoryPool, SizesRoundUpToWords) {
  struct Case { std::size_t objsize, perblock, words, block_words; };
  const Case cases[] = {{1, 4, 1, 6}, {8, 4, 1, 6}, {9, 4, 2, 10}, {32, 4095, 4, 16382},
                        {0, 3, 1, 5}, {8, 0, 1, 3}};
  for (const Case& c : cases) {
    PoolPtr pool(ms_create(c.objsize, c.perblock));
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->obj_words, c.words) << "size " << c.objsize;
    EXPECT_EQ(pool->block_words, c.block_words) << "size " << c.objsize;
    EXPECT_EQ(pool->newest, nullptr);  // no block before the first allocation
    // Every object can be filled, freed and handed out again.
    std::vector<void*> objs = alloc_n(pool.get(), 7);
    fill_and_check(objs, c.objsize);
    for (void* p : objs) ms_free(pool.get(), p);
    EXPECT_EQ(pool->used, 0u);
  }
  EXPECT_EQ(ms_create(8, SIZE_MAX / 4), nullptr);  // the block would not fit
}

TEST(MemoryPool, ObjectsDoNotOverlapAcrossBlocks) {
  PoolPtr pool(ms_create(24, 5));
  std::vector<void*> objs = alloc_n(pool.get(), 23);
  EXPECT_EQ(pool->used, 23u);
  EXPECT_EQ(block_count(pool.get()), 5u);
  EXPECT_EQ(std::set<void*>(objs.begin(), objs.end()).size(), objs.size());
  fill_and_check(objs, 24);
}

TEST(MemoryPool, FreedObjectsComeBackFirst) {
  PoolPtr pool(ms_create(16, 4));
  std::vector<void*> objs = alloc_n(pool.get(), 6);
  ms_free(pool.get(), objs[2]);
  EXPECT_EQ(ms_alloc(pool.get()), objs[2]);
  ms_free(pool.get(), objs[1]);
  ms_free(pool.get(), objs[4]);
  EXPECT_EQ(pool->used, 4u);
  EXPECT_EQ(ms_alloc(pool.get()), objs[4]);  // most recently freed first
  EXPECT_EQ(ms_alloc(pool.get()), objs[1]);
  void* fresh = ms_alloc(pool.get());
  EXPECT_EQ(std::count(objs.begin(), objs.end(), fresh), 0);
  objs.push_back(fresh);
  EXPECT_EQ(pool->used, 7u);
  fill_and_check(objs, 16);
}

TEST(MemoryPool, ClearWithoutReleaseReusesRetainedBlocksInOrder) {
  PoolPtr pool(ms_create(8, 4));
  std::vector<void*> first = alloc_n(pool.get(), 10);  // three blocks, the last half full
  ms_free(pool.get(), first[3]);
  ms_clear(pool.get(), 0);
  EXPECT_EQ(pool->used, 0u);
  EXPECT_EQ(pool->free_list, nullptr);
  EXPECT_EQ(block_count(pool.get()), 3u);
  // All twelve slots of the three blocks come back, oldest block first,
  // before a fourth block is allocated.
  std::vector<void*> again = alloc_n(pool.get(), 12);
  EXPECT_EQ(std::vector<void*>(again.begin(), again.begin() + 10), first);
  EXPECT_EQ(block_count(pool.get()), 3u);
  std::vector<void*> more = alloc_n(pool.get(), 1);
  EXPECT_EQ(block_count(pool.get()), 4u);
  again.insert(again.end(), more.begin(), more.end());
  EXPECT_EQ(std::set<void*>(again.begin(), again.end()).size(), again.size());
  fill_and_check(again, 8);
}

TEST(MemoryPool, ClearWithReleaseKeepsOnlyTheOldestBlock) {
  PoolPtr pool(ms_create(8, 4));
  std::vector<void*> first = alloc_n(pool.get(), 10);
  ms_clear(pool.get(), 1);
  EXPECT_EQ(pool->used, 0u);
  ASSERT_EQ(block_count(pool.get()), 1u);
  EXPECT_EQ(pool->newest, pool->current);
  EXPECT_EQ(pool->newest[1], nullptr);
  std::vector<void*> again = alloc_n(pool.get(), 6);
  EXPECT_EQ(std::vector<void*>(again.begin(), again.begin() + 4),
            std::vector<void*>(first.begin(), first.begin() + 4));
  EXPECT_EQ(block_count(pool.get()), 2u);
  fill_and_check(again, 8);

  // A pool without blocks stays without blocks.
  PoolPtr empty(ms_create(8, 4));
  ms_clear(empty.get(), 0);
  ms_clear(empty.get(), 1);
  EXPECT_EQ(empty->newest, nullptr);
  EXPECT_EQ(empty->next_free, nullptr);
  EXPECT_NE(ms_alloc(empty.get()), nullptr);
}

}  // namespace
