// Pattern spectrum from surrogate data, mined in parallel worker threads.
#pragma once
#include <cstdint>

#include "report/patspec.h"
#include "trains/train.h"

// Progress: number of surrogate data sets finished so far, caller data.
using ProgressFn = void (*)(std::int64_t done, void* data);

// Restricts trains to [beg, end] (infinite bounds: floor of the first and
// ceiling of the last event), sorts and renumbers it in place and, for the
// kernel-estimate generator (surr 4), builds its pool before any worker
// starts; the caller keeps ownership.  Mines cnt surrogate data sets made by
// sur_tab[surr], in up to cpus worker threads (cpus <= 0: online
// processors), worker i seeded with seed + i (seed 0: the current time).
// progress is called only by the calling thread, with the counts 1, 2, ...
// of finished data sets in increasing order (workers only count; the calling
// thread reports while it waits for them); after an interruption no further
// counts are reported.  Returns a new spectrum owned by the caller, or none
// on failure or interruption (abort flag set).  Nothing is left allocated on
// any path.
[[nodiscard]] PatternSpectrum* tsm_genpsp(TrainSet* trains, int target, int zmin, int zmax,
                                          int algo, int mode, double width, double supp,
                                          double mix, double beg, double end, double sigma,
                                          double delta, std::int64_t cnt, int surr, int rand,
                                          std::int64_t seed, int cpus, ProgressFn progress,
                                          void* data) noexcept;
