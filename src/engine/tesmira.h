// The miner: run parameters in normalised form, the attached train set and
// reporter, and the scratch state the searches share with the support
// computation.  One thread per miner.
#pragma once
#include "report/cmfilter.h"
#include "report/report.h"
#include "trains/train.h"
#include "util/scratch.h"

namespace tsm {

// Targets after normalisation.
constexpr int TSM_ALL = 0;
constexpr int TSM_CLOSED = 1;
constexpr int TSM_MAXIMAL = 2;

// Bits of the target code word handed to tsm_create (the decoders' codes);
// higher bits (permutation and sequence kinds) are ignored.
constexpr int TSM_TARGET_CLOSED = 0x1;
constexpr int TSM_TARGET_MAXIMAL = 0x2;

// Algorithm codes.
constexpr int TSM_BASIC = 0;
constexpr int TSM_FILTER = 1;
constexpr int TSM_CMREPO = 2;
constexpr int TSM_ISECT = 3;
constexpr int TSM_REPO_ALIAS = 4;  // runs as TSM_CMREPO

// Mode word bits.
constexpr unsigned TSM_PERFECT = 0x0020;   // perfect extension pruning
constexpr unsigned TSM_REORDER = 0x0040;   // reorder candidates by size
constexpr unsigned TSM_EXCHANGE = 0x0080;  // hand similarity over as support
constexpr unsigned TSM_CARRIED = 0x0100;   // carried, no effect on the search
constexpr unsigned TSM_ONEREPO = 0x0200;   // single prefix tree repository; carried, no effect
constexpr unsigned TSM_CMFILTER = 0x0400;  // closed/maximal filter on the repository route
constexpr unsigned TSM_BASE = 0x4000;      // always set by the entries, no effect
constexpr unsigned TSM_DEFAULT = TSM_BASE | TSM_REORDER | TSM_PERFECT;
static_assert(TSM_DEFAULT == 0x4060);

// Flags of tsm_data.
constexpr int TSM_NORECODE = 0x1;  // keep the item numbering
constexpr int TSM_SORTED = 0x2;    // the times are sorted ascending already

// The run parameters of a miner as the entries hand them over (before the
// normalisation of tsm_create).
struct MinerParams {
  int target = TSM_CLOSED;  // target code word (see tsm_create)
  int zmin = 2, zmax = 2147483647;
  int algo = TSM_BASIC;
  int mode = static_cast<int>(TSM_DEFAULT);
  double width = 0.003;
  double supp = 2.0;
  double mix = 0.0;
};

struct Miner;
using CmfAddFn = int (*)(Miner* miner);
using SimFn = double (*)(const double* par, double s, double r, double n);

struct Miner {
  int target;              // 0 all, 1 closed, 2 maximal
  double width;            // window width
  double supp;             // minimum support, > 0
  int zmin, zmax;          // size range
  int algo;                // algorithm code after normalisation
  unsigned mode;           // mode word
  TrainSet* trains;        // owned once handed over
  ItemSetReporter* report; // owned once handed over
  int maxcnt;              // largest event count among the run's candidates
  const double** work;     // cursor scratch of support/intsupp
  SpikeTrain** exts;       // earlier frequent siblings (basic search)
  CmfAddFn cmfadd;         // report2cmf on the filter route, else none
  ClosedMaxFilter* cmf;    // the filter of that route, else none
  double nwin;             // recording length / width
  SimFn simfn;             // cover similarity function
  double simpar[8];        // generic measure coefficients
  double simmin;           // minimum cover similarity (fraction)
  double mix;              // mixing between overlap support and coincidence count
  // Maxima search (target all): the reporter's spectrum, by which the
  // searches skip every branch whose sets cannot raise the largest support
  // of any size (see tsm_dominated); none for a full enumeration.  Needs
  // TSM_PERFECT: then every set below a record has less support than it.
  const PatternSpectrum* bound;
  // Floors of the bounded maxima search (none: no floors): floors[z - floor_lo]
  // for sizes floor_lo .. floor_hi (-inf: no floor at that size).  Once a set
  // of z or more items has been counted, no branch needs to raise the
  // largest support of size z to a value at most floors[z - floor_lo] (see
  // tsm_dominated); owned by the caller, only read.
  const double* floors;
  int floor_lo, floor_hi;
  // Intersections of the interval-list search by the size of the set they
  // form (sizes from TSM_STAT_SIZES - 1 on counted together): stats[2 z]
  // computed, stats[2 z + 1] skipped by the sibling bound; none: not
  // counted.  Owned by the caller.
  std::int64_t* stats;
  // Scratch of the interval-list searches, kept from one mining to the next.
  ScratchStack scratch;
  // Most bytes for the first level's sweep of all pairs (beyond it the
  // pairs go through the grid walk); 0: twice the grid's, at least 16 MiB.
  std::size_t sweep_bytes;
  // Search over a lagged item space (engine/lagged.h): item x is unit
  // x % lag_units, and only items from lag_roots on (the lag-0 items) start
  // a set, while no set takes two items of one unit.  0: plain items.
  int lag_units;
  int lag_roots;
};

// Whether items a and b stand for the same unit of a lagged search (never
// for a plain one).
inline bool tsm_same_unit(const Miner* m, int a, int b) noexcept {
  return m->lag_units > 0 && a % m->lag_units == b % m->lag_units;
}

constexpr int TSM_STAT_SIZES = 64;

// True when a branch can be skipped without changing, for any size z, the
// largest support C(z) among the sets of at least z items counted in the
// bound spectrum so far: every set the branch would report has at most
// zreach items and a support of at most s, and a set of size zreach or larger
// with a support of at least s has already been counted (or the branch can
// reach no reported size).  Never true without a bound.
//
// With floors F, a branch is also skipped when every reported size z up to
// zreach has C(z) >= s, or a counted set of z or more items (C(z) > 0) and
// F(z) >= s.  Then at the end, for every size z: C(z) = 0 exactly when no
// set of z or more items exists, and C(z) is the exact largest support m(z)
// whenever m(z) > F(z) (so C(z) <= F(z) means m(z) <= F(z)).  Proof: C(z)
// is always the support of a real set, so C(z) <= m(z).  Let S be a set of
// at least z items never counted; a skipped branch held it, with zreach >=
// |S| >= z and s >= supp(S), and at that moment C(z) >= s (so C(z) >= supp(S)
// from then on), or C(z) > 0 and F(z) >= s >= supp(S).  For S the set of
// m(z) > F(z) the second is impossible, and if S is any set while no set of
// z or more items is ever counted, both are.
inline bool tsm_dominated(const Miner* m, double s, int zreach) noexcept {
  const PatternSpectrum* b = m->bound;
  if (!b) return false;
  const ItemSetReporter* rep = m->report;
  if (zreach > rep->zmax) zreach = rep->zmax;
  if (zreach < rep->zmin) return true;
  const int top = b->max_used;
  double c = -TRN_INF;  // C(z) for z = zreach on the way down
  for (int z = zreach < b->zmin ? b->zmin : zreach; z <= top; ++z) {
    if (b->rows[z].max >= s) return true;
    if (b->rows[z].max > c) c = b->rows[z].max;
  }
  if (!m->floors || zreach > top || zreach < b->zmin) return false;
  // C(z) grows as z falls; sizes z where it is still below s need their floor.
  const int lo = rep->zmin > b->zmin ? rep->zmin : b->zmin;
  for (int z = zreach; z >= lo; --z) {
    if (b->rows[z].max > c) c = b->rows[z].max;
    if (c >= s) return true;
    if (z < m->floor_lo || z > m->floor_hi || !(m->floors[z - m->floor_lo] >= s)) return false;
  }
  return true;
}

// New miner, or none when out of memory (the caller still owns its data).
// target: code word (TSM_TARGET_MAXIMAL before TSM_TARGET_CLOSED, higher
// bits ignored).  TSM_ISECT with mix > 0 and TSM_REPO_ALIAS run as TSM_CMREPO; for closed/maximal targets with
// algo >= 2 TSM_REORDER is cleared.  supp <= 0 becomes 1.0.  zmin, zmax and
// width are stored unchecked (callers pass 1 <= zmin <= zmax, width >= 0).
[[nodiscard]] Miner* tsm_create(int target, int zmin, int zmax, int algo, int mode, double width,
                                double supp, double mix) noexcept;
inline Miner* tsm_create(const MinerParams& p) noexcept {
  return tsm_create(p.target, p.zmin, p.zmax, p.algo, p.mode, p.width, p.supp, p.mix);
}
// deep != 0: also deletes the attached reporter and train set (with its item
// base).  Null is a no-op.
void tsm_delete(Miner* miner, int deep) noexcept;
// Attaches the train set (owned by the miner from now on), sorts its times
// (unless flags has TSM_SORTED) and, for TSM_CMREPO and TSM_ISECT unless
// flags has TSM_NORECODE, renumbers the items by descending event count.
// 0, or -1 when renumbering ran out of memory (the set is attached and
// unchanged apart from the sorting).
[[nodiscard]] int tsm_data(Miner* miner, TrainSet* trains, int flags) noexcept;
// Attaches the reporter (owned by the miner from now on) and sets its
// support and size ranges and its target.  0, or -1 when the reporter's
// repository cannot be created.
[[nodiscard]] int tsm_report(Miner* miner, ItemSetReporter* rep) noexcept;
// Runs the search of algo.  0, or -1 on out of memory, interruption (see
// sig_aborted) or a failing reporter call; sets delivered before a failure
// are to be discarded by the caller.
[[nodiscard]] int tsm_mine(Miner* miner) noexcept;
// Cover-similarity search: measure 1 .. 12, params the 8 coefficients of the
// generic measure, sim the minimum similarity (fraction), [beg, end] the
// recording range (infinite bounds: taken from the data).  0 or -1 as above.
[[nodiscard]] int tsm_wox(Miner* miner, int measure, const double* params, double sim, double beg,
                          double end) noexcept;

}  // namespace tsm
