// Fixed-size object allocator: objects are handed out from large blocks and
// recycled through a free list.  Freed and cleared objects are reused; all
// blocks are released only by ms_delete (or ms_clear with release, which
// keeps the oldest block).  Objects are not initialised.  Not locked: a pool
// belongs to one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tsm {

struct MemoryPool {
  std::size_t obj_words;     // object size in 8-byte words (at least 1)
  std::size_t block_words;   // words per block: objects per block * obj_words + 2
  std::size_t used;          // objects handed out and not freed
  void* free_list;           // most recently freed object (first word links on)
  void** next_free;          // next never-used slot of the current block, or none
  void** current;            // block being filled, or none
  void** newest;             // most recently allocated block (head of the list)
  void** oldest;             // first block ever allocated (tail of the list), or none
};
// A block: word 0 links to the older block, word 1 to the newer one, then
// the object slots.  Every object starts on an 8-byte boundary.
//
// After ms_clear without release, allocation restarts at the first slot of
// the oldest block and walks forward through the newer blocks before any new
// block is allocated, so the retained memory is handed out again.

// Pool without blocks, or none when memory runs out or objsize * perblock
// does not fit the address space.  An object size of 0 counts as 1 byte and
// 0 objects per block as 1 (a freed object must hold the free-list link).
[[nodiscard]] MemoryPool* ms_create(std::size_t objsize, std::size_t perblock) noexcept;
// Releases all blocks and the pool; all objects become invalid.  Null is a no-op.
void ms_delete(MemoryPool* pool) noexcept;
// All objects become free (constant time without release); with release set
// all blocks but the oldest are given back.
void ms_clear(MemoryPool* pool, int release) noexcept;
// obj must come from this pool and be in use.
void ms_free(MemoryPool* pool, void* obj) noexcept;
// Out-of-line part of ms_alloc: moves on to the next retained block or
// allocates a new one.  Handles every pool state, so it may also be called
// directly.
void* ms_alloc_slow(MemoryPool* pool) noexcept;

// Object, or none when a new block cannot be allocated.  The fast path (a
// recycled object from the free list, or room in the current block) is inline.
inline void* ms_alloc(MemoryPool* pool) noexcept {
  if (void* obj = pool->free_list) {
    pool->free_list = *static_cast<void**>(obj);
    pool->used += 1;
    return obj;
  }
  if (void** obj = pool->next_free) {
    pool->used += 1;
    pool->next_free = obj + pool->obj_words;
    if (pool->next_free >= pool->current + pool->block_words) pool->next_free = nullptr;
    return obj;
  }
  return ms_alloc_slow(pool);
}

}  // namespace tsm
