// Test support for the repository and cover-similarity searches: a
// brute-force reference of the time covered by item sets, and random data
// for it.
//
// The reference cuts the time axis at every region boundary into elementary
// segments and records, per segment, which items' influence maps cover it
// (tested at the segment's midpoint).  The intersection length of an item
// set is then the total length of the segments covered by all its items,
// the union length that of the segments covered by at least one.  Test data
// use times on a grid of 1/8 and dyadic widths, so all these sums are exact
// and supports can be compared for equality.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "fixture.h"

namespace cover {

using fixture::DB;
using fixture::Times;
using tsm::TrainSet;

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
