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

}  // namespace tsm
