// Surrogate data generators: copies of a train set in which the timing
// relations between trains are destroyed while other properties are kept.
//
// All have one signature: source, generator, destination or none, beg, end,
// block width delta.  The result is the destination (newly created when none
// was given), or none when memory runs out.  The source must have a train in
// every slot, ascending times and finite beg/end; the destination is none or
// the result of tns_clone or an earlier call of the same generator on the
// same source.  Results are not sorted and share the source's item base
// (delete with tns_delete(set, 0)).  Several threads may call generators on
// one source with their own generator and destination, provided the source's
// pool (tns_kernest) was built before (tns_buildpool).  tns_permblk, whose
// number of steps depends on the times and delta, stops early when the
// abort flag (util/interrupt.h) is set and returns the unfinished
// destination, which the caller discards.
#pragma once
#include "trains/random.h"
#include "trains/train.h"

namespace tsm {

using SurrogateFn = TrainSet* (*)(TrainSet* src, RandomGenerator* rng, TrainSet* dst,
                                  double beg, double end, double delta);

TrainSet* tns_ident(TrainSet* src, RandomGenerator* rng, TrainSet* dst, double beg, double end,
                    double delta) noexcept;
TrainSet* tns_random(TrainSet* src, RandomGenerator* rng, TrainSet* dst, double beg, double end,
                     double delta) noexcept;
TrainSet* tns_dither(TrainSet* src, RandomGenerator* rng, TrainSet* dst, double beg, double end,
                     double delta) noexcept;
TrainSet* tns_shift(TrainSet* src, RandomGenerator* rng, TrainSet* dst, double beg, double end,
                    double delta) noexcept;
TrainSet* tns_kernest(TrainSet* src, RandomGenerator* rng, TrainSet* dst, double beg, double end,
                      double delta) noexcept;
TrainSet* tns_permute(TrainSet* src, RandomGenerator* rng, TrainSet* dst, double beg,
                      double end, double delta) noexcept;
TrainSet* tns_permblk(TrainSet* src, RandomGenerator* rng, TrainSet* dst, double beg,
                      double end, double delta) noexcept;

// Surrogate method codes: the index into sur_tab.
constexpr int SUR_IDENT = 0;
constexpr int SUR_RANDOM = 1;
constexpr int SUR_DITHER = 2;
constexpr int SUR_SHIFT = 3;
constexpr int SUR_KERNEST = 4;
constexpr int SUR_PERMUTE = 5;
constexpr int SUR_PERMBLK = 6;
constexpr int SUR_COUNT = 7;

extern const SurrogateFn sur_tab[SUR_COUNT];

// Builds the set's pool (all times in slot order, +inf terminated) if it has
// none.  0, or -1 when out of memory.
[[nodiscard]] int tns_buildpool(TrainSet* set) noexcept;
// Wrapping of x displaced by d into the circular range [beg, end].
double tns_wrap(double x, double d, double beg, double end) noexcept;

}  // namespace tsm
