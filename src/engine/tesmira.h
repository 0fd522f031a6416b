// The miner: run parameters in normalised form, the attached train set and
// reporter, and the scratch state the searches share with the support
// computation.  One thread per miner.
#pragma once
#include "report/cmfilter.h"
#include "report/report.h"
#include "trains/train.h"

constexpr int TSM_ALL = 0;
constexpr int TSM_CLOSED = 1;
constexpr int TSM_MAXIMAL = 2;

constexpr int TSM_BASIC = 0;
constexpr int TSM_FILTER = 1;
constexpr int TSM_CMREPO = 2;
constexpr int TSM_ISECT = 3;

constexpr unsigned TSM_PERFECT = 0x0020;
constexpr unsigned TSM_REORDER = 0x0040;
constexpr unsigned TSM_EXCHANGE = 0x0080;
constexpr unsigned TSM_CMFILTER = 0x0400;
constexpr unsigned TSM_DEFAULT = 0x4060;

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
};

// New miner, or none when out of memory (the caller still owns its data).
// target: code word (bit 2 maximal, bit 1 closed, higher bits ignored).
// algo 3 with mix > 0 and algo 4 run as 2; for closed/maximal targets with
// algo >= 2 TSM_REORDER is cleared.  supp <= 0 becomes 1.0.  zmin, zmax and
// width are stored unchecked (callers pass 1 <= zmin <= zmax, width >= 0).
[[nodiscard]] Miner* tsm_create(int target, int zmin, int zmax, int algo, int mode, double width,
                                double supp, double mix) noexcept;
// deep != 0: also deletes the attached reporter and train set (with its item
// base).  Null is a no-op.
void tsm_delete(Miner* miner, int deep) noexcept;
// Attaches the train set (owned by the miner from now on), sorts its times
// and, for algo 2 and 3 unless bit 0 of flags is set, renumbers the items by
// descending event count.  0, or -1 when renumbering ran out of memory (the
// set is attached and unchanged apart from the sorting).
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
