// Closed/maximal filter: buffers every candidate item set of a search in
// large blocks and, after the search, delivers the closed (no buffered
// superset with the same support) or maximal (no buffered superset) ones
// through isr_iset.  All records must list their items in one common order
// (the subset test relies on it).  One filter per search and thread.
//
// Records are packed one after another into blocks, each at an 8-byte
// boundary and header plus 4 bytes per item long.  A record of at least an
// eighth of the block size gets a block of its own, exactly as long as
// needed, inserted behind the current block.  The filter owns all blocks;
// records are never moved or removed before cmf_delete.
#pragma once
#include <cstddef>
#include <cstdint>

#include "report/report.h"

namespace tsm {

struct FilterRecord {
  double supp;
  int size;
  int items[];           // size items; flexible array member (GNU extension):
                         // records lie back to back in the filter's blocks
};

struct FilterBlock {
  FilterBlock* next;     // next block of the list (older, or a large record's)
  unsigned char* fill;   // end of the last record in this block
  // the records follow the header
};

struct ClosedMaxFilter {
  std::uint64_t count;       // buffered records
  std::uint64_t block_size;  // bytes of a standard block
  FilterBlock* current;      // block being filled; head of the block list
  unsigned char* end;        // end of the current block
};

// A new filter with one empty standard block; a block size below 4096
// selects 1048576.  None when memory runs out.
[[nodiscard]] ClosedMaxFilter* cmf_create(std::uint64_t block_size) noexcept;
void cmf_delete(ClosedMaxFilter* cmf) noexcept;
// Buffers a copy of items[0 .. n-1] with its support.  0, or -1 when a block
// cannot be allocated (the filter is then unchanged).
[[nodiscard]] int cmf_add(ClosedMaxFilter* cmf, const int* items, int n, double supp) noexcept;
// Deliver, through isr_iset, every buffered set without a buffered superset
// of the same support (closed: by ascending support, larger sets first
// within one support), or without any buffered superset (maximal: larger
// sets first).  Of equal sets one is delivered.  0, -1 when the reference
// array cannot be allocated (nothing delivered), or the negative result of
// isr_iset (the sets delivered before stay delivered).  The records are not
// changed.
[[nodiscard]] int cmf_closed(ClosedMaxFilter* cmf, ItemSetReporter* rep) noexcept;
[[nodiscard]] int cmf_maximal(ClosedMaxFilter* cmf, ItemSetReporter* rep) noexcept;
// Comparisons of two record references (ptr_qsort convention; data unused).
int cmf_cmpsize(const void* a, const void* b, void* data) noexcept;
int cmf_cmpsupp(const void* a, const void* b, void* data) noexcept;

}  // namespace tsm
