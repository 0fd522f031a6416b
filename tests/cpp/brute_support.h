// Brute-force references for the support measures, shared by the tests:
// the overlap support as the length of the intersection of the influence
// maps (interval arithmetic) divided by the width, and the coincidence count
// by the greedy sweep written out directly.
#pragma once
#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace brute {

using Times = std::vector<double>;
using Ivs = std::vector<std::pair<double, double>>;

inline Ivs influence_map(Times t, double w) {
  std::sort(t.begin(), t.end());
  Ivs m;
  for (double x : t) {
    if (!m.empty() && x - w / 2 <= m.back().second)
      m.back().second = x + w / 2;
    else
      m.push_back({x - w / 2, x + w / 2});
  }
  return m;
}

inline Ivs intersect(const Ivs& a, const Ivs& b) {
  Ivs r;
  for (auto [alo, ahi] : a)
    for (auto [blo, bhi] : b) {
      double lo = std::max(alo, blo), hi = std::min(ahi, bhi);
      if (lo <= hi) r.push_back({lo, hi});
    }
  std::sort(r.begin(), r.end());
  return r;
}

// Length of the intersection of the influence maps, divided by w; 0 for a
// width of 0 (regions of zero length).
inline double ref_overlap(const std::vector<Times>& ts, double w) {
  if (!(w > 0)) return 0;
  Ivs m = influence_map(ts[0], w);
  for (std::size_t i = 1; i < ts.size(); ++i) m = intersect(m, influence_map(ts[i], w));
  double len = 0;
  for (auto [lo, hi] : m) len += hi - lo;
  return len / w;
}

// Greedy sweep: while every train has an event left, count the current
// events when their spread is at most w (and consume them all), else drop
// the earliest one.
inline double ref_count(std::vector<Times> ts, double w) {
  for (auto& t : ts) std::sort(t.begin(), t.end());
  std::vector<std::size_t> pos(ts.size(), 0);
  double n = 0;
  for (;;) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    std::size_t arg = 0;
    for (std::size_t i = 0; i < ts.size(); ++i) {
      if (pos[i] == ts[i].size()) return n;
      double x = ts[i][pos[i]];
      if (x < lo) { lo = x; arg = i; }
      hi = std::max(hi, x);
    }
    if (hi - lo <= w) {
      n += 1;
      for (auto& p : pos) ++p;
    } else {
      ++pos[arg];
    }
  }
}

}  // namespace brute
