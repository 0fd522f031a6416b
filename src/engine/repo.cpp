// The two searches that leave closedness and maximality to a repository:
//
// - tsm_cmrepo restricts trains to the regions in which further items can
//   still coincide (like the filtered search) and computes the (mixed)
//   support on the restricted trains; it can collect its sets in a
//   ClosedMaxFilter instead of relying on the reporter's repository;
// - tsm_ovlrepo turns every item into its influence map once and from then
//   on only intersects interval lists.
//
// Both add items in one fixed order: a node tries its candidates from the
// largest identifier down and a child's candidates are the items before the
// one just added, which is the descending order of the reporter's repository.
// Every frequent set that is not a perfect extension is offered after its
// whole subtree has been handled.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "engine/ivlist.h"
#include "engine/ivnode.h"
#include "engine/search.h"
#include "engine/support.h"
#include "util/interrupt.h"
#include "util/arrays.h"

namespace tsm {

namespace {

constexpr std::uint64_t CMF_BLOCK = 1048576;

// ---------------------------------------------------------------------------
// Repository search
// ---------------------------------------------------------------------------

// Hands the reporter's current set with all its registered perfect
// extensions to the filter.  The reporter keeps the k extensions (most recent
// first) directly in front of the cnt items, so the run pexs[0 .. cnt+k-1] is
// the whole set; it is sorted into the repository's order (descending
// identifiers), which all records share for the filter's subset test.  The
// reporter's iset array (capacity + 1 entries) is free scratch here: it is
// used only by isr_report, which this route replaces.
int report2cmf(Miner* miner) noexcept {
  ItemSetReporter* rep = miner->report;
  const int c = rep->cnt;
  const int n = c + isr_pexcnt(rep);
  if (n < rep->zmin || c > rep->extmax) return 0;
  int* set = rep->iset;
  for (int i = 0; i < n; ++i) set[i] = rep->pexs[i];
  int_qsort(set, static_cast<std::size_t>(n), -1);
  return cmf_add(miner->cmf, set, n, rep->supps[c]) < 0 ? -1 : 0;
}

int rec_cmrepo(Miner* miner, SearchLevel* L, int d, int n, double x) noexcept {
  if (sig_aborted()) return -1;
  ItemSetReporter* rep = miner->report;

  // Child level in one block (no earlier siblings on this route); its
  // trains are never larger than ours.
  const std::size_t nsel = static_cast<std::size_t>(d) + 2;
  const std::size_t ncand = ((static_cast<std::size_t>(d) + n + 3) & ~std::size_t{1}) - nsel;
  SearchLevel kid;
  SearchLevel* K = &kid;
  const FreePtr<> blk = level_alloc(miner, K, nsel, ncand, 0, L->memsize);
  if (!blk) return -1;

  const double p = (miner->mode & TSM_PERFECT) ? x : TRN_INF;
  const double w = std::fabs(miner->width);
  int r = 0;
  for (int i = n - 1; i >= 0; --i) {
    SpikeTrain* cand = L->cands[i];
    if (miner->lag_units > 0) {
      // A lagged search starts sets at lag-0 items only and never takes a
      // second item of a unit.
      if (d == 0 && cand->item < miner->lag_roots) continue;
      bool taken = false;
      for (int k = 0; k < rep->cnt && !taken; ++k)
        taken = tsm_same_unit(miner, rep->items[k], cand->item);
      if (taken) continue;
    }
    if (trn_isect(K->isect, L->isect, cand, w) < miner->supp) continue;
    L->sel[d] = cand;
    unsigned char* cursor = K->mem;
    if (tna_filter(K->sel, L->sel, d + 1, K->isect, &cursor, miner->supp) < 0) continue;
    const double e = mixsupp(K->sel, d + 1, miner->work, miner->width, miner->mix);
    if (e < miner->supp) continue;
    if (e >= p) {
      isr_addpex(rep, cand->item);
      continue;
    }
    // The sets below hold at most the current items, the extensions
    // registered so far, cand and the i candidates before it.
    if (tsm_dominated(miner, e, rep->cnt + isr_pexcnt(rep) + 1 + i)) continue;
    r = isr_addnc(rep, cand->item, e);
    if (r < 0) return r;
    if (rep->cnt < rep->extmax) {
      const int nc = tna_reduce(K->cands, L->cands, i, K->isect, &cursor, miner->supp);
      if (nc > 0) {
        K->memsize = static_cast<std::size_t>(cursor - K->mem);
        r = rec_cmrepo(miner, K, d + 1, nc, e);
        if (r < 0) return r;
      }
    }
    r = miner->cmfadd ? miner->cmfadd(miner) : isr_report(rep);
    if (r < 0) return r;
    isr_remove(rep, 1);
  }
  return r;
}

// ---------------------------------------------------------------------------
// Interval-list intersection
// ---------------------------------------------------------------------------

// One item of a node: the set formed by the node's set and this item, with
// its overlap support and its influence map.  Records lie back to back in
// one buffer per node; the number of intervals of a record follows from the
// position of the next one.
struct OverlapRecord {
  int item;
  double supp;
  double iv[];  // (lo, hi) pairs ended by (+inf, +inf); flexible array member
                // (a GNU extension): the lists sit directly behind the header

  // Per child a header and an end pair.
  static constexpr std::size_t FIXED = 4 * sizeof(double);
  // Per first-level record likewise (4 doubles), per event one pair.
  static constexpr std::size_t FIRST_DOUBLES = 4;
  static constexpr std::size_t FIRST_LISTS = 1;

