// Largest supports by size in surrogate data, one data set per seed.
#pragma once
#include <cstdint>

#include "engine/tesmira.h"
#include "engine/tsmpsp.h"
#include "trains/train.h"

namespace tsm {

// Called by the waiting thread every few milliseconds and once more when
// every data set is done, with the number finished so far; a non-zero
// result stops the computation.  Without a poll (null) the thread only
// waits.
using MaximaPoll = int (*)(std::int64_t done, void* data);

// Results of tsm_maxima besides the values.
constexpr int MAX_NOMEM = -1;    // out of memory
constexpr int MAX_STOPPED = -2;  // the poll asked to stop

// Columns that suffice for tsm_maxima: sizes zmin .. the smaller of zmax and
// the number of item slots (no set has more items than there are trains).
int tsm_maxcols(const TrainSet* trains, int zmin, int zmax) noexcept;

// For seed k = 0 .. n-1 the surrogate data set that tsm_genpsp would mine
// with count 1, seed seeds[k] and one worker (the same preparation of trains,
// done here in place; the same generator and draws), and in it, for every
// size z from mp.zmin on, the largest support of any set with z .. mp.zmax
// items and at least the minimum support, as the miner computes supports
// (target all, mp's other parameters).  out is a row-major n x cols array
// (cols from tsm_maxcols) that the caller has filled with zeros; row k gets
// the value of size mp.zmin + j in column j, and stays 0 from the first size
// without a set on.  The search skips every branch that cannot raise one of
// these values.
//
// Up to sp.cpus worker threads (<= 0: online processors), which are the
// crew's (util/crew.h) and so outlive the call, take the next seed from a
// shared counter, so the values depend neither on the number of threads nor
// on their timing; sp.count and sp.seed are not used.  The workers follow
// an abort flag of their own (not the process-wide one), which is set when
// poll asks to stop.  The calling thread calls poll with the data sets done
// every few milliseconds while the workers run, and once after they have
// ended (a stop asked then still discards the values).  Returns the number
// of columns in use (0 when no data set has a set of size mp.zmin),
// MAX_NOMEM or MAX_STOPPED; nothing is left allocated on any path.
//
// floors (none: a full search) bounds the search: floors[j] is the floor F
// of size mp.zmin + j (-inf: none, +inf: only whether a set of that size
// exists matters).  Every value above its floor is exact, a value at most
// its floor is written as -F (the value is positive and at most F), and 0
// still means exactly that the data set has no set of that size or larger,
// so the number of columns in use is the full search's (see tsm_dominated).
//
// lag (none, or steps 0: plain item sets) makes the values those of the
// lagged patterns on its grid (engine/lagged.h) in each data set.
struct LagGrid;
[[nodiscard]] int tsm_maxima(TrainSet* trains, const MinerParams& mp, const SurrogateParams& sp,
                             const std::int64_t* seeds, std::int64_t n, double* out, int cols,
                             MaximaPoll poll, void* data, const double* floors = nullptr,
                             const LagGrid* lag = nullptr) noexcept;

}  // namespace tsm
