// Pattern set reduction: compares every pattern with each of its subsets by
// a preference relation and removes the less preferred one; optionally lets
// significant intersections of overlapping patterns remove the supersets
// they explain.  Items are dense identifiers from an identifier map; each
// pattern carries an opaque handle of the caller.
#pragma once
#include <cstddef>
#include <cstdint>

#include "trains/symtab.h"

struct PatternRec {
  int size;
  double supp;
  int* items;            // ascending once complete; points into the item buffer
  void* orig;            // caller's handle; none marks a removed pattern
};

struct PatternReducer {
  IdentifierMap* idmap;  // owned only through psr_delete's flag
  double* border;        // maxsize + 1 entries; 0 and 1 are +inf
  int maxsize;           // largest pattern size, at least 2
  std::uint64_t capacity;
  std::uint64_t count;
  std::uint64_t free_items;
  int* cursor;           // next free item slot
  PatternRec inter;      // intersection of the current pair
  int* buffer;           // maxsize + total item slots
  PatternRec pats[];     // capacity records
};

// +1: the superset a is preferred (b is removed), -1: b preferred, 0: keep both.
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

int patcmp(const void* a, const void* b, void* data) noexcept;

[[nodiscard]] PatternReducer* psr_create(std::uint64_t n, int zmax, std::uint64_t total,
                                         IdentifierMap* map) noexcept;
void psr_delete(PatternReducer* psr, int delmap) noexcept;
double psr_setbdr(PatternReducer* psr, int size, double supp) noexcept;
void psr_addorig(PatternReducer* psr, void* orig) noexcept;
[[nodiscard]] int psr_additem(PatternReducer* psr, const void* key) noexcept;
void psr_addsupp(PatternReducer* psr, double supp) noexcept;
std::uint64_t psr_reduce(PatternReducer* psr, int method, int addis) noexcept;
