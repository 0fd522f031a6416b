// The tesm package's engine module: computations for the analysis that
// tsmovl does not offer.  It shares tsmovl's train database conversion and
// code decoders (compiled into both modules), releases the interpreter lock
// while its workers run and handles interruption the interpreter's way: the
// waiting thread checks for signals every few milliseconds under the lock,
// so Ctrl-C raises a plain KeyboardInterrupt through whatever SIGINT
// handler is in place; none is installed here.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "engine/ivlist.h"
#include "engine/lagged.h"
#include "engine/maxima.h"
#include "engine/tesmira.h"
#include "module/pytesm.h"
#include "util/crew.h"
#include "util/interrupt.h"
#include "util/scratch.h"

using namespace tsm;

namespace {

// The largest value of a 32-bit int, standing for "no size limit". Sizes stay long while they are
// checked and are cast to int afterwards, so a checked size must never exceed this.
constexpr long ZMAX_UNLIMITED = 2147483647;

// Lets a unique_ptr free a train set on every return path. A failed conversion gives a null
// pointer, for which unique_ptr does not call the deleter.
struct TrainSetDeleter {
  void operator()(TrainSet* s) const noexcept { tns_delete(s, 1); }
};
using TrainSetPtr = std::unique_ptr<TrainSet, TrainSetDeleter>;

// Always returns null, so a function returning an object can raise and return in one statement;
// the bool helpers ignore the result and return false themselves.
PyObject* value_error(const char* msg) {
  PyErr_SetString(PyExc_ValueError, msg);
  return nullptr;
}

// A writable buffer view, released on every path.
struct BufferView {
  Py_buffer view{};
  // Set by the user of the view once PyObject_GetBuffer has succeeded; until then the destructor
  // releases nothing.
  bool held = false;
  ~BufferView() { if (held) PyBuffer_Release(&view); }
};

// The seeds as 64-bit integers; false with an exception set.
bool read_seeds(PyObject* obj, std::vector<std::int64_t>* out) {
  // A list or tuple comes back as itself and any other iterable as a new list, so the items read
  // below are borrowed from seq and live only as long as it does.
  PyRef seq(PySequence_Fast(obj, "seeds must be a sequence of ints"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out->reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* o = PySequence_Fast_GET_ITEM(seq.get(), i);
    // Only int and its subclasses pass: 3.0 is refused instead of being truncated, and so is a
    // NumPy integer scalar.
    if (!PyLong_Check(o)) {
      PyErr_SetString(PyExc_TypeError, "seeds must be a sequence of ints");
      return false;
    }
    const long long v = PyLong_AsLongLong(o);
    // -1 is both a legal seed and the error value, so only a pending exception tells them apart.
    // An int beyond 64 bits ends here with OverflowError.
    if (v == -1 && PyErr_Occurred()) return false;
    // Seed 0 stands for the current time in SurrogateParams, which would make a row impossible to
    // reproduce.
    if (v == 0) {
      PyErr_SetString(PyExc_ValueError, "seeds must not be 0");
      return false;
    }
    out->push_back(v);
  }
  return true;
}

// The floors of a bounded search, cols of them (missing ones, NaN and -inf
// become -inf: no floor); false with an exception set.
bool read_floors(PyObject* obj, int cols, std::vector<double>* out) {
  PyRef seq(PySequence_Fast(obj, "floors must be a sequence of floats"));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  // Starting from -inf everywhere means that short input needs no padding. With cols 3 and floors
  // [2.5, nan] the result is 2.5, -inf, -inf.
  out->assign(static_cast<std::size_t>(cols > 0 ? cols : 0), -HUGE_VAL);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double v = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq.get(), i));
    if (v == -1.0 && PyErr_Occurred()) return false;
    // Entries past the last column are dropped, but only after their conversion, so a non-number
    // there still raises. A NaN leaves the -inf in place.
    if (i < cols && !std::isnan(v)) (*out)[static_cast<std::size_t>(i)] = v;
  }
  return true;
}

