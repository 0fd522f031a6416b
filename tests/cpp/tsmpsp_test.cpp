// Surrogate pattern spectrum generation: agreement with direct mining, the
// seeding and division of work among workers, reproducibility, progress
// reports and interruption.
#include "engine/tsmpsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engine/tesmira.h"
#include "fixture.h"
#include "util/interrupt.h"
#include "report/report.h"

using namespace tsm;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kClosed = 1;
constexpr int kMode = 0x4060;
constexpr double kWidth = 0.02;

// Six items over about 20 time units: background events plus ten planted
// near-synchronous occurrences of {0, 1, 2} and six of {3, 4}.
TrainSet* make_data() {
  std::mt19937 gen(2024);
  std::uniform_real_distribution<double> t(0.3, 19.7), jit(-0.004, 0.004);
  std::vector<std::vector<double>> tr(6);
  for (auto& x : tr)
    for (int i = 0; i < 25; ++i) x.push_back(t(gen));
  for (int i = 0; i < 10; ++i) {
    double c = 1.0 + 1.8 * i;
    for (int k : {0, 1, 2}) tr[k].push_back(c + jit(gen));
  }
  for (int i = 0; i < 6; ++i) {
    double c = 2.3 + 2.9 * i;
    for (int k : {3, 4}) tr[k].push_back(c + jit(gen));
  }
  return fixture::make_set(tr);
}

struct Data {
  TrainSet* set = make_data();
  ~Data() { tns_delete(set, 1); }
};

struct Psp {
  PatternSpectrum* p;
  explicit Psp(PatternSpectrum* q = nullptr) : p(q) {}
  ~Psp() { psp_delete(p); }
  Psp(const Psp&) = delete;
  Psp& operator=(const Psp&) = delete;
};

// Spectrum of one direct mining run on fresh data.
PatternSpectrum* mine_direct(int algo, double supp) {
  TrainSet* set = make_data();
  Miner* m = tsm_create(kClosed, 2, 2147483647, algo, kMode, kWidth, supp, 0.0);
  if (!set || !m) { tns_delete(set, 1); tsm_delete(m, 0); return nullptr; }
  if (tsm_data(m, set, 0) < 0) { tsm_delete(m, 1); return nullptr; }
  ItemSetReporter* rep = isr_createx(set->ib, 0);
  if (!rep) { tsm_delete(m, 1); return nullptr; }
  PatternSpectrum* psp = nullptr;
  if (tsm_report(m, rep) == 0 && isr_addpsp(rep, nullptr) == 0 && isr_setup(rep) == 0 &&
      tsm_mine(m) == 0)
    psp = isr_rempsp(rep, 0);
  tsm_delete(m, 1);
  return psp;
}

struct GenRun {
  int algo = TSM_ISECT;
  double supp = 2.0;
  double beg = -kInf, end = kInf, sigma = 0.01, delta = 1.0;
  std::int64_t cnt = 1;
  int surr = 0, rand = 0;
  std::int64_t seed = 5;
  int cpus = 1;
  ProgressFn progress = nullptr;
  void* data = nullptr;
};

PatternSpectrum* genpsp(const GenRun& r) {
  Data d;
  if (!d.set) return nullptr;
  const MinerParams mp{kClosed, 2, 2147483647, r.algo, kMode, kWidth, r.supp, 0.0};
  const SurrogateParams sp{r.surr, r.rand, r.sigma, r.delta, r.beg, r.end, r.cnt, r.seed, r.cpus};
  return tsm_genpsp(d.set, mp, sp, r.progress, r.data);
}

// Rows of both spectra equal, the counts of b multiplied by times.
void expect_same(const PatternSpectrum* a, const PatternSpectrum* b, std::uint64_t times = 1) {
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(a->max_used, b->max_used);
  for (int z = a->zmin; z <= a->max_used; ++z) {
    std::uint64_t ca = z <= a->row_max ? a->rows[z].count : 0;
    std::uint64_t cb = z <= b->row_max ? b->rows[z].count : 0;
    EXPECT_EQ(ca, cb * times) << "size " << z;
    if (ca && cb) {
      EXPECT_EQ(a->rows[z].min, b->rows[z].min) << "size " << z;
      EXPECT_EQ(a->rows[z].max, b->rows[z].max) << "size " << z;
    }
  }
}

