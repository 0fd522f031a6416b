// Spike trains and train sets.
//
// A SpikeTrain is the list of event times of one item, always followed by a
// +infinity end marker; a TrainSet holds one train per item of an ItemBase,
// slot k holding the train of item k.  A time counts as a time when it is not
// greater than the largest finite double; every scan stops at the marker.
//
// Interval lists are arrays of (lo, hi) pairs, ascending and disjoint, ended
// by the pair (+inf, +inf).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "trains/tract.h"

namespace tsm {

constexpr double TRN_INF = std::numeric_limits<double>::infinity();
constexpr double TRN_MAXTIME = std::numeric_limits<double>::max();

// One allocation: header and times[size + 1].  Trains built by tna_filter and
// tna_reduce live back to back in a caller's block (header, cnt times, marker;
// size = cnt); they are never freed one by one.
struct SpikeTrain {
  int item;         // item identifier
  int size;         // allocated time slots, not counting the marker slot
  int cnt;          // number of events
  int pad_;
  double times[];   // times[cnt] = +inf; flexible array member (GNU extension):
                    // header and times in one allocation
};

// Bytes a train with n times takes inside a block (header, n times, marker).
constexpr std::size_t trn_bytes(std::size_t n) noexcept {
  return sizeof(SpikeTrain) + (n + 1) * sizeof(double);
}

struct TrainSet {
  ItemBase* ib;          // deleted with the set only when tns_delete is asked to
  int max;               // largest event count of any added train (not lowered by tns_filter)
  std::size_t total;     // number of events: the sum of the trains' counts
  double tmin;           // cached smallest time; +inf = not computed
  double tmax;           // cached largest time; -inf = not computed
  int cnt;               // slots in use: largest item identifier added + 1
  int size;              // capacity of trains
  SpikeTrain** trains;   // slot k: train of item k, or none
  double* pool;          // all times concatenated in slot order, +inf terminated, or none
  double** cursors;      // one read/write position per train, or none
};

// New train with room for n times; with src the n times are copied and
// cnt = n, without cnt = 0.  times[0] (or times[n]) = +inf.  None when out of
// memory.
[[nodiscard]] SpikeTrain* trn_create(int item, const double* src, int n) noexcept;
inline void trn_delete(SpikeTrain* t) noexcept;
// Event counts compared; a missing train counts as -1 events.
inline int trn_cmpsz(const void* a, const void* b, void* /*data*/) noexcept {
  const int x = a ? static_cast<const SpikeTrain*>(a)->cnt : -1;
  const int y = b ? static_cast<const SpikeTrain*>(b)->cnt : -1;
  return (x > y) - (x < y);
}

// ib none: a new item base with mode 0 is created (owned by the caller, to be
// deleted with tns_delete(set, 1)).  None when out of memory.
[[nodiscard]] TrainSet* tns_create(ItemBase* ib) noexcept;
void tns_delete(TrainSet* set, int delib) noexcept;
// 0 ok, -1 out of memory, -2 slot of the train's item occupied (or the item
// is negative).  The set takes the train over on success only.  Resets the
// tmin/tmax caches and discards the pool.
[[nodiscard]] int tns_add(TrainSet* set, SpikeTrain* t) noexcept;
void tns_sort(TrainSet* set, int dir) noexcept;
// Ascending, like tns_sort(set, 1), by the library's introsort: faster on
// long trains.  For times without NaN the result is the same sequence of
// values (equal times are interchangeable; at most 0.0 and -0.0 can trade
// places).
void tns_sort_fast(TrainSet* set) noexcept;
void tns_filter(TrainSet* set, double beg, double end) noexcept;
double tns_min(TrainSet* set, int recompute) noexcept;
double tns_max(TrainSet* set, int recompute) noexcept;
// Renumbers items by train size (dir -1: item 0 has the most events; the
// direction codes are those of ib_recode) and moves every train to the slot of
// its new identifier.  Items without a train (empty slot, or identifier >= cnt)
// are put behind all items with a train: with dir > 0 they stay in the item
// base with frequency +inf, otherwise they are removed from it.  The trains
// then fill slots 0 .. cnt-1 again (cnt lowered by the number of empty slots).
// 0, or -1 when out of memory or when the set has more slots than its item
// base has items (in both cases nothing changed).
[[nodiscard]] int tns_recode(TrainSet* set, int dir) noexcept;
// Full copy sharing the item base (pool and cursors not copied); none when out
// of memory.  Empty slots stay empty.
[[nodiscard]] TrainSet* tns_clone(const TrainSet* set) noexcept;
// Skeleton copy: same item base, max, total; cnt = size = source cnt; every
// train with the source train's item, room for its cnt times, cnt 0 and
// times[0] = times[size] = +inf (empty slots stay empty).  tmin/tmax are +inf
// and -inf, to be set by the caller.  None when out of memory (nothing left).
[[nodiscard]] TrainSet* clone(const TrainSet* set) noexcept;

inline int tns_cnt(const TrainSet* set) noexcept { return set->cnt; }
inline SpikeTrain* tns_train(const TrainSet* set, int k) noexcept { return set->trains[k]; }

inline void trn_delete(SpikeTrain* t) noexcept { std::free(t); }

}  // namespace tsm
