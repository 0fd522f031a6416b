// Largest supports by size in surrogate data: agreement with the spectra of
// single surrogate runs, independence of the number of threads, stopping
// through the poll, and the workers' own abort flag.
#include "engine/maxima.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/lagged.h"
#include "engine/tsmpsp.h"
#include "util/interrupt.h"

using namespace tsm;

namespace {

// Checks tsm_maxima against spectra computed one seed at a time. The maxima helper builds a data
// set, runs the call over a seed list and returns a flat matrix with one row per seed and one
// column per size from zmin up. border_of derives the expected row for one seed through tsm_genpsp
// on its own copy of the data, so both sides rely on make_data giving identical trains on every
// call. The remaining tests vary the thread count, the poll and the process abort flag around that
// same helper.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kUnlimited = 2147483647;

// Eight items over 20 time units: background events, twelve near-synchronous
// occurrences of {0, 1, 2, 3} and eight of {4, 5, 6}.
TrainSet* make_data() {
  // The fixed seed makes each call return the same trains; the tests compare results from
  // separately built sets.
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> t(0.3, 19.7), jit(-0.002, 0.002);
  std::vector<std::vector<double>> tr(8);
  for (auto& x : tr)
    for (int i = 0; i < 40; ++i) x.push_back(t(gen));
  // Jitter is at most 0.002 either way, so two events of one occurrence lie at most 0.004 apart,
  // inside the width of 0.01 set in Params.
  for (int i = 0; i < 12; ++i)
    for (int k : {0, 1, 2, 3}) tr[k].push_back(1.0 + 1.5 * i + jit(gen));
  for (int i = 0; i < 8; ++i)
    for (int k : {4, 5, 6}) tr[k].push_back(1.7 + 2.2 * i + jit(gen));
  ItemBase* ib = ib_create(0);
  TrainSet* set = ib ? tns_create(ib) : nullptr;
  if (!set) { ib_delete(ib); return nullptr; }
  for (std::size_t k = 0; k < tr.size(); ++k) {
    char key[24];
    std::snprintf(key, sizeof key, "n%zu", k);
    SpikeTrain* s = trn_create(static_cast<int>(k), tr[k].data(), static_cast<int>(tr[k].size()));
    // The key must receive index k because the train was created with identifier k. On failure
    // here the train is not in the set, so it is deleted separately.
    if (ib_add(ib, key) != static_cast<int>(k) || !s || tns_add(set, s) != 0) {
      trn_delete(s);
      tns_delete(set, 1);
      return nullptr;
    }
  }
  return set;
}

struct Data {
  TrainSet* set = make_data();
  ~Data() { tns_delete(set, 1); }
};

struct Params {
  MinerParams mp;
  SurrogateParams sp;
  Params(int surr, double mix, int zmax, int cpus) {
    mp.target = TSM_ALL;
    mp.algo = TSM_ISECT;
    mp.width = 0.01;
    mp.mix = mix;
    mp.zmax = zmax;
    sp.method = surr;
    // Tying the density to the method lets the loop over methods vary it too: methods 0 and 3 get
    // 0, method 4 gets 1.
    sp.density = surr % 3;
    sp.sigma = 0.003;
    sp.delta = 0.5;
    sp.cpus = cpus;
  }
};

// The border of one surrogate data set from the spectrum genpsp counts for
// it: per size the largest support of that size or larger; 0 without sets.
std::vector<double> border_of(const Params& r, std::int64_t seed, int cols) {
  Data d;
  SurrogateParams sp = r.sp;
  // A single data set whose seed is the list entry stands for one row of the matrix.
  sp.count = 1;
  sp.seed = seed;
  sp.cpus = 1;
  PatternSpectrum* psp = tsm_genpsp(d.set, r.mp, sp, nullptr, nullptr);
  std::vector<double> row(static_cast<std::size_t>(cols), 0.0);
  if (!psp) { ADD_FAILURE() << "no spectrum"; return row; }
  double best = 0;
  // Going from the largest size down carries the best support to smaller sizes: maxima 9, 4, 6 for
  // sizes 2, 3, 4 give the row 9, 6, 6.
  for (int z = psp->max_used; z >= r.mp.zmin; --z) {
    best = std::max(best, psp->rows[z].max);
    if (z - r.mp.zmin < cols) row[static_cast<std::size_t>(z - r.mp.zmin)] = best;
    else ADD_FAILURE() << "size " << z << " beyond the columns";
  }
  psp_delete(psp);
  return row;
}

// Holds the return value of tsm_maxima in used, which can also be MAX_STOPPED, next to the column
// count needed to cut out into rows.
struct Maxima {
  int used = 0;
  int cols = 0;
  std::vector<double> out;
};

Maxima maxima(const Params& r, const std::vector<std::int64_t>& seeds, MaximaPoll poll = nullptr,
              void* data = nullptr, const std::vector<double>* floors = nullptr,
              const LagGrid* lag = nullptr) {
  Data d;
  Maxima m;
  m.cols = tsm_maxcols(d.set, r.mp.zmin, r.mp.zmax);
  m.out.assign(seeds.size() * static_cast<std::size_t>(m.cols), 0.0);
  m.used = tsm_maxima(d.set, r.mp, r.sp, seeds.data(), static_cast<std::int64_t>(seeds.size()),
                      m.out.data(), m.cols, poll, data, floors ? floors->data() : nullptr,
                      lag);
  return m;
}

const std::vector<std::int64_t> kSeeds = {3, 17, 1000001, -5, 42, 9, 77, 123456};

TEST(Maxima, RowsAreTheBordersOfSingleSurrogates) {
  for (int surr = 0; surr < SUR_COUNT; ++surr) {
    for (double mix : {0.0, 0.5}) {
      for (int zmax : {kUnlimited, 3}) {
        SCOPED_TRACE("surr " + std::to_string(surr) + " mix " + std::to_string(mix) + " zmax " +
                     std::to_string(zmax));
        const Params r(surr, mix, zmax, 3);
        const Maxima m = maxima(r, kSeeds);
        // The data themselves hold sets of sizes 2 to 4; every surrogate pairs.
        ASSERT_GE(m.used, surr == SUR_IDENT ? std::min(zmax, 4) - 1 : 1);
        ASSERT_LE(m.used, m.cols);
        for (std::size_t k = 0; k < kSeeds.size(); ++k) {
          const std::vector<double> want = border_of(r, kSeeds[k], m.cols);
          // Row k starts at k * cols; with 3 columns, row 2 is entries 6 to 8.
          const std::vector<double> got(m.out.begin() + static_cast<long>(k) * m.cols,
                                        m.out.begin() + static_cast<long>(k + 1) * m.cols);
          EXPECT_EQ(got, want) << "seed " << kSeeds[k];
        }
      }
    }
  }
}

TEST(Maxima, ThreadsDoNotChangeTheResult) {
  const Maxima one = maxima(Params(SUR_DITHER, 0.0, kUnlimited, 1), kSeeds);
  for (int cpus : {2, 5, 0}) {
    const Maxima m = maxima(Params(SUR_DITHER, 0.0, kUnlimited, cpus), kSeeds);
    EXPECT_EQ(m.used, one.used) << cpus;
    // Exact equality also requires each row to stay at its seed's position, whichever worker
    // finishes first.
    EXPECT_EQ(m.out, one.out) << cpus;
  }
}

// Lagged patterns: the rows of the data themselves (identity surrogates)
// are the largest supports by size of the lagged mining's frequent
// patterns, the threads change nothing, and the lags only add patterns.
TEST(Maxima, LaggedRowsAreThoseOfTheLaggedMining) {
  const LagGrid lag{3, 0.004};
  for (double mix : {0.0, 0.5}) {
    SCOPED_TRACE("mix " + std::to_string(mix));
    const Params r(SUR_IDENT, mix, kUnlimited, 3);
    const Maxima m = maxima(r, {5, 6}, nullptr, nullptr, nullptr, &lag);
    Data d;
    tns_sort(d.set, 1);
    ASSERT_EQ(tns_recode(d.set, -1), 0);  // the order the maxima's preparation gives
    MinerParams mp = r.mp;
    mp.supp = 2;
    LagFound f;
    ASSERT_EQ(lag_mine(d.set, mp, TSM_ALL, lag, nullptr, 0, &f), 0);
    std::vector<double> want(static_cast<std::size_t>(m.cols), 0.0);
    bool lagged = false;
    for (std::size_t k = 0; k < f.count; ++k) {
      const int z = static_cast<int>(f.off[k + 1] - f.off[k]);
      for (std::size_t i = f.off[k]; i < f.off[k + 1]; ++i)
        lagged |= lag_index(f.items[i], d.set->cnt, lag.steps) > 0;
      for (int y = r.mp.zmin; y <= z && y - r.mp.zmin < m.cols; ++y)
        want[static_cast<std::size_t>(y - r.mp.zmin)] =
            std::max(want[static_cast<std::size_t>(y - r.mp.zmin)], f.supp[k]);
    }
    EXPECT_TRUE(lagged);
    for (int k = 0; k < 2; ++k)
      EXPECT_EQ(std::vector<double>(m.out.begin() + k * m.cols, m.out.begin() + (k + 1) * m.cols),
                want);
  }
  const Maxima one = maxima(Params(SUR_DITHER, 0.0, kUnlimited, 1), kSeeds, nullptr, nullptr,
                            nullptr, &lag);
  const Maxima plain = maxima(Params(SUR_DITHER, 0.0, kUnlimited, 1), kSeeds);
  for (int cpus : {4, 0}) {
    const Maxima m = maxima(Params(SUR_DITHER, 0.0, kUnlimited, cpus), kSeeds, nullptr, nullptr,
                            nullptr, &lag);
    EXPECT_EQ(m.used, one.used) << cpus;
    EXPECT_EQ(m.out, one.out) << cpus;
  }
  ASSERT_GE(one.used, plain.used);
  for (std::size_t k = 0; k < kSeeds.size(); ++k)
    for (int j = 0; j < plain.cols; ++j)
      EXPECT_GE(one.out[k * one.cols + j], plain.out[k * plain.cols + j]);
}

// With floors every value above its floor is the full search's, every other
// one is written as minus its floor while the full value is positive and at
// most the floor, zeros stay zeros, and the columns in use are the same: for
// floors at the median and above the largest value of each size, with a
// size that only asks whether a set exists (+inf), on any number of threads.
TEST(Maxima, FloorsCensorOnlyValuesAtMostTheirFloor) {
  for (int zmin : {1, 2, 3}) {
    Params r(SUR_DITHER, 0.0, kUnlimited, 1);
    r.mp.zmin = zmin;
    const Maxima full = maxima(r, kSeeds);
    ASSERT_GT(full.used, 1);
    const auto cols = static_cast<std::size_t>(full.cols);
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<double> floors(cols, -kInf);
      for (std::size_t j = 0; j < static_cast<std::size_t>(full.used); ++j) {
        std::vector<double> col;
        for (std::size_t k = 0; k < kSeeds.size(); ++k) col.push_back(full.out[k * cols + j]);
        std::sort(col.begin(), col.end());
        floors[j] = kind == 0 ? col[col.size() / 2] : kind == 1 ? col.back() + 1 : kInf;
      }
      if (kind == 0) floors[static_cast<std::size_t>(full.used) - 1] = kInf;
      for (int cpus : {1, 3}) {
        SCOPED_TRACE("zmin " + std::to_string(zmin) + " kind " + std::to_string(kind) +
                     " cpus " + std::to_string(cpus));
        r.sp.cpus = cpus;
        const Maxima b = maxima(r, kSeeds, nullptr, nullptr, &floors);
        ASSERT_EQ(b.used, full.used);
        ASSERT_EQ(b.out.size(), full.out.size());
        int censored = 0;
        for (std::size_t i = 0; i < b.out.size(); ++i) {
          const double f = floors[i % cols], want = full.out[i], got = b.out[i];
          if (want == 0) {
            EXPECT_EQ(got, 0.0) << i;
          } else if (want > f) {
            EXPECT_EQ(got, want) << i;
          } else {
            EXPECT_EQ(got, -f) << i;
            ++censored;
          }
        }
        EXPECT_GT(censored, 0);
      }
    }
  }
}

