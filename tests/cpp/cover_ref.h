// Test support for the repository and cover-similarity searches: building
// train sets, running a miner the way the module's entries do, and a
// brute-force reference of the time covered by item sets.
//
// The reference cuts the time axis at every region boundary into elementary
// segments and records, per segment, which items' influence maps cover it
// (tested at the segment's midpoint).  The intersection length of an item
// set is then the total length of the segments covered by all its items,
// the union length that of the segments covered by at least one.  Test data
// use times on a grid of 1/8 and dyadic widths, so all these sums are exact
// and supports can be compared for equality.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/tesmira.h"
#include "report/report.h"
#include "trains/train.h"

using namespace tsm;

namespace cover {

using Times = std::vector<double>;
using DB = std::vector<Times>;

// Train set with items "i0", "i1", ... in database order.
inline TrainSet* make_trainset(const DB& db) {
  TrainSet* ts = tns_create(nullptr);
  if (!ts) return nullptr;
  for (std::size_t k = 0; k < db.size(); ++k) {
    const std::string key = "i" + std::to_string(k);
    const int id = ib_add(ts->ib, key.c_str());
    SpikeTrain* t = trn_create(id, db[k].data(), static_cast<int>(db[k].size()));
    if (id < 0 || !t || tns_add(ts, t) != 0) {
      trn_delete(t);
      tns_delete(ts, 1);
      return nullptr;
    }
  }
  return ts;
}

struct Found {
  std::vector<int> items;  // ascending
  double supp;
  double wgt;
  bool operator<(const Found& o) const {
    if (items != o.items) return items < o.items;
    return supp < o.supp;
  }
  bool operator==(const Found& o) const {
    return items == o.items && supp == o.supp && wgt == o.wgt;
  }
};

inline void PrintTo(const Found& f, std::ostream* os) {
  *os << "{";
  for (std::size_t i = 0; i < f.items.size(); ++i) *os << (i ? "," : "") << f.items[i];
  *os << "} s=" << f.supp << " w=" << f.wgt;
}

inline void collect(ItemSetReporter* rep, void* data) {
  auto* out = static_cast<std::vector<Found>*>(data);
  Found f{std::vector<int>(rep->items, rep->items + rep->cnt), rep->supps[rep->cnt],
          rep->wgts[rep->cnt]};
  std::sort(f.items.begin(), f.items.end());
  out->push_back(f);
}

// A miner set up as the entries do it: create, hand over the data (sorted
// and, for the repository algorithms, renumbered), connect a reporter with
// a per-set callback.  The brute force reads the miner's (renumbered) trains.
struct MinerRun {
  Miner* miner = nullptr;
  std::vector<Found> sets;

  MinerRun(const DB& db, int target, int algo, unsigned mode, double width, double supp,
           int zmin = 1, int zmax = ISR_ZMAX, double mix = 0) {
    TrainSet* ts = make_trainset(db);
    EXPECT_NE(ts, nullptr);
    if (!ts) return;
    miner = tsm_create(target, zmin, zmax, algo, static_cast<int>(mode), width, supp, mix);
    EXPECT_NE(miner, nullptr);
    if (!miner) {
      tns_delete(ts, 1);
      return;
    }
    EXPECT_EQ(tsm_data(miner, ts, 0), 0);
    ItemSetReporter* rep = isr_createx(ts->ib, ts->cnt);
    EXPECT_NE(rep, nullptr);
    if (!rep) return;
    EXPECT_EQ(tsm_report(miner, rep), 0);
    isr_setrepo(rep, collect, &sets);
    EXPECT_EQ(isr_setup(rep), 0);
  }
  ~MinerRun() { tsm_delete(miner, 1); }
  MinerRun(const MinerRun&) = delete;
  MinerRun& operator=(const MinerRun&) = delete;

