// psp2bdr: decision border from a pattern spectrum.
//
// The spectrum is traversed twice (first to find the largest size, then to
// fill the border).  To make both traversals see the same rows, whatever the
// caller passes (generators, views, zip objects), the input is read once
// into a list of our own; the list also keeps every row alive until the
// result is built.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "module/pytesm.h"

namespace {

// A pattern size: an int as a 32-bit integer, a float truncated toward zero,
// anything else 0.  Values that no int holds raise the interpreter's usual
// errors for such conversions.  0 or -1 with an exception set.
int to_size(PyObject* o, int* out) {
  if (PyLong_Check(o)) {
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (v > INT_MAX || v < INT_MIN) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
      return -1;
    }
    *out = static_cast<int>(v);
    return 0;
  }
  if (PyFloat_Check(o)) {
    double d = std::trunc(PyFloat_AS_DOUBLE(o));
    if (std::isnan(d)) {
      PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
      return -1;
    }
    if (std::isinf(d)) {
      PyErr_SetString(PyExc_OverflowError, "cannot convert float infinity to integer");
      return -1;
    }
    if (d > INT_MAX || d < INT_MIN) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
      return -1;
    }
    *out = static_cast<int>(d);
    return 0;
  }
  *out = 0;
  return 0;
}

constexpr const char PSP_NOT_ITERABLE[] = "pattern spectrum must be iterable";
constexpr const char PSP_BAD_ELEMENT[] = "pattern spectrum elements must have length >= 3";

// Element k of a spectrum row as a size / support; false with an exception set.
bool row_size(PyObject* row, int* size) {
  PyRef o(PySequence_GetItem(row, 0));
  return o && to_size(o.get(), size) == 0;
}
bool row_supp(PyObject* row, double* supp) {
  PyRef o(PySequence_GetItem(row, 2));
  if (!o) return false;
  int r = py_number(o.get(), supp);
  if (r < 0) return false;
  if (r == 0) *supp = 0.0;
  return true;
}

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

}  // namespace

PyObject* py_psp2bdr(PyObject*, PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"psp", nullptr};
  PyObject* psp = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", const_cast<char**>(kwlist), &psp))
    return nullptr;

  // Lists and tuples are traversed as they are; anything else is read once.
  PyRef rows;
  if (PyList_CheckExact(psp) || PyTuple_CheckExact(psp)) {
    Py_INCREF(psp);
    rows.reset(psp);
  } else {
    rows.reset(materialise(psp, PSP_NOT_ITERABLE));
    if (!rows) return nullptr;
  }

  // First traversal: the largest size m (at least 2).
  int m = 2;
  {
    PyRef it(PyObject_GetIter(rows.get()));
    if (!it) return type_error(PSP_NOT_ITERABLE);
    while (PyRef row{PyIter_Next(it.get())}) {
      if (!has_length(row.get(), 3)) return type_error(PSP_BAD_ELEMENT);
      int size;
      if (!row_size(row.get(), &size)) return nullptr;
      if (size > m) m = size;
    }
    if (PyErr_Occurred()) return nullptr;
  }

  std::unique_ptr<double, FreeDeleter> mem(
      static_cast<double*>(std::calloc(std::size_t(m) + 1, sizeof(double))));
  if (!mem) return no_memory();
  double* bdr = mem.get();

  // Second traversal: the largest maximum support per size.  Sizes outside
  // 0 .. m (negative ones, or ones that grew since the first traversal)
  // address no entry and are ignored.
  {
    PyRef it(PyObject_GetIter(rows.get()));
    if (!it) return type_error(PSP_NOT_ITERABLE);
    while (PyRef row{PyIter_Next(it.get())}) {
      if (!has_length(row.get(), 3)) return type_error(PSP_BAD_ELEMENT);
      int size;
      double supp;
      if (!row_size(row.get(), &size) || !row_supp(row.get(), &supp)) return nullptr;
      if (size >= 0 && size <= m && supp > bdr[size]) bdr[size] = supp;
    }
    if (PyErr_Occurred()) return nullptr;
  }

  // The border of a size is the largest maximum support of that size or of
  // any larger one.
  for (int z = m - 1; z >= 0; --z)
    if (bdr[z + 1] > bdr[z]) bdr[z] = bdr[z + 1];

  PyRef list(PyList_New(Py_ssize_t(m) + 1));
  if (!list) return no_memory();
  for (int z = 0; z <= m; ++z) {
    PyObject* v = PyFloat_FromDouble(z < 2 ? INFINITY : bdr[z]);
    if (!v) return no_memory();
    PyList_SET_ITEM(list.get(), z, v);
  }
  return list.release();
}

