// Basic and filtered depth-first searches.  Both decide closedness and
// maximality themselves (the reporter keeps no repository for them).
//
// A node's candidates are the trains before its last train in the candidate
// order; they are tried from the last to the first.  A candidate whose
// (mixed) support reaches the minimum becomes a perfect extension (support
// not below the node's) or a child node.  Frequent candidates that became
// children are remembered as earlier frequent siblings: they are no
// candidates of later nodes but may still extend their sets without loss of
// support, which the closedness and maximality test must see.
//
// The filtered search additionally keeps, per node, the region in which an
// event of a further item must lie to extend a coincidence of the node's
// set, and restricts all trains to it before computing supports.
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "engine/ivlist.h"
#include "engine/search.h"
#include "engine/support.h"
#include "util/interrupt.h"
#include "util/arrays.h"

namespace tsm {

namespace {

inline double mixed(Miner* m, SpikeTrain* const* set, int k) noexcept {
  return mixsupp(set, k, m->work, m->width, m->mix);
}

inline void sort_by_size(SpikeTrain** trains, int n) noexcept {
  ptr_qsort<trn_cmpsz>(reinterpret_cast<void**>(trains), static_cast<std::size_t>(n), -1,
                       nullptr);
}

// Report decision of a node with support x whose set is set[0 .. d-1], whose
// largest non-perfect extension support is b and whose earlier frequent
// siblings are exts[0 .. nx-1].  set[d] is used as scratch.
int decide(Miner* m, SpikeTrain** set, int d, SpikeTrain* const* exts, int nx, double x,
           double b) noexcept {
  ItemSetReporter* rep = m->report;
  if (m->target == TSM_ALL) return isr_report(rep);
  if (m->target == TSM_MAXIMAL) x = m->supp;  // any frequent superset rules the set out
  if (b >= x) return 0;
  for (int i = nx; --i >= 0;) {
    set[d] = exts[i];
    if (mixed(m, set, d + 1) >= x) return 0;
  }
  return isr_report(rep);
}

// Basic node: set[0 .. d-1] with support x, candidates cands[0 .. n-1],
// earlier frequent siblings m->exts[0 .. j0-1].
int rec_basic(Miner* m, SpikeTrain** set, int d, int j0, SpikeTrain** cands, int n,
              double x) noexcept {
  if (sig_aborted()) return -1;
  ItemSetReporter* rep = m->report;
  double b = 0;
  if (n > 0 && rep->cnt < rep->extmax) {
    const double p = (m->mode & TSM_PERFECT) ? x : TRN_INF;
    int j = j0;
    for (int i = n; --i >= 0;) {
      SpikeTrain* c = cands[i];
      set[d] = c;
      const double e = mixed(m, set, d + 1);
      if (e < m->supp) continue;
      if (e >= p) {
        isr_addpex(rep, c->item);  // refused when already registered higher up
        continue;
      }
      if (e > b) b = e;
      int r = isr_addnc(rep, c->item, e);
      if (r < 0) return r;
      r = rec_basic(m, set, d + 1, j, cands, i, e);
      isr_remove(rep, 1);
      if (r < 0) return r;
      m->exts[j++] = c;  // overwrites the child's siblings, which are done
    }
  }
  return decide(m, set, d, m->exts, j0, x, b);
}

// Filtered node at depth d: L->sel[0 .. d-1] holds the set's trains, L->cands
// n candidates and L->exts nx earlier frequent siblings, all restricted to
// L's region.
int rec_filter(Miner* m, SearchLevel* L, int d, int nx, int n, double x) noexcept {
  if (sig_aborted()) return -1;
  ItemSetReporter* rep = m->report;
  double b = 0;
  if (n > 0 && rep->cnt < rep->extmax) {
    // The child's trains are never larger than ours.
    SearchLevel K;
    const FreePtr<> blk = level_alloc(m, &K, static_cast<std::size_t>(d) + 2,
                                      static_cast<std::size_t>(n) - 1,
                                      static_cast<std::size_t>(nx) + static_cast<std::size_t>(n),
                                      L->memsize);
    if (!blk) return -1;

    const double p = (m->mode & TSM_PERFECT) ? x : TRN_INF;
    const double w = std::fabs(m->width);
    if (n > 4 && (m->mode & TSM_REORDER)) sort_by_size(L->cands, n);
    int j = nx;
    for (int i = n; --i >= 0;) {
      SpikeTrain* c = L->cands[i];
      // Too few of the candidate's events lie in the region.
      if (trn_isect(K.isect, L->isect, c, w) < m->supp) continue;
      L->sel[d] = c;
      unsigned char* cur = K.mem;
      if (tna_filter(K.sel, L->sel, d + 1, K.isect, &cur, m->supp) != d + 1) continue;
      const double e = mixed(m, K.sel, d + 1);
      if (e < m->supp) continue;
      if (e >= p) {
        isr_addpex(rep, c->item);
        continue;
      }
      if (e > b) b = e;
      int r = isr_addnc(rep, c->item, e);
      if (r < 0) return r;
      const int nx2 = tna_reduce(K.exts, L->exts, j, K.isect, &cur, m->supp);
      const int n2 = tna_reduce(K.cands, L->cands, i, K.isect, &cur, m->supp);
      K.memsize = static_cast<std::size_t>(cur - K.mem);
      r = rec_filter(m, &K, d + 1, nx2, n2, e);
      isr_remove(rep, 1);
      if (r < 0) return r;
      L->exts[j++] = c;
    }
  }
  return decide(m, L->sel, d, L->exts, nx, x, b);
}

// Clears the scratch pointers that pointed into a finished run's memory.
void end_run(Miner* m, void* blk) noexcept {
  std::free(blk);
  m->work = nullptr;
  m->exts = nullptr;
}

}  // namespace

int tsm_basic(Miner* m) noexcept {
  const TrainSet* ts = m->trains;
  if (m->supp > ts->max || ts->cnt <= 0) return 0;
  const std::size_t k = static_cast<std::size_t>(ts->cnt);
  // Candidates, the current set (one slot per level), the earlier frequent
  // siblings (at most one per candidate) and the support cursors.
  auto* blk = static_cast<unsigned char*>(std::malloc(4 * k * sizeof(void*)));
  if (!blk) return -1;
  auto** cands = reinterpret_cast<SpikeTrain**>(blk);
  SpikeTrain** set = cands + k;
  m->exts = set + k;
  m->work = reinterpret_cast<const double**>(blk + 3 * k * sizeof(void*));
  const int n = collect_cands(ts, m->supp, cands, &m->maxcnt);
  int r = 0;
  if (n > 0) {
    sort_by_size(cands, n);
    r = rec_basic(m, set, 0, 0, cands, n, TRN_INF);
  }
  end_run(m, blk);
  return (r < 0) ? r : 0;
}

int tsm_filter(Miner* m) noexcept {
  const TrainSet* ts = m->trains;
  if (m->supp > ts->max || ts->cnt <= 0) return 0;
  SearchLevel root;
  FreePtr<> blk = root_alloc(m, &root, true);
  if (!blk) return -1;
  const int n = collect_cands(ts, m->supp, root.cands, &m->maxcnt);
  const int r = (n > 0) ? rec_filter(m, &root, 0, 0, n, TRN_INF) : 0;
  end_run(m, blk.release());
  return (r < 0) ? r : 0;
}

}  // namespace tsm
