// Pattern set reduction: compares every pattern with each of its subsets by
// a preference relation and removes the less preferred one; optionally lets
// significant intersections of overlapping patterns remove the supersets
// they explain.  Items are dense identifiers from an identifier map; each
// pattern carries an opaque handle of the caller.
//
// Calling order: psr_create; optionally psr_setbdr for sizes 2 and up; per
// pattern psr_addorig, psr_additem once per item, psr_addsupp; psr_reduce;
// read pats[0 .. count-1], keeping those whose orig is not null; psr_delete.
// The reducer never reads or writes outside its arrays, whatever the caller
// feeds it: patterns beyond the capacity and items beyond the counts given
// at creation are refused.  Not thread-safe; one reducer per thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "trains/symtab.h"

namespace tsm {

struct PatternRec {
  int size;
  double supp;
  int* items;            // ascending once complete; points into the item buffer
  void* orig;            // caller's handle; none marks a removed pattern
};
static_assert(sizeof(PatternRec) == 32, "pattern records are sorted as 32-byte records");

struct PatternReducer {
  IdentifierMap* idmap;  // owned only through psr_delete's flag
  double* border;        // maxsize + 2 entries: 0 and 1 are +inf, 2 .. maxsize
                         // 0 until set; entry maxsize + 1 is always 0 (no
                         // limit), read by the relations for a one-item subset
                         // of a largest pattern
  int maxsize;           // largest pattern size, at least 2
  std::uint64_t capacity;
  std::uint64_t count;   // completed patterns
  std::uint64_t free_items;
  int* cursor;           // next free item slot
  PatternRec inter;      // intersection of the current pair
  int* buffer;           // maxsize + total item slots
  PatternRec pats[];     // capacity records; flexible array member (GNU
                         // extension): header and records in one allocation
};

// +1: the superset a is preferred (b is removed), -1: b preferred, 0: keep both.
// b's items are all items of a; border is the reducer's border array.
using PsrFn = int (*)(const PatternRec* a, const PatternRec* b, const double* border);
extern const PsrFn psr_tab[10];

int psr_none(const PatternRec* a, const PatternRec* b, const double* border) noexcept;
int psr_coins0(const PatternRec* a, const PatternRec* b, const double* border) noexcept;
int psr_coins1(const PatternRec* a, const PatternRec* b, const double* border) noexcept;
int psr_items2(const PatternRec* a, const PatternRec* b, const double* border) noexcept;
int psr_cover0(const PatternRec* a, const PatternRec* b, const double* border) noexcept;
int psr_cover1(const PatternRec* a, const PatternRec* b, const double* border) noexcept;
int psr_leni0(const PatternRec* a, const PatternRec* b, const double* border) noexcept;
int psr_leni1(const PatternRec* a, const PatternRec* b, const double* border) noexcept;
int psr_strict0(const PatternRec* a, const PatternRec* b, const double* border) noexcept;
int psr_strict1(const PatternRec* a, const PatternRec* b, const double* border) noexcept;

// Order of pattern records: fewer items first, then lexicographic by the
// ascending item identifiers; -1, 0 or +1.  Equal exactly for equal items.
int patcmp(const void* a, const void* b, void* data) noexcept;

// n patterns, largest size zmax, total items over all patterns.  Three
// allocations (header with the records, border, item buffer).  Returns none
// when any fails (nothing left allocated; the map stays the caller's).
[[nodiscard]] PatternReducer* psr_create(std::uint64_t n, int zmax, std::uint64_t total,
                                         IdentifierMap* map) noexcept;
// Frees the reducer, and its identifier map when delmap is non-zero.
void psr_delete(PatternReducer* psr, int delmap) noexcept;
// Sets border[size] when 0 <= size <= maxsize; other sizes are ignored.
void psr_setbdr(PatternReducer* psr, int size, double supp) noexcept;
// Starts pattern number count with the given (non-null) handle.  Ignored when
// all capacity patterns are complete.
void psr_addorig(PatternReducer* psr, void* orig) noexcept;
// key: address of the item key (8-byte reference for object keys).  Looks it
// up in the map, inserting it when new (key size 8, data size 4), and appends
// its identifier to the pattern being built.  Returns 0; -1 when the map
// cannot grow; -2 when the item has no slot (no pattern started, the pattern
// already has maxsize items, or all item slots counted at creation are used):
// the input delivered more than was counted.
[[nodiscard]] int psr_additem(PatternReducer* psr, const void* key) noexcept;
// Completes the pattern being built: sets its support, sorts its items.
void psr_addsupp(PatternReducer* psr, double supp) noexcept;
// Reduces the completed patterns with psr_tab[method] (method <= 0: nothing
// sorted, nothing removed; method > 9 is treated like 0) and returns the
// number of patterns not removed.  With addis, significant intersections of
// overlapping patterns remove the supersets they explain.  Stops early when
// the abort flag (util/interrupt.h) is set; the records are then only
// partly reduced and the result is 0.
std::uint64_t psr_reduce(PatternReducer* psr, int method, int addis) noexcept;

}  // namespace tsm