// The size limit zmax (None, -1 or 0: none) checked against zmin; false
// with an exception set.
bool read_sizes(long zmin, PyObject* ozmax, long* zmax) {
  if (zmin <= 0) {
    value_error("zmin must be > 0");
    return false;
  }
  long z = -1;
  if (ozmax != Py_None) {
    z = PyLong_AsLong(ozmax);
    if (z == -1 && PyErr_Occurred()) return false;
  }
  // Every value that is not positive, and every value too large for an int, becomes the unlimited
  // size.
  if (z <= 0 || z > ZMAX_UNLIMITED) z = ZMAX_UNLIMITED;
  // Compared after the mapping, so zmin 5 with zmax -1 passes while zmin 5 with zmax 4 is refused.
  // It also bounds zmin by ZMAX_UNLIMITED, which lets callers cast both to int.
  if (zmin > z) {
    value_error("zmax must be >= zmin");
    return false;
  }
  *zmax = z;
  return true;
}

// The lag grid of lag_steps and lag_step; false with an exception set.
bool read_grid(int steps, double step, LagGrid* out) {
  if (steps < 0) {
    PyErr_SetString(PyExc_ValueError, "lag_steps must not be negative");
    return false;
  }
  // The negated form also refuses a NaN step. Testing the product checks the largest lag, not just
  // the step: 1e308 is finite, but with 10 steps the lag would overflow to infinity.
  if (steps > 0 && !(step > 0 && std::isfinite(step * steps))) {
    PyErr_SetString(PyExc_ValueError, "lag_step must be positive and finite");
    return false;
  }
  out->steps = steps;
  // Without lags the step is not checked at all, so it is replaced by 0 and a stray value never
  // reaches the search.
  out->step = steps > 0 ? step : 0.0;
  return true;
}

// What the waiting thread needs to run Python code between its waits.
struct Poller {
  // Every poll takes this state back and stores the one from the next release, so the final
  // restore must read it from here and not from an older copy.
  PyThreadState* saved;  // the calling thread's state while the lock is released
  PyObject* progress;    // callable or none
  std::int64_t total;
  // Starts at -1, which no count equals, so the first poll reports even when the count is still 0.
  std::int64_t shown;    // last count handed to progress
};

// Checks for signals and reports progress under the interpreter lock;
// non-zero (with the exception kept) when either raised.
int poll_python(std::int64_t done, void* data) noexcept {
  auto* p = static_cast<Poller*>(data);
  // The lock has to be held before any other interpreter call, including the signal check.
  PyEval_RestoreThread(p->saved);
  int stop = PyErr_CheckSignals() < 0;
  // A raised signal handler skips the callback, because Python code must not be called with an
  // exception pending. An unchanged count is not reported again, though polls keep coming.
  if (!stop && p->progress && done != p->shown) {
    PyRef r(PyObject_CallFunction(p->progress, "LL", static_cast<long long>(done),
                                  static_cast<long long>(p->total)));
    stop = !r;
    p->shown = done;
  }
  // A pending exception stays in the thread state while the lock is released, so the caller still
  // finds it after its own restore.
  p->saved = PyEval_SaveThread();
  return stop;
}

// 1 when the calling thread is the interpreter's main thread, 0 when not,
// -1 with an exception set.
int on_main_thread() {
  // Each step runs only if the one before succeeded, so the first failure leaves ident null with
  // its exception still set, and one test covers the whole chain.
  PyRef threading(PyImport_ImportModule("threading"));
  PyRef main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
  PyRef ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
  if (!ident) return -1;
  if (ident.get() == Py_None) return 1;  // not started: poll, to be safe
  const unsigned long id = PyLong_AsUnsignedLong(ident.get());
  // The all-ones value could be a real identifier; it counts as an error only with an exception
  // pending.
  if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
  return id == PyThread_get_thread_ident();
}

// array[:, :cols] as a new contiguous array.
PyObject* first_columns(PyObject* array, int cols) {
  // Builds the key (slice(None), slice(None, cols)), the object form of [:, :cols]. A null at any
  // step falls through to the single check on view.
  PyRef all(PySlice_New(nullptr, nullptr, nullptr));
  PyRef stop(PyLong_FromLong(cols));
  PyRef head(stop ? PySlice_New(nullptr, stop.get(), nullptr) : nullptr);
  PyRef key(all && head ? PyTuple_Pack(2, all.get(), head.get()) : nullptr);
  PyRef view(key ? PyObject_GetItem(array, key.get()) : nullptr);
  if (!view) return nullptr;
  // The slice is only a view that would keep the full-width array alive; the copy lets that memory
  // go and makes the rows contiguous again.
  return PyObject_CallMethod(view.get(), "copy", nullptr);
}

