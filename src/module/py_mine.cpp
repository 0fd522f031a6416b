// The three mining entries: tesmira, tesmwox and genpsp.  Each checks and
// decodes its parameters before touching anything, opens an interrupt
// scope (the SIGINT handler), converts the train database, runs the engine
// and converts the result.  The engine objects are owned by handles so that
// every path frees them; the scope reinstates the SIGINT disposition on
// every path out.
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "engine/simrepo.h"
#include "engine/tesmira.h"
#include "engine/tsmpsp.h"
#include "module/pytesm.h"
#include "module/sigint.h"

using namespace tsm;

namespace {

constexpr long ZMAX_UNLIMITED = 2147483647;

struct TrainSetDeleter {
  void operator()(TrainSet* s) const noexcept { tns_delete(s, 1); }
};
using TrainSetPtr = std::unique_ptr<TrainSet, TrainSetDeleter>;

// Deleting a miner deep also deletes its reporter and train set.
struct MinerDeleter {
  void operator()(Miner* m) const noexcept { tsm_delete(m, 1); }
};
using MinerPtr = std::unique_ptr<Miner, MinerDeleter>;

struct SpectrumDeleter {
  void operator()(PatternSpectrum* p) const noexcept { psp_delete(p); }
};
using SpectrumPtr = std::unique_ptr<PatternSpectrum, SpectrumDeleter>;

PyObject* fail_memory() { return no_memory(); }

PyObject* value_error(const char* msg) {
  PyErr_SetString(PyExc_ValueError, msg);
  return nullptr;
}

// The first checks of every mining entry, in their order: the target code,
// the width (a NaN fails the ">= 0" test like a negative value; an infinite
// width has no finite support to give) and the sign of the support.
// Returns the target code, or -1 with ValueError set.
int check_head(const char* starget, double width, double* supp) {
  const int target = get_target(starget);
  if (target < 0) return -1;
  if (!(width >= 0)) { value_error("width must be >= 0"); return -1; }
  if (std::isinf(width)) { value_error("width must be finite"); return -1; }
  if (*supp < 0) *supp = -*supp;
  return target;
}

// The size range: zmin > 0; zmax <= 0 means no limit; zmin <= zmax, with
// the entry's own message.
bool check_sizes(long zmin, long* zmax, const char* order_msg) {
  if (zmin <= 0) { value_error("zmin must be > 0"); return false; }
  if (*zmax <= 0) *zmax = ZMAX_UNLIMITED;
  if (zmin > *zmax) { value_error(order_msg); return false; }
  return true;
}

// Report strings whose first character selects a pattern spectrum.
bool is_spectrum_form(const char* report) {
  return report[0] == '#' || report[0] == '=' || report[0] == '-' || report[0] == '|';
}

// The run parameters of the miner; sizes beyond the 32-bit range are
// clamped to it.
MinerParams miner_params(int target, long zmin, long zmax, int algo, unsigned mode, double width,
                         double supp, double mix) noexcept {
  MinerParams p;
  p.target = target;
  p.zmin = static_cast<int>(zmin > ZMAX_UNLIMITED ? ZMAX_UNLIMITED : zmin);
  p.zmax = static_cast<int>(zmax > ZMAX_UNLIMITED ? ZMAX_UNLIMITED : zmax);
  p.algo = algo;
  p.mode = static_cast<int>(mode);
  p.width = width;
  p.supp = supp;
  p.mix = mix;
  return p;
}

// Steps shared by tesmira and tesmwox after the train database has been
// converted: build the miner and the reporter, transfer the border, prepare
// the pattern list or the spectrum, run the search and convert the result.
// `search` runs the search on the prepared miner.  capacity_from_set sizes
// the reporter for the set's items; spectrum_smin, when given, is the
// minimum support of a spectrum.
template <class Search>
PyObject* mine_and_convert(TrainSet* raw, const MinerParams& params, bool capacity_from_set,
                           const char* report, PyObject* border,
                           std::optional<double> spectrum_smin, Search search) {
  TrainSetPtr set(raw);
  MinerPtr miner(tsm_create(params));
  if (!miner) return fail_memory();        // set is deleted by its handle
  if (tsm_data(miner.get(), set.release(), 0) != 0) return fail_memory();
  TrainSet* trains = miner->trains;
  ItemSetReporter* rep = isr_createx(trains->ib, capacity_from_set ? trains->cnt : 0);
  if (!rep) return fail_memory();
  if (tsm_report(miner.get(), rep) != 0) return fail_memory();  // the miner owns rep now
  if (!isr_pyborder(rep, border)) return nullptr;

  Collector col{nullptr, 0, 0, 0, ""};
  PyRef list;
  const bool spectrum = is_spectrum_form(report);
  if (spectrum) {
    // A spectrum covers the reporter's support range at the time it is
    // attached.  When the search hands similarities over as supports, the
    // minimum that applies is the similarity's, so set it first.
    if (spectrum_smin) isr_setsupp(rep, *spectrum_smin, TRN_INF);
    if (isr_addpsp(rep, nullptr) != 0) return fail_memory();
  } else {
    const char* letters = report;
    if (report[0] == '(' || report[0] == '[') { col.combine = report[0]; ++letters; }
    col.letters = letters;
    col.count = static_cast<int>(std::strlen(letters));
    list.reset(PyList_New(0));
    if (!list) { PyErr_Clear(); return fail_memory(); }
    col.list = list.get();
    isr_setrepo(rep, isr_toPyObj, &col);
  }
  if (isr_setup(rep) < 0) return fail_memory();

  const int r = search(miner.get());
  if (r < 0 || col.err != 0) {
    miner.reset();
    list.reset();
    if (sig_aborted()) return user_abort();
    return fail_memory();
  }
  if (spectrum) {
    PyRef res(psp_toPyObj(rep->psp, report[0]));
    if (!res) PyErr_Clear();
    miner.reset();
    if (sig_aborted()) { res.reset(); return user_abort(); }
    if (!res) return fail_memory();
    return res.release();
  }
  miner.reset();
  if (sig_aborted()) { list.reset(); return user_abort(); }
  return list.release();
}

}  // namespace

