// Owning handles for memory from the general-purpose allocator, so that a
// scratch block is freed on every path out of a function.
#pragma once
#include <cstdlib>
#include <memory>

namespace tsm {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// A block from std::malloc (or none), released with std::free.
template <class T = unsigned char>
using FreePtr = std::unique_ptr<T, FreeDeleter>;

// n bytes from std::malloc as a handle; empty when out of memory.
inline FreePtr<> scratch_alloc(std::size_t n) noexcept {
  return FreePtr<>(static_cast<unsigned char*>(std::malloc(n)));
}

// Scratch regions for a recursive search, taken and given back in LIFO
// order.  The blocks behind them stay allocated for the next taker, so a
// search repeated on many data sets (one surrogate after another) touches
// no fresh memory once it has reached its deepest path, whatever the
// allocator does with freed memory.  All zeros is the empty stack (it lives
// in calloc'ed records); scratch_clear gives its blocks up.
struct ScratchStack {
  struct Block {
    Block* next;
    std::size_t size;  // bytes of the region after the header
    std::size_t used;
  };
  Block* head;
  Block* cur;  // the block of the last region taken; none when nothing is taken
};

struct ScratchMark {
  ScratchStack::Block* blk;
  std::size_t used;
};

inline ScratchMark scratch_mark(const ScratchStack* s) noexcept {
  return ScratchMark{s->cur, s->cur ? s->cur->used : 0};
}

// n bytes, 64-aligned, valid until the stack is released to a mark taken
// before; none when out of memory.
unsigned char* scratch_take(ScratchStack* s, std::size_t n) noexcept;
// Gives back every region taken since m.
void scratch_release(ScratchStack* s, ScratchMark m) noexcept;
// Ends a stack.  Its blocks are freed, or with scratch_keep_spares(true) go
// to a small store shared by all stacks (16 MB at most), from which a
// growing stack takes before it allocates.
void scratch_clear(ScratchStack* s) noexcept;
// Switches the store on or off (off, the default, also empties it).
void scratch_keep_spares(bool on) noexcept;
// Bytes in the store, and freeing them all.
std::size_t scratch_spare_bytes() noexcept;
void scratch_trim() noexcept;

// The regions taken through a scope are given back when it ends.
class ScratchScope {
 public:
  explicit ScratchScope(ScratchStack* s) noexcept : s_(s), m_(scratch_mark(s)) {}
  ~ScratchScope() { scratch_release(s_, m_); }
  ScratchScope(const ScratchScope&) = delete;
  ScratchScope& operator=(const ScratchScope&) = delete;
  unsigned char* take(std::size_t n) noexcept { return scratch_take(s_, n); }

 private:
  ScratchStack* s_;
  ScratchMark m_;
};

}  // namespace tsm
