// Pattern spectrum from surrogate data, mined in parallel worker threads.
#pragma once
#include <cmath>
#include <cstdint>

#include "engine/tesmira.h"
#include "trains/surrogate.h"

#include "report/patspec.h"
#include "trains/train.h"

namespace tsm {

// Progress: number of surrogate data sets finished so far, caller data.
using ProgressFn = void (*)(std::int64_t done, void* data);

// How the surrogate data sets are made and how many.
struct SurrogateParams {
  int method = SUR_PERMUTE;   // index into sur_tab
  int density = 0;            // displacement density of the generator
  double sigma = 0.005;       // its dispersion
  double delta = 0.03;        // block width of the blocked permutation
  double beg = -HUGE_VAL;     // event range; infinite: taken from the data
  double end = HUGE_VAL;
  std::int64_t count = 1000;  // surrogate data sets
  std::int64_t seed = 0;      // 0: the current time
  int cpus = 0;               // worker threads; <= 0: online processors
};

// Restricts trains to [beg, end] (infinite bounds: floor of the first and
// ceiling of the last event), sorts and renumbers it in place and, for the
// kernel-estimate generator (SUR_KERNEST), builds its pool before any worker
// starts; the caller keeps ownership.  Mines count surrogate data sets made by
// sur_tab[method], in up to cpus worker threads (cpus <= 0: online
// processors), worker i seeded with seed + i (seed 0: the current time).
// progress is called only by the calling thread, with the counts 1, 2, ...
// of finished data sets in increasing order (workers only count; the calling
// thread reports while it waits for them); after an interruption no further
// counts are reported.  Returns a new spectrum owned by the caller, or none
// on failure or interruption (abort flag set).  Nothing is left allocated on
// any path.
// The minimum support of mp is first rounded up to a whole number.
[[nodiscard]] PatternSpectrum* tsm_genpsp(TrainSet* trains, const MinerParams& mp,
                                          const SurrogateParams& sp, ProgressFn progress,
                                          void* data) noexcept;

// The preparation of tsm_genpsp, for the routines that mine the same
// surrogates: rounds mp.supp up to a whole number, fills in the seed (0: the
// current time), the infinite range bounds and the processor count
// (cpus <= 0) of sp, restricts, sorts and renumbers trains in place and
// builds the kernel-estimate pool.  Returns the miner made from mp with
// trains attached (the caller keeps ownership of trains), or none on failure
// (nothing left over).
[[nodiscard]] Miner* psp_prepare(TrainSet* trains, MinerParams& mp, SurrogateParams& sp) noexcept;
// A reporter for the item base ib (room for capacity items when that is
// more than ib has), configured for miner, with a new spectrum attached and
// set up; none on failure (nothing left over).
[[nodiscard]] ItemSetReporter* make_reporter(Miner* miner, ItemBase* ib,
                                             int capacity = 0) noexcept;
}  // namespace tsm
