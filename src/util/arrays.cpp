// The non-template entry points of the sorts (util/arrays.h holds the
// algorithm) and the record search.
#include "util/arrays.h"

namespace tsm {


void int_qsort(int* a, std::size_t n, int dir) noexcept {
  sort_detail::sort(sort_detail::NumPolicy<int>{a}, n, dir);
}

void dbl_qsort(double* a, std::size_t n, int dir) noexcept {
  sort_detail::sort(sort_detail::NumPolicy<double>{a}, n, dir);
}

void ptr_qsort(void** a, std::size_t n, int dir, CompareFn cmp, void* data) noexcept {
  using namespace sort_detail;
  // The comparison receives the stored pointers, not their slots, so null entries reach cmp as
  // null.
  sort(PtrPolicy<RuntimeCmp>{a, {cmp}, data}, n, dir);
}

void obj_qsort(void* a, std::size_t n, std::size_t size, int dir, CompareFn cmp,
               void* data) noexcept {
  // The pivot and swap buffers hold OBJ_MAXSIZE bytes; a larger record would overrun them.
  if (size == 0 || size > OBJ_MAXSIZE) return;
  using namespace sort_detail;
  sort(ObjPolicy<RuntimeCmp>{static_cast<unsigned char*>(a), size, {cmp}, data}, n, dir);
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
      // Records from hi on order after the key, so the scan over equal ones may stop there. With 1
      // 3 3 5 and key 3, mid is 2 and the result 3.
      std::size_t i = mid + 1;
      while (i < hi && cmp(key, base + i * size, data) >= 0) ++i;
      return i;
    }
  }
  // No match: records before lo order before the key, the rest after it. An empty array gives 0.
  return lo;
}

}  // namespace tsm
