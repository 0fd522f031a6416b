// Whole-number rounding of bounds and thresholds.
#pragma once
#include <cmath>

namespace tsm {

// Doubles of at least this magnitude (2^52) are whole numbers already.
constexpr double WHOLE_LIMIT = 4503599627370496.0;

// v rounded outward to a whole number (up: ceiling, else floor) while it is
// small enough to have a fractional part; larger and non-finite values are
// returned unchanged.
inline double round_whole(double v, bool up) noexcept {
  if (!(std::fabs(v) < WHOLE_LIMIT)) return v;
  return up ? std::ceil(v) : std::floor(v);
}

}  // namespace tsm
