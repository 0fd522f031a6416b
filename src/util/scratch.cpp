#include "util/scratch.h"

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

constexpr std::size_t ALIGN = 64;
constexpr std::size_t HEADER = (sizeof(ScratchStack::Block) + ALIGN - 1) / ALIGN * ALIGN;
constexpr std::size_t SMALLEST = std::size_t{1} << 16;

unsigned char* region(ScratchStack::Block* b) noexcept {
  return reinterpret_cast<unsigned char*>(b) + HEADER;
}

void free_chain(ScratchStack::Block* b) noexcept {
  while (b) {
    ScratchStack::Block* next = b->next;
    TSM_UNPOISON(region(b), b->size);
    std::free(b);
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
    ScratchStack::Block* next = *link;
    if (!next || next->size < n) {
      const std::size_t size = std::max({n, SMALLEST, b ? 2 * b->size : std::size_t{0}});
      auto* fresh = static_cast<ScratchStack::Block*>(std::aligned_alloc(ALIGN, HEADER + size));
      if (!fresh) return nullptr;
      free_chain(next);
      fresh->next = nullptr;
      fresh->size = size;
      fresh->used = 0;
      TSM_POISON(region(fresh), size);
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

}  // namespace tsm
