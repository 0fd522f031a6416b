// The search variants behind tsm_mine and tsm_wox.  Each returns 0 on
// success (also when nothing is found) and a negative value on failure (out
// of memory, interruption, a failing reporter call).
#pragma once
#include <cstddef>

#include "engine/tesmira.h"
#include "util/scratch.h"

namespace tsm {

// One node of the filtered and repository searches.
struct SearchLevel {
  SpikeTrain** sel;        // the set's restricted trains, plus one slot under test
  SpikeTrain** cands;      // candidate trains restricted to this level's region
  SpikeTrain** exts;       // earlier frequent siblings restricted to the region
  unsigned char* mem;      // this level's restricted trains (none at the root)
  std::size_t memsize;     // bytes this level's trains need
  double* isect;           // this level's region (interval list)
};

// Bytes that bound the restricted copies of all trains of a set: per train a
// header and an end marker (at most four doubles) plus its events.  Every
// level's trains fit in this; a child's never need more than its parent's.
inline std::size_t level_trainbytes(const TrainSet* ts) noexcept {
  return sizeof(double) * (4 * static_cast<std::size_t>(ts->cnt) + ts->total);
}

// The root level and the miner's support cursors in one block: the region
// (-inf, +inf) with its end pair, then sel, cands, exts (only when asked
// for, else none) and the cursors with one slot per train slot.  The root
// has no train memory of its own; its memsize is level_trainbytes.  The
// miner's exts are cleared.  Empty when out of memory.
inline FreePtr<> root_alloc(Miner* m, SearchLevel* root, bool exts) noexcept {
  const std::size_t k = static_cast<std::size_t>(m->trains->cnt);
  const std::size_t lists = exts ? 3 : 2;
  FreePtr<> blk = scratch_alloc(4 * sizeof(double) + (lists + 1) * k * sizeof(void*));
  if (!blk) return blk;
  root->isect = reinterpret_cast<double*>(blk.get());
  root->isect[0] = -TRN_INF;
  root->isect[1] = root->isect[2] = root->isect[3] = TRN_INF;
  root->sel = reinterpret_cast<SpikeTrain**>(root->isect + 4);
  root->cands = root->sel + k;
  root->exts = exts ? root->cands + k : nullptr;
  root->mem = nullptr;
  root->memsize = level_trainbytes(m->trains);
  m->work = static_cast<const double**>(static_cast<void*>(root->sel + lists * k));
  m->exts = nullptr;
  return blk;
}

// A child level in one block: its region (at most one interval per event of
// a candidate, plus the end pair), sel, cands and exts (nsel, ncand and next
// slots; exts none when next is 0), then memsize bytes for its restricted
// trains.  Empty when out of memory.
inline FreePtr<> level_alloc(const Miner* m, SearchLevel* K, std::size_t nsel, std::size_t ncand,
                             std::size_t next, std::size_t memsize) noexcept {
  const std::size_t niv = 2 * (static_cast<std::size_t>(m->maxcnt) + 1);
  FreePtr<> blk = scratch_alloc(niv * sizeof(double) +
                                (nsel + ncand + next) * sizeof(SpikeTrain*) + memsize);
  if (!blk) return blk;
  K->isect = reinterpret_cast<double*>(blk.get());
  K->sel = reinterpret_cast<SpikeTrain**>(K->isect + niv);
  K->cands = K->sel + nsel;
  K->exts = next ? K->cands + ncand : nullptr;
  K->mem = reinterpret_cast<unsigned char*>(K->cands + ncand + next);
  K->memsize = 0;
  return blk;
}

// Collects the trains with at least supp events, in slot order; returns
// their number and stores the largest event count among them in *maxcnt.
inline int collect_cands(const TrainSet* ts, double supp, SpikeTrain** cands,
                         int* maxcnt) noexcept {
  int n = 0, mx = 0;
  for (int i = 0; i < ts->cnt; ++i) {
    SpikeTrain* t = ts->trains[i];
    if (!t || t->cnt < supp) continue;
    cands[n++] = t;
    if (t->cnt > mx) mx = t->cnt;
  }
  *maxcnt = mx;
  return n;
}

int tsm_basic(Miner* miner) noexcept;
int tsm_filter(Miner* miner) noexcept;
int tsm_cmrepo(Miner* miner) noexcept;
int tsm_ovlrepo(Miner* miner) noexcept;
int tsm_simrepo(Miner* miner, int measure, const double* params, double sim, double beg,
                double end) noexcept;

}  // namespace tsm
