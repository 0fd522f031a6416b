// Pattern spectrum from surrogate data.  The input is prepared once in the
// calling thread; then either the calling thread or up to `cpus` worker
// threads generate and mine the surrogate data sets, each worker with its
// own miner, reporter (with spectrum), random number generator and
// surrogate buffer.  The workers' spectra are summed after all have ended.
// Workers only count finished data sets; the calling thread reports the
// progress while it waits for them, so a slow or blocked progress output
// never holds up a worker.
#include "engine/tsmpsp.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "engine/tesmira.h"
#include "util/interrupt.h"
#include "report/report.h"
#include "trains/random.h"
#include "trains/surrogate.h"
#include "util/rounding.h"

namespace tsm {

namespace {

// What the workers share with the calling thread besides the input: the
// number of finished data sets, and the number of workers still running
// (under lock), whose end, like every finished data set, is signalled on
// done so that the waiting caller wakes up.
struct PspShared {
  std::atomic<std::int64_t> finished{0};
  pthread_mutex_t lock;
  pthread_cond_t done;
  int running = 0;
};

// Period of the calling thread's timed wait: the longest a progress count or
// the end of the workers goes unnoticed should a wake-up be missed.
constexpr long WAIT_NS = 20 * 1000 * 1000;

// One record per worker thread.  The input set, its item base and the
// shared counters are shared; everything else is private.
struct PspWorker {
  Miner* miner;               // worker 0 uses the miner created first
  TrainSet* trains;           // prepared input, only read
  TrainSet* buffer;           // the worker's surrogate data set, overwritten each time
  SurrogateFn generate;       // sur_tab[surr]
  std::int64_t count;         // surrogate data sets this worker processes
  double beg, end;            // event range handed to the generator
  double delta;               // block width handed to the generator
  RandomGenerator* rng;
  ItemSetReporter* reporter;  // with a pattern spectrum attached
  int status;                 // 0, or the negative or of tsm_data/tsm_mine results
  PspShared* shared;
};

void* worker(void* arg) {
  auto* w = static_cast<PspWorker*>(arg);
  for (std::int64_t k = 1; k <= w->count; ++k) {
    TrainSet* b = w->generate(w->trains, w->rng, w->buffer, w->beg, w->end, w->delta);
    if (!b) { w->status = -1; break; }
    w->buffer = b;
    if (sig_aborted()) break;
    w->status |= tsm_data(w->miner, w->buffer, TSM_NORECODE);
    if (w->status < 0 || sig_aborted()) break;
    w->status |= tsm_mine(w->miner);
    if (w->status < 0 || sig_aborted()) break;
    w->shared->finished.fetch_add(1, std::memory_order_relaxed);
    pthread_cond_signal(&w->shared->done);  // the caller may wait without the lock
  }
  pthread_mutex_lock(&w->shared->lock);
  --w->shared->running;
  pthread_cond_signal(&w->shared->done);
  pthread_mutex_unlock(&w->shared->lock);
  return nullptr;
}

// Reports the counts shown + 1 .. finished in order (none once interrupted);
// returns the last count reported.
std::int64_t report_up_to(std::int64_t shown, std::int64_t finished, ProgressFn progress,
                          void* data) noexcept {
  if (!progress) return finished;
  while (shown < finished && !sig_aborted()) progress(++shown, data);
  return shown;
}

// The calling thread's part while the workers run: report the progress as
// data sets finish, waiting in between with a timed wait, until every
// worker has ended.
void await_workers(PspShared* sh, ProgressFn progress, void* data) noexcept {
  std::int64_t shown = 0;
  pthread_mutex_lock(&sh->lock);
  while (sh->running > 0) {
    const std::int64_t finished = sh->finished.load(std::memory_order_relaxed);
    if (finished > shown && progress && !sig_aborted()) {
      pthread_mutex_unlock(&sh->lock);  // the workers never wait for a report
      shown = report_up_to(shown, finished, progress, data);
      pthread_mutex_lock(&sh->lock);
      continue;
    }
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += WAIT_NS;
    if (until.tv_nsec >= 1000000000L) { until.tv_nsec -= 1000000000L; ++until.tv_sec; }
    pthread_cond_timedwait(&sh->done, &sh->lock, &until);
  }
  pthread_mutex_unlock(&sh->lock);
  report_up_to(shown, sh->finished.load(std::memory_order_relaxed), progress, data);
}

// Result rule shared by both generations: an interruption or a failure
// releases the spectrum.
PatternSpectrum* finish(PatternSpectrum* psp, int status) noexcept {
  if (sig_aborted() || status < 0) {
    psp_delete(psp);
    return nullptr;
  }
  return psp;
}

PatternSpectrum* generate_single(Miner* miner, TrainSet* trains, const SurrogateParams& sp,
                                 std::uint32_t seed, ProgressFn progress, void* data) noexcept {
  const double beg = sp.beg, end = sp.end, delta = sp.delta;
  ItemSetReporter* rep = make_reporter(miner, trains->ib);
  RandomGenerator* rng =
      rep ? rng_createx(seed, static_cast<unsigned>(sp.density), sp.sigma) : nullptr;
  if (!rng) {
    isr_delete(rep, 0);
    tsm_delete(miner, 0);
    return nullptr;
  }
  SurrogateFn generate = sur_tab[sp.method];
  TrainSet* buffer = nullptr;  // the first call builds it, later calls overwrite it
  int status = 0;
  for (std::int64_t k = 1; k <= sp.count; ++k) {
    TrainSet* cur = generate(trains, rng, buffer, beg, end, delta);
    if (!cur) { status = -1; break; }
    buffer = cur;
    if (sig_aborted()) break;
    if (tsm_data(miner, cur, TSM_NORECODE) < 0 || tsm_mine(miner) < 0) { status = -1; break; }
    if (progress) progress(k, data);
    if (sig_aborted()) break;
  }
  PatternSpectrum* psp = isr_rempsp(rep, 0);
  if (buffer) tns_delete(buffer, 0);
  tsm_delete(miner, 0);
  rng_delete(rng);
  isr_delete(rep, 0);
  return finish(psp, status);
}

PatternSpectrum* generate_threaded(Miner* miner, TrainSet* trains, const MinerParams& mp,
                                   const SurrogateParams& sp, std::uint32_t seed, int cpus,
                                   ProgressFn progress, void* data) noexcept {
  const std::int64_t cnt = sp.count;
  // No more than cnt workers can receive work, so no more records are needed.
  if (cnt < cpus) cpus = static_cast<int>(cnt);
  const auto n = static_cast<std::size_t>(cpus);
  auto* threads = static_cast<pthread_t*>(std::malloc(n * sizeof(pthread_t)));
  auto* workers = static_cast<PspWorker*>(std::calloc(n, sizeof(PspWorker)));
  if (!threads || !workers) {
    std::free(threads);
    std::free(workers);
    tsm_delete(miner, 0);
    return nullptr;
  }
  PspShared shared;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_mutex_init(&shared.lock, nullptr);
  pthread_cond_init(&shared.done, &attr);
  pthread_condattr_destroy(&attr);
  const std::int64_t per = (cnt + cpus - 1) / cpus;
  std::int64_t remaining = cnt;
  int filled = 0, started = 0;
  for (int i = 0; remaining > 0 && i < cpus; ++i, remaining -= per) {
    PspWorker* w = &workers[i];
    filled = i + 1;
    w->miner = (i == 0) ? miner : tsm_create(mp);
    w->trains = trains;
    w->buffer = tns_clone(trains);
    w->generate = sur_tab[sp.method];
    w->count = (remaining < per) ? remaining : per;
    w->beg = sp.beg;
    w->end = sp.end;
    w->delta = sp.delta;
    w->rng = rng_createx(seed + static_cast<std::uint32_t>(i), static_cast<unsigned>(sp.density),
                         sp.sigma);
    w->reporter = w->miner ? make_reporter(w->miner, trains->ib) : nullptr;
    w->status = 0;
    w->shared = &shared;
    if (!w->miner || !w->buffer || !w->rng || !w->reporter) {
      w->status = -1;
      break;
    }
    pthread_mutex_lock(&shared.lock);
    ++shared.running;
    pthread_mutex_unlock(&shared.lock);
    if (pthread_create(&threads[i], nullptr, worker, w) != 0) {
      pthread_mutex_lock(&shared.lock);
      --shared.running;
      pthread_mutex_unlock(&shared.lock);
      w->status = -1;
      break;
    }
    started = i + 1;
  }
  await_workers(&shared, progress, data);
  for (int i = 0; i < started; ++i) pthread_join(threads[i], nullptr);

  int status = 0;
  for (int i = 0; i < filled; ++i) status |= workers[i].status;
  PatternSpectrum* psp = nullptr;
  if (status >= 0) {
    psp = isr_rempsp(workers[0].reporter, 0);
    for (int i = 1; i < started; ++i) {
      int r = psp_addpsp(psp, workers[i].reporter->psp);
      if (r < 0) { status = r; break; }
    }
  }
  if (filled == 0) tsm_delete(miner, 0);
  for (int i = filled - 1; i >= 0; --i) {
    PspWorker* w = &workers[i];
    if (w->miner) tsm_delete(w->miner, 0);
    if (w->buffer) tns_delete(w->buffer, 0);
    rng_delete(w->rng);
    if (w->reporter) isr_delete(w->reporter, 0);  // releases a spectrum still attached
  }
  std::free(workers);
  std::free(threads);
  pthread_cond_destroy(&shared.done);
  pthread_mutex_destroy(&shared.lock);
  return finish(psp, status);
}

}  // namespace

ItemSetReporter* make_reporter(Miner* miner, ItemBase* ib, int capacity) noexcept {
  ItemSetReporter* rep = isr_createx(ib, capacity);
  if (!rep) return nullptr;
  if (tsm_report(miner, rep) != 0 || isr_addpsp(rep, nullptr) != 0 || isr_setup(rep) < 0) {
    isr_delete(rep, 0);
    return nullptr;
  }
  return rep;
}

Miner* psp_prepare(TrainSet* trains, MinerParams& mp, SurrogateParams& sp) noexcept {
  if (sp.seed == 0) sp.seed = static_cast<std::int64_t>(std::time(nullptr));
  // Whole-number minimum support, clamped to the 32-bit range so that the
  // conversion is defined (a huge support stays huge instead of wrapping).
  double supp = round_whole(mp.supp, true);
  if (std::isnan(supp)) supp = 0;
  else if (supp > 2147483647.0) supp = 2147483647.0;
  else if (supp < -2147483648.0) supp = -2147483648.0;
  mp.supp = static_cast<double>(static_cast<std::int32_t>(supp));

  Miner* miner = tsm_create(mp);
  if (!miner) return nullptr;
  if (!std::isfinite(sp.beg)) sp.beg = round_whole(tns_min(trains, 0), false);
  if (!std::isfinite(sp.end)) sp.end = round_whole(tns_max(trains, 0), true);
  tns_filter(trains, sp.beg, sp.end);
  // Sorts and, for the repository algorithms, renumbers the input; the
  // surrogates inherit the numbering and are attached with TSM_NORECODE.
  if (tsm_data(miner, trains, 0) < 0) {
    tsm_delete(miner, 0);
    return nullptr;
  }
  // The kernel-estimate generator samples from a pool of all input times
  // kept in the input set; build it now, before any worker shares the set.
  if (sp.method == SUR_KERNEST && tns_buildpool(trains) != 0) {
    tsm_delete(miner, 0);
    return nullptr;
  }
  if (sp.cpus <= 0) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    sp.cpus = (n < 1) ? 1 : (n > 0x7fffffff) ? 0x7fffffff : static_cast<int>(n);
  }
  return miner;
}

PatternSpectrum* tsm_genpsp(TrainSet* trains, const MinerParams& params,
                            const SurrogateParams& surrogate, ProgressFn progress,
                            void* data) noexcept {
  if (surrogate.method < 0 || surrogate.method >= SUR_COUNT) return nullptr;
  MinerParams mp = params;
  SurrogateParams sp = surrogate;
  Miner* miner = psp_prepare(trains, mp, sp);
  if (!miner) return nullptr;
  const int cpus = sp.cpus;
  const auto useed = static_cast<std::uint32_t>(sp.seed);
  if (cpus > 1 && sp.count > 1)
    return generate_threaded(miner, trains, mp, sp, useed, cpus, progress, data);
  return generate_single(miner, trains, sp, useed, progress, data);
}

}  // namespace tsm
