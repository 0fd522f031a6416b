// The node loop shared by the two searches on interval lists (the
// interval-list intersection and the cover-similarity search).
//
// A node is an array of records recs[0 .. a-1], laid out back to back in one
// buffer (recs[a] points behind the last one), each the node's set plus one
// item.  The node tries its records from the last to the first; a record's
// children are the records before it, each joined with it, and they are
// written into one child buffer that all records of the node use in turn.
//
// The record type Rec supplies
//   static constexpr std::size_t FIXED;  bytes of a child's header and end pairs
//   static std::int64_t child_pairs(Rec* const* recs, int a, std::int64_t total);
//       pairs that suffice for the children of every record of the node
//   static int add(Miner*, const Rec* v);
//       adds v's item to the reporter (isr_add result: < 0 failure, 0 refused)
//   static double* join(Miner*, Rec* c, const Rec* v, const Rec* w,
//                       std::int64_t* pairs);
//       writes the child v + w at c; the position behind it when it is kept
//       (*pairs increased by its intervals), else none
#pragma once
#include <algorithm>
#include <cstdint>

#include "engine/tesmira.h"
#include "util/interrupt.h"
#include "util/scratch.h"

namespace tsm {

template <class Rec>
int rec_ivnode(Miner* miner, Rec** recs, int a, std::int64_t total) noexcept {
  if (sig_aborted()) return -1;
  ItemSetReporter* rep = miner->report;

  FreePtr<> buf;
  Rec** kids = nullptr;
  unsigned char* area = nullptr;
  if (a >= 2 && rep->cnt + 1 < rep->extmax) {
    const std::int64_t B = Rec::child_pairs(recs, a, total);
    // The pointer table, per child its header and end pairs, and the pairs.
    const std::size_t tab = (static_cast<std::size_t>(a) + 1) * sizeof(Rec*);
    const std::size_t bytes = tab + static_cast<std::size_t>(a) * Rec::FIXED +
                              static_cast<std::size_t>(B) * 2 * sizeof(double);
    buf = scratch_alloc(bytes);
    if (!buf) return -1;
    kids = reinterpret_cast<Rec**>(buf.get());
    area = buf.get() + tab;
  }

  int r = 0;
  for (int i = a - 1; i >= 0; --i) {
    Rec* v = recs[i];
    // Every set below v holds at most v's items, the extensions registered
    // so far and the i records before it, with at most v's support.
    if constexpr (requires { v->supp; })
      if (tsm_dominated(miner, v->supp, rep->cnt + isr_pexcnt(rep) + 1 + i)) continue;
    r = Rec::add(miner, v);
    if (r < 0) return r;
    if (r == 0) continue;  // no superset in this branch can be reported
    int k = 0;
    std::int64_t ktotal = 0;
    if (buf && i > 0) {
      Rec* c = reinterpret_cast<Rec*>(area);
      for (int j = 0; j < i; ++j) {
        double* end = Rec::join(miner, c, v, recs[j], &ktotal);
        if (!end) continue;  // the position is reused
        kids[k++] = c;
        c = reinterpret_cast<Rec*>(end);
      }
      kids[k] = c;
    }
    if (k > 0) {
      r = rec_ivnode(miner, kids, k, ktotal);
      if (r < 0) return r;
    }
    r = isr_report(rep);
    if (r < 0) return r;
    isr_remove(rep, 1);
  }
  return r;
}

}  // namespace tsm