const char surrogate_maxima_doc[] =
    "surrogate_maxima(trains, width=0.003, supp=2, zmin=2, zmax=-1, mix=0.0,\n"
    "                 surr='p', rand='r', sigma=0.005, delta=0.03,\n"
    "                 beg=-inf, end=+inf, seeds=None, cpus=0, progress=None,\n"
    "                 floors=None, lag_steps=0, lag_step=0.0)\n"
    "Largest support per pattern size in surrogate data, one data set per seed.\n"
    "For every seed s the surrogate data set is the one that\n"
    "tsmovl.genpsp(trains, ..., cnt=1, seed=s, cpus=1) mines; in it, for every\n"
    "size z from zmin on, the result holds the largest support of any item set\n"
    "with z to zmax items and a support of at least supp (the support as\n"
    "tsmovl.tesmira computes it, mixed with the coincidence count by mix).\n"
    "So row k equals psp2bdr(genpsp(..., target='a', cnt=1, seed=seeds[k],\n"
    "cpus=1))[zmin:], and, without zmax, the same with target 'c'.\n"
    "trains, width, supp, zmin, zmax, mix, surr, rand, sigma, delta, beg, end\n"
    "        as for tsmovl.genpsp (zmax -1 or None: no limit)\n"
    "seeds   sequence of non-zero ints, one surrogate data set each\n"
    "cpus    number of worker threads; 0 or less: the online processors\n"
    "        (the result does not depend on it).  The threads wait up to\n"
    "        two seconds after a call for the next one before they end.\n"
    "progress  callable or None, called as progress(done, total) from the\n"
    "        calling thread while the workers run\n"
    "floors  None (a full search) or a sequence of floats, entry j the floor F\n"
    "        of size zmin + j (missing entries, -inf and NaN: no floor; +inf:\n"
    "        only whether a set of that size exists matters).  The search then\n"
    "        skips what can only raise a value to at most its floor: a value\n"
    "        above its floor is exact, one at most its floor is returned as\n"
    "        -F (censored: the true value is positive and at most F; -inf for\n"
    "        F = +inf), and 0 still means no set of that size or larger, so\n"
    "        the columns are those of the full search\n"
    "lag_steps, lag_step  lagged patterns (lag_steps > 0): the values are those\n"
    "        of the patterns of units at lags 0, lag_step, ..., lag_steps *\n"
    "        lag_step (seconds), the smallest lag 0, whose support is the\n"
    "        support of the members' trains shifted back by their lags (see\n"
    "        lagged_mine), in the same surrogate data sets; lag_steps 0: item\n"
    "        sets of the unshifted trains\n"
    "returns a float64 NumPy array of shape (len(seeds), sizes): column j is\n"
    "        size zmin + j, up to the largest size with a set in any data set;\n"
    "        0.0 where a data set has no set of that size or larger.  (For\n"
    "        zmin 1, column 0 holds the largest support of any set, where\n"
    "        psp2bdr's border has +inf by convention.)\n"
    "Ctrl-C raises KeyboardInterrupt; the interpreter lock is released while\n"
    "the workers run.";

