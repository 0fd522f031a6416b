// Pattern spectrum from surrogate data, mined in parallel worker threads.
#pragma once
#include <cstdint>

#include "report/patspec.h"
#include "trains/train.h"

// Progress: number of surrogate data sets finished so far, caller data.
using ProgressFn = void (*)(std::int64_t done, void* data);

// Restricts trains to [beg, end] and renumbers it in place (caller keeps
// ownership).  Returns a new spectrum owned by the caller, or none on failure
// or interruption.
[[nodiscard]] PatternSpectrum* tsm_genpsp(TrainSet* trains, int target, int zmin, int zmax,
                                          int algo, int mode, double width, double supp,
                                          double mix, double beg, double end, double sigma,
                                          double delta, std::int64_t cnt, int surr, int rand,
                                          std::int64_t seed, int cpus, ProgressFn progress,
                                          void* data) noexcept;
