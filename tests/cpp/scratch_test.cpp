// The scratch stack of the searches: LIFO regions, reuse of its blocks,
// growth past a block, and (under AddressSanitizer) given-back regions that
// cannot be touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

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
