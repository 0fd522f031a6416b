// In-place sorting and searching over arrays of ints, doubles, pointers and
// fixed-size records.  No state, no heap memory, no errors.
//
// All four sorts share one algorithm (a quicksort that leaves sections of
// fewer than two elements alone, followed by one straight insertion pass and,
// for a negative direction, a reversal).  The sort is not stable.
#pragma once
#include <cstddef>
#include <cstring>

namespace tsm {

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
// With the comparison known at compile time, prefer the templates below.
void ptr_qsort(void** a, std::size_t n, int dir, CompareFn cmp, void* data) noexcept;
void obj_qsort(void* a, std::size_t n, std::size_t size, int dir, CompareFn cmp,
               void* data) noexcept;

// Binary search over records sorted ascending by cmp, always called as
// cmp(key, element, data).  Returns one past the last element that compares
// equal to the key when such an element exists, otherwise the insertion index.
std::size_t obj_bisect(const void* key, const void* a, std::size_t n, std::size_t size,
                       CompareFn cmp, void* data) noexcept;

// The one quicksort for all element types.  An element "policy" supplies how
// two elements compare and how they move; the int and double policies
// compile to plain relational operators, the pointer and record policies
// call the comparison, which is a function known at compile time (it then
// inlines) or one passed at run time.
namespace sort_detail {

// A comparison function as a type: called directly, so that it inlines.
template <CompareFn Fn>
struct FixedCmp {
  int operator()(const void* a, const void* b, void* data) const { return Fn(a, b, data); }
};

// A comparison function passed at run time.
struct RuntimeCmp {
  CompareFn fn;
  int operator()(const void* a, const void* b, void* data) const { return fn(a, b, data); }
};

// Policy for built-in number types ordered by < and >.
template <class T>
struct NumPolicy {
  using Pivot = T;
  T* base;
  T* at(std::size_t i) const { return base + i; }
  bool before(const T* x, const Pivot& p) const { return *x < p; }   // x < pivot
  bool after(const T* x, const Pivot& p) const { return *x > p; }    // x > pivot
  bool lt(const T* x, const T* y) const { return *x < *y; }
  bool gt(const T* x, const T* y) const { return *x > *y; }
  void move(T* dst, const T* src) const { *dst = *src; }
  void store(T* dst, const Pivot& p) const { *dst = p; }
  bool equal_pivot(const T* x, const Pivot& p) const { return *x == p; }
  void set_pivot(Pivot& p, const T* x) const { p = *x; }
  void swap(T* x, T* y) const { T t = *x; *x = *y; *y = t; }
};

// Policy for arrays of pointers compared by a comparison (Cmp, see below)
// that receives the stored pointer values.
template <class Cmp>
struct PtrPolicy {
  using Pivot = void*;
  void** base;
  Cmp cmp;
  void* data;
  void** at(std::size_t i) const { return base + i; }
  bool before(void* const* x, const Pivot& p) const { return cmp(*x, p, data) < 0; }
  bool after(void* const* x, const Pivot& p) const { return cmp(*x, p, data) > 0; }
  bool lt(void* const* x, void* const* y) const { return cmp(*x, *y, data) < 0; }
  bool gt(void* const* x, void* const* y) const { return cmp(*x, *y, data) > 0; }
  void move(void** dst, void* const* src) const { *dst = *src; }
  void store(void** dst, const Pivot& p) const { *dst = p; }
  bool equal_pivot(void* const* x, const Pivot& p) const { return cmp(*x, p, data) == 0; }
  void set_pivot(Pivot& p, void* const* x) const { p = *x; }
  void swap(void** x, void** y) const { void* t = *x; *x = *y; *y = t; }
};

// Policy for fixed-size records moved by byte copy; the pivot is a copy held
// in a buffer of the worker's frame.
template <class Cmp>
struct ObjPolicy {
  struct Pivot { alignas(16) unsigned char buf[OBJ_MAXSIZE]; };
  unsigned char* base;
  std::size_t size;
  Cmp cmp;
  void* data;
  unsigned char* at(std::size_t i) const { return base + i * size; }
  bool before(const unsigned char* x, const Pivot& p) const { return cmp(x, p.buf, data) < 0; }
  bool after(const unsigned char* x, const Pivot& p) const { return cmp(x, p.buf, data) > 0; }
  bool lt(const unsigned char* x, const unsigned char* y) const { return cmp(x, y, data) < 0; }
  bool gt(const unsigned char* x, const unsigned char* y) const { return cmp(x, y, data) > 0; }
  void move(unsigned char* dst, const unsigned char* src) const { std::memcpy(dst, src, size); }
  void store(unsigned char* dst, const Pivot& p) const { std::memcpy(dst, p.buf, size); }
  // The record sort skips equal runs with the pivot as first argument.
  bool equal_pivot(const unsigned char* x, const Pivot& p) const { return cmp(p.buf, x, data) == 0; }
  void set_pivot(Pivot& p, const unsigned char* x) const { std::memcpy(p.buf, x, size); }
  void swap(unsigned char* x, unsigned char* y) const {
    alignas(16) unsigned char t[OBJ_MAXSIZE];
    std::memcpy(t, x, size); std::memcpy(x, y, size); std::memcpy(y, t, size);
  }
};

// Quicksort worker over the section [lo, lo + n), n >= 2.  Leaves sections of
// fewer than two elements to the insertion pass and recurses only into the
// smaller section, so the depth is bounded by log2(n).
template <class P>
void qrec(const P& p, std::size_t lo, std::size_t n) {
  typename P::Pivot piv;
  for (;;) {
    auto* first = p.at(lo);
    auto* last = p.at(lo + n - 1);
    if (p.gt(first, last)) p.swap(first, last);
    // Median of three (a[0] <= a[n-1] holds now): the middle element x,
    // unless it orders before a[0] (pivot a[0]) or after a[n-1] (pivot a[n-1]).
    auto* mid = p.at(lo + n / 2);
    if (p.lt(mid, first))      p.set_pivot(piv, first);
    else if (p.gt(mid, last))  p.set_pivot(piv, last);
    else                       p.set_pivot(piv, mid);
    // Partition; a[0] is not after and a[n-1] not before the pivot, so the
    // cursors need no bound tests.
    std::size_t l = 0, r = n - 1;
    for (;;) {
      while (p.before(p.at(lo + ++l), piv)) {}
      while (p.after(p.at(lo + --r), piv)) {}
      if (l >= r) break;
      p.swap(p.at(lo + l), p.at(lo + r));
    }
    if (l == r) {               // cursors met on an element equal to the pivot
      while (l < n - 1) { ++l; if (!p.equal_pivot(p.at(lo + l), piv)) break; }
      while (r > 0)     { --r; if (!p.equal_pivot(p.at(lo + r), piv)) break; }
    }
    std::size_t nl = r + 1;     // left section a[0..r]
    std::size_t nr = n - l;     // right section a[l..n-1]
    if (nr < nl) {
      if (nr >= 2) qrec(p, lo + l, nr);
      n = nl;
    } else {
      if (nl >= 2) qrec(p, lo, nl);
      lo += l; n = nr;
    }
    if (n < 2) return;
  }
}

// Straight insertion pass without a lower-bound test: the quicksort phase
// has put the smallest element first.
template <class P>
void insertion(const P& p, std::size_t n) {
  typename P::Pivot t;
  for (std::size_t i = 1; i < n; ++i) {
    p.set_pivot(t, p.at(i));
    std::size_t j = i;
    while (p.after(p.at(j - 1), t)) { p.move(p.at(j), p.at(j - 1)); --j; }
    if (j != i) p.store(p.at(j), t);
  }
}

template <class P>
void reverse(const P& p, std::size_t n) {
  for (std::size_t i = 0, j = n - 1; i < j; ++i, --j) p.swap(p.at(i), p.at(j));
}

template <class P>
void sort(const P& p, std::size_t n, int dir) {
  if (n < 2) return;
  qrec(p, 0, n);
  insertion(p, n);
  if (dir < 0) reverse(p, n);
}

}  // namespace sort_detail

// The pointer and record sorts with the comparison as a template argument.
template <CompareFn Cmp>
void ptr_qsort(void** a, std::size_t n, int dir, void* data) noexcept {
  using namespace sort_detail;
  sort(PtrPolicy<FixedCmp<Cmp>>{a, {}, data}, n, dir);
}

template <CompareFn Cmp>
void obj_qsort(void* a, std::size_t n, std::size_t size, int dir, void* data) noexcept {
  using namespace sort_detail;
  if (size == 0 || size > OBJ_MAXSIZE) return;
  sort(ObjPolicy<FixedCmp<Cmp>>{static_cast<unsigned char*>(a), size, {}, data}, n, dir);
}

}  // namespace tsm
