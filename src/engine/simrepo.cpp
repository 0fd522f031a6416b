// Cover-similarity search: item sets whose overlap support reaches the
// minimum support and whose cover similarity (a measure of how the time
// covered by all items compares with the time covered by some or none of
// them) reaches the minimum similarity.
//
// Works like the interval-list intersection with two lists per set, the
// intersection and the union of the items' influence maps, both clipped to
// the recording range [beg, end].  Closedness and maximality are left to the
// reporter's repository; no perfect extensions are registered.
#include "engine/simrepo.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "engine/ivlist.h"
#include "engine/ivnode.h"
#include "engine/search.h"
#include "util/rounding.h"

namespace tsm {

namespace {

// ---------------------------------------------------------------------------
// Measures
// ---------------------------------------------------------------------------

double constant(const double*, double, double, double) noexcept { return 0; }

double russel_rao(const double*, double s, double, double n) noexcept { return s / n; }

double kulczynski(const double*, double s, double r, double) noexcept {
  const double q = r - s;
  return q > 0 ? s / q : TRN_INF;
}

double jaccard(const double*, double s, double r, double) noexcept { return s / r; }

double dice(const double*, double s, double r, double) noexcept { return 2 * s / (s + r); }

double sokal_sneath_1(const double*, double s, double r, double) noexcept {
  return s / (2 * r - s);
}

double sokal_michener(const double*, double s, double r, double n) noexcept {
  return (n - r + s) / n;
}

double faith(const double*, double s, double r, double n) noexcept {
  return (s + 0.5 * (n - r)) / n;
}

double rogers_tanimoto(const double*, double s, double r, double n) noexcept {
  return (n - r + s) / (n + r - s);
}

double sokal_sneath_2(const double*, double s, double r, double n) noexcept {
  const double v = s + (n - r);
  return 2 * v / (n + v);
}

double sokal_sneath_3(const double*, double s, double r, double n) noexcept {
  const double q = r - s;
  return q > 0 ? (s + (n - r)) / q : TRN_INF;
}

double baroni_buser(const double*, double s, double r, double n) noexcept {
  const double t = std::sqrt(s * (n - r));
  return (s + t) / (r + t);
}

inline bool nonzero(double g) noexcept { return std::fabs(g) > DBL_MIN; }

inline double ratio(double num, double den) noexcept {
  return std::fabs(den) <= DBL_MIN ? TRN_INF : num / den;
}

}  // namespace

double generic_0(const double* g, double s, double r, double n) noexcept {
  const double t = std::sqrt(s * r);
  return ratio(g[0] * s + g[1] * r + g[2] * n + g[3] * t,
               g[4] * s + g[5] * r + g[6] * n + g[7] * t);
}

double generic_1(const double* g, double s, double r, double n) noexcept {
  return ratio(g[0] * s + g[1] * r + g[2] * n, g[4] * s + g[5] * r + g[6] * n);
}

double generic_2(const double* g, double s, double r, double n) noexcept {
  return ratio(g[0] * s + g[1] * r, g[4] * s + g[5] * r + g[6] * n);
}

double generic_3(const double* g, double s, double r, double n) noexcept {
  return ratio(g[0] * s, g[4] * s + g[5] * r + g[6] * n);
}

const SimFn simfns[SIM_GENERIC + 1] = {
    constant,        russel_rao,     kulczynski,     jaccard,        dice,
    sokal_sneath_1,  sokal_michener, faith,          rogers_tanimoto, sokal_sneath_2,
    sokal_sneath_3,  baroni_buser,   generic_0,
};

SimFn sim_generic(double* g, const double* c) noexcept {
  // z = n - r: c1 z = -c1 r + c1 n, likewise for c5.
  g[0] = c[0];
  g[1] = -c[1];
  g[2] = c[2] + c[1];
  g[3] = c[3];
  g[4] = c[4];
  g[5] = -c[5];
  g[6] = c[6] + c[5];
  g[7] = c[7];
  if (nonzero(g[3]) || nonzero(g[7])) return generic_0;
  if (nonzero(g[2])) return generic_1;
  if (nonzero(g[1])) return generic_2;
  return generic_3;
}

namespace {

// ---------------------------------------------------------------------------
// Search
// ---------------------------------------------------------------------------

// Keeps a set only when its similarity reaches the minimum; a similarity
// that is not a number never does.
inline bool passes(double sim, double simmin) noexcept { return sim >= simmin; }

// One item of a node: the set formed by the node's set and this item.  The
// intersection list (count pairs, end pair included) is followed directly by
// the union list; records lie back to back in one buffer per node.
struct CoverRecord {
  int item;
  double s;             // intersection length / width
  double r;             // union length / width
  std::int64_t count;   // pairs of the intersection list, end pair included
  double sim;           // similarity of the set
  double iv[];          // flexible array member (a GNU extension): the two
                        // lists sit directly behind the header
  double* uni() noexcept { return iv + 2 * count; }
  const double* uni() const noexcept { return iv + 2 * count; }

  // Per child a header and two end pairs.
  static constexpr std::size_t FIXED = 5 * sizeof(double) + 4 * sizeof(double);

