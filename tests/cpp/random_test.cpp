// Random number generator: bit-exact sequence against an independent model,
// the densities, the normal pair cache and the zero-dispersion rule.
#include "trains/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace tsm;

namespace {

// Independent model of the generator: state as an array, 64-bit arithmetic
// masked to 32 bits.
struct Model {
  // Words s[0] to s[4] stand for the generator's x, y, z, w and v, in that order; same_state
  // relies on this mapping.
  std::uint64_t s[5];
  // The additive constant keeps even seed 0 from giving an all-zero state: the first two words are
  // then 0 and 362437. Five discarded steps follow, so a fresh Model matches a generator straight
  // after creation.
  explicit Model(std::uint32_t seed) {
    std::uint64_t k = seed;
    for (auto& w : s) { w = k; k = (k * 69069u + 362437u) & 0xffffffffu; }
    for (int i = 0; i < 5; ++i) next();
  }
  std::uint32_t next() {
    std::uint64_t t = (s[0] ^ (s[0] >> 7)) & 0xffffffffu;
    std::uint64_t v = s[4];
    for (int i = 0; i < 4; ++i) s[i] = s[i + 1];
    s[4] = (v ^ ((v << 6) & 0xffffffffu) ^ t ^ ((t << 13) & 0xffffffffu)) & 0xffffffffu;
    // s[1] is read after the shift, so it is the previous s[2]. The product can exceed 64 bits,
    // but the wrap drops multiples of 2^64 and leaves the low 32 bits correct.
    return static_cast<std::uint32_t>((s[4] * (2 * s[1] + 1)) & 0xffffffffu);
  }
  // A 32-bit value fits a double's mantissa, so the scaling is exact and the result stays below 1;
  // 0x80000000 gives 0.5.
  double uni() { return std::ldexp(static_cast<double>(next()), -32); }
};

bool same_state(const RandomGenerator* r, const Model& m) {
  return r->x == m.s[0] && r->y == m.s[1] && r->z == m.s[2] && r->w == m.s[3] && r->v == m.s[4];
}

// Owns the generator and deletes it at scope end. A copy would delete the same pointer twice, so
// keep instances local.
struct RngPtr {
  RandomGenerator* p;
  RngPtr(std::uint32_t seed, unsigned type, double sigma) : p(rng_createx(seed, type, sigma)) {}
  ~RngPtr() { rng_delete(p); }
  RandomGenerator* operator->() const { return p; }
};

TEST(Random, SequenceMatchesModelForSeveralSeeds) {
  for (std::uint32_t seed : {0u, 1u, 2u, 12345u, 0x80000000u, 0xffffffffu}) {
    RngPtr r(seed, 0, 1.0);
    ASSERT_NE(r.p, nullptr);
    Model m(seed);
    // Comparing before any draw checks the seeding separately from the step function.
    ASSERT_TRUE(same_state(r.p, m)) << "seed " << seed;
    bool nonzero = false;
    for (int i = 0; i < 200; ++i) {
      std::uint32_t expect = m.next();
      // Alternating raw and floating-point draws shows that both advance one shared sequence by
      // one step per call.
      if (i % 2) {
        std::uint32_t got = rng_step(r.p);
        ASSERT_EQ(got, expect) << "seed " << seed << " step " << i;
      } else {
        double got = rng_dbl(r.p);
        ASSERT_EQ(got, std::ldexp(static_cast<double>(expect), -32)) << "seed " << seed;
        ASSERT_GE(got, 0.0);
        ASSERT_LT(got, 1.0);
      }
      nonzero |= expect != 0;
    }
    EXPECT_TRUE(nonzero) << "seed " << seed;
  }
}

TEST(Random, SeedsGiveReproducibleDistinctStreams) {
  RngPtr a(7, 0, 1.0), b(7, 0, 1.0), c(8, 0, 1.0);
  int differ = 0;
  for (int i = 0; i < 50; ++i) {
    std::uint32_t va = rng_step(a.p);
    EXPECT_EQ(va, rng_step(b.p));
    differ += va != rng_step(c.p);
  }
  EXPECT_GT(differ, 45);
}

TEST(Random, RectangularAndTriangularFollowTheirFormulas) {
  const double sigma = 0.25;
  RngPtr rect(99, 0, sigma), tri(99, 1, sigma);
  Model m(99);
  for (int i = 0; i < 1000; ++i) {
    double u = m.uni();
    ASSERT_DOUBLE_EQ(rng_rect(rect.p), (u - 0.5) * 2 * sigma);
    // Inverts the triangular distribution function: u = 0.125 gives (0.5 - 1) * 0.25 = -0.125, and
    // u = 0.5 gives 0.
    double t = (u < 0.5) ? (std::sqrt(2 * u) - 1) * sigma : (1 - std::sqrt(2 * (1 - u))) * sigma;
    ASSERT_DOUBLE_EQ(rng_triang(tri.p), t);
  }
  // Equal states after 1000 draws prove one step per deviate, which the values alone would not
  // show for the last draw.
  EXPECT_TRUE(same_state(rect.p, m));
  EXPECT_TRUE(same_state(tri.p, m));
}

TEST(Random, NormalComesInPairsFromThePolarMethod) {
  const double sigma = 2.0;
  for (std::uint32_t seed : {0u, 3u, 4242u}) {
    RngPtr r(seed, 2, sigma);
    Model m(seed);
    for (int pair = 0; pair < 50; ++pair) {
      double a, b, q;
      do {
        a = 2 * m.uni() - 1;
        b = 2 * m.uni() - 1;
        // Points outside the unit circle are rejected, and q = 0 would break the logarithm and the
        // division below.
        q = a * a + b * b;
      } while (q > 1 || q == 0);
      double f = std::sqrt(-2 * std::log(q) / q);
      // The deviate from b comes first and the one from a is cached; a NaN in cached means that no
      // deviate is waiting.
      ASSERT_DOUBLE_EQ(rng_normal(r.p), b * f * sigma) << "seed " << seed << " pair " << pair;
      ASSERT_TRUE(same_state(r.p, m));
      ASSERT_FALSE(std::isnan(r->cached));
      ASSERT_DOUBLE_EQ(rng_normal(r.p), a * f * sigma);
      ASSERT_TRUE(same_state(r.p, m));  // the second deviate takes no step
      ASSERT_TRUE(std::isnan(r->cached));
    }
  }
}

// Right after creation a normal draw takes exactly two steps when the first
// attempt is accepted, and the following draw takes none.
TEST(Random, FirstNormalPairTakesTwoSteps) {
  std::uint32_t seed = 0;
  for (;; ++seed) {
    Model probe(seed);
    double a = 2 * probe.uni() - 1, b = 2 * probe.uni() - 1;
    if (a * a + b * b <= 1 && a * a + b * b > 0) break;
  }
  RngPtr r(seed, 2, 1.0);
  Model m(seed);
  m.next();
  m.next();
  rng_normal(r.p);
  EXPECT_TRUE(same_state(r.p, m));
  rng_normal(r.p);
  EXPECT_TRUE(same_state(r.p, m));
}

TEST(Random, ZeroOrNegativeDispersionDrawsNothing) {
  for (double sigma : {0.0, -1.5}) {
    for (unsigned type : {0u, 1u, 2u}) {
      RngPtr r(5, type, sigma);
      EXPECT_EQ(r->scale, 0.0);
      Model m(5);
      for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(rng_rect(r.p), 0.0);
        EXPECT_EQ(rng_triang(r.p), 0.0);
        EXPECT_EQ(rng_normal(r.p), 0.0);
        EXPECT_EQ(rng_displace(r.p), 0.0);
      }
      // Forty calls must leave the state as it was after seeding.
      EXPECT_TRUE(same_state(r.p, m));
      EXPECT_TRUE(std::isnan(r->cached));
    }
  }
}