  int mine() { return tsm_mine(miner); }
  int wox(int measure, const double* params, double sim, double beg, double end) {
    return tsm_wox(miner, measure, params, sim, beg, end);
  }
  std::vector<Found> sorted() const {
    std::vector<Found> s = sets;
    std::sort(s.begin(), s.end());
    return s;
  }
  TrainSet* trains() const { return miner->trains; }
};

// Coverage of the items of a train set (at most 31 items), clipped to
// [beg, end].
struct Coverage {
  std::vector<double> len;             // segment lengths
  std::vector<std::uint32_t> mask;     // items covering each segment

  Coverage(const TrainSet* ts, double width, double beg = -INFINITY, double end = INFINITY) {
    const double h = width / 2;
    std::vector<double> cut;
    if (std::isfinite(beg)) cut.push_back(beg);
    if (std::isfinite(end)) cut.push_back(end);
    for (int k = 0; k < ts->cnt; ++k)
      for (int i = 0; i < ts->trains[k]->cnt; ++i) {
        const double t = ts->trains[k]->times[i];
        for (double x : {t - h, t + h}) cut.push_back(std::min(std::max(x, beg), end));
      }
    std::sort(cut.begin(), cut.end());
    cut.erase(std::unique(cut.begin(), cut.end()), cut.end());
    for (std::size_t j = 0; j + 1 < cut.size(); ++j) {
      const double m = (cut[j] + cut[j + 1]) / 2;
      if (m < beg || m > end) continue;
      std::uint32_t bits = 0;
      for (int k = 0; k < ts->cnt; ++k)
        for (int i = 0; i < ts->trains[k]->cnt; ++i)
          if (std::fabs(m - ts->trains[k]->times[i]) <= h) bits |= 1u << k;
      if (!bits) continue;
      len.push_back(cut[j + 1] - cut[j]);
      mask.push_back(bits);
    }
  }
  // Time during which all items of the set are active.
  double isect(std::uint32_t set) const {
    double s = 0;
    for (std::size_t j = 0; j < len.size(); ++j)
      if ((mask[j] & set) == set) s += len[j];
    return s;
  }
  // Time during which at least one item of the set is active.
  double unite(std::uint32_t set) const {
    double s = 0;
    for (std::size_t j = 0; j < len.size(); ++j)
      if (mask[j] & set) s += len[j];
    return s;
  }
};

inline std::vector<int> items_of(std::uint32_t set) {
  std::vector<int> v;
  for (int k = 0; k < 32; ++k)
    if (set >> k & 1u) v.push_back(k);
  return v;
}

inline int popcount(std::uint32_t x) { return __builtin_popcount(x); }

// Random database on the grid of 1/8 in [0, span]: independent background
// events, a few injected patterns (events of several trains within a small
// jitter of a common time) and occasional copies or thinned copies of other
// trains (perfect extensions, equal supports).
inline DB random_db(std::mt19937& g, int ntrains, double span) {
  const int grid = static_cast<int>(span * 8);
  auto tick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); };
  DB db(static_cast<std::size_t>(ntrains));
  for (auto& t : db) {
    const int n = tick(2, 14);
    for (int i = 0; i < n; ++i) t.push_back(tick(0, grid) / 8.0);
  }
  const int npat = tick(1, 3);
  for (int p = 0; p < npat; ++p) {
    std::vector<int> members;
    for (int k = 0; k < ntrains; ++k)
      if (tick(0, 2) == 0) members.push_back(k);
    const int reps = tick(2, 6);
    for (int r = 0; r < reps; ++r) {
      const int c = tick(4, grid - 4);
      for (int k : members) db[static_cast<std::size_t>(k)].push_back((c + tick(-3, 3)) / 8.0);
    }
  }
  for (int k = 1; k < ntrains; ++k) {
    const int kind = tick(0, 9);
    const auto& src = db[static_cast<std::size_t>(tick(0, k - 1))];
    if (kind == 0) {
      db[static_cast<std::size_t>(k)] = src;  // identical trains
    } else if (kind == 1) {
      Times thin;  // a subset of another train's events
      for (double x : src)
        if (tick(0, 1)) thin.push_back(x);
      if (!thin.empty()) db[static_cast<std::size_t>(k)] = thin;
    }
  }
  return db;
}

}  // namespace cover