std::uint64_t total_count(const PatternSpectrum* p) {
  std::uint64_t n = 0;
  for (int z = p->zmin; z <= p->row_max; ++z) n += p->rows[z].count;
  return n;
}

// The identity generator mines the data itself: once it equals a direct
// run; k times (spread over workers) it counts the same sets k times.  The
// support is raised to a whole number first.
TEST(Tsmpsp, IdentityEqualsDirectMining) {
  struct Case { int algo; double supp, direct_supp; std::int64_t cnt; int cpus; };
  const Case cases[] = {
      {TSM_BASIC, 2.0, 2.0, 1, 4}, {TSM_FILTER, 2.0, 2.0, 1, 1}, {TSM_CMREPO, 2.0, 2.0, 1, 1},
      {TSM_ISECT, 2.0, 2.0, 1, 4}, {TSM_ISECT, 2.5, 3.0, 1, 1},  {TSM_ISECT, 1.2, 2.0, 1, 1},
      {TSM_ISECT, 2.0, 2.0, 3, 1}, {TSM_ISECT, 2.0, 2.0, 5, 3},  {TSM_FILTER, 2.0, 2.0, 7, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("algo " + std::to_string(c.algo) + " supp " + std::to_string(c.supp) + " cnt " +
                 std::to_string(c.cnt) + " cpus " + std::to_string(c.cpus));
    GenRun r;
    r.algo = c.algo;
    r.supp = c.supp;
    r.cnt = c.cnt;
    r.cpus = c.cpus;
    Psp got(genpsp(r)), want(mine_direct(c.algo, c.direct_supp));
    ASSERT_NE(want.p, nullptr);
    ASSERT_GT(total_count(want.p), 0u);
    expect_same(got.p, want.p, static_cast<std::uint64_t>(c.cnt));
  }
}

// Worker i is seeded with seed + i and processes ceil(cnt / cpus) data sets
// (the last one the rest), exactly as a single-threaded run with that seed
// and count would; the sum is therefore the sum of such runs.
TEST(Tsmpsp, WorkersSplitTheWorkWithConsecutiveSeeds) {
  struct Case { std::int64_t cnt; int cpus; std::vector<std::int64_t> parts; };
  const Case cases[] = {
      {10, 4, {3, 3, 3, 1}},
      {5, 4, {2, 2, 1}},
      {3, 8, {1, 1, 1}},  // more processors than data sets: only cnt workers
  };
  for (int surr : {2, 4, 5}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("surr " + std::to_string(surr) + " cnt " + std::to_string(c.cnt));
      GenRun r;
      r.surr = surr;
      r.seed = 41;
      r.cnt = c.cnt;
      r.cpus = c.cpus;
      Psp got(genpsp(r));
      ASSERT_NE(got.p, nullptr);
      GenRun one = r;
      one.cpus = 1;
      one.cnt = c.parts[0];
      Psp want(genpsp(one));
      ASSERT_NE(want.p, nullptr);
      for (std::size_t i = 1; i < c.parts.size(); ++i) {
        one.seed = r.seed + static_cast<std::int64_t>(i);
        one.cnt = c.parts[i];
        Psp part(genpsp(one));
        ASSERT_NE(part.p, nullptr);
        ASSERT_EQ(psp_addpsp(want.p, part.p), 0);
      }
      expect_same(got.p, want.p);
    }
  }
}

TEST(Tsmpsp, FixedSeedAndWorkersAreReproducible) {
  for (int surr = 1; surr < 7; ++surr) {
    for (int cpus : {1, 3}) {
      SCOPED_TRACE("surr " + std::to_string(surr) + " cpus " + std::to_string(cpus));
      GenRun r;
      r.surr = surr;
      r.rand = surr % 3;
      r.cnt = 9;
      r.cpus = cpus;
      r.seed = 1234;
      Psp a(genpsp(r)), b(genpsp(r));
      expect_same(a.p, b.p);
      // The background of the data gives surrogate patterns of size 2.
      EXPECT_GT(total_count(a.p), 0u);
    }
  }
}

