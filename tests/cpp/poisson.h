// Train sets of independent Poisson trains, for the unit tests and for the
// benchmark helpers (no test framework needed): train u has the key "u<u>".
#pragma once
#include <cstdio>
#include <random>
#include <vector>

#include "trains/train.h"

namespace fixture {

// units trains at rate over [0, seconds), from the seed; none when out of
// memory (nothing is left allocated then).
inline tsm::TrainSet* poisson_set(int units, double seconds, double rate,
                                  unsigned long long seed) {
  using namespace tsm;
  std::mt19937_64 gen(seed);
  ItemBase* ib = ib_create(0);
  TrainSet* set = ib ? tns_create(ib) : nullptr;
  if (!set) {
    ib_delete(ib);
    return nullptr;
  }
  for (int u = 0; u < units; ++u) {
    std::poisson_distribution<int> count(rate * seconds);
    std::uniform_real_distribution<double> t(0, seconds);
    std::vector<double> times(static_cast<std::size_t>(count(gen)));
    for (double& x : times) x = t(gen);
    char key[16];
    std::snprintf(key, sizeof key, "u%d", u);
    SpikeTrain* s = trn_create(u, times.data(), static_cast<int>(times.size()));
    if (ib_add(ib, key) != u || !s || tns_add(set, s) != 0) {
      trn_delete(s);
      tns_delete(set, 1);
      return nullptr;
    }
  }
  return set;
}

}  // namespace fixture