  // Intervals of the union list of record k (without the end pair).
  static std::int64_t nunion(CoverRecord* const* recs, int k) noexcept {
    return ivl_count(recs[k]->uni(), reinterpret_cast<const double*>(recs[k + 1]));
  }

  // With record e as the current set each of its e children has at most
  // n_e + n_k - 1 intersection and u_e + u_k union intervals.
  static std::int64_t child_pairs(CoverRecord* const* recs, int a,
                                  std::int64_t total) noexcept {
    std::int64_t B = total, sn = 0, su = 0;
    for (int e = 0; e < a; ++e) {
      const std::int64_t ne = recs[e]->count - 1, ue = nunion(recs, e);
      B = std::max(B, e * std::max<std::int64_t>(ne - 1, 0) + sn + e * ue + su);
      sn += ne;
      su += ue;
    }
    return B;
  }

  // With the exchange the similarity is handed over as the support.
  static int add(Miner* miner, const CoverRecord* v) noexcept {
    ItemSetReporter* rep = miner->report;
    return (miner->mode & TSM_EXCHANGE) ? isr_addwgt(rep, v->item, v->sim, v->s)
                                        : isr_addwgt(rep, v->item, v->s, v->sim);
  }

  static double* join(Miner* miner, CoverRecord* c, const CoverRecord* v,
                      const CoverRecord* w, std::int64_t* pairs) noexcept {
    double* mid = ivl_isect(c->iv, v->iv, w->iv);
    const double s = ivl_norm(ivl_length(c->iv), miner->width);
    if (s < miner->supp) return nullptr;
    double* end = ivl_union(mid, v->uni(), w->uni());
    const double ru = ivl_norm(ivl_length(mid), miner->width);
    const double sim = miner->simfn(miner->simpar, s, ru, miner->nwin);
    if (!passes(sim, miner->simmin)) return nullptr;
    c->item = w->item;
    c->s = s;
    c->r = ru;
    c->count = static_cast<std::int64_t>(mid - c->iv) / 2;
    c->sim = sim;
    *pairs += ivl_count(c->iv, mid) + ivl_count(mid, end);
    return end;
  }
};
static_assert(sizeof(CoverRecord) == 5 * sizeof(double));

}  // namespace

int tsm_simrepo(Miner* miner, int measure, const double* params, double sim, double beg,
                double end) noexcept {
  TrainSet* ts = miner->trains;
  if (miner->supp > ts->max || ts->cnt <= 0) return 0;
  const int slots = ts->cnt;

  // Recording range; a bound that is not finite is taken from the data.
  if (!std::isfinite(beg)) beg = round_whole(tns_min(ts, 0), false);
  if (!std::isfinite(end)) end = round_whole(tns_max(ts, 0), true);
  miner->nwin = miner->width > 0 ? (end - beg) / miner->width : TRN_INF;

  if (measure >= SIM_GENERIC) {
    static constexpr double defaults[8] = {1, 0, 0, 0, 0, -1, 1, 0};  // s / r
    miner->simfn = sim_generic(miner->simpar, params ? params : defaults);
  } else {
    miner->simfn = simfns[measure > 0 ? measure : 0];
  }
  miner->simmin = sim > 0 ? sim : 0;

  // Pointer table and first-level records: per train a header and two end
  // pairs (9 doubles), per event one pair in each list.
  const std::size_t events = ts->total;
  const std::size_t tab = ivl_tabbytes(slots);
  const std::size_t bytes =
      tab + (9 * static_cast<std::size_t>(slots) + 4 * events) * sizeof(double);
  const FreePtr<> block = scratch_alloc(bytes);
  if (!block) return -1;
  unsigned char* buf = block.get();
  CoverRecord** table = reinterpret_cast<CoverRecord**>(buf);
  CoverRecord* c = reinterpret_cast<CoverRecord*>(buf + tab);

  const double h = miner->width / 2;
  int a = 0;
  std::int64_t total = 0;
  for (int k = 0; k < slots; ++k) {
    const SpikeTrain* t = ts->trains[k];
    if (!t) continue;
    double* mid = ivl_build(c->iv, t->times, h, beg, end);
    const double s = ivl_norm(ivl_length(c->iv), miner->width);
    if (s < miner->supp) continue;  // the position is reused
    const double simv = miner->simfn(miner->simpar, s, s, miner->nwin);
    if (!passes(simv, miner->simmin)) continue;
    double* u = mid;  // the union of one map is the map itself
    for (const double* p = c->iv; p < mid; ++p) *u++ = *p;
    c->item = t->item;
    c->s = c->r = s;
    c->count = static_cast<std::int64_t>(mid - c->iv) / 2;
    c->sim = simv;
    table[a++] = c;
    total += 2 * ivl_count(c->iv, mid);
    c = reinterpret_cast<CoverRecord*>(u);
  }
  table[a] = c;
  if (a == 0) return 0;
  const int r = rec_ivnode(miner, table, a, total);
  return r < 0 ? r : 0;
}

}  // namespace tsm
