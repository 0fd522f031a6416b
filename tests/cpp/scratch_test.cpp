// The scratch stack of the searches: LIFO regions, reuse of its blocks,
// growth past a block, the store of blocks shared by the stacks, and (under
// AddressSanitizer) given-back regions that cannot be touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "util/scratch.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using namespace tsm;

namespace {

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

TEST(Scratch, RegionsAreAlignedDisjointAndReusedAfterTheirScope) {
  ScratchStack s{};
  unsigned char* first = nullptr;
  for (int round = 0; round < 3; ++round) {
    ScratchScope outer(&s);
    unsigned char* a = outer.take(100);
    unsigned char* b = outer.take(1);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(aligned(a) && aligned(b));
    EXPECT_GE(b - a, 100);
    std::memset(a, 1, 100);
    std::memset(b, 2, 1);
    {
      ScratchScope inner(&s);
      unsigned char* c = inner.take(0);
      unsigned char* d = inner.take(50);
      ASSERT_TRUE(c && d);
      std::memset(d, 3, 50);
    }
    EXPECT_EQ(a[99], 1);  // the inner scope wrote past b, not over a or b
    EXPECT_EQ(b[0], 2);
    if (round == 0) first = a;
    EXPECT_EQ(a, first);  // the same block, round after round
  }
  scratch_clear(&s);
  EXPECT_EQ(s.head, nullptr);
}

TEST(Scratch, GrowsPastABlockAndKeepsTheEarlierRegions) {
  ScratchStack s{};
  {
    ScratchScope scope(&s);
    unsigned char* small = scope.take(64);
    ASSERT_TRUE(small);
    small[0] = 7;
    // Larger than the first block: a second one, the first region intact.
    unsigned char* big = scope.take(std::size_t{1} << 20);
    ASSERT_TRUE(big);
    std::memset(big, 5, std::size_t{1} << 20);
    EXPECT_EQ(small[0], 7);
    {
      ScratchScope inner(&s);
      unsigned char* more = inner.take(std::size_t{3} << 20);  // a third, larger block
      ASSERT_TRUE(more);
      std::memset(more, 6, std::size_t{3} << 20);
    }
    EXPECT_EQ(big[(std::size_t{1} << 20) - 1], 5);
    // The third block is free again and large enough: taken without growth.
    ScratchScope again(&s);
    ScratchStack::Block* before = s.cur->next;
    ASSERT_TRUE(again.take(std::size_t{2} << 20));
    EXPECT_EQ(s.cur, before);
  }
  EXPECT_EQ(s.cur, nullptr);
  EXPECT_EQ(scratch_take(&s, static_cast<std::size_t>(-1)), nullptr);  // too large
  scratch_clear(&s);
}

// The store is on for the tests that use it and off again after them.
struct KeepSpares {
  KeepSpares() { scratch_keep_spares(true); }
  ~KeepSpares() { scratch_keep_spares(false); }
};

TEST(Scratch, WithoutTheStoreEndedStacksFreeTheirBlocks) {
  ScratchStack a{};
  ASSERT_TRUE(scratch_take(&a, 100000));
  scratch_clear(&a);
  EXPECT_EQ(scratch_spare_bytes(), std::size_t{0});
}

TEST(Scratch, AnEndedStacksBlocksServeTheNextStack) {
  KeepSpares on;
  ScratchStack a{};
  unsigned char* p = scratch_take(&a, 100000);
  unsigned char* q = scratch_take(&a, 300000);  // a second, larger block
  ASSERT_TRUE(p && q);
  scratch_clear(&a);
  const std::size_t stored = scratch_spare_bytes();
  EXPECT_GE(stored, std::size_t{400000});
  // The next stack's first block is the smallest that fits, its second the
  // other one: no fresh memory, and the store is empty again.
  ScratchStack b{};
  EXPECT_EQ(scratch_take(&b, 100000), p);
  EXPECT_EQ(scratch_take(&b, 300000), q);
  EXPECT_EQ(scratch_spare_bytes(), std::size_t{0});
  scratch_clear(&b);
  EXPECT_EQ(scratch_spare_bytes(), stored);
  scratch_trim();
  EXPECT_EQ(scratch_spare_bytes(), std::size_t{0});
  // Switched off, the store lets go of what it holds.
  ScratchStack c{};
  ASSERT_TRUE(scratch_take(&c, 100000));
  scratch_clear(&c);
  EXPECT_GT(scratch_spare_bytes(), std::size_t{0});
  scratch_keep_spares(false);
  EXPECT_EQ(scratch_spare_bytes(), std::size_t{0});
}

TEST(Scratch, TheStoreIsBounded) {
  KeepSpares on;
  // A block larger than the whole store is freed, not kept.
  ScratchStack big{};
  ASSERT_TRUE(scratch_take(&big, std::size_t{20} << 20));
  scratch_clear(&big);
  EXPECT_EQ(scratch_spare_bytes(), std::size_t{0});
  // Many stacks ending at once keep at most 16 MB.
  std::vector<ScratchStack> many(40, ScratchStack{});
  for (auto& s : many) ASSERT_TRUE(scratch_take(&s, std::size_t{1} << 20));
  for (auto& s : many) scratch_clear(&s);
  EXPECT_GT(scratch_spare_bytes(), std::size_t{8} << 20);
  EXPECT_LE(scratch_spare_bytes(), std::size_t{16} << 20);
  scratch_trim();
}

TEST(Scratch, StacksOnManyThreadsShareTheStore) {
  KeepSpares on;
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &bad] {
      for (int round = 0; round < 200; ++round) {
        ScratchStack s{};
        const std::size_t n = std::size_t{1} << (14 + (round + t) % 6);
        unsigned char* p = scratch_take(&s, n);
        unsigned char* r = scratch_take(&s, 2 * n);
        if (!p || !r) {
          ++bad[t];
        } else {
          std::memset(p, t, n);
          std::memset(r, t, 2 * n);
          if (p[n - 1] != t || r[0] != t) ++bad[t];  // no other thread wrote here
        }
        scratch_clear(&s);
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  EXPECT_LE(scratch_spare_bytes(), std::size_t{16} << 20);
  scratch_trim();
}

#if defined(__SANITIZE_ADDRESS__)
TEST(Scratch, GivenBackRegionsArePoisoned) {
  ScratchStack s{};
  unsigned char* p;
  {
    ScratchScope scope(&s);
    p = scope.take(256);
    ASSERT_TRUE(p);
    EXPECT_FALSE(__asan_address_is_poisoned(p + 255));
  }
  EXPECT_TRUE(__asan_address_is_poisoned(p));
  EXPECT_TRUE(__asan_address_is_poisoned(p + 255));
  scratch_clear(&s);
}
#endif

}  // namespace
