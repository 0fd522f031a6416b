// Closed/maximal filter.  Large records get blocks of their own, so that
// standard blocks are never spent on them.
#include "report/cmfilter.h"

#include <cstdlib>
#include <cstring>

#include "util/arrays.h"

namespace tsm {

namespace {

constexpr std::uint64_t DEFAULT_BLOCK = 1048576;
constexpr std::size_t HEAD = (sizeof(FilterBlock) + 7) & ~std::size_t(7);

inline unsigned char* data_of(FilterBlock* b) noexcept {
  return reinterpret_cast<unsigned char*>(b) + HEAD;
}

inline std::size_t record_len(std::size_t n) noexcept {
  return (offsetof(FilterRecord, items) + 4 * n + 7) & ~std::size_t(7);
}

void write_record(unsigned char* at, const int* items, int n, double supp) noexcept {
  auto* r = reinterpret_cast<FilterRecord*>(at);
  r->supp = supp;
  r->size = n;
  if (n > 0) std::memcpy(r->items, items, static_cast<std::size_t>(n) * sizeof(int));
}

// Whether r is contained in s, both listing their items in the common order:
// walks both from their last items backwards.
bool is_subset(const FilterRecord* r, const FilterRecord* s) noexcept {
  if (r->size <= 0) return true;
  if (r->size > s->size) return false;
  int i = r->size - 1, j = s->size - 1;
  for (;;) {
    if (r->items[i] == s->items[j] && --i < 0) return true;
    if (--j < i) return false;   // r has more items left than s
  }
}

// References to all records, block by block from the current one and in
// storage order within a block.  None when memory runs out.
FilterRecord** collect(const ClosedMaxFilter* cmf) noexcept {
  auto** recs = static_cast<FilterRecord**>(
      std::malloc(static_cast<std::size_t>(cmf->count) * sizeof(FilterRecord*)));
  if (!recs) return nullptr;
  std::size_t k = 0;
  for (FilterBlock* b = cmf->current; b; b = b->next) {
    for (unsigned char* p = data_of(b); p < b->fill;) {
      auto* r = reinterpret_cast<FilterRecord*>(p);
      recs[k++] = r;
      p += record_len(static_cast<std::size_t>(r->size));
    }
  }
  return recs;
}

// Goes through recs[0 .. n-1] in order, drops every record contained in an
// earlier surviving one and delivers the survivors.  The survivors are
// compacted to the front of the range, so testing needs no extra memory.
int deliver_survivors(FilterRecord** recs, std::size_t n, ItemSetReporter* rep) noexcept {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    FilterRecord* r = recs[i];
    bool dropped = false;
    for (std::size_t j = 0; j < kept && !dropped; ++j) dropped = is_subset(r, recs[j]);
    if (dropped) continue;
    recs[kept++] = r;
    int res = isr_iset(rep, r->items, r->size, r->supp, 0.0);
    if (res < 0) return res;
  }
  return 0;
}

}  // namespace

ClosedMaxFilter* cmf_create(std::uint64_t block_size) noexcept {
  if (block_size < 4096) block_size = DEFAULT_BLOCK;
  auto* cmf = static_cast<ClosedMaxFilter*>(std::malloc(sizeof(ClosedMaxFilter)));
  if (!cmf) return nullptr;
  auto* b = static_cast<FilterBlock*>(std::malloc(static_cast<std::size_t>(block_size)));
  if (!b) { std::free(cmf); return nullptr; }
  b->next = nullptr;
  b->fill = data_of(b);
  cmf->count = 0;
  cmf->block_size = block_size;
  cmf->current = b;
  cmf->end = reinterpret_cast<unsigned char*>(b) + block_size;
  return cmf;
}

void cmf_delete(ClosedMaxFilter* cmf) noexcept {
  if (!cmf) return;
  for (FilterBlock* b = cmf->current; b;) {
    FilterBlock* next = b->next;
    std::free(b);
    b = next;
  }
  std::free(cmf);
}

int cmf_add(ClosedMaxFilter* cmf, const int* items, int n, double supp) noexcept {
  if (n < 0) n = 0;
  const std::size_t len = record_len(static_cast<std::size_t>(n));
  if (len >= cmf->block_size / 8) {
    auto* b = static_cast<FilterBlock*>(std::malloc(HEAD + len));
    if (!b) return -1;
    write_record(data_of(b), items, n, supp);
    b->fill = data_of(b) + len;
    b->next = cmf->current->next;
    cmf->current->next = b;
  } else {
    FilterBlock* cur = cmf->current;
    if (static_cast<std::size_t>(cmf->end - cur->fill) < len) {
      auto* b = static_cast<FilterBlock*>(std::malloc(static_cast<std::size_t>(cmf->block_size)));
      if (!b) return -1;
      b->next = cur;
      b->fill = data_of(b);
      cmf->current = cur = b;
      cmf->end = reinterpret_cast<unsigned char*>(b) + cmf->block_size;
    }
    write_record(cur->fill, items, n, supp);
    cur->fill += len;
  }
  cmf->count += 1;
  return 0;
}

int cmf_closed(ClosedMaxFilter* cmf, ItemSetReporter* rep) noexcept {
  if (cmf->count == 0) return 0;
  FilterRecord** recs = collect(cmf);
  if (!recs) return -1;
  const std::size_t n = static_cast<std::size_t>(cmf->count);
  ptr_qsort<cmf_cmpsupp>(reinterpret_cast<void**>(recs), n, +1, nullptr);
  int res = 0;
  for (std::size_t g = 0; g < n && res >= 0;) {
    std::size_t e = g + 1;
    while (e < n && recs[e]->supp == recs[g]->supp) ++e;
    ptr_qsort<cmf_cmpsize>(reinterpret_cast<void**>(recs + g), e - g, -1, nullptr);
    res = deliver_survivors(recs + g, e - g, rep);
    g = e;
  }
  std::free(recs);
  return res < 0 ? res : 0;
}

int cmf_maximal(ClosedMaxFilter* cmf, ItemSetReporter* rep) noexcept {
  if (cmf->count == 0) return 0;
  FilterRecord** recs = collect(cmf);
  if (!recs) return -1;
  const std::size_t n = static_cast<std::size_t>(cmf->count);
  ptr_qsort<cmf_cmpsize>(reinterpret_cast<void**>(recs), n, -1, nullptr);
  int res = deliver_survivors(recs, n, rep);
  std::free(recs);
  return res < 0 ? res : 0;
}

int cmf_cmpsize(const void* a, const void* b, void* data) noexcept {
  (void)data;
  const int x = static_cast<const FilterRecord*>(a)->size;
  const int y = static_cast<const FilterRecord*>(b)->size;
  return (x > y) - (x < y);
}

int cmf_cmpsupp(const void* a, const void* b, void* data) noexcept {
  (void)data;
  const double x = static_cast<const FilterRecord*>(a)->supp;
  const double y = static_cast<const FilterRecord*>(b)->supp;
  return (x > y) - (x < y);
}

}  // namespace tsm