// Types 0..2 select their density; any other type falls back to the
// rectangular density instead of reading past the table.
TEST(Random, TypeSelectsDensityAndUnknownTypesFallBack) {
  struct Case { unsigned type; int expect; };
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 0}, Case{4, 0}, Case{1000, 0}}) {
    // The twin's own type does not matter, since its density is called directly through rng_tab;
    // only the equal seed and sigma count.
    RngPtr r(21, c.type, 0.5), twin(21, 0, 0.5);
    EXPECT_EQ(r->type, c.expect) << "type " << c.type;
    for (int i = 0; i < 20; ++i) {
      double expect = rng_tab[c.expect](twin.p);
      ASSERT_DOUBLE_EQ(rng_displace(r.p), expect) << "type " << c.type;
    }
  }
}

// Moments of the densities: catches a wrong scale (e.g. full instead of
// half base width) that a formula transcribed twice would not.
TEST(Random, DensitiesHaveTheirVariance) {
  const double sigma = 3.0;
  struct Case { unsigned type; double var; };
  // With sigma 3 the expected variances are 3, 1.5 and 9.
  for (Case c : {Case{0, sigma * sigma / 3}, Case{1, sigma * sigma / 6}, Case{2, sigma * sigma}}) {
    RngPtr r(1234, c.type, sigma);
    const int n = 200000;
    double sum = 0, sq = 0;
    for (int i = 0; i < n; ++i) {
      double d = rng_displace(r.p);
      // The normal density has no bounds, so only types 0 and 1 are range-checked.
      if (c.type < 2) {
        ASSERT_GE(d, -sigma);
        ASSERT_LE(d, sigma);
      }
      sum += d;
      sq += d * d;
    }
    double mean = sum / n, var = sq / n - mean * mean;
    // For the normal density the standard error of the mean is 3 / sqrt(200000), about 0.0067, so
    // 0.03 leaves over four standard errors.
    EXPECT_NEAR(mean, 0.0, 0.03) << "type " << c.type;
    EXPECT_NEAR(var / c.var, 1.0, 0.02) << "type " << c.type;
  }
}

}  // namespace
