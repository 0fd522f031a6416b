// Intersections of the interval-list search per size of the sets they
// form, computed and skipped by the sibling bound, on Poisson trains of the
// benchmark workloads (closed sets, width 3 ms, minimum support 2).
//   isect_counts UNITS SECONDS RATE [SEED]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/tesmira.h"
#include "report/report.h"
#include "poisson.h"

using namespace tsm;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s UNITS SECONDS RATE [SEED]\n", argv[0]);
    return 2;
  }
  const int units = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]), rate = std::atof(argv[3]);
  TrainSet* set = fixture::poisson_set(units, seconds, rate,
                                       argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1);
  if (!set) return 1;
  Miner* m = tsm_create(TSM_CLOSED, 2, 2147483647, TSM_ISECT, static_cast<int>(TSM_DEFAULT), 0.003,
                        2.0, 0.0);
  if (!m || tsm_data(m, set, 0) < 0) return 1;
  ItemSetReporter* rep = isr_createx(set->ib, 0);
  if (!rep || tsm_report(m, rep) != 0 || isr_addpsp(rep, nullptr) != 0 || isr_setup(rep) < 0)
    return 1;
  std::vector<std::int64_t> stats(2 * TSM_STAT_SIZES, 0);
  m->stats = stats.data();
  if (tsm_mine(m) < 0) return 1;
  std::printf("%d units, %g s, %g Hz: intersections per set size\n", units, seconds, rate);
  std::printf("%6s %12s %12s %9s\n", "size", "computed", "skipped", "skipped%");
  for (int z = 0; z < TSM_STAT_SIZES; ++z) {
    const std::int64_t c = stats[2 * z], k = stats[2 * z + 1];
    if (c + k == 0) continue;
    std::printf("%6d %12lld %12lld %8.1f%%\n", z, static_cast<long long>(c),
                static_cast<long long>(k), 100.0 * static_cast<double>(k) / static_cast<double>(c + k));
  }
  tsm_delete(m, 1);
  return 0;
}