struct PollLog {
  std::vector<std::int64_t> counts;
  std::int64_t stop_after = -1;  // polls before asking to stop; -1: never
};

int record_poll(std::int64_t done, void* data) {
  auto* log = static_cast<PollLog*>(data);
  log->counts.push_back(done);
  // The current call is already counted, so stop_after 0 stops at the first poll and 3 at the
  // fourth.
  return log->stop_after >= 0 && static_cast<std::int64_t>(log->counts.size()) > log->stop_after;
}

TEST(Maxima, PollSeesCountsUpToTheTotal) {
  PollLog log;
  const Maxima m = maxima(Params(SUR_PERMUTE, 0.0, kUnlimited, 4), kSeeds, record_poll, &log);
  ASSERT_GE(m.used, 0);
  ASSERT_FALSE(log.counts.empty());
  EXPECT_TRUE(std::is_sorted(log.counts.begin(), log.counts.end()));
  EXPECT_EQ(log.counts.back(), static_cast<std::int64_t>(kSeeds.size()));
}

TEST(Maxima, PollStopsTheWorkersButNotTheProcessFlag) {
  // The list is long so that work remains when the fourth poll asks to stop; a run that finished
  // earlier would not return MAX_STOPPED.
  std::vector<std::int64_t> many(20000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int64_t>(i) + 1;
  for (std::int64_t after : {0, 3}) {
    PollLog log;
    log.stop_after = after;
    const Maxima m = maxima(Params(SUR_DITHER, 0.0, kUnlimited, 4), many, record_poll, &log);
    EXPECT_EQ(m.used, MAX_STOPPED);
    EXPECT_EQ(static_cast<std::int64_t>(log.counts.size()), after + 1);  // no poll after the stop
    EXPECT_EQ(sig_aborted(), 0);
  }
}

TEST(Maxima, WorkersIgnoreTheProcessFlag) {
  const Maxima want = maxima(Params(SUR_SHIFT, 0.0, kUnlimited, 3), kSeeds);
  sig_abort(1);
  const Maxima got = maxima(Params(SUR_SHIFT, 0.0, kUnlimited, 3), kSeeds);
  // Cleared before the checks, so the raised flag does not carry over into later tests of the
  // process.
  sig_abort(0);
  EXPECT_EQ(got.used, want.used);
  EXPECT_EQ(got.out, want.out);
}

TEST(Maxima, NoSeedsNoColumns) {
  const Maxima m = maxima(Params(SUR_DITHER, 0.0, kUnlimited, 2), {});
  EXPECT_EQ(m.used, 0);
  Params high(SUR_DITHER, 0.0, kUnlimited, 2);
  // A minimum support far above what these short trains can reach leaves no sets, so the matrix
  // stays zero despite eight seeds.
  high.mp.supp = 1e6;
  const Maxima none = maxima(high, kSeeds);
  EXPECT_EQ(none.used, 0);
  EXPECT_EQ(none.out, std::vector<double>(none.out.size(), 0.0));
}

}  // namespace