PyObject* py_surrogate_maxima(PyObject*, PyObject* args, PyObject* kwds) {
  // The names, the format string and the pointers below must keep the same order and number.
  // Everything after the bar in the format is optional to the parser.
  static const char* kwlist[] = {"trains", "width", "supp", "zmin", "zmax", "mix",
                                 "surr", "rand", "sigma", "delta", "beg", "end",
                                 "seeds", "cpus", "progress", "floors", "lag_steps",
                                 "lag_step", nullptr};
  PyObject* trains = nullptr;
  PyObject* ozmax = Py_None;
  PyObject* oseeds = Py_None;
  PyObject* progress = Py_None;
  PyObject* ofloors = Py_None;
  const char* ssurr = "p";
  const char* srand = "r";
  double width = 0.003, supp = 2.0, mix = 0.0;
  double beg = -HUGE_VAL, end = HUGE_VAL, sigma = 0.005, delta = 0.03;
  long zmin = 2;
  int cpus = 0;
  int lag_steps = 0;
  double lag_step = 0.0;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|ddlOdssddddOiOOid", const_cast<char**>(kwlist),
                                   &trains, &width, &supp, &zmin, &ozmax, &mix, &ssurr, &srand,
                                   &sigma, &delta, &beg, &end, &oseeds, &cpus, &progress,
                                   &ofloors, &lag_steps, &lag_step))
    return nullptr;
  LagGrid grid;
  if (!read_grid(lag_steps, lag_step, &grid)) return nullptr;
  // Written as a negation so that NaN is refused too; infinity passes this test and is caught by
  // the next one.
  if (!(width >= 0)) return value_error("width must be >= 0");
  if (std::isinf(width)) return value_error("width must be finite");
  // A negative support counts by its magnitude, so -3 means 3.
  if (supp < 0) supp = -supp;
  long zmax = 0;
  if (!read_sizes(zmin, ozmax, &zmax)) return nullptr;
  const int surr = get_surr(ssurr);
  if (surr < 0) return nullptr;
  const int rand = get_rand(srand);
  if (rand < 0) return nullptr;
  if (!(sigma >= 0)) return value_error("sigma must not be negative");
  if (!(delta > 0)) return value_error("delta must be positive");
  // seeds follows optional parameters and so cannot be mandatory for the parser; leaving it out
  // and passing None are both refused here.
  if (oseeds == Py_None) {
    PyErr_SetString(PyExc_TypeError, "seeds is required");
    return nullptr;
  }
  // From here on a null pointer means no callback, which is what poll_python and the choice of
  // poll test for. The reference is borrowed from the arguments, which outlive the call.
  if (progress == Py_None) progress = nullptr;
  else if (!PyCallable_Check(progress)) {
    PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
    return nullptr;
  }
  std::vector<std::int64_t> seeds;
  if (!read_seeds(oseeds, &seeds)) return nullptr;

  TrainSetPtr set(tns_fromPyObj(trains));
  if (!set) return nullptr;
  MinerParams mp;
  mp.zmin = static_cast<int>(zmin > ZMAX_UNLIMITED ? ZMAX_UNLIMITED : zmin);
  mp.zmax = static_cast<int>(zmax);
  mp.algo = TSM_ISECT;  // genpsp's default
  mp.width = width;
  mp.supp = supp;
  mp.mix = mix;
  // count and seed keep their defaults here: the seeds and their number go to tsm_maxima as
  // separate arguments.
  SurrogateParams sp;
  sp.method = surr;
  sp.density = rand;
  sp.sigma = sigma;
  sp.delta = delta;
  sp.beg = beg;
  sp.end = end;
  sp.cpus = cpus;

  const auto n = static_cast<std::int64_t>(seeds.size());
  // The width of the result array, fixed before the search. The search reports how many columns it
  // used, and the surplus is cut off at the end. The floors can be read only now because their
  // number depends on it.
  const int cols = tsm_maxcols(set.get(), mp.zmin, mp.zmax);
  std::vector<double> floors;
  if (ofloors != Py_None && !read_floors(ofloors, cols, &floors)) return nullptr;
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  // The doubled parentheses pass the shape as one tuple argument; with a single pair, cols would
  // arrive as the second argument of zeros, its dtype.
  PyRef array(PyObject_CallMethod(numpy.get(), "zeros", "((nn))", static_cast<Py_ssize_t>(n),
                                  static_cast<Py_ssize_t>(cols)));
  if (!array) return nullptr;
  BufferView buf;
  // The search gets the memory as a flat block of doubles, so it must be writable and in row
  // order: with 3 columns, row 1 starts at element 3. Holding the view also keeps the block in
  // place while the lock is released.
  if (PyObject_GetBuffer(array.get(), &buf.view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
    return nullptr;
  buf.held = true;

  // Only the main thread sees signals; another thread without a progress
  // callable has nothing to poll for, and leaves the interpreter lock alone
  // (a worker process of a cluster would otherwise take it 200 times a
  // second from its event loop).
  int main = on_main_thread();
  if (main < 0) return nullptr;
  // A progress callable needs polling from any thread, while signals need it only on the main one.
  const MaximaPoll poll = (main || progress) ? poll_python : nullptr;
  Poller poller{nullptr, progress, n, -1};
  // Up to the restore below only poll_python may touch Python objects; the search itself works on
  // plain C++ data and the raw buffer.
  poller.saved = PyEval_SaveThread();
  const int used = tsm_maxima(set.get(), mp, sp, seeds.data(), n,
                              static_cast<double*>(buf.view.buf), cols, poll, &poller,
                              floors.empty() ? nullptr : floors.data(), &grid);
  PyEval_RestoreThread(poller.saved);
  // Tested before the general failure, because the exception is already set and a memory error
  // would hide it.
  if (used == MAX_STOPPED) return nullptr;  // the poll's exception
  if (used < 0) return no_memory();
  if (used == cols) return array.release();
  return first_columns(array.get(), used);
}

// Influence map of one train given as a buffer of ascending doubles, into
// out (resized to fit); false with an exception set.
bool train_map(PyObject* obj, double half, std::vector<double>* out) {
  BufferView buf;
  // The format has to be requested explicitly, otherwise the exporter may leave it null and the
  // type could not be checked.
  if (PyObject_GetBuffer(obj, &buf.view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) return false;
  buf.held = true;
  // By the buffer protocol a null format means unsigned bytes, so such a buffer fails the type
  // check.
  const char* fmt = buf.view.format ? buf.view.format : "B";
  // Accepts "d" alone or after one of the prefixes @, = and <. A big-endian ">d" is refused.
  if ((fmt[0] == '@' || fmt[0] == '=' || fmt[0] == '<') ? std::strcmp(fmt + 1, "d") != 0
                                                          : std::strcmp(fmt, "d") != 0) {
    PyErr_SetString(PyExc_TypeError, "times must be float64 arrays");
    return false;
  }
  const auto n = static_cast<std::size_t>(buf.view.len) / sizeof(double);
  const auto* t = static_cast<const double*>(buf.view.buf);
  // Copied because an end marker has to be appended, which the caller's array has no room for.
  std::vector<double> times(t, t + n);
  for (std::size_t i = 0; i < n; ++i) {
    // Both comparisons are negated so that a NaN fails them. Equal neighbouring times are allowed,
    // and an empty train passes.
    if (!(std::fabs(times[i]) <= TRN_MAXTIME) || (i > 0 && !(times[i] >= times[i - 1]))) {
      PyErr_SetString(PyExc_ValueError, "times must be finite and ascending");
      return false;
    }
  }
  // Ends the list of times for ivl_build, which is given no length.
  times.push_back(TRN_INF);
  // Room for one interval per spike and the end pair, two doubles each: 3 spikes need at most 8.
  // Overlapping windows can give fewer, so the vector is cut to the returned end afterwards.
  out->resize(2 * (n + 1));
  const double* end = ivl_build(out->data(), times.data(), half, -TRN_INF, TRN_INF);
  out->resize(static_cast<std::size_t>(end - out->data()));
  return true;
}

const char occurrences_doc[] =
    "occurrences(trains, width)\n"
    "Intervals in which the influence maps of all trains overlap.\n"
    "trains  sequence of ascending float64 arrays of spike times (at least one)\n"
    "width   window width (> 0): each spike at t influences [t - width/2, t + width/2]\n"
    "returns a float64 NumPy array of shape (n, 2), the start and end of each\n"
    "        interval of the intersection, ascending and disjoint, as the miner\n"
    "        computes it: the total length divided by width is the overlap\n"
    "        support of the set of trains.";

PyObject* py_occurrences(PyObject*, PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"trains", "width", nullptr};
  PyObject* trains = nullptr;
  double width = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "Od", const_cast<char**>(kwlist), &trains,
                                   &width))
    return nullptr;
  if (!(width > 0) || std::isinf(width)) return value_error("width must be positive and finite");
  PyRef seq(PySequence_Fast(trains, "trains must be a sequence of arrays"));
  if (!seq) return nullptr;
  const Py_ssize_t k = PySequence_Fast_GET_SIZE(seq.get());
  // There is no map to start the intersection from, and the code below reads item 0
  // unconditionally.
  if (k == 0) return value_error("a pattern needs at least one train");
  std::vector<double> cur, next, out;
  if (!train_map(PySequence_Fast_GET_ITEM(seq.get(), 0), width / 2, &cur)) return nullptr;
  // Before round i, cur holds the intersection of the first i maps. The loop goes on even when
  // that is already empty, so every train is still checked for type and order.
  for (Py_ssize_t i = 1; i < k; ++i) {
    if (!train_map(PySequence_Fast_GET_ITEM(seq.get(), i), width / 2, &next)) return nullptr;
    // Enough for any overlap: m and n intervals intersect in at most m + n - 1. With 2 and 3
    // intervals the inputs hold 6 and 8 doubles with their end pairs, so out gets 14, while the
    // result needs at most 10.
    out.resize(cur.size() + next.size());
    double* end = ivl_isect(out.data(), cur.data(), next.data());
    out.resize(static_cast<std::size_t>(end - out.data()));
    // Swapping avoids a copy and leaves the old storage in out for the next round.
    cur.swap(out);
  }
  // For example, 6 doubles are 3 pairs, of which the last only marks the end, leaving 2 intervals.
  // The end pair is present even for an empty result, so the subtraction does not wrap.
  const std::size_t pairs = cur.size() / 2 - 1;  // without the end pair
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  // Uninitialised memory will do, since the copy below fills every element.
  PyRef array(PyObject_CallMethod(numpy.get(), "empty", "((ni))",
                                  static_cast<Py_ssize_t>(pairs), 2));
  if (!array) return nullptr;
  BufferView buf;
  if (PyObject_GetBuffer(array.get(), &buf.view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
    return nullptr;
  buf.held = true;
  if (pairs) std::memcpy(buf.view.buf, cur.data(), pairs * 2 * sizeof(double));
  return array.release();
}

const char lagged_mine_doc[] =
    "lagged_mine(trains, width=0.003, supp=2, zmin=2, zmax=-1, mix=0.0, target='c',\n"
    "            lag_steps=0, lag_step=0.0, border=None, report='a')\n"
    "Lagged patterns: units that fire in a fixed order with fixed delays.\n"
    "A lagged pattern is a set of (unit, lag) pairs with distinct units and lags\n"
    "k * lag_step, k = 0 .. lag_steps, the smallest lag 0 (a pattern and its\n"
    "shifted copies are one pattern).  Its support is the support that\n"
    "tsmovl.tesmira gives to the member trains shifted back by their lags\n"
    "(times - k * lag_step), with the same width and mix; so lag_steps 0 gives\n"
    "tesmira's sets.\n"
    "trains, width, supp, zmin, zmax, mix  as for tsmovl.tesmira (zmax -1 or None:\n"
    "        no limit)\n"
    "target  'a' all frequent patterns, 'c' closed, 'm' maximal: a frequent\n"
    "        pattern is not closed when some one-member extension (of a shifted\n"
    "        copy, with lags spanning at most lag_steps) is frequent and has at\n"
    "        least its support, and not maximal when one is frequent; decided\n"
    "        among all frequent patterns (sizes and border only filter the\n"
    "        result), with supports compared to a relative 1e-9\n"
    "lag_steps, lag_step  the lag grid (lag_step > 0 in seconds when lag_steps > 0)\n"
    "border  None or a sequence: entry z the smallest support of size z kept\n"
    "report  'a': a list of (items, steps, support): items a tuple of unit ids,\n"
    "        steps a tuple of ints aligned with them (lag = step * lag_step),\n"
    "        members ordered by step, then by the engine's unit order (most\n"
    "        spikes first); '=': a list of (size, smallest support, largest\n"
    "        support) by ascending size over the patterns of the result\n"
    "Ctrl-C raises KeyboardInterrupt; the interpreter lock is released while\n"
    "the search runs.";

// Carries the arguments to the thread that searches and the results back. It lives on the stack of
// lagged_mine and only borrows what it points to, so that function must not return while a worker
// still runs.
struct MineTask : CrewTask {
  TrainSet* set;
  MinerParams mp;
  int target;
  LagGrid grid;
  const double* border;
  int nborder;
  LagFound* out;
  bool ends;
  // Atomic because the calling thread sets it while the worker is searching; status is read only
  // after the worker has finished.
  std::atomic<int> stop{0};
  int status = 0;
};

void run_mine(CrewTask* task) noexcept {
  auto* t = static_cast<MineTask*>(task);
  // Is handed the stop flag and must stay in scope for the whole search, so that a stop request
  // can reach it.
  AbortFollow follow(&t->stop);
  t->status = lag_mine(t->set, t->mp, t->target, t->grid, t->border, t->nborder, t->out,
                       t->ends);
}

// Its vectors may throw std::bad_alloc, which the wrapper py_lagged_mine turns into a MemoryError;
// the local owners free everything on the way out.
PyObject* lagged_mine(PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"trains", "width", "supp", "zmin", "zmax", "mix",
                                 "target", "lag_steps", "lag_step", "border", "report",
                                 nullptr};
  PyObject* trains = nullptr;
  PyObject* ozmax = Py_None;
  PyObject* oborder = Py_None;
  const char* starget = "c";
  const char* report = "a";
  double width = 0.003, supp = 2.0, mix = 0.0, lag_step = 0.0;
  long zmin = 2;
  int lag_steps = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|ddlOdsidOs", const_cast<char**>(kwlist),
                                   &trains, &width, &supp, &zmin, &ozmax, &mix, &starget,
                                   &lag_steps, &lag_step, &oborder, &report))
    return nullptr;
  if (!(width >= 0) || std::isinf(width)) return value_error("width must be >= 0 and finite");
  if (!(mix >= 0 && mix <= 1)) return value_error("mix must lie in [0, 1]");
  if (supp < 0) supp = -supp;
  long zmax = 0;
  if (!read_sizes(zmin, ozmax, &zmax)) return nullptr;
  int target;
  // Only a one-character string selects a target: an empty or longer one becomes '?' and ends in
  // the default branch. 'f' and 's' are accepted as synonyms of 'a'.
  switch (starget[0] && !starget[1] ? starget[0] : '?') {
    case 'a': case 'f': case 's': target = TSM_ALL; break;
    case 'c': target = TSM_CLOSED; break;
    case 'm': target = TSM_MAXIMAL; break;
    default: return value_error("target must be 'a', 'c' or 'm'");
  }
  if (std::strcmp(report, "a") != 0 && std::strcmp(report, "=") != 0)
    return value_error("report must be 'a' or '='");
  LagGrid grid;
  if (!read_grid(lag_steps, lag_step, &grid)) return nullptr;
  std::vector<double> border;
  if (oborder != Py_None) {
    PyRef seq(PySequence_Fast(oborder, "border must be a sequence of numbers"));
    if (!seq) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      const double v = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq.get(), i));
      if (v == -1.0 && PyErr_Occurred()) return nullptr;
      border.push_back(v);
    }
    // The length is handed on as an int. The index is the pattern size, so [0, 0, 5] asks for a
    // support of 5 at size 2.
    if (border.size() > static_cast<std::size_t>(ZMAX_UNLIMITED) - 1)
      return value_error("border is too long");
  }

  TrainSetPtr set(tns_fromPyObj(trains));
  if (!set) return nullptr;
  // The search order of the plain miner: ascending times, units by
  // descending spike count.
  tns_sort(set.get(), 1);
  // Renumbers the units, so it must come before the search: the unit numbers in the results are
  // turned back into ids through the item base of this same set.
  if (tns_recode(set.get(), -1) < 0) return no_memory();
  // A zero means that the units times lags cannot be numbered. An empty train set is let through
  // without asking.
  if (set->cnt > 0 && lag_slots(set->cnt, grid) == 0)
    return value_error("too many units times lags");

  MineTask task;
  task.run = run_mine;
  task.set = set.get();
  task.mp.zmin = static_cast<int>(zmin);
  task.mp.zmax = static_cast<int>(zmax);
  task.mp.algo = TSM_ISECT;
  task.mp.width = width;
  task.mp.supp = supp;
  task.mp.mix = mix;
  task.target = target;
  task.grid = grid;
  // The worker reads the vector's own storage, so border must not be changed from here on.
  task.border = border.data();
  task.nborder = static_cast<int>(border.size());
  LagFound found;
  task.out = &found;
  task.ends = report[0] == '=';

  // Asked while the lock is still held and before a worker starts, so the error return leaves no
  // thread using the task.
  int main = on_main_thread();
  if (main < 0) return nullptr;
  CrewBatch batch;
  PyThreadState* saved = PyEval_SaveThread();
  bool raised = false;
  if (!crew_start(&batch, &task)) {
    run_mine(&task);  // no thread to be had: here, without polling
  } else {
    // Each wait ends after a few milliseconds if the worker is still busy. The loop has no other
    // exit, even after an interrupt, because the worker uses task, found and border on this stack
    // frame.
    while (!crew_wait(&batch, crew_deadline(5))) {
      // Other threads never see signals and so leave the lock alone. Once an exception is pending,
      // nothing more is checked and the loop only waits for the worker to stop.
      if (!main || raised) continue;
      PyEval_RestoreThread(saved);
      raised = PyErr_CheckSignals() < 0;
      saved = PyEval_SaveThread();
      // Relaxed order is enough: the flag carries no other data with it.
      if (raised) task.stop.store(1, std::memory_order_relaxed);
    }
  }
  PyEval_RestoreThread(saved);
  // Comes before the status check, since a stopped search may have left any status and the pending
  // exception must be the one reported.
  if (raised) return nullptr;
  if (task.status < 0) return no_memory();

  const int units = set->cnt;
  if (report[0] == '=') {
    std::vector<double> lo, hi;
    for (std::size_t k = 0; k < found.count; ++k) {
      const std::size_t z = found.off[k + 1] - found.off[k];
      // The vectors are indexed by size and grow on demand. New entries start as an empty range,
      // +inf to -inf, so the first support replaces both ends.
      if (lo.size() <= z) {
        lo.resize(z + 1, HUGE_VAL);
        hi.resize(z + 1, -HUGE_VAL);
      }
      lo[z] = std::min(lo[z], found.supp[k]);
      hi[z] = std::max(hi[z], found.supp[k]);
    }
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (std::size_t z = 0; z < lo.size(); ++z) {
      // Skips sizes without a pattern, whose range is still empty. Supports 3 and 5 at size 2 and
      // 2.5 at size 4 give (2, 3, 5) and (4, 2.5, 2.5), with no row for size 3.
      if (!(hi[z] >= lo[z])) continue;
      PyRef row(Py_BuildValue("(ndd)", static_cast<Py_ssize_t>(z), lo[z], hi[z]));
      // The list takes its own reference, so row can drop its one at the end of the round.
      if (!row || PyList_Append(list.get(), row.get()) < 0) return nullptr;
    }
    return list.release();
  }
  PyRef list(PyList_New(static_cast<Py_ssize_t>(found.count)));
  if (!list) return nullptr;
  std::vector<std::pair<int, int>> members;  // (step, unit)
  for (std::size_t k = 0; k < found.count; ++k) {
    members.clear();
    // Pattern k owns the entries from off[k] up to off[k + 1]. Each entry packs a unit and a lag
    // step into one number, which is split here.
    for (std::size_t i = found.off[k]; i < found.off[k + 1]; ++i)
      members.emplace_back(lag_index(found.items[i], units, grid.steps),
                           lag_unit(found.items[i], units));
    // Pairs compare by step first, then by unit: (1, 0), (0, 3), (0, 1) becomes (0, 1), (0, 3),
    // (1, 0).
    std::sort(members.begin(), members.end());
    const auto n = static_cast<Py_ssize_t>(members.size());
    PyRef items(PyTuple_New(n));
    PyRef steps(PyTuple_New(n));
    if (!items || !steps) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      // The key stored in the item base is itself an object pointer, hence the extra dereference.
      PyObject* id = *static_cast<PyObject* const*>(ib_key(set->ib, members[i].second));
      // The tuple takes over the reference it is given, while the item base keeps its own, so a
      // new one is needed.
      PyTuple_SET_ITEM(items.get(), i, Py_NewRef(id));
      PyObject* st = PyLong_FromLong(members[i].first);
      if (!st) return nullptr;
      PyTuple_SET_ITEM(steps.get(), i, st);
    }
    // "O" adds references for the new tuple, so items and steps may still release theirs.
    PyObject* pat = Py_BuildValue("(OOd)", items.get(), steps.get(), found.supp[k]);
    if (!pat) return nullptr;
    // Hands the reference to the list. If a later pattern fails, the list is freed with its
    // remaining slots still null, which is allowed.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), pat);
  }
  return list.release();
}

