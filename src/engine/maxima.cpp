// Largest supports by size in surrogate data.  Each worker has its own
// miner, reporter (with the spectrum that bounds its search), surrogate
// buffer and, per seed, a random number generator; the seeds are handed out
// one at a time through an atomic counter.  The workers run on the crew's
// threads, which outlive the call; the calling thread only waits, waking
// every few milliseconds to poll its caller when it has a poll.
#include "engine/maxima.h"

#include <atomic>
#include <cstdlib>

#include "engine/lagged.h"
#include "report/report.h"
#include "trains/random.h"
#include "trains/surrogate.h"
#include "util/crew.h"
#include "util/interrupt.h"
#include "util/scratch.h"

namespace tsm {

namespace {

// Period of the waiting thread's timed wait when it has a poll to run, and
// when it has none (it then only waits).
constexpr long POLL_MS = 5;
constexpr long WAIT_MS = 1000;

struct MaxShared {
  TrainSet* trains;            // prepared input, only read
  MinerParams mp;              // after preparation
  SurrogateParams sp;          // after preparation
  const std::int64_t* seeds;
  std::int64_t n;
  double* out;                 // n x cols values
  int cols;
  const double* floors;        // cols floors (index size - zmin), or none
  LagGrid lag;                 // steps 0: plain item sets
  std::atomic<std::int64_t> next{0};      // next seed to hand out
  std::atomic<std::int64_t> finished{0};  // data sets done
  std::atomic<int> stop{0};               // the workers' abort flag
};

struct MaxWorker : CrewTask {
  MaxShared* shared;
  int status;    // 0, or -1 after a failure
  int used;      // largest size with a set in this worker's data sets
};

// Row k of the output from the spectrum of one data set: for each size the
// largest support among that size and all larger ones; with floors, -F for
// a value that is not above its floor F (the search proved only that the
// value is at most F; see tsm_dominated).  Returns the largest size with a
// set (zmin - 1 for none).
int write_row(const PatternSpectrum* psp, int zmin, const double* floors, double* row,
              int cols) noexcept {
  double best = -TRN_INF;
  for (int z = psp->max_used; z >= zmin; --z) {
    if (psp->rows[z].max > best) best = psp->rows[z].max;
    if (z - zmin >= cols) continue;
    const double f = floors ? floors[z - zmin] : -TRN_INF;
    row[z - zmin] = best > f ? best : -f;
  }
  return psp->max_used;
}

// Mines the data sets of the seeds handed out to it until none is left,
// the abort flag is set or something fails.
int run_seeds(MaxShared* sh, Miner* miner, ItemSetReporter* rep, int* used) noexcept {
  const SurrogateParams& sp = sh->sp;
  const SurrogateFn generate = sur_tab[sp.method];
  const int zmin = sh->mp.zmin;
  TrainSet* buffer = nullptr;  // the first call builds it, later calls overwrite it
  TrainSet* lagged = nullptr;  // the lagged set of the current data set
  int status = 0;
  for (;;) {
    const std::int64_t k = sh->next.fetch_add(1, std::memory_order_relaxed);
    if (k >= sh->n || sig_aborted()) break;
    RandomGenerator* rng = rng_createx(static_cast<std::uint32_t>(sh->seeds[k]),
                                       static_cast<unsigned>(sp.density), sp.sigma);
    if (!rng) { status = -1; break; }
    TrainSet* cur = generate(sh->trains, rng, buffer, sp.beg, sp.end, sp.delta);
    rng_delete(rng);
    if (!cur) { status = -1; break; }
    buffer = cur;
    if (sig_aborted()) break;
    psp_clear(rep->psp);
    // The generated times hold no NaN, so the faster sort gives the very
    // sequence that genpsp's sort gives.
    tns_sort_fast(cur);
    if (sh->lag.steps > 0) {
      if (lagged) tns_delete(lagged, 0);
      lagged = lag_build(cur, sh->lag);
      if (!lagged) { status = -1; break; }
    }
    if (tsm_data(miner, lagged ? lagged : cur, TSM_NORECODE | TSM_SORTED) < 0 ||
        tsm_mine(miner) < 0 ||
        rep->psp->err) {
      status = -1;
      break;
    }
    const int top = write_row(rep->psp, zmin, sh->floors, sh->out + k * sh->cols, sh->cols);
    if (top > *used) *used = top;
    // No wake-up per data set: the waiting thread looks at the count on its
    // own period, and many threads with short data sets would otherwise
    // keep it (and the interpreter lock) busy.
    sh->finished.fetch_add(1, std::memory_order_relaxed);
  }
  if (lagged) tns_delete(lagged, 0);
  if (buffer) tns_delete(buffer, 0);
  return status;
}

void max_worker(CrewTask* task) noexcept {
  auto* w = static_cast<MaxWorker*>(task);
  MaxShared* sh = w->shared;
  AbortFollow follow(&sh->stop);
  Miner* miner = tsm_create(sh->mp);
  const int units = sh->trains->cnt;
  if (miner && sh->lag.steps > 0) lag_configure(miner, units, sh->lag);
  const int capacity = sh->lag.steps > 0 ? lag_slots(units, sh->lag) : 0;
  ItemSetReporter* rep = miner ? make_reporter(miner, sh->trains->ib, capacity) : nullptr;
  if (!rep) {
    w->status = -1;
  } else {
    miner->bound = rep->psp;
    miner->floors = sh->floors;
    miner->floor_lo = sh->mp.zmin;
    miner->floor_hi = sh->mp.zmin + sh->cols - 1;
    w->status = run_seeds(sh, miner, rep, &w->used);
  }
  if (w->status < 0) sh->stop.store(1, std::memory_order_relaxed);  // the others give up too
  tsm_delete(miner, 0);
  if (rep) isr_delete(rep, 0);
}

// Waits until every worker has ended, polling the caller every period; sets
// the abort flag when the poll asks to stop.  Returns whether it did.
bool await_workers(MaxShared* sh, CrewBatch* batch, MaximaPoll poll, void* data) noexcept {
  if (!poll) {
    while (!crew_wait(batch, crew_deadline(WAIT_MS))) {
    }
    return false;
  }
  bool stopped = false;
  for (;;) {
    if (crew_wait(batch, crew_deadline(POLL_MS))) return stopped;
    if (!stopped && poll(sh->finished.load(std::memory_order_relaxed), data) != 0) {
      sh->stop.store(1, std::memory_order_relaxed);
      stopped = true;
    }
  }
}

}  // namespace

int tsm_maxcols(const TrainSet* trains, int zmin, int zmax) noexcept {
  const int top = trains->cnt < zmax ? trains->cnt : zmax;
  return top >= zmin ? top - zmin + 1 : 0;
}

int tsm_maxima(TrainSet* trains, const MinerParams& params, const SurrogateParams& surrogate,
               const std::int64_t* seeds, std::int64_t n, double* out, int cols,
               MaximaPoll poll, void* data, const double* floors, const LagGrid* lag) noexcept {
  if (surrogate.method < 0 || surrogate.method >= SUR_COUNT) return MAX_NOMEM;
  MaxShared sh;
  sh.mp = params;
  sh.mp.target = TSM_ALL;
  sh.mp.mode |= static_cast<int>(TSM_PERFECT);  // the bound relies on it
  sh.sp = surrogate;
  sh.sp.seed = 1;  // not used; keeps the preparation from reading the clock
  Miner* first = psp_prepare(trains, sh.mp, sh.sp);
  if (!first) return MAX_NOMEM;
  tsm_delete(first, 0);
  sh.trains = trains;
  sh.seeds = seeds;
  sh.n = n;
  sh.out = out;
  sh.cols = cols;
  sh.floors = cols > 0 ? floors : nullptr;
  if (lag && lag->steps > 0) {
    sh.lag = *lag;
    if (lag_slots(trains->cnt, *lag) == 0) return MAX_NOMEM;
  }
  if (n <= 0) return (poll && poll(0, data) != 0) ? MAX_STOPPED : 0;

  int cpus = sh.sp.cpus;
  if (cpus > n) cpus = static_cast<int>(n);
  const auto cnt = static_cast<std::size_t>(cpus);
  FreePtr<MaxWorker> workers(static_cast<MaxWorker*>(std::malloc(cnt * sizeof(MaxWorker))));
  if (!workers) return MAX_NOMEM;
  // Workers that cannot be started leave their seeds to the others.
  CrewBatch batch;
  int started = 0;
  for (; started < cpus; ++started) {
    MaxWorker* w = &workers.get()[started];
    *w = MaxWorker{};
    w->run = max_worker;
    w->shared = &sh;
    w->used = sh.mp.zmin - 1;
    if (!crew_start(&batch, w)) break;
  }
  const bool stopped = started > 0 && await_workers(&sh, &batch, poll, data);

  int result = started > 0 ? 0 : MAX_NOMEM;
  int used = sh.mp.zmin - 1;
  for (int i = 0; i < started; ++i) {
    const MaxWorker& w = workers.get()[i];
    if (w.status < 0) result = MAX_NOMEM;
    if (w.used > used) used = w.used;
  }
  if (stopped) return MAX_STOPPED;
  if (result < 0) return result;
  // The last count, once every data set is done.
  if (poll && poll(sh.finished.load(std::memory_order_relaxed), data) != 0) return MAX_STOPPED;
  return used - sh.mp.zmin + 1;
}

}  // namespace tsm
