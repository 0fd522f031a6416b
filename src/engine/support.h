// Continuous-time support of an item set of trains: the overlap support
// (length of the intersection of the influence maps divided by the width)
// and the coincidence count (greedy disjoint coincidences).  Both allocate
// nothing; cursors is scratch for k pointers.
#pragma once
#include "trains/train.h"

double support(SpikeTrain* const* trains, int k, const double** cursors, double w) noexcept;
double intsupp(SpikeTrain* const* trains, int k, const double** cursors, double w) noexcept;
// Restores the min-heap order of cursors[0 .. last] below position i.
void sift(const double** cursors, int i, int last) noexcept;

// Mixed support: (1 - mix) * support + mix * intsupp when mix > 0.
inline double mixsupp(SpikeTrain* const* trains, int k, const double** cursors, double w,
                      double mix) noexcept {
  double s = support(trains, k, cursors, w);
  if (mix > 0) s = (1 - mix) * s + mix * intsupp(trains, k, cursors, w);
  return s;
}
