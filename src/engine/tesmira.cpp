// The miner: creation with parameter normalisation, data and reporter
// attachment, and the dispatch from algorithm codes to search variants.
#include "engine/tesmira.h"

#include <cstdlib>

#include "engine/search.h"

namespace tsm {

namespace {

// Target code word of the module interface: the maximal bit wins over the
// closed bit; higher bits (permutation and sequence kinds) are ignored.
int reduce_target(int target) noexcept {
  if (target & TSM_TARGET_MAXIMAL) return TSM_MAXIMAL;
  if (target & TSM_TARGET_CLOSED) return TSM_CLOSED;
  return TSM_ALL;
}

}  // namespace

Miner* tsm_create(int target, int zmin, int zmax, int algo, int mode, double width, double supp,
                  double mix) noexcept {
  target = reduce_target(target);
  unsigned m = static_cast<unsigned>(mode);
  // The interval-list intersection computes only the overlap support, so a
  // mixed support needs the repository search.
  if ((algo == TSM_ISECT && mix > 0) || algo == TSM_REPO_ALIAS) {
    algo = TSM_CMREPO;
    if (target != TSM_ALL) m &= ~TSM_REORDER;
  } else if (target != TSM_ALL && algo > TSM_FILTER) {
    m &= ~TSM_REORDER;  // the repository needs a fixed item order
  }
  auto* miner = static_cast<Miner*>(std::calloc(1, sizeof(Miner)));
  if (!miner) return nullptr;
  miner->target = target;
  miner->zmin = zmin;
  miner->zmax = zmax;
  miner->algo = algo;
  miner->mode = m;
  miner->width = width;
  miner->supp = (supp > 0) ? supp : 1.0;
  miner->mix = mix;
  return miner;
}

void tsm_delete(Miner* miner, int deep) noexcept {
  if (!miner) return;
  if (deep) {
    if (miner->report) isr_delete(miner->report, 0);
    if (miner->trains) tns_delete(miner->trains, 1);
  }
  scratch_clear(&miner->scratch);
  std::free(miner);
}

int tsm_data(Miner* miner, TrainSet* trains, int flags) noexcept {
  miner->trains = trains;
  if (!(flags & TSM_SORTED)) tns_sort(trains, 1);
  // The repository searches add items in identifier order; renumbering by
  // descending event count makes that the order of decreasing train size.
  if ((miner->algo == TSM_CMREPO || miner->algo == TSM_ISECT) && !(flags & TSM_NORECODE))
    return tns_recode(trains, -1);
  return 0;
}

int tsm_report(Miner* miner, ItemSetReporter* rep) noexcept {
  miner->report = rep;
  isr_setsupp(rep, miner->supp, TRN_INF);
  isr_setsize(rep, miner->zmin, miner->zmax);
  rep->supps[0] = 1.0;
  rep->wgts[0] = 1.0;
  // Only the repository searches leave closedness to the reporter; every
  // other code runs a search that decides it itself (unknown codes run the
  // basic search, see tsm_mine).
  const int flags = (miner->algo == TSM_CMREPO || miner->algo == TSM_ISECT) ? 0 : ISR_NOREPO;
  return isr_settarg(rep, miner->target, flags, -1) ? -1 : 0;
}

int tsm_mine(Miner* miner) noexcept {
  int r;
  switch (miner->algo) {
    case TSM_FILTER: r = tsm_filter(miner); break;
    case TSM_CMREPO: r = tsm_cmrepo(miner); break;
    case TSM_ISECT:  r = tsm_ovlrepo(miner); break;
    default:         r = tsm_basic(miner); break;
  }
  return (r < 0) ? -1 : 0;
}

int tsm_wox(Miner* miner, int measure, const double* params, double sim, double beg,
            double end) noexcept {
  // With the exchange the reporter receives similarities as supports, so
  // its minimum applies to the similarity.
  isr_setsupp(miner->report, (miner->mode & TSM_EXCHANGE) ? sim : miner->supp, TRN_INF);
  return (tsm_simrepo(miner, measure, params, sim, beg, end) < 0) ? -1 : 0;
}

}  // namespace tsm
