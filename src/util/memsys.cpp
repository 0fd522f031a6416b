// Fixed-size object allocator with a doubly linked list of blocks.
#include "util/memsys.h"

#include <cstdint>
#include <cstdlib>

namespace tsm {

namespace {

// Word offsets within a block, counted in pointers. With kHeader at 2, slots of 3 words start at
// words 2, 5, 8 and so on.
constexpr std::size_t kOlder = 0;   // block word: link to the older block
constexpr std::size_t kNewer = 1;   // block word: link to the newer block
constexpr std::size_t kHeader = 2;  // words before the first slot

void** older(void** block) noexcept { return static_cast<void**>(block[kOlder]); }
void** newer(void** block) noexcept { return static_cast<void**>(block[kNewer]); }

}  // namespace

MemoryPool* ms_create(std::size_t objsize, std::size_t perblock) noexcept {
  if (objsize == 0) objsize = 1;
  if (perblock == 0) perblock = 1;
  // The rounding below adds 7, so a larger size would wrap around to a tiny word count.
  if (objsize > SIZE_MAX - 7) return nullptr;
  // Rounds up to whole words: 20 bytes give 27 / 8 = 3 words.
  std::size_t obj_words = (objsize + 7) / 8;
  constexpr std::size_t max_words = SIZE_MAX / sizeof(void*) - kHeader;
  // Dividing tests the product without computing it, so the test itself cannot overflow. As
  // max_words already leaves room for the header, the byte count passed to malloc in ms_alloc_slow
  // fits as well.
  if (perblock > max_words / obj_words) return nullptr;
  auto* pool = static_cast<MemoryPool*>(std::malloc(sizeof(MemoryPool)));
  if (!pool) return nullptr;
  pool->obj_words = obj_words;
  pool->block_words = perblock * obj_words + kHeader;
  pool->used = 0;
  pool->free_list = nullptr;
  pool->next_free = nullptr;
  pool->current = nullptr;
  pool->newest = nullptr;
  pool->oldest = nullptr;
  return pool;
}

void ms_delete(MemoryPool* pool) noexcept {
  if (!pool) return;
  for (void** block = pool->newest; block;) {
    // The link lies inside the block, so it must be read before the block is freed.
    void** prev = older(block);
    std::free(block);
    block = prev;
  }
  std::free(pool);
}

void ms_clear(MemoryPool* pool, int release) noexcept {
  // The freed objects lie in slots that next_free will pass again; keeping the list would hand
  // them out twice.
  pool->free_list = nullptr;
  pool->used = 0;
  if (!pool->oldest) return;  // no blocks: stays without blocks
  if (release) {
    for (void** block = pool->newest; block != pool->oldest;) {
      void** prev = older(block);
      std::free(block);
      block = prev;
    }
    // Without this, ms_alloc_slow would follow the link into a freed block once the oldest one is
    // full.
    pool->oldest[kNewer] = nullptr;
    pool->newest = pool->oldest;
  }
  pool->current = pool->oldest;
  pool->next_free = pool->oldest + kHeader;
}

void ms_free(MemoryPool* pool, void* obj) noexcept {
  *static_cast<void**>(obj) = pool->free_list;
  pool->free_list = obj;
  pool->used -= 1;
}

void* ms_alloc_slow(MemoryPool* pool) noexcept {
  if (void* obj = pool->free_list) {  // callers may come here directly
    pool->free_list = *static_cast<void**>(obj);
    pool->used += 1;
    return obj;
  }
  // A null next_free means that the current block is full or that there is none yet.
  if (!pool->next_free) {
    if (pool->current && newer(pool->current)) {
      pool->current = newer(pool->current);  // a retained block after a clear
    } else {
      auto* block = static_cast<void**>(std::malloc(pool->block_words * sizeof(void*)));
      // Nothing in the pool has changed so far, so a later call can simply try again.
      if (!block) return nullptr;
      block[kOlder] = pool->newest;
      block[kNewer] = nullptr;
      if (pool->newest) pool->newest[kNewer] = block;
      else pool->oldest = block;
      pool->newest = pool->current = block;
    }
    pool->next_free = pool->current + kHeader;
  }
  void** obj = pool->next_free;
  pool->used += 1;
  pool->next_free = obj + pool->obj_words;
  // Null marks the block as full. With 2 objects of 3 words, block_words is 8: the slots start at
  // words 2 and 5, and after the second one next_free reaches word 8.
  if (pool->next_free >= pool->current + pool->block_words) pool->next_free = nullptr;
  return obj;
}

}  // namespace tsm