struct Progress {
  std::mutex mu;
  std::vector<std::int64_t> seen;
  std::int64_t abort_at = 0;  // 0: never
};

void record(std::int64_t done, void* data) {
  auto* p = static_cast<Progress*>(data);
  std::lock_guard<std::mutex> g(p->mu);
  p->seen.push_back(done);
  if (p->abort_at && done >= p->abort_at) sig_abort(-1);
}

TEST(Tsmpsp, ProgressValuesAreDistinctAndIncreasing) {
  for (int cpus : {1, 4, 0}) {
    Progress prog;
    GenRun r;
    r.surr = 5;
    r.cnt = 30;
    r.cpus = cpus;
    r.progress = record;
    r.data = &prog;
    Psp got(genpsp(r));
    ASSERT_NE(got.p, nullptr) << "cpus " << cpus;
    ASSERT_EQ(prog.seen.size(), 30u) << "cpus " << cpus;
    for (std::size_t i = 0; i < prog.seen.size(); ++i)
      EXPECT_EQ(prog.seen[i], static_cast<std::int64_t>(i + 1)) << "cpus " << cpus;
  }
}

// An interruption ends every worker at its next check; the result is none
// and nothing is left allocated (checked by the leak sanitizer).
TEST(Tsmpsp, InterruptionReturnsNothing) {
  for (int cpus : {1, 4}) {
    Progress prog;
    prog.abort_at = 3;
    GenRun r;
    r.surr = 5;
    r.cnt = 200;
    r.cpus = cpus;
    r.progress = record;
    r.data = &prog;
    PatternSpectrum* got = genpsp(r);
    EXPECT_NE(sig_aborted(), 0);
    sig_abort(0);
    EXPECT_EQ(got, nullptr) << "cpus " << cpus;
    psp_delete(got);
    EXPECT_LT(prog.seen.size(), 200u) << "cpus " << cpus;
  }
  // Flag already set when the generation starts.
  sig_abort(-1);
  GenRun r;
  r.cnt = 4;
  r.cpus = 2;
  PatternSpectrum* got = genpsp(r);
  sig_abort(0);
  EXPECT_EQ(got, nullptr);
  psp_delete(got);
}

// The input is restricted to the range (bounds inclusive); infinite bounds
// take the floor of the first and the ceiling of the last event.
TEST(Tsmpsp, InputIsRestrictedToTheRange) {
  Data d;
  ASSERT_NE(d.set, nullptr);
  const MinerParams mp{kClosed, 2, 2147483647, TSM_ISECT, kMode, kWidth, 2.0, 0.0};
  const SurrogateParams sp{SUR_SHIFT, 0, 0.0, 1.0, 5.0, 12.0, 2, 3, 2};
  Psp p(tsm_genpsp(d.set, mp, sp, nullptr, nullptr));
  ASSERT_NE(p.p, nullptr);
  std::size_t total = 0;
  for (int k = 0; k < d.set->cnt; ++k) {
    const SpikeTrain* t = d.set->trains[k];
    total += static_cast<std::size_t>(t->cnt);
    for (int i = 0; i < t->cnt; ++i) {
      EXPECT_GE(t->times[i], 5.0);
      EXPECT_LE(t->times[i], 12.0);
      if (i) {
        EXPECT_LE(t->times[i - 1], t->times[i]);
      }
    }
  }
  EXPECT_EQ(d.set->total, total);
  EXPECT_GT(total, 0u);

  // Random times over the default range [floor(min), ceil(max)] = [0, 20]
  // (all events lie in [0.3, 19.7]) equal random times over that range.
  GenRun r;
  r.surr = 1;
  r.cnt = 3;
  Psp dflt(genpsp(r));
  r.beg = 0.0;
  r.end = 20.0;
  Psp expl(genpsp(r));
  expect_same(dflt.p, expl.p);
}

}  // namespace
