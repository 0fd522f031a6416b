// Fixed-size object allocator: objects are handed out from large blocks and
// recycled through a free list.  Freed and cleared objects are reused; all
// blocks are released only by ms_delete (or ms_clear with release).
#pragma once
#include <cstddef>
#include <cstdint>

struct MemoryPool {
  std::size_t obj_words;     // object size in 8-byte words
  std::size_t block_words;   // words per block: objects per block * obj_words + 2
  std::size_t used;          // objects handed out and not freed
  void* free_list;           // most recently freed object (first word links on)
  void** next_free;          // next never-used slot of the current block, or none
  void** current;            // block being filled, or none
  void** newest;             // most recently allocated block (head of the list)
};
// A block: word 0 links to the older block, word 1 to the newer one, then
// the object slots.

[[nodiscard]] MemoryPool* ms_create(std::size_t objsize, std::size_t perblock) noexcept;
void ms_delete(MemoryPool* pool) noexcept;
// All objects become free; with release set all blocks but the oldest go.
void ms_clear(MemoryPool* pool, int release) noexcept;
void ms_free(MemoryPool* pool, void* obj) noexcept;
void* ms_alloc_slow(MemoryPool* pool) noexcept;

// Object, or none when a new block cannot be allocated.  The fast path (free
// list or room in the current block) is inline.
inline void* ms_alloc(MemoryPool* pool) noexcept {
  if (void* obj = pool->free_list) {
    pool->free_list = *static_cast<void**>(obj);
    pool->used += 1;
    return obj;
  }
  return ms_alloc_slow(pool);
}
