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
//
// A record type that declares SIBLING_BOUND (with nivs(recs, k), its supp
// and a join that also takes an ivl_isect tag) gets the sibling bound:
// every child of a node lies inside the node's own map, so for each child
// the node keeps, per interval of its map that the child touches, the
// child's length and extent there.  Two siblings can then share at most, over
// the map intervals both touch, the smaller of their lengths (and of the
// overlap of their extents); a pair whose bound, with a margin for rounding,
// stays below the minimum support is never intersected.  Such a pair's
// exact support is below the minimum, so it would be neither kept nor a
// perfect extension: the search delivers exactly the same sets.
// With it, the first level takes every pair's intersection from one sweep
// (join_listed: a join from a list computed beforehand).  And for the first
// level (rec_ivroot)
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
#include <cmath>
#include <cstdint>

#include "engine/ivlist.h"
#include "engine/tesmira.h"
#include "util/interrupt.h"
#include "util/scratch.h"

namespace tsm {

// One map interval touched by a child: the child's length inside it, its
// first start and last end there, and the interval's position in the map.
struct SibEntry {
  double len, lo, hi;
  std::int64_t p;
};
// The entries of the records of a node: record k has ent[off[k] .. off[k+1]-1],
// in map order.
struct SibSigs {
  const std::int64_t* off;
  const SibEntry* ent;
};
// Relative margin of the bound: the exact lengths and the computed sums
// differ by far less (about n * 2^-53 for n intervals).
constexpr double SIB_MARGIN = 1e-8;

// The most that two records can share inside one map interval, from their
// entries there.
inline double sib_share(const SibEntry& x, const SibEntry& y) noexcept {
  const double hi = x.hi < y.hi ? x.hi : y.hi;
  const double lo = x.lo > y.lo ? x.lo : y.lo;
  const double len = x.len < y.len ? x.len : y.len;
  const double ext = hi - lo;
  const double m = len < ext ? len : ext;
  return m > 0.0 ? m : 0.0;
}

// An entry of the inverted index: which record touches the map interval.
struct SibUse {
  std::int64_t rec;
  const SibEntry* e;
};

// Inverted index of the records' entries: per map interval p, the records
// that touch it, ascending, in use[at[p] .. at[p+1]-1] (at has nparent + 1
// slots; use as many as there are entries).
inline void sib_invert(const SibSigs* sig, int a, std::int64_t nparent, std::int64_t* at,
                       SibUse* use) noexcept {
  for (std::int64_t p = 0; p <= nparent; ++p) at[p] = 0;
  for (std::int64_t e = 0; e < sig->off[a]; ++e) ++at[sig->ent[e].p + 1];
  for (std::int64_t p = 0; p < nparent; ++p) at[p + 1] += at[p];
  for (int k = 0; k < a; ++k)
    for (std::int64_t e = sig->off[k]; e < sig->off[k + 1]; ++e)
      use[at[sig->ent[e].p]++] = SibUse{k, sig->ent + e};
  for (std::int64_t p = nparent; p > 0; --p) at[p] = at[p - 1];  // back to the starts
  at[0] = 0;
}

// Records the map interval of every child interval the walk opens.
struct SibTag {
  SibEntry* next;
  const double* base;  // the map's first pair
  void operator()(const double* a) noexcept { (next++)->p = (a - base) / 2; }
};

// Turns the tags of a child's n intervals iv (in e[0 .. n-1]) into its
// entries, in place; returns their number.
inline std::int64_t sib_entries(SibEntry* e, const double* iv, std::int64_t n) noexcept {
  std::int64_t m = 0;
  for (std::int64_t t = 0; t < n; ++t) {
    const std::int64_t p = e[t].p;
    const double lo = iv[2 * t], hi = iv[2 * t + 1];
    if (m > 0 && e[m - 1].p == p) {
      e[m - 1].len += hi - lo;
      e[m - 1].hi = hi;
    } else {
      e[m++] = SibEntry{hi - lo, lo, hi, p};
    }
  }
  return m;
}

// Counts of intersections per size of the sets they form.
inline void sib_count(Miner* m, int size, bool skipped) noexcept {
  if (!m->stats) return;
  if (size >= TSM_STAT_SIZES) size = TSM_STAT_SIZES - 1;
  ++m->stats[2 * size + (skipped ? 1 : 0)];
}

// How the first level intersects its records: every pair's intersection
// from the sweep (off set), or through the grid indexes of the records
// (record k at index + k * stride).
struct RootGrid {
  IvlGrid grid;
  const unsigned char* index = nullptr;
  std::size_t stride = 0;
  const std::int64_t* off = nullptr;  // pair p's intervals: off[p] .. off[p + 1] - 1
  const double* iv = nullptr;
  const std::int32_t* held = nullptr;  // per interval: the interval of the pair's list i
};

// sig: the records' entries relative to the node's map of nparent
// intervals, or none (the root, whose map is the whole line).  root: the
// grid of the root's records (bound only), or none.
template <class Rec>
int rec_ivnode(Miner* miner, Rec** recs, int a, std::int64_t total, const SibSigs* sig = nullptr,
               std::int64_t nparent = 0, const RootGrid* root = nullptr) noexcept {
  constexpr bool BOUND = requires { Rec::SIBLING_BOUND; };
  if (sig_aborted()) return -1;
  ItemSetReporter* rep = miner->report;

  ScratchScope scope(&miner->scratch);
  unsigned char* buf = nullptr;
  Rec** kids = nullptr;
  unsigned char* area = nullptr;
  std::int64_t* kidoff = nullptr;  // entries of the children (bound only)
  SibEntry* kident = nullptr;
  std::int64_t* at = nullptr;      // inverted index of the records' entries
  SibUse* use = nullptr;
  double* share = nullptr;         // per earlier record: bound of its share with the current one
  if (a >= 2 && rep->cnt + 1 < rep->extmax) {
    const std::int64_t B = Rec::child_pairs(recs, a, total);
    // The pointer table, per child its header and end pairs, and the pairs;
    // with the bound, the children's entries (no more than their intervals)
    // and the scattered entries of one record.
    const std::size_t tab = (static_cast<std::size_t>(a) + 1) * sizeof(Rec*);
    const std::size_t recbytes = static_cast<std::size_t>(a) * Rec::FIXED +
                                 static_cast<std::size_t>(B) * 2 * sizeof(double);
    std::size_t bytes = tab + recbytes;
    if constexpr (BOUND) {
      bytes += (static_cast<std::size_t>(a) + 1) * sizeof(std::int64_t) +
               static_cast<std::size_t>(B) * sizeof(SibEntry);
      if (sig)
        bytes += (static_cast<std::size_t>(nparent) + 1) * sizeof(std::int64_t) +
                 static_cast<std::size_t>(sig->off[a]) * sizeof(SibUse) +
                 static_cast<std::size_t>(a) * sizeof(double);
    }
    buf = scope.take(bytes);
    if (!buf) return -1;
    kids = reinterpret_cast<Rec**>(buf);
    area = buf + tab;
    if constexpr (BOUND) {
      kidoff = reinterpret_cast<std::int64_t*>(area + recbytes);
      kident = reinterpret_cast<SibEntry*>(kidoff + a + 1);
      if (sig) {
        at = reinterpret_cast<std::int64_t*>(kident + B);
        use = reinterpret_cast<SibUse*>(at + nparent + 1);
        share = reinterpret_cast<double*>(use + sig->off[a]);
        sib_invert(sig, a, nparent, at, use);
        for (int j = 0; j < a; ++j) share[j] = 0.0;
      }
    }
  }

  int r = 0;
  for (int i = a - 1; i >= 0; --i) {
    Rec* v = recs[i];
    // Every set below v holds at most v's items, the extensions registered
    // so far and the i records before it, with at most v's support.
    if constexpr (requires { v->supp; })
      if (tsm_dominated(miner, v->supp, rep->cnt + isr_pexcnt(rep) + 1 + i)) continue;
    if constexpr (requires { v->item; })
      if (miner->lag_units > 0 && rep->cnt == 0 && v->item < miner->lag_roots) continue;
    r = Rec::add(miner, v);
    if (r < 0) return r;
    if (r == 0) continue;  // no superset in this branch can be reported
    int k = 0;
    std::int64_t ktotal = 0;
    if (buf && i > 0) {
      Rec* c = reinterpret_cast<Rec*>(area);
      if constexpr (BOUND) {
        kidoff[0] = 0;
        // The bound for every earlier record at once: through the map
        // intervals v touches, to the records before v that touch them too.
        if (share)
          for (std::int64_t e = sig->off[i]; e < sig->off[i + 1]; ++e) {
            const SibEntry& x = sig->ent[e];
            for (const SibUse* u = use + at[x.p]; u->rec < i; ++u)
              share[u->rec] += sib_share(x, *u->e);
          }
      }
      for (int j = 0; j < i; ++j) {
        double* end;
        if constexpr (requires { v->item; })
          if (tsm_same_unit(miner, v->item, recs[j]->item)) {
            if constexpr (BOUND)
              if (share) share[j] = 0.0;  // ready for the next record
            continue;
          }
        if constexpr (BOUND) {
          if (share) {
            const double b = share[j];
            share[j] = 0.0;  // ready for the next record
            const double ub = ivl_norm(b, miner->width) * (1 + SIB_MARGIN);
            // Below the minimum support; or (maxima search) every set with
            // w's item below v has at most ub and the sizes that v's own
            // check allows, so leaving w out of v's branch changes none of
            // the largest supports either.  (Were w a perfect extension, the
            // sets below v are still delivered, with their true sizes.)
            if (ub < miner->supp || tsm_dominated(miner, ub, rep->cnt + isr_pexcnt(rep) + 1 + i)) {
              sib_count(miner, rep->cnt + 1, true);
              continue;
            }
          }
          sib_count(miner, rep->cnt + 1, false);
          SibEntry* e = kident + kidoff[k];
          if (root && root->off) {
            const std::int64_t p = ivl_pairno(i, j);
            end = Rec::join_listed(miner, c, v, recs[j], &ktotal, SibTag{e, v->iv},
                                   root->iv + 2 * root->off[p], root->held + root->off[p],
                                   root->off[p + 1] - root->off[p]);
          } else if (root) {
            end = Rec::join(miner, c, v, recs[j], &ktotal, SibTag{e, v->iv}, &root->grid,
                            root->index + root->stride * static_cast<std::size_t>(i),
                            root->index + root->stride * static_cast<std::size_t>(j));
          } else {
            end = Rec::join(miner, c, v, recs[j], &ktotal, SibTag{e, v->iv});
          }
          if (!end) continue;  // the position is reused
          kidoff[k + 1] = kidoff[k] + sib_entries(e, c->iv, ivl_count(c->iv, end));
        } else {
          end = Rec::join(miner, c, v, recs[j], &ktotal);
          if (!end) continue;  // the position is reused
        }
        kids[k++] = c;
        c = reinterpret_cast<Rec*>(end);
      }
      kids[k] = c;
    }
    if (k > 0) {
      if constexpr (BOUND) {
        const SibSigs kidsigs{kidoff, kident};
        r = rec_ivnode(miner, kids, k, ktotal, &kidsigs, Rec::nivs(recs, i));
      } else {
        r = rec_ivnode(miner, kids, k, ktotal);
      }
      if (r < 0) return r;
    }
    r = isr_report(rep);
    if (r < 0) return r;
    isr_remove(rep, 1);
  }
  return r;
}

// Every pair's intersection of the first-level records table[0 .. a-1] (of
// total intervals) by the sweep, into root, when it needs at most cap bytes;
// root stays without it otherwise.  -1 when out of memory.
template <class Rec>
int rec_sweeproot(Miner* miner, Rec* const* table, int a, std::int64_t total, std::size_t cap,
                  RootGrid* root) noexcept {
  const std::int64_t npairs = ivl_pairno(a, 0);
  const std::size_t fixed = static_cast<std::size_t>(total) * (2 * sizeof(IvlStart) +
                                                             sizeof(std::int64_t)) +
                            static_cast<std::size_t>(a) * 2 * sizeof(void*) +
                            (static_cast<std::size_t>(npairs) + 1) * sizeof(std::int64_t);
  if (fixed > cap) return 0;
  ScratchStack* st = &miner->scratch;
  const ScratchMark mark = scratch_mark(st);
  auto* ev = reinterpret_cast<IvlStart*>(scratch_take(st, total * sizeof(IvlStart)));
  auto* tmp = reinterpret_cast<IvlStart*>(scratch_take(st, total * sizeof(IvlStart)));
  auto* cnt = reinterpret_cast<std::int64_t*>(scratch_take(st, (total + 1) * sizeof(std::int64_t)));
  auto* lists = reinterpret_cast<const double**>(scratch_take(st, a * sizeof(void*)));
  auto* open = reinterpret_cast<const IvlStart**>(scratch_take(st, a * sizeof(void*)));
  auto* off = reinterpret_cast<std::int64_t*>(scratch_take(st, (npairs + 1) * sizeof(std::int64_t)));
  if (!ev || !tmp || !cnt || !lists || !open || !off) return -1;
  for (int k = 0; k < a; ++k) lists[k] = table[k]->iv;
  const std::int64_t m = ivl_starts(lists, a, ev, tmp, cnt);
  for (std::int64_t p = 0; p <= npairs; ++p) off[p] = 0;
  // Counted first, up to as many overlaps as the rest of cap holds.
  const auto most = static_cast<std::int64_t>((cap - fixed) /
                                              (2 * sizeof(double) + sizeof(std::int32_t)));
  if (!ivl_sweep(ev, m, open, most,
                 [off](std::int64_t p, double, double, std::int32_t) { ++off[p + 1]; })) {
    scratch_release(st, mark);
    return 0;
  }
  for (std::int64_t p = 0; p < npairs; ++p) off[p + 1] += off[p];
  const std::int64_t n = off[npairs];
  auto* iv = reinterpret_cast<double*>(scratch_take(st, n * 2 * sizeof(double)));
  auto* held = reinterpret_cast<std::int32_t*>(scratch_take(st, n * sizeof(std::int32_t)));
  if (!iv || !held) return -1;
  // off[p] serves as pair p's cursor, then moves back to its start.
  ivl_sweep(ev, m, open, n, [off, iv, held](std::int64_t p, double lo, double hi, std::int32_t t) {
    const std::int64_t k = off[p]++;
    iv[2 * k] = lo;
    iv[2 * k + 1] = hi;
    held[k] = t;
  });
  for (std::int64_t p = npairs; p > 0; --p) off[p] = off[p - 1];
  off[0] = 0;
  root->off = off;
  root->iv = iv;
  root->held = held;
  return 0;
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
  ScratchScope scope(&miner->scratch);
  unsigned char* buf = scope.take(bytes);
  if (!buf) return -1;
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
  if constexpr (requires { Rec::SIBLING_BOUND; }) {
    // The grid of the first level: eight bins per interval of the average
    // list, over the span of all lists (so that the indexes take a few times
    // the memory of the lists themselves, whatever their lengths).
    RootGrid root;
    const bool children = a >= 2 && miner->report->cnt + 1 < miner->report->extmax;
    double lo = TRN_INF, hi = -TRN_INF;
    std::int64_t longest = 0;
    for (int k = 0; k < a; ++k) {
      const std::int64_t n = Rec::nivs(table, k);
      if (n == 0) continue;
      longest = std::max(longest, n);
      lo = std::min(lo, table[k]->iv[0]);
      hi = std::max(hi, table[k]->iv[2 * n - 1]);
    }
    if (children && longest > 0 && hi > lo && std::isfinite(hi - lo)) {
      IvlGrid& g = root.grid;
      g.bins = std::min<std::int64_t>(8 * ((total + a - 1) / a) + 64, std::int64_t{1} << 30);
      g.words = (g.bins + 63) / 64;
      g.origin = lo;
      g.scale = static_cast<double>(g.bins) / (hi - lo);
      root.stride = ivl_gridbytes(g);
      const std::size_t gridbytes = root.stride * static_cast<std::size_t>(a);
      // The sweep while its memory stays within twice the grid's (or 16 MiB).
      const std::size_t cap = miner->sweep_bytes ? miner->sweep_bytes
                                                 : std::max(2 * gridbytes, std::size_t{16} << 20);
      if (rec_sweeproot(miner, table, a, total, cap, &root) < 0) return -1;
    }
    if (children && root.stride > 0 && !root.off) {
      unsigned char* gridmem = scope.take(root.stride * static_cast<std::size_t>(a));
      if (!gridmem) return -1;
      for (int k = 0; k < a; ++k) ivl_index(root.grid, table[k]->iv, gridmem + root.stride * k);
      root.index = gridmem;
    }
    const int r = rec_ivnode(miner, table, a, total, nullptr, 0,
                             root.index || root.off ? &root : nullptr);
    return r < 0 ? r : 0;
  } else {
    const int r = rec_ivnode(miner, table, a, total);
    return r < 0 ? r : 0;
  }
}

}  // namespace tsm
