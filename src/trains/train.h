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

constexpr double TRN_INF = std::numeric_limits<double>::infinity();
constexpr double TRN_MAXTIME = std::numeric_limits<double>::max();

// One allocation: header and times[size + 1].  Trains built by tna_filter and
// tna_reduce live back to back in a caller's block (header, cnt times, marker;
// size not set).
struct SpikeTrain {
  int item;         // item identifier
  int size;         // allocated time slots, not counting the marker slot
  int cnt;          // number of events
  int pad_;
  double times[];   // times[cnt] = +inf
};

// Bytes a train with n times takes inside a block (header, n times, marker).
constexpr std::size_t trn_bytes(std::size_t n) noexcept {
  return sizeof(SpikeTrain) + (n + 1) * sizeof(double);
}

struct TrainSet {
  ItemBase* ib;          // deleted with the set only when tns_delete is asked to
  int max;               // largest event count of any added train (not lowered by tns_filter)
  std::size_t total;     // total number of events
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
int trn_cmpsz(const void* a, const void* b, void* data) noexcept;
// Restricts the source interval list to the parts within distance w of the
// train's events that lie in it; writes the merged result to dst (room for
// count + 1 pairs) and returns the number of such events.
int trn_isect(double* dst, const double* src, const SpikeTrain* t, double w) noexcept;
// Writes, for each source train, the train of its times inside the interval
// list at *mem (advancing it) and stores it in dst.  tna_filter returns -1
// as soon as a train keeps fewer than min events; tna_reduce drops such
// trains.  Both return the number of trains written.
int tna_filter(SpikeTrain** dst, SpikeTrain* const* src, int n, const double* iv,
               unsigned char** mem, double min) noexcept;
int tna_reduce(SpikeTrain** dst, SpikeTrain* const* src, int n, const double* iv,
               unsigned char** mem, double min) noexcept;

// ib none: a new item base with mode 0 is created (owned by the caller, to be
// deleted with tns_delete(set, 1)).  None when out of memory.
[[nodiscard]] TrainSet* tns_create(ItemBase* ib) noexcept;
void tns_delete(TrainSet* set, int delib) noexcept;
// 0 ok, -1 out of memory, -2 slot of the train's item occupied.  The set
// takes the train over on success only.
[[nodiscard]] int tns_add(TrainSet* set, SpikeTrain* t) noexcept;
void tns_sort(TrainSet* set, int dir) noexcept;
void tns_filter(TrainSet* set, double beg, double end) noexcept;
double tns_min(TrainSet* set, int recompute) noexcept;
double tns_max(TrainSet* set, int recompute) noexcept;
// Renumbers items by train size (dir -1: item 0 has the most events).
// 0, or -1 when out of memory (nothing changed).
[[nodiscard]] int tns_recode(TrainSet* set, int dir) noexcept;
// Full copy sharing the item base; none when out of memory.
[[nodiscard]] TrainSet* tns_clone(const TrainSet* set) noexcept;
// Skeleton copy: same item base, max, total; every train with room for the
// source train's cnt times, cnt 0.  tmin/tmax left for the caller.
[[nodiscard]] TrainSet* clone(const TrainSet* set) noexcept;

inline int tns_cnt(const TrainSet* set) noexcept { return set->cnt; }
inline SpikeTrain* tns_train(const TrainSet* set, int k) noexcept { return set->trains[k]; }

inline void trn_delete(SpikeTrain* t) noexcept { std::free(t); }
