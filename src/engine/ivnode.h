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
// and for the first level (rec_ivroot)
//   static constexpr std::size_t FIRST_DOUBLES;  doubles of a record's header
//       and end pairs
//   static constexpr std::size_t FIRST_LISTS;  lists per record (one pair per
//       event in each)
//   static double* first(Miner*, Rec* c, const SpikeTrain* t, double beg,
//                        double end, std::int64_t* pairs);
//       writes the record of train t (maps clipped to [beg, end]) at c, like
//       join
#pragma once
#include <algorithm>
#include <cstdint>

#include "engine/ivlist.h"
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

// The first level: the pointer table and the records of the trains that
// Rec::first keeps, in slot order, then the node loop over them.
template <class Rec>
int rec_ivroot(Miner* miner, double beg, double end) noexcept {
  const TrainSet* ts = miner->trains;
  const int slots = ts->cnt;
  const std::size_t tab = ivl_tabbytes(slots);
  const std::size_t bytes =
      tab + (Rec::FIRST_DOUBLES * static_cast<std::size_t>(slots) +
             Rec::FIRST_LISTS * 2 * ts->total) * sizeof(double);
  const FreePtr<> block = scratch_alloc(bytes);
  if (!block) return -1;
  unsigned char* buf = block.get();
  Rec** table = reinterpret_cast<Rec**>(buf);
  Rec* c = reinterpret_cast<Rec*>(buf + tab);

  int a = 0;
  std::int64_t total = 0;
  for (int k = 0; k < slots; ++k) {
    const SpikeTrain* t = ts->trains[k];
    if (!t) continue;
    double* next = Rec::first(miner, c, t, beg, end, &total);
    if (!next) continue;  // the position is reused
    table[a++] = c;
    c = reinterpret_cast<Rec*>(next);
  }
  table[a] = c;
  if (a == 0) return 0;
  const int r = rec_ivnode(miner, table, a, total);
  return r < 0 ? r : 0;
}

}  // namespace tsm
