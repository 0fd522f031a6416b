// One quicksort for all element types.  An element "policy" supplies how two
// elements compare and how they move; the int and double policies compile to
// plain relational operators, the pointer and record policies call the
// caller's comparison function.
#include "util/arrays.h"

#include <cstring>

namespace {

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

// Policy for arrays of pointers compared by a comparison function that
// receives the stored pointer values.
struct PtrPolicy {
  using Pivot = void*;
  void** base;
  CompareFn cmp;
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
struct ObjPolicy {
  struct Pivot { alignas(16) unsigned char buf[OBJ_MAXSIZE]; };
  unsigned char* base;
  std::size_t size;
  CompareFn cmp;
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

}  // namespace

void int_qsort(int* a, std::size_t n, int dir) noexcept {
  sort(NumPolicy<int>{a}, n, dir);
}

void dbl_qsort(double* a, std::size_t n, int dir) noexcept {
  sort(NumPolicy<double>{a}, n, dir);
}

void ptr_qsort(void** a, std::size_t n, int dir, CompareFn cmp, void* data) noexcept {
  sort(PtrPolicy{a, cmp, data}, n, dir);
}

void obj_qsort(void* a, std::size_t n, std::size_t size, int dir, CompareFn cmp,
               void* data) noexcept {
  if (size == 0 || size > OBJ_MAXSIZE) return;
  sort(ObjPolicy{static_cast<unsigned char*>(a), size, cmp, data}, n, dir);
}

std::size_t obj_bisect(const void* key, const void* a, std::size_t n, std::size_t size,
                       CompareFn cmp, void* data) noexcept {
  const auto* base = static_cast<const unsigned char*>(a);
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    int c = cmp(key, base + mid * size, data);
    if (c > 0) lo = mid + 1;
    else if (c < 0) hi = mid;
    else {
      std::size_t i = mid + 1;
      while (i < hi && cmp(key, base + i * size, data) >= 0) ++i;
      return i;
    }
  }
  return lo;
}