PyObject* py_tesmira(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"trains", "target", "width", "supp", "zmin", "zmax",
                                 "report", "algo", "mode", "mix", "border", nullptr};
  PyObject* trains = nullptr;
  PyObject* border = nullptr;
  const char* starget = "c";
  const char* report = "a";
  const char* salgo = "";
  const char* smode = "";
  double width = 0.003, supp = 2.0, mix = 0.0;
  long zmin = 2, zmax = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|sddllsssdO", const_cast<char**>(kwlist),
                                   &trains, &starget, &width, &supp, &zmin, &zmax, &report,
                                   &salgo, &smode, &mix, &border))
    return nullptr;
  const int target = check_head(starget, width, &supp);
  if (target < 0) return nullptr;
  if (!check_sizes(zmin, &zmax, "zmax must be >=  zmin")) return nullptr;
  const int algo = get_tesmira(salgo);
  if (algo < 0) return nullptr;
  unsigned mode = TSM_DEFAULT;
  for (const char* c = smode; *c; ++c) {
    switch (*c) {
      case 'x': mode &= ~TSM_PERFECT; break;
      case '0': mode |= TSM_CMFILTER; break;
      case '1': mode |= TSM_ONEREPO; break;
      case '2': mode |= TSM_CARRIED; break;
      default: break;
    }
  }
  InterruptScope scope;
  TrainSet* set = tns_fromPyObj(trains);
  if (!set) return nullptr;
  return mine_and_convert(set, miner_params(target, zmin, zmax, algo, mode, width, supp, mix),
                          true, report, border, std::nullopt,
                          [](Miner* m) { return tsm_mine(m); });
}

