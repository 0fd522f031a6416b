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
#include "engine/search.h"
#include "util/interrupt.h"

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

// One item of a node: the set formed by the node's set and this item.  The
// intersection list (count pairs, end pair included) is followed directly by
// the union list; records lie back to back in one buffer per node.
struct CoverRecord {
  int item;
  double s;             // intersection length / width
  double r;             // union length / width
  std::int64_t count;   // pairs of the intersection list, end pair included
  double sim;           // similarity of the set
  double iv[];
  double* uni() noexcept { return iv + 2 * count; }
};
static_assert(sizeof(CoverRecord) == 5 * sizeof(double));

// Intervals of the union list of record k (without the end pair).
inline std::int64_t nunion(CoverRecord* const* recs, int k) noexcept {
  return ivl_count(recs[k]->uni(), reinterpret_cast<const double*>(recs[k + 1]));
}

// Keeps a set only when its similarity reaches the minimum; a similarity
// that is not a number never does.
inline bool passes(double sim, double simmin) noexcept { return sim >= simmin; }

// Node with the records recs[0 .. a-1] (recs[a] points behind the last one),
// whose lists (both, without end pairs) add up to total pairs.
int rec_simrepo(Miner* miner, CoverRecord** recs, int a, std::int64_t total) noexcept {
  if (sig_aborted()) return -1;
  ItemSetReporter* rep = miner->report;

  // Child buffer: with record e as the current set each of its e children
  // has at most n_e + n_k - 1 intersection and u_e + u_k union intervals.
  unsigned char* buf = nullptr;
  CoverRecord** kids = nullptr;
  unsigned char* area = nullptr;
  if (a >= 2 && rep->cnt + 1 < rep->extmax) {
    std::int64_t B = total, sn = 0, su = 0;
    for (int e = 0; e < a; ++e) {
      const std::int64_t ne = recs[e]->count - 1, ue = nunion(recs, e);
      B = std::max(B, e * std::max<std::int64_t>(ne - 1, 0) + sn + e * ue + su);
      sn += ne;
      su += ue;
    }
    // Per child a header and two end pairs, plus the pointer table.
    const std::size_t tab = (static_cast<std::size_t>(a) + 1) * sizeof(CoverRecord*);
    const std::size_t fixed = sizeof(CoverRecord) + 4 * sizeof(double);
    const std::size_t bytes = tab + static_cast<std::size_t>(a) * fixed +
                              static_cast<std::size_t>(B) * 2 * sizeof(double);
    buf = static_cast<unsigned char*>(std::malloc(bytes));
    if (!buf) return -1;
    kids = reinterpret_cast<CoverRecord**>(buf);
    area = buf + tab;
  }
  FreeGuard guard{buf};

  const bool exchange = (miner->mode & TSM_EXCHANGE) != 0;
  int r = 0;
  for (int i = a - 1; i >= 0; --i) {
    CoverRecord* v = recs[i];
    r = exchange ? isr_addwgt(rep, v->item, v->sim, v->s) : isr_addwgt(rep, v->item, v->s, v->sim);
    if (r < 0) return r;
    if (r == 0) continue;  // refused by the reporter's repository
    int k = 0;
    std::int64_t ktotal = 0;
    if (buf && i > 0) {
      CoverRecord* c = reinterpret_cast<CoverRecord*>(area);
      for (int j = 0; j < i; ++j) {
        CoverRecord* w = recs[j];
        double* mid = ivl_isect(c->iv, v->iv, w->iv);
        const double s = ivl_norm(ivl_length(c->iv), miner->width);
        if (s < miner->supp) continue;
        double* end = ivl_union(mid, v->uni(), w->uni());
        const double ru = ivl_norm(ivl_length(mid), miner->width);
        const double sim = miner->simfn(miner->simpar, s, ru, miner->nwin);
        if (!passes(sim, miner->simmin)) continue;
        c->item = w->item;
        c->s = s;
        c->r = ru;
        c->count = static_cast<std::int64_t>(mid - c->iv) / 2;
        c->sim = sim;
        kids[k++] = c;
        ktotal += ivl_count(c->iv, mid) + ivl_count(mid, end);
        c = reinterpret_cast<CoverRecord*>(end);
      }
      kids[k] = c;
    }
    if (k > 0) {
      r = rec_simrepo(miner, kids, k, ktotal);
      if (r < 0) return r;
    }
    r = isr_report(rep);
    if (r < 0) return r;
    isr_remove(rep, 1);
  }
  return r;
}

// A bound taken from the data: rounded outward to a whole number while the
// value is small enough to have a fractional part.
inline double round_bound(double v, bool up) noexcept {
  constexpr double two52 = 4503599627370496.0;
  if (std::fabs(v) >= two52 || !std::isfinite(v)) return v;
  return up ? std::ceil(v) : std::floor(v);
}

}  // namespace

int tsm_simrepo(Miner* miner, int measure, const double* params, double sim, double beg,
                double end) noexcept {
  TrainSet* ts = miner->trains;
  if (miner->supp > ts->max || ts->cnt <= 0) return 0;
  const int slots = ts->cnt;

  // Recording range; a bound that is not finite is taken from the data.
  if (!std::isfinite(beg)) beg = round_bound(tns_min(ts, 0), false);
  if (!std::isfinite(end)) end = round_bound(tns_max(ts, 0), true);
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
  const std::size_t events = ivl_events(ts);
  const std::size_t tab = ivl_tabbytes(slots);
  const std::size_t bytes =
      tab + (9 * static_cast<std::size_t>(slots) + 4 * events) * sizeof(double);
  unsigned char* buf = static_cast<unsigned char*>(std::malloc(bytes));
  if (!buf) return -1;
  FreeGuard guard{buf};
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
  const int r = rec_simrepo(miner, table, a, total);
  return r < 0 ? r : 0;
}
