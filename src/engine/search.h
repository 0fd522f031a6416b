// The search variants behind tsm_mine and tsm_wox.  Each returns 0 on
// success (also when nothing is found) and a negative value on failure (out
// of memory, interruption, a failing reporter call).
#pragma once
#include <cstddef>

#include "engine/tesmira.h"

// One node of the filtered and repository searches.
struct SearchLevel {
  SpikeTrain** sel;        // the set's restricted trains, plus one slot under test
  SpikeTrain** cands;      // candidate trains restricted to this level's region
  SpikeTrain** exts;       // earlier frequent siblings restricted to the region
  unsigned char* mem;      // this level's restricted trains (none at the root)
  std::size_t memsize;     // bytes this level's trains need
  double* isect;           // this level's region (interval list)
};

int tsm_basic(Miner* miner) noexcept;
int tsm_filter(Miner* miner) noexcept;
int tsm_cmrepo(Miner* miner) noexcept;
int tsm_ovlrepo(Miner* miner) noexcept;
int tsm_simrepo(Miner* miner, int measure, const double* params, double sim, double beg,
                double end) noexcept;
