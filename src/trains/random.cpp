// Seeded five-word xorshift generator with displacement densities.
#include "trains/random.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace tsm {

const RngDensityFn rng_tab[3] = {rng_rect, rng_triang, rng_normal};

RandomGenerator* rng_createx(std::uint32_t seed, unsigned type, double sigma) noexcept {
  auto* rng = static_cast<RandomGenerator*>(std::malloc(sizeof(RandomGenerator)));
  if (!rng) return nullptr;
  rng->scale = (sigma > 0) ? sigma : 0.0;
  // Fill the state from the seed with a linear congruential sequence.
  std::uint32_t s = seed;
  rng->x = s;
  s = 69069u * s + 362437u; rng->y = s;
  s = 69069u * s + 362437u; rng->z = s;
  s = 69069u * s + 362437u; rng->w = s;
  s = 69069u * s + 362437u; rng->v = s;
  for (int i = 0; i < 5; ++i) rng_step(rng);  // warm up, outputs discarded
  rng->cached = std::numeric_limits<double>::quiet_NaN();
  // Only three densities exist; any other type falls back to the rectangular
  // one, so that rng_tab is never indexed out of range.
  rng->type = (type < 3) ? static_cast<int>(type) : 0;
  return rng;
}

void rng_delete(RandomGenerator* rng) noexcept { std::free(rng); }

std::uint32_t rng_step(RandomGenerator* rng) noexcept {
  std::uint32_t t = rng->x ^ (rng->x >> 7);
  std::uint32_t v = rng->v;
  rng->x = rng->y;
  rng->y = rng->z;
  rng->z = rng->w;
  rng->w = v;
  rng->v = (v ^ (v << 6)) ^ (t ^ (t << 13));
  return rng->v * (2u * rng->y + 1u);
}

double rng_dbl(RandomGenerator* rng) noexcept {
  return static_cast<double>(rng_step(rng)) * 2.3283064365386963e-10;  // 2^-32
}

double rng_rect(RandomGenerator* rng) noexcept {
  if (!(rng->scale > 0)) return 0.0;
  double u = rng_dbl(rng);
  return (u - 0.5) * 2.0 * rng->scale;
}

double rng_triang(RandomGenerator* rng) noexcept {
  if (!(rng->scale > 0)) return 0.0;
  double u = rng_dbl(rng);
  if (u < 0.5) return (std::sqrt(2.0 * u) - 1.0) * rng->scale;
  return (1.0 - std::sqrt(2.0 * (1.0 - u))) * rng->scale;
}

double rng_normal(RandomGenerator* rng) noexcept {
  if (!(rng->scale > 0)) return 0.0;
  if (!std::isnan(rng->cached)) {  // second deviate of the last pair
    double c = rng->cached;
    rng->cached = std::numeric_limits<double>::quiet_NaN();
    return c * rng->scale;
  }
  double a, b, q;
  do {  // polar method
    double u1 = rng_dbl(rng);
    double u2 = rng_dbl(rng);
    a = 2.0 * u1 - 1.0;
    b = 2.0 * u2 - 1.0;
    q = a * a + b * b;
  } while (q > 1.0 || q == 0.0);
  double f = std::sqrt(-2.0 * std::log(q) / q);
  rng->cached = a * f;
  return b * f * rng->scale;
}

double rng_displace(RandomGenerator* rng) noexcept { return rng_tab[rng->type](rng); }

}  // namespace tsm
