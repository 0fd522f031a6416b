// In-place sorting and searching over arrays of ints, doubles, pointers and
// fixed-size records.  No state, no heap memory, no errors.
//
// All four sorts share one algorithm (a quicksort that leaves sections of
// fewer than two elements alone, followed by one straight insertion pass and,
// for a negative direction, a reversal).  The sort is not stable.
#pragma once
#include <cstddef>

// Comparison over two element references and caller data: negative if a
// orders before b, zero if equal, positive if after.  The pointer sort passes
// the stored pointer values themselves; the record sort passes record
// addresses (one of which may be the routine's own pivot or buffer copy).
using CompareFn = int (*)(const void* a, const void* b, void* data);

// Largest record size accepted by obj_qsort (one record is kept in a fixed
// buffer in the routine's frame).  Larger records are outside the contract
// and leave the array untouched.
constexpr std::size_t OBJ_MAXSIZE = 256;

// dir < 0 sorts descending, dir >= 0 ascending.
void int_qsort(int* a, std::size_t n, int dir) noexcept;
void dbl_qsort(double* a, std::size_t n, int dir) noexcept;
void ptr_qsort(void** a, std::size_t n, int dir, CompareFn cmp, void* data) noexcept;
void obj_qsort(void* a, std::size_t n, std::size_t size, int dir, CompareFn cmp,
               void* data) noexcept;

// Binary search over records sorted ascending by cmp, always called as
// cmp(key, element, data).  Returns one past the last element that compares
// equal to the key when such an element exists, otherwise the insertion index.
std::size_t obj_bisect(const void* key, const void* a, std::size_t n, std::size_t size,
                       CompareFn cmp, void* data) noexcept;
