#include "util/scratch.h"

#include <pthread.h>

#include <algorithm>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TSM_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define TSM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define TSM_POISON(p, n) ((void)(p), (void)(n))
#define TSM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tsm {
namespace {

using Block = ScratchStack::Block;

constexpr std::size_t ALIGN = 64;
constexpr std::size_t HEADER = (sizeof(Block) + ALIGN - 1) / ALIGN * ALIGN;
constexpr std::size_t SMALLEST = std::size_t{1} << 16;

unsigned char* region(Block* b) noexcept {
  return reinterpret_cast<unsigned char*>(b) + HEADER;
}

// Where it is switched on, the blocks of cleared stacks wait here for the
// next stack that grows.  A search run again and again with fresh stacks
// (many short calls, each with workers of its own) then reuses pages that
// are already mapped: the C library hands freed large blocks back to the
// system, and faulting them in afresh costs more than a short call's setup.
// What does not fit the store is freed.
constexpr std::size_t SPARE_BYTES = std::size_t{16} << 20;
constexpr int SPARE_BLOCKS = 32;

struct Spares {
  pthread_mutex_t lock;
  Block* head;        // ascending by size
  std::size_t bytes;  // of the regions in the store
  int count;
  bool keep;          // whether cleared stacks give their blocks here
};

// Constant-initialized and never destroyed, so that a thread still running
// at exit finds it intact; the blocks stay reachable from it.
Spares spares = {PTHREAD_MUTEX_INITIALIZER, nullptr, 0, 0, false};

// A child of fork() gets the store unlocked: the lock is held across fork.
void lock_spares() noexcept { pthread_mutex_lock(&spares.lock); }
void unlock_spares() noexcept { pthread_mutex_unlock(&spares.lock); }
[[maybe_unused]] const int fork_guard = pthread_atfork(lock_spares, unlock_spares, unlock_spares);

void release(Block* b) noexcept {
  TSM_UNPOISON(region(b), b->size);
  std::free(b);
}

// A block of at least `least` bytes from the store, preferring the smallest
// of at least `want`; none when the store has no such block.
Block* spare_take(std::size_t want, std::size_t least) noexcept {
  pthread_mutex_lock(&spares.lock);
  Block** pick = nullptr;
  for (Block** link = &spares.head; *link; link = &(*link)->next) {
    if ((*link)->size < least) continue;
    pick = link;
    if ((*link)->size >= want) break;
  }
  Block* b = nullptr;
  if (pick) {
    b = *pick;
    *pick = b->next;
    spares.bytes -= b->size;
    --spares.count;
  }
  pthread_mutex_unlock(&spares.lock);
  return b;
}

void spare_give(Block* b) noexcept {
  pthread_mutex_lock(&spares.lock);
  const bool fits =
      spares.keep && spares.count < SPARE_BLOCKS && b->size <= SPARE_BYTES - spares.bytes;
  if (fits) {
    Block** link = &spares.head;
    while (*link && (*link)->size < b->size) link = &(*link)->next;
    b->next = *link;
    *link = b;
    spares.bytes += b->size;
    ++spares.count;
  }
  pthread_mutex_unlock(&spares.lock);
  if (!fits) release(b);
}

void free_chain(Block* b) noexcept {
  while (b) {
    Block* next = b->next;
    TSM_POISON(region(b), b->size);
    spare_give(b);
    b = next;
  }
}

}  // namespace

unsigned char* scratch_take(ScratchStack* s, std::size_t n) noexcept {
  if (n > static_cast<std::size_t>(-1) - HEADER - ALIGN) return nullptr;
  n = (n + ALIGN - 1) / ALIGN * ALIGN;
  ScratchStack::Block* b = s->cur;
  if (!b || b->size - b->used < n) {
    // The next block (free, since regions go LIFO) if it is large enough;
    // otherwise a new one in its place, and the free ones after it go.
    ScratchStack::Block** link = b ? &b->next : &s->head;
    Block* next = *link;
    if (!next || next->size < n) {
      const std::size_t size = std::max({n, SMALLEST, b ? 2 * b->size : std::size_t{0}});
      Block* fresh = spare_take(size, n);
      if (!fresh) {
        fresh = static_cast<Block*>(std::aligned_alloc(ALIGN, HEADER + size));
        if (!fresh) return nullptr;
        fresh->size = size;
      }
      free_chain(next);
      fresh->next = nullptr;
      fresh->used = 0;
      TSM_POISON(region(fresh), fresh->size);
      *link = fresh;
      next = fresh;
    }
    b = next;
    b->used = 0;
    s->cur = b;
  }
  unsigned char* p = region(b) + b->used;
  b->used += n;
  TSM_UNPOISON(p, n);
  return p;
}

void scratch_release(ScratchStack* s, ScratchMark m) noexcept {
  // The blocks from the mark's to the current one were taken from since.
  if (s->cur != m.blk)
    for (ScratchStack::Block* b = m.blk ? m.blk->next : s->head; b; b = b->next) {
      TSM_POISON(region(b), b->used);
      b->used = 0;
      if (b == s->cur) break;
    }
  if (m.blk) {
    TSM_POISON(region(m.blk) + m.used, m.blk->used - m.used);
    m.blk->used = m.used;
  }
  s->cur = m.blk;
}

void scratch_clear(ScratchStack* s) noexcept {
  free_chain(s->head);
  s->head = nullptr;
  s->cur = nullptr;
}

std::size_t scratch_spare_bytes() noexcept {
  pthread_mutex_lock(&spares.lock);
  const std::size_t bytes = spares.bytes;
  pthread_mutex_unlock(&spares.lock);
  return bytes;
}

void scratch_keep_spares(bool on) noexcept {
  pthread_mutex_lock(&spares.lock);
  spares.keep = on;
  pthread_mutex_unlock(&spares.lock);
  if (!on) scratch_trim();
}

void scratch_trim() noexcept {
  pthread_mutex_lock(&spares.lock);
  Block* b = spares.head;
  spares.head = nullptr;
  spares.bytes = 0;
  spares.count = 0;
  pthread_mutex_unlock(&spares.lock);
  while (b) {
    Block* next = b->next;
    release(b);
    b = next;
  }
}

}  // namespace tsm
