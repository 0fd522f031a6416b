// Shared declarations of the Python layer.  Only files of this folder
// include Python.h.  Helpers that fail return null / -1 / 0 as stated with a
// Python exception set.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "report/patspec.h"
#include "report/report.h"
#include "trains/train.h"

using tsm::ItemSetReporter;
using tsm::PatternSpectrum;
using tsm::TrainSet;

// Owning handle for one strong reference; releases it on every path.
class PyRef {
 public:
  PyRef() noexcept = default;
  explicit PyRef(PyObject* o) noexcept : o_(o) {}           // steals o (may be null)
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& r) noexcept : o_(r.o_) { r.o_ = nullptr; }
  PyRef& operator=(PyRef&& r) noexcept { reset(r.release()); return *this; }
  ~PyRef() { Py_XDECREF(o_); }
  PyObject* get() const noexcept { return o_; }
  PyObject* release() noexcept { PyObject* o = o_; o_ = nullptr; return o; }
  void reset(PyObject* o = nullptr) noexcept { PyObject* old = o_; o_ = o; Py_XDECREF(old); }
  explicit operator bool() const noexcept { return o_ != nullptr; }
 private:
  PyObject* o_ = nullptr;
};

// A number as a double: ints (bool included) through a signed 64-bit
// integer, floats by value; subclasses are read by their value, so no Python
// code runs.  1 converted, 0 not an int or float (no error set), -1 the int
// does not fit (OverflowError set).
inline int py_number(PyObject* o, double* out) noexcept {
  if (PyFloat_Check(o)) {
    *out = PyFloat_AS_DOUBLE(o);
    return 1;
  }
  if (PyLong_Check(o)) {
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) return -1;
    *out = static_cast<double>(v);
    return 1;
  }
  return 0;
}

// Raises the module's MemoryError and returns null.
PyObject* no_memory() noexcept;

// Raises TypeError with msg and returns null.
inline PyObject* type_error(const char* msg) noexcept {
  PyErr_SetString(PyExc_TypeError, msg);
  return nullptr;
}

// Whether o is a sequence of at least n elements.  A sequence whose length
// cannot be taken does not qualify (its error is dropped).
inline bool has_length(PyObject* o, Py_ssize_t n) noexcept {
  if (!PySequence_Check(o)) return false;
  Py_ssize_t len = PySequence_Size(o);
  if (len < 0) {
    PyErr_Clear();
    return false;
  }
  return len >= n;
}

// A new list of the elements of obj, or null with an exception set: the
// given message when obj cannot be iterated, the interpreter's error when
// the iteration raises.
inline PyObject* materialise(PyObject* obj, const char* not_iterable) noexcept {
  PyRef it(PyObject_GetIter(obj));
  if (!it) {
    PyErr_Clear();
    return type_error(not_iterable);
  }
  return PySequence_List(it.get());
}
// Abort protocol of the computing entries: clears the flag, schedules a
// KeyboardInterrupt, raises RuntimeError "user abort" and returns null.  The
// entry's InterruptScope reinstates the SIGINT disposition.
PyObject* user_abort() noexcept;

// Code decoders (exact, case-sensitive); -1 with ValueError set on failure.
int get_target(const char* s) noexcept;       // "invalid target type"
int get_tesmira(const char* s) noexcept;      // "invalid Tesmira algorithm"
int get_simcov(const char* s) noexcept;       // "invalid similarity measure"
int get_surr(const char* s) noexcept;         // "invalid surrogate generation method"
int get_rand(const char* s) noexcept;         // "invalid probability density function"
int get_psrmethod(const char* s) noexcept;    // "invalid pattern set reduction method"

// Input conversion (convert.cpp).  The train database: on failure null with
// an exception set.
TrainSet* tns_fromPyObj(PyObject* db) noexcept;
std::uint64_t hashitem(const void* key, int type) noexcept;
int cmpitems(const void* a, const void* b, void* data) noexcept;
// Border transfer into the reporter: 1 done (or no border given), 0 with an
// exception set.
int isr_pyborder(ItemSetReporter* rep, PyObject* border) noexcept;

// Result conversion.
struct Collector {
  PyObject* list;      // result list (borrowed by the collector)
  int err;             // 0, or -1 after a failed pattern
  int combine;         // 0, '(' or '['
  int count;           // number of value letters
  const char* letters; // value letters
};
void isr_toPyObj(ItemSetReporter* rep, void* collector) noexcept;
PyObject* psp_toPyObj(const PatternSpectrum* psp, int form) noexcept;
void repfn(std::int64_t n, void* last) noexcept;

// The five entries.
PyObject* py_tesmira(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_tesmwox(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_genpsp(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_psp2bdr(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* py_patred(PyObject* self, PyObject* args, PyObject* kwds);
