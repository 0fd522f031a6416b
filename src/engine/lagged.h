// Lagged patterns: units that fire in a fixed order with fixed delays.
//
// A lagged pattern is a set of (unit, lag) pairs with distinct units and
// lags k * step, k = 0 .. steps, the smallest lag 0 (a pattern and its
// shifted copies are one pattern).  Its support is the support of its
// members' trains shifted back by their lags (times - k * step), so a
// pattern whose lags are all 0 is a plain set with its usual support.
//
// The searches run on a lagged train set: for the n unit slots of a source
// set, item (steps - k) * n + u holds the train of unit u shifted back by
// k * step.  The lag-0 items are the last n.  The interval-list and
// repository searches add the highest item of a set first; when sets start
// only at lag-0 items and no set takes two items of one unit (see
// lag_configure), every canonical pattern is found exactly once.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/tesmira.h"
#include "trains/train.h"

namespace tsm {

// The lag grid: lags 0, step, ..., steps * step.
struct LagGrid {
  int steps = 0;
  double step = 0.0;
};

inline int lag_item(int unit, int k, int units, int steps) noexcept {
  return (steps - k) * units + unit;
}
inline int lag_unit(int item, int units) noexcept { return item % units; }
inline int lag_index(int item, int units, int steps) noexcept { return steps - item / units; }

// Item slots of the lagged set of n units; 0 when they would not fit an int.
inline int lag_slots(int units, const LagGrid& g) noexcept {
  const long long n = static_cast<long long>(units) * (static_cast<long long>(g.steps) + 1);
  return n > 0 && n < 0x40000000 ? static_cast<int>(n) : 0;
}

// The lagged train set of src (slots 0 .. src->cnt - 1; empty slots stay
// empty), sharing src's item base, which it does not own: delete it with
// tns_delete(set, 0).  src's times ascend; so do the set's.  None when out
// of memory.
[[nodiscard]] TrainSet* lag_build(const TrainSet* src, const LagGrid& g) noexcept;

// Sets miner up for searches over lagged sets of `units` unit slots: sets
// start at lag-0 items only, no set takes two items of a unit, no perfect
// extensions (two lags of one unit may both be perfect extensions of a set,
// but never both belong to it), and the first level joins the pairs it
// needs one by one (a sweep would compute every pair of the lagged items,
// most of which no set ever joins).
void lag_configure(Miner* miner, int units, const LagGrid& g) noexcept;

// Patterns found by lag_mine: pattern k has the lagged items
// items[off[k] .. off[k + 1] - 1] (in the order the search added them) and
// the support supp[k].
struct LagFound {
  int* items = nullptr;
  std::size_t nitems = 0, capitems = 0;
  std::size_t* off = nullptr;  // count + 1 entries once count > 0
  std::size_t capoff = 0;
  double* supp = nullptr;
  std::size_t count = 0, cap = 0;
  LagFound() = default;
  LagFound(const LagFound&) = delete;
  LagFound& operator=(const LagFound&) = delete;
  ~LagFound();
};

// Mines the lagged patterns of src (times ascending, slots numbered as the
// caller wants them searched) on the grid g: target TSM_ALL, TSM_CLOSED or
// TSM_MAXIMAL among lagged patterns up to shift (see lag_mine's comment in
// lagged.cpp), the size range, minimum support, width and mix of mp, and
// per size z < nborder the smallest support border[z] to deliver.  0, or
// -1 when out of memory or stopped (sig_aborted).
[[nodiscard]] int lag_mine(TrainSet* src, const MinerParams& mp, int target, const LagGrid& g,
                           const double* border, int nborder, LagFound* out) noexcept;

}  // namespace tsm
