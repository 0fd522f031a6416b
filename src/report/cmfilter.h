// Closed/maximal filter: buffers every candidate item set of a search in
// large blocks and, after the search, delivers the closed (no buffered
// superset with the same support) or maximal (no buffered superset) ones
// through isr_iset.  All records list their items in one common order.
#pragma once
#include <cstddef>
#include <cstdint>

#include "report/report.h"

struct FilterRecord {
  double supp;
  int size;
  int items[];           // size items
};

struct FilterBlock;      // link, fill position, packed records

struct ClosedMaxFilter {
  std::uint64_t count;       // buffered records
  std::uint64_t block_size;  // bytes of a standard block
  FilterBlock* current;      // block being filled; head of the block list
  unsigned char* end;        // end of the current block
};

// A block size below 4096 selects 1048576.
[[nodiscard]] ClosedMaxFilter* cmf_create(std::uint64_t block_size) noexcept;
void cmf_delete(ClosedMaxFilter* cmf) noexcept;
[[nodiscard]] int cmf_add(ClosedMaxFilter* cmf, const int* items, int n, double supp) noexcept;
[[nodiscard]] int cmf_closed(ClosedMaxFilter* cmf, ItemSetReporter* rep) noexcept;
[[nodiscard]] int cmf_maximal(ClosedMaxFilter* cmf, ItemSetReporter* rep) noexcept;
int cmpsize(const void* a, const void* b, void* data) noexcept;
int cmpsupp(const void* a, const void* b, void* data) noexcept;