// A C++ exception must not travel through the interpreter's C frames, so running out of memory is
// caught here.
PyObject* py_lagged_mine(PyObject*, PyObject* args, PyObject* kwds) {
  try {
    return lagged_mine(args, kwds);
  } catch (const std::bad_alloc&) {
    return no_memory();
  }
}

// Functions with a keyword argument take three parameters, which PyCFunction does not describe.
// The flags make the interpreter call them with all three, and the step through void (*)() marks
// the cast as intended. The null entry ends the table.
PyMethodDef engine_methods[] = {
    {"occurrences", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_occurrences)),
     METH_VARARGS | METH_KEYWORDS, occurrences_doc},
    {"lagged_mine", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_lagged_mine)),
     METH_VARARGS | METH_KEYWORDS, lagged_mine_doc},
    {"surrogate_maxima", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_surrogate_maxima)),
     METH_VARARGS | METH_KEYWORDS, surrogate_maxima_doc},
    {nullptr, nullptr, 0, nullptr}};

// The -1 says that the module keeps its state in globals and does not support separate copies per
// sub-interpreter.
PyModuleDef engine_def = {PyModuleDef_HEAD_INIT,
                          "tesm._engine",
                          "Engine routines of the tesm package.",
                          -1,
                          engine_methods,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__engine() {
  // Chunked runs call surrogate_maxima again and again with fresh workers:
  // their search stacks reuse the blocks of the previous call's (16 MB
  // kept at most) instead of faulting in fresh memory every time.
  scratch_keep_spares(true);
  return PyModule_Create(&engine_def);
}
