// Item set reporter: the sink of every search.  Keeps the current item set
// with the support and weight of every prefix and a stack of perfect
// extensions; filters by size, support and border; decides closedness and
// maximality with a repository; expands perfect extensions; counts into a
// pattern spectrum and calls a per-set callback.  One thread per reporter.
//
// The searches read cnt, extmax, zmin, items, supps and pexs directly.  The
// k registered perfect extensions (pexs[0] the most recent) are directly
// followed in memory by the cnt current items: k = items - pexs.
//
// Memory: all arrays are allocated by isr_createx for the largest possible
// set, so adding, registering, removing and reporting allocate nothing but
// repository nodes and new pattern spectrum rows.
//
// Caller guarantees: item identifiers are below capacity; an item is never
// added while it is in the current set; isr_iset gets at most capacity
// items.
#pragma once
#include <cstdint>

#include "report/clomax.h"
#include "report/patspec.h"
#include "trains/tract.h"

namespace tsm {

struct ItemSetReporter;
// Called once per delivered set: items[0 .. cnt-1], support supps[cnt],
// weight wgts[cnt].  Must not change the reporter; reports failure through
// its own data.
using ReportFn = void (*)(ItemSetReporter* rep, void* data);

constexpr int ISR_NOREPO = 0x10;   // the search decides closed/maximal itself
constexpr int ISR_NOEXPAND = 0x20; // perfect extensions reported as one set
constexpr int ISR_ZMAX = 2147483647;

struct ItemSetReporter {
  ItemBase* base;        // not owned (isr_delete can be told to delete it)
  int target;            // 0 all, 1 closed, 2 maximal
  int mode;              // ISR_NOREPO | ISR_NOEXPAND
  int zmin, zmax;        // size range of delivered sets
  int extmax;            // largest size the search needs to build
  int capacity;          // largest possible number of items in a set
  double smin, smax;     // support range of delivered sets
  double* border;        // border[z] = minimum support of size z (0 = none), or none
  int border_count;      // 1 + largest size with an entry
  int border_cap;        // allocated length of border
  int cnt;               // number of items in the current set
  int* marks;            // capacity + 1: bit 31 item in set/registered; bits 0-30 level counts
  int* pexs;             // top of the perfect extension stack (grows downward to items)
  int* items;            // current set, in the order of adding
  double* supps;         // capacity + 1: supps[k] = support of items[0 .. k-1]
  double* wgts;          // capacity + 1: weights
  ClosedMaxRepository* repo;  // owned, or none
  double super_limit;    // +inf for closed, 0 for maximal
  int dir;               // repository item order; 0 until a repository exists
  int* iset;             // capacity + 1: scratch for the sorted union
  ReportFn report_fn;
  void* report_data;
  PatternSpectrum* psp;  // owned while attached, or none
  int delivery;          // -1 counting only, 0 per set
  int* block;            // the one block holding marks, the stack and items
};

// base must not be none.  Returns none when memory runs out (nothing stays
// allocated).
[[nodiscard]] ItemSetReporter* isr_createx(ItemBase* base, int capacity) noexcept;
// Releases the reporter with its repository and attached spectrum; a nonzero
// delbase also deletes the item base.  Returns 0.
int isr_delete(ItemSetReporter* rep, int delbase) noexcept;
// Target 0 all, 1 closed, 2 maximal (closed and maximal add ISR_NOEXPAND).
// Replaces the repository; 0, or -1 when the new one cannot be created (the
// reporter is then left without one).
[[nodiscard]] int isr_settarg(ItemSetReporter* rep, int target, int mode, int dir) noexcept;
void isr_setsupp(ItemSetReporter* rep, double smin, double smax) noexcept;
void isr_setsize(ItemSetReporter* rep, int zmin, int zmax) noexcept;
// 0, or -1 when the border cannot be enlarged (it is then unchanged).  A
// negative size is ignored.
[[nodiscard]] int isr_setbdr(ItemSetReporter* rep, int size, double supp) noexcept;
void isr_setrepo(ItemSetReporter* rep, ReportFn fn, void* data) noexcept;
// 0 attached (none: a new spectrum with the reporter's ranges), 1 one is
// already attached, -1 out of memory.
[[nodiscard]] int isr_addpsp(ItemSetReporter* rep, PatternSpectrum* psp) noexcept;
// Detaches the spectrum: deletes it for a nonzero del (returns none), else
// hands it to the caller.
PatternSpectrum* isr_rempsp(ItemSetReporter* rep, int del) noexcept;
// Must follow every configuration call: empties the current set and fixes
// extmax and the delivery mode.  0 (nothing to allocate here).
[[nodiscard]] int isr_setup(ItemSetReporter* rep) noexcept;
// 1 added, 0 refused by the repository, -1 out of memory.
[[nodiscard]] int isr_add(ItemSetReporter* rep, int item, double supp) noexcept;
[[nodiscard]] int isr_addnc(ItemSetReporter* rep, int item, double supp) noexcept;
[[nodiscard]] int isr_addwgt(ItemSetReporter* rep, int item, double supp, double wgt) noexcept;
// 0 registered, -1 refused (already in the set or registered).
int isr_addpex(ItemSetReporter* rep, int item) noexcept;
void isr_remove(ItemSetReporter* rep, int n) noexcept;
// 0 reported or filtered out, -1 out of memory.  In counting-only delivery
// the number of combinations of a size is saturated at UINT64_MAX when it
// does not fit 64 bits.
[[nodiscard]] int isr_report(ItemSetReporter* rep) noexcept;
// Delivers a complete set (used after a search by the closed/maximal filter):
// filters by support, size and border (sizes at or beyond border_count have
// no border limit), counts it and calls the callback with the set built in
// items (it stays there until the next call).  The repository is not
// consulted.  0 delivered or filtered out, -1 out of memory in the spectrum.
[[nodiscard]] int isr_iset(ItemSetReporter* rep, const int* items, int n, double supp,
                           double wgt) noexcept;

inline int isr_pexcnt(const ItemSetReporter* rep) noexcept {
  return static_cast<int>(rep->items - rep->pexs);
}

}  // namespace tsm
