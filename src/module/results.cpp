// Conversion of results into Python objects: the per-set callback that turns
// a delivered item set into a pattern tuple, the three forms of a pattern
// spectrum, and the progress printer.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "module/pytesm.h"
#include "util/interrupt.h"

using namespace tsm;

namespace {

// The identifier object of item id (the reporter's item base stores the
// 8-byte object reference as the key).
PyObject* item_object(const ItemBase* base, int id) {
  return *static_cast<PyObject* const*>(ib_key(base, id));
}

// Value of one value letter as a new reference.
PyObject* value_of(const ItemSetReporter* rep, char letter) {
  const double s = rep->supps[rep->cnt];
  const double w = rep->wgts[rep->cnt];
  switch (letter) {
    case 'a': case 's': return PyFloat_FromDouble(s);
    case 'S':           return PyFloat_FromDouble(s * 100);
    case 'w':           return PyFloat_FromDouble(w);
    case 'W':           return PyFloat_FromDouble(w * 100);
    default:            return PyLong_FromLong(0);
  }
}

// Builds one pattern; null (with an exception) on failure.
PyObject* make_pattern(const ItemSetReporter* rep, const Collector* col) {
  PyRef iset(PyTuple_New(rep->cnt));
  if (!iset) return nullptr;
  for (int k = 0; k < rep->cnt; ++k) {
    PyObject* o = item_object(rep->base, rep->items[k]);
    PyTuple_SET_ITEM(iset.get(), k, Py_NewRef(o));
  }
  const bool is_list = col->combine == '[';
  const int off = col->combine ? 0 : 1;
  PyRef vals(is_list ? PyList_New(col->count) : PyTuple_New(col->count + off));
  if (!vals) return nullptr;
  for (int i = 0; i < col->count; ++i) {
    PyObject* v = value_of(rep, col->letters[i]);
    if (!v) return nullptr;
    if (is_list) PyList_SET_ITEM(vals.get(), i, v);
    else         PyTuple_SET_ITEM(vals.get(), i + off, v);
  }
  if (!col->combine) {                    // (item set, value 1, ..., value n)
    PyTuple_SET_ITEM(vals.get(), 0, iset.release());
    return vals.release();
  }
  PyObject* pat = PyTuple_New(2);         // (item set, values)
  if (!pat) return nullptr;
  PyTuple_SET_ITEM(pat, 0, iset.release());
  PyTuple_SET_ITEM(pat, 1, vals.release());
  return pat;
}

}  // namespace

void isr_toPyObj(ItemSetReporter* rep, void* data) noexcept {
  auto* col = static_cast<Collector*>(data);
  PyRef pat(make_pattern(rep, col));
  if (!pat || PyList_Append(col->list, pat.get()) != 0) {
    // The search goes on; the entry looks at err afterwards.
    PyErr_Clear();
    col->err = -1;
  }
}

PyObject* psp_toPyObj(const PatternSpectrum* psp, int form) noexcept {
  Py_ssize_t n = 0;                       // number of listed sizes
  for (int z = psp->zmin; z <= psp->max_used; ++z)
    if (psp->rows[z].min <= psp->rows[z].max) ++n;
  const bool dict = form == '#';
  const bool triplets = form == '=' || form == '-';
  PyRef res(dict ? PyDict_New() : PyList_New(triplets ? n : 3));
  if (!res) return nullptr;
  PyObject* cols[3] = {nullptr, nullptr, nullptr};
  if (!dict && !triplets) {
    for (int c = 0; c < 3; ++c) {
      cols[c] = PyList_New(n);
      if (!cols[c]) return nullptr;       // res releases the columns made so far
      PyList_SET_ITEM(res.get(), c, cols[c]);
    }
  }
  Py_ssize_t i = 0;
  for (int z = psp->zmin; z <= psp->max_used; ++z) {
    const PspRow& row = psp->rows[z];
    if (row.min > row.max) continue;
    PyRef size(PyLong_FromLong(z));
    PyRef lo(PyFloat_FromDouble(row.min));
    PyRef hi(PyFloat_FromDouble(row.max));
    if (!size || !lo || !hi) return nullptr;
    if (dict) {
      PyRef pair(PyTuple_Pack(2, lo.get(), hi.get()));
      if (!pair || PyDict_SetItem(res.get(), size.get(), pair.get()) != 0) return nullptr;
    } else if (triplets) {
      PyObject* t = PyTuple_Pack(3, size.get(), lo.get(), hi.get());
      if (!t) return nullptr;
      PyList_SET_ITEM(res.get(), i, t);
    } else {
      PyList_SET_ITEM(cols[0], i, size.release());
      PyList_SET_ITEM(cols[1], i, lo.release());
      PyList_SET_ITEM(cols[2], i, hi.release());
    }
    ++i;
  }
  return res.release();
}

// Period in milliseconds at which a wait for standard error looks at the
// abort flag.
constexpr int STDERR_POLL_MS = 100;

void repfn(std::int64_t n, void* data) noexcept {
  auto* last = static_cast<std::int64_t*>(data);
  if (n <= *last || n % 20 != 0) return;
  *last = n;
  // A standard error that takes nothing (a full pipe nobody reads) must not
  // make the call deaf to Ctrl-C: wait until the count fits, looking at the
  // abort flag meanwhile, and drop the count once interrupted.  A count is
  // far shorter than a pipe's atomic write size, so a writable pipe takes it
  // whole.  A descriptor that cannot be polled is written to as it is.
  pollfd fd{STDERR_FILENO, POLLOUT, 0};
  for (;;) {
    if (sig_aborted()) return;
    const int r = poll(&fd, 1, STDERR_POLL_MS);
    if (r > 0 || (r < 0 && errno != EINTR)) break;
  }
  std::fprintf(stderr, "%10ld\b\b\b\b\b\b\b\b\b\b", static_cast<long>(n));
}