PyObject* py_tesmwox(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"trains", "target", "width", "supp", "simcov", "simps",
                                 "sim", "beg", "end", "zmin", "zmax", "report", "algo",
                                 "mode", "border", nullptr};
  PyObject* trains = nullptr;
  PyObject* simps = nullptr;
  PyObject* border = nullptr;
  const char* starget = "c";
  const char* ssim = "j";
  const char* report = "a";
  const char* salgo = "i";
  const char* smode = "";
  double width = 0.003, supp = 2.0, sim = 0.01;
  double beg = -HUGE_VAL, end = HUGE_VAL;
  long zmin = 2, zmax = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|sddsOdddllsssO", const_cast<char**>(kwlist),
                                   &trains, &starget, &width, &supp, &ssim, &simps, &sim, &beg,
                                   &end, &zmin, &zmax, &report, &salgo, &smode, &border))
    return nullptr;
  const int target = check_head(starget, width, &supp);
  if (target < 0) return nullptr;
  const int measure = get_simcov(ssim);
  if (measure < 0) return nullptr;
  double params[8] = {1, 0, 0, 0, 0, -1, 1, 0};
  if (measure == SIM_GENERIC && simps) {
    if (!PySequence_Check(simps)) {
      PyErr_SetString(PyExc_TypeError, "similarity parameters must be a sequence of numbers");
      return nullptr;
    }
    Py_ssize_t n = PySequence_Length(simps);
    if (n < 0) return nullptr;
    if (n > 8) n = 8;
    for (Py_ssize_t i = n - 1; i >= 0; --i) {
      PyRef e(PySequence_GetItem(simps, i));
      if (!e) return nullptr;
      const int r = py_number(e.get(), &params[i]);
      if (r < 0) return nullptr;
      if (r == 0) {
        PyErr_SetString(PyExc_TypeError, "similarity parameters must be numbers");
        return nullptr;
      }
    }
  }
  if (!(sim >= 0)) return value_error("sim must be >= 0");
  if (!check_sizes(zmin, &zmax, "zmax must be >=  zmin")) return nullptr;
  const int algo = get_tesmira(salgo);
  if (algo < 0) return nullptr;
  unsigned mode = TSM_DEFAULT;
  for (const char* c = smode; *c; ++c) {
    switch (*c) {
      case 'x': mode &= ~TSM_PERFECT; break;
      case 'e': mode |= TSM_EXCHANGE; break;
      case '0': mode |= TSM_CMFILTER; break;
      default: break;
    }
  }
  InterruptScope scope;
  TrainSet* set = tns_fromPyObj(trains);
  if (!set) return nullptr;
  const double frac = sim * 0.01;
  std::optional<double> spectrum_smin;
  if (measure != SIM_NONE && (mode & TSM_EXCHANGE)) spectrum_smin = frac;
  return mine_and_convert(set, miner_params(target, zmin, zmax, algo, mode, width, supp, 0.0),
                          false, report, border, spectrum_smin, [&](Miner* m) {
                            if (measure == SIM_NONE) return tsm_mine(m);
                            return tsm_wox(m, measure, params, frac, beg, end);
                          });
}

PyObject* py_genpsp(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"trains", "target", "width", "supp", "zmin", "zmax",
                                 "report", "algo", "mode", "mix", "cnt", "beg", "end",
                                 "surr", "rand", "sigma", "delta", "seed", "cpus", nullptr};
  PyObject* trains = nullptr;
  const char* starget = "c";
  const char* report = "#";
  const char* salgo = "";
  const char* smode = "";
  const char* ssurr = "p";
  const char* srand = "r";
  double width = 0.003, supp = 2.0, mix = 0.0;
  double beg = -HUGE_VAL, end = HUGE_VAL, sigma = 0.005, delta = 0.03;
  long zmin = 2, zmax = -1, cnt = 1000, seed = 0;
  int cpus = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|sddllsssdlddssddli",
                                   const_cast<char**>(kwlist), &trains, &starget, &width, &supp,
                                   &zmin, &zmax, &report, &salgo, &smode, &mix, &cnt, &beg, &end,
                                   &ssurr, &srand, &sigma, &delta, &seed, &cpus))
    return nullptr;
  const int target = check_head(starget, width, &supp);
  if (target < 0) return nullptr;
  if (!check_sizes(zmin, &zmax, "zmax must be >= zmin")) return nullptr;
  const int algo = get_tesmira(salgo);
  if (algo < 0) return nullptr;
  const unsigned mode = std::strchr(smode, 'x') ? (TSM_DEFAULT & ~TSM_PERFECT) : TSM_DEFAULT;
  if (cnt <= 0) cnt = 1;
  const int surr = get_surr(ssurr);
  if (surr < 0) return nullptr;
  if (surr == 0) cnt = 1;
  const int rand = get_rand(srand);
  if (rand < 0) return nullptr;
  if (!(sigma >= 0)) return value_error("sigma must not be negative");
  if (!(delta > 0)) return value_error("delta must be positive");

  InterruptScope scope;
  TrainSetPtr set(tns_fromPyObj(trains));
  if (!set) return nullptr;
  std::int64_t last = 0;                  // progress counter of repfn
  const MinerParams mp = miner_params(target, zmin, zmax, algo, mode, width, supp, mix);
  const SurrogateParams sp{surr, rand, sigma, delta, beg, end, cnt, seed, cpus};
  SpectrumPtr psp(tsm_genpsp(set.get(), mp, sp, repfn, &last));
  if (psp) {
    PyRef res(psp_toPyObj(psp.get(), report[0]));
    if (!res) PyErr_Clear();
    psp.reset();
    set.reset();
    if (sig_aborted()) { res.reset(); return user_abort(); }
    if (!res) return fail_memory();
    return res.release();
  }
  set.reset();
  if (sig_aborted()) return user_abort();
  return fail_memory();
}
