// Seeded xorshift random number generator (five 32-bit words) with a
// symmetric displacement density (rectangular, triangular, normal) and its
// dispersion.  One generator per thread; not locked.
#pragma once
#include <cstdint>

namespace tsm {

struct RandomGenerator {
  std::uint32_t x, y, z, w, v;  // state
  double cached;                // second normal deviate of the last pair; NaN = none
  int type;                     // density: 0 rectangular, 1 triangular, 2 normal
  double scale;                 // dispersion sigma, never negative
};

// None when out of memory.  Release with rng_delete (a plain free).
[[nodiscard]] RandomGenerator* rng_createx(std::uint32_t seed, unsigned type, double sigma) noexcept;
void rng_delete(RandomGenerator* rng) noexcept;
std::uint32_t rng_step(RandomGenerator* rng) noexcept;   // one generator step, 32-bit output
double rng_dbl(RandomGenerator* rng) noexcept;           // uniform in [0, 1)
double rng_rect(RandomGenerator* rng) noexcept;          // uniform in [-sigma, sigma)
double rng_triang(RandomGenerator* rng) noexcept;        // triangular in [-sigma, sigma]
double rng_normal(RandomGenerator* rng) noexcept;        // normal, sd sigma

using RngDensityFn = double (*)(RandomGenerator* rng);
extern const RngDensityFn rng_tab[3];
// The density draw selected by the generator's type.
double rng_displace(RandomGenerator* rng) noexcept;

}  // namespace tsm
