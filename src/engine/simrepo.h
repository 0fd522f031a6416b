// Cover similarity measures of the cover-similarity search.
//
// Every measure is called as fn(par, s, r, n) with
//   s  length of the intersection of the items' influence maps / width,
//   r  length of their union / width,
//   n  recording length / width,
// and the derived q = r - s (some but not all items active) and z = n - r (no
// item active).  par is read only by the generic measure.  Pure functions.
#pragma once
#include "engine/tesmira.h"

namespace tsm {

// Measures by code: 0 constant (0), 1 Russel & Rao, 2 Kulczynski,
// 3 Jaccard, 4 Dice, 5 Sokal & Sneath 1, 6 Sokal & Michener, 7 Faith,
// 8 Rogers & Tanimoto, 9 Sokal & Sneath 2, 10 Sokal & Sneath 3,
// 11 Baroni-Urbani & Buser, 12 generic (generic_0).
constexpr int SIM_NONE = 0;      // no similarity: tesmwox runs the plain search
constexpr int SIM_GENERIC = 12;
extern const SimFn simfns[SIM_GENERIC + 1];

// Generic measure (g0 s + g1 r + g2 n + g3 t) / (g4 s + g5 r + g6 n + g7 t)
// with t = sqrt(s r), and its cheaper forms without the terms whose
// coefficients are zero.  +inf when the denominator's magnitude is at most
// the smallest normal double.
double generic_0(const double* g, double s, double r, double n) noexcept;  // all terms
double generic_1(const double* g, double s, double r, double n) noexcept;  // g3 = g7 = 0
double generic_2(const double* g, double s, double r, double n) noexcept;  // and g2 = 0
double generic_3(const double* g, double s, double r, double n) noexcept;  // and g1 = 0

// Rewrites the user's coefficients c0 .. c7 of
// (c0 s + c1 z + c2 n + c3 t) / (c4 s + c5 z + c6 n + c7 t) for the
// arguments (s, r, n) into g0 .. g7 (stored in g) and returns the variant
// that the coefficients allow.
SimFn sim_generic(double* g, const double* c) noexcept;

}  // namespace tsm
