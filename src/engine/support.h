// Continuous-time support of an item set of trains: the overlap support
// (length of the intersection of the influence maps divided by the width)
// and the coincidence count (greedy disjoint coincidences).
//
// Requires: k >= 1 trains, each with ascending times followed by the
// +infinity marker; cursors is the caller's scratch for k pointers (contents
// on entry irrelevant, on return unspecified).  Both functions allocate
// nothing and cannot fail; concurrent calls are safe with separate cursor
// arrays.  The order of the trains does not change the results.
//
// A set containing an empty train has support 0 and count 0.  A width w <= 0
// gives the overlap support 0 (the influence regions have zero length); the
// count then counts events with exactly equal times.
#pragma once
#include "trains/train.h"

namespace tsm {

double support(SpikeTrain* const* trains, int k, const double** cursors, double w) noexcept;
double intsupp(SpikeTrain* const* trains, int k, const double** cursors, double w) noexcept;
// Restores the min-heap order (keyed by the time a cursor points to) of
// cursors[0 .. last] below position i.
void sift(const double** cursors, int i, int last) noexcept;

// Mixed support: (1 - mix) * support + mix * intsupp when mix > 0, else the
// overlap support alone (the count is then not computed).
inline double mixsupp(SpikeTrain* const* trains, int k, const double** cursors, double w,
                      double mix) noexcept {
  double s = support(trains, k, cursors, w);
  if (mix > 0) s = (1 - mix) * s + mix * intsupp(trains, k, cursors, w);
  return s;
}

}  // namespace tsm