  static std::int64_t nivs(OverlapRecord* const* recs, int k) noexcept {
    return ivl_count(recs[k]->iv, reinterpret_cast<const double*>(recs[k + 1]));
  }

  // With record e as the current set its e children have at most
  // n_e + n_k - 1 intervals each.
  static std::int64_t child_pairs(OverlapRecord* const* recs, int a,
                                  std::int64_t total) noexcept {
    std::int64_t B = total, sum = 0;
    for (int e = 0; e < a; ++e) {
      const std::int64_t ne = nivs(recs, e);
      B = std::max(B, e * std::max<std::int64_t>(ne - 1, 0) + sum);
      sum += ne;
    }
    return B;
  }

  static double* first(Miner* miner, OverlapRecord* c, const SpikeTrain* t, double beg,
                       double end, std::int64_t* pairs) noexcept {
    double* e = ivl_build(c->iv, t->times, miner->width / 2, beg, end);
    const double s = ivl_norm(ivl_length(c->iv), miner->width);
    if (s < miner->supp) return nullptr;
    c->item = t->item;
    c->supp = s;
    *pairs += ivl_count(c->iv, e);
    return e;
  }

  static int add(Miner* miner, const OverlapRecord* v) noexcept {
    return isr_add(miner->report, v->item, v->supp);
  }

  static constexpr bool SIBLING_BOUND = true;

  // A child with the node's support is a perfect extension instead.  tag
  // sees the intervals of v that hold the child's intervals.
  // With a grid (the first level only), the intersection goes through the
  // grid indexes gv and gw of v and w.
  template <class Tag = NoTag>
  static double* join(Miner* miner, OverlapRecord* c, const OverlapRecord* v,
                      const OverlapRecord* w, std::int64_t* pairs, Tag tag = {},
                      const IvlGrid* grid = nullptr, const unsigned char* gv = nullptr,
                      const unsigned char* gw = nullptr) noexcept {
    double* end = grid ? ivl_isect_grid(c->iv, v->iv, gv, w->iv, gw, *grid, tag)
                       : ivl_isect(c->iv, v->iv, w->iv, tag);
    return settle(miner, c, v, w, pairs, end);
  }

  // The same from the intersection of v and w computed beforehand: its n
  // intervals at iv, and per interval the index of v's interval that holds it.
  template <class Tag>
  static double* join_listed(Miner* miner, OverlapRecord* c, const OverlapRecord* v,
                             const OverlapRecord* w, std::int64_t* pairs, Tag tag,
                             const double* iv, const std::int32_t* held,
                             std::int64_t n) noexcept {
    double* o = c->iv;
    for (std::int64_t k = 0; k < n; ++k, o += 2) {
      o[0] = iv[2 * k];
      o[1] = iv[2 * k + 1];
      tag(v->iv + 2 * static_cast<std::int64_t>(held[k]));
    }
    o[0] = o[1] = TRN_INF;
    return settle(miner, c, v, w, pairs, o + 2);
  }

 private:
  // The child c = v and w from its list (ending before end): a perfect
  // extension, dropped, or kept (its end returned).
  static double* settle(Miner* miner, OverlapRecord* c, const OverlapRecord* v,
                        const OverlapRecord* w, std::int64_t* pairs, double* end) noexcept {
    const double p = (miner->mode & TSM_PERFECT) ? v->supp : TRN_INF;
    const double s = ivl_norm(ivl_length(c->iv), miner->width);
    if (s >= p) {
      isr_addpex(miner->report, w->item);
      return nullptr;
    }
    if (s < miner->supp) return nullptr;
    c->item = w->item;
    c->supp = s;
    *pairs += ivl_count(c->iv, end);
    return end;
  }
};
static_assert(sizeof(OverlapRecord) == 2 * sizeof(double));

}  // namespace

int tsm_cmrepo(Miner* miner) noexcept {
  TrainSet* ts = miner->trains;
  miner->cmf = nullptr;
  miner->cmfadd = nullptr;
  if (miner->supp > ts->max || ts->cnt <= 0) return 0;

  const bool closed_or_max = miner->target == TSM_CLOSED || miner->target == TSM_MAXIMAL;
  if ((miner->mode & TSM_CMFILTER) && closed_or_max) {
    miner->cmf = cmf_create(CMF_BLOCK);
    if (!miner->cmf) return -1;
    miner->cmfadd = report2cmf;
  }
  struct FilterGuard {
    Miner* m;
    ~FilterGuard() {
      if (m->cmf) cmf_delete(m->cmf);
      m->cmf = nullptr;
      m->cmfadd = nullptr;
    }
  } fguard{miner};

  SearchLevel root;
  const FreePtr<> blk = root_alloc(miner, &root, false);
  if (!blk) return -1;
  const int n = collect_cands(ts, miner->supp, root.cands, &miner->maxcnt);
  int r = 0;
  if (n > 0) r = rec_cmrepo(miner, &root, 0, n, TRN_INF);
  miner->work = nullptr;
  if (r < 0) return r;

  if (miner->cmf) {
    r = (miner->target == TSM_MAXIMAL) ? cmf_maximal(miner->cmf, miner->report)
                                       : cmf_closed(miner->cmf, miner->report);
    if (r < 0) return r;
  }
  return 0;
}

int tsm_ovlrepo(Miner* miner) noexcept {
  TrainSet* ts = miner->trains;
  if (miner->supp > ts->max || ts->cnt <= 0) return 0;
  return rec_ivroot<OverlapRecord>(miner, -TRN_INF, TRN_INF);
}

}  // namespace tsm
