// patred: pattern set reduction of Python data.
//
// The reduction traverses its input twice (first to size its arrays, then to
// fill them).  To make both traversals see the same elements, whatever the
// caller passes (generators, views, zip objects), the input is read once
// into a list of our own; the list also keeps every element alive until the
// result is built.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "module/pytesm.h"
#include "module/sigint.h"
#include "patred/patred.h"

using namespace tsm;

namespace {

constexpr const char PATS_NOT_ITERABLE[] = "pattern set must be iterable";
constexpr const char PATS_NOT_PAIR[] =
    "patterns in non-dictionary must be pairs (sequences with length >= 2)";
constexpr const char ISET_NOT_ITERABLE[] = "item set of a pattern must be iterable";
constexpr const char ISET_NOT_ITERABLE2[] = "item set of a pattern must be an iterable";
constexpr const char SUPP_NOT_NUMBER[] = "pattern support must be a number";
constexpr const char BORDER_NOT_SEQ[] = "border must be a sequence";
// The input changed while the call ran (possible only through Python code
// run by the items' hashing or comparison).
constexpr const char PATS_CHANGED[] = "pattern set changed during reduction";

struct ReducerDeleter {
  void operator()(PatternReducer* p) const noexcept { psr_delete(p, 1); }
};
using ReducerPtr = std::unique_ptr<PatternReducer, ReducerDeleter>;

// Deletion callback of the identifier map, which holds one reference per
// registered item (so items produced on the fly stay valid).
void delkey(void* data_area) noexcept {
  Py_DECREF(*static_cast<PyObject* const*>(st_key(data_area)));
}

enum class Outcome { ok, error, abort };

// The reduction up to the built result; the caller's interrupt scope
// handles the SIGINT disposition.  Everything taken here is released on return.
Outcome reduce(PyObject* pats, int method, PyObject* border, int addis, PyRef& result) {
  const bool isdict = PyDict_Check(pats);

  // The elements (keys of a dictionary, pairs otherwise), read once.  They
  // are the patterns' handles and stay alive through this list.
  PyRef elems(materialise(pats, PATS_NOT_ITERABLE));
  if (!elems) return Outcome::error;
  const Py_ssize_t n = PyList_GET_SIZE(elems.get());

  // First traversal: count patterns and items, find the largest size.  The
  // item set that the second traversal iterates is kept per pattern: the
  // caller's object for sequences and sets (measured without iterating),
  // a list read from it for any other iterable.
  PyRef isets(PyList_New(n));
  if (!isets) return Outcome::error;
  std::uint64_t total = 0;
  Py_ssize_t zmax = 1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* e = PyList_GET_ITEM(elems.get(), i);
    PyRef iset;
    if (isdict) {
      Py_INCREF(e);
      iset.reset(e);
    } else {
      if (!has_length(e, 2)) { type_error(PATS_NOT_PAIR); return Outcome::error; }
      iset.reset(PySequence_GetItem(e, 0));
      if (!iset) return Outcome::error;
    }
    Py_ssize_t size;
    if (PySequence_Check(iset.get())) {
      size = PySequence_Size(iset.get());
      if (size < 0) return Outcome::error;
    } else if (PyAnySet_Check(iset.get())) {
      size = PySet_GET_SIZE(iset.get());
    } else {
      iset.reset(materialise(iset.get(), ISET_NOT_ITERABLE));
      if (!iset) return Outcome::error;
      size = PyList_GET_SIZE(iset.get());
    }
    if (size >= INT_MAX) { no_memory(); return Outcome::error; }  // no reducer can hold it
    PyList_SET_ITEM(isets.get(), i, iset.release());
    total += std::uint64_t(size);
    if (size > zmax) zmax = size;
    if (sig_aborted()) return Outcome::abort;
  }
  if (sig_aborted()) return Outcome::abort;

  const std::size_t init = (std::uint64_t(n) > 255) ? std::size_t(n) : 255;
  IdentifierMap* map = idm_create(init, 0, hashitem, cmpitems, nullptr, delkey);
  if (!map) { no_memory(); return Outcome::error; }
  ReducerPtr psr(psr_create(std::uint64_t(n), int(zmax), total, map));
  if (!psr) {
    idm_delete(map);
    no_memory();
    return Outcome::error;
  }

  // Border entries 2 .. zmax; entries that are not numbers are skipped.
  if (border) {
    if (!PySequence_Check(border)) { type_error(BORDER_NOT_SEQ); return Outcome::error; }
    Py_ssize_t len = PySequence_Size(border);
    if (len < 0) return Outcome::error;
    const Py_ssize_t k = (len < zmax + 1) ? len : zmax + 1;
    for (Py_ssize_t z = 2; z < k; ++z) {
      PyRef v(PySequence_GetItem(border, z));
      if (!v) return Outcome::error;
      double d;
      int r = py_number(v.get(), &d);
      if (r < 0) return Outcome::error;
      if (r > 0) psr_setbdr(psr.get(), int(z), d);
    }
  }
  if (sig_aborted()) return Outcome::abort;

  // Second traversal: fill the reducer.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* e = PyList_GET_ITEM(elems.get(), i);
    PyObject* iset = PyList_GET_ITEM(isets.get(), i);
    psr_addorig(psr.get(), e);
    PyRef supp;
    if (isdict) {
      PyObject* v = PyDict_GetItemWithError(pats, e);
      if (!v) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, PATS_CHANGED);
        return Outcome::error;
      }
      Py_INCREF(v);
      supp.reset(v);
    } else {
      if (!has_length(e, 2)) { type_error(PATS_NOT_PAIR); return Outcome::error; }
      supp.reset(PySequence_GetItem(e, 1));
      if (!supp) return Outcome::error;
    }
    PyRef it(PyObject_GetIter(iset));
    if (!it) {
      PyErr_Clear();
      type_error(ISET_NOT_ITERABLE2);
      return Outcome::error;
    }
    while (PyRef item{PyIter_Next(it.get())}) {
      PyObject* key = item.get();
      const std::size_t before = idm_cnt(map);
      int r = psr_additem(psr.get(), &key);
      if (idm_cnt(map) > before) Py_INCREF(key);  // now owned by the map too
      if (PyErr_Occurred()) return Outcome::error;  // hashing or comparison raised
      if (r == -1) { no_memory(); return Outcome::error; }
      if (r < 0) {  // more items than counted in the first traversal
        PyErr_SetString(PyExc_RuntimeError, PATS_CHANGED);
        return Outcome::error;
      }
    }
    if (PyErr_Occurred()) return Outcome::error;
    double s;
    int r = py_number(supp.get(), &s);
    if (r < 0) return Outcome::error;
    if (r == 0) { type_error(SUPP_NOT_NUMBER); return Outcome::error; }
    psr_addsupp(psr.get(), s);
    if (sig_aborted()) return Outcome::abort;
  }
  if (sig_aborted()) return Outcome::abort;

  const std::uint64_t kept = psr_reduce(psr.get(), method, addis);
  if (sig_aborted()) return Outcome::abort;

  // The kept patterns in record order: the caller's keys with their values,
  // or the caller's pair objects.
  const std::uint64_t cnt = psr->count;
  if (isdict) {
    result.reset(PyDict_New());
    if (!result) { no_memory(); return Outcome::error; }
    for (std::uint64_t i = 0; i < cnt; ++i) {
      PyObject* key = static_cast<PyObject*>(psr->pats[i].orig);
      if (!key) continue;
      PyObject* v = PyDict_GetItemWithError(pats, key);
      if (!v) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, PATS_CHANGED);
        return Outcome::error;
      }
      Py_INCREF(v);
      PyRef val(v);
      if (PyDict_SetItem(result.get(), key, val.get()) != 0) {
        PyErr_Clear();
        no_memory();
        return Outcome::error;
      }
      if (sig_aborted()) return Outcome::abort;
    }
  } else {
    result.reset(PyList_New(Py_ssize_t(kept)));
    if (!result) { no_memory(); return Outcome::error; }
    Py_ssize_t k = 0;
    for (std::uint64_t i = 0; i < cnt && k < Py_ssize_t(kept); ++i) {
      PyObject* pat = static_cast<PyObject*>(psr->pats[i].orig);
      if (!pat) continue;
      Py_INCREF(pat);
      PyList_SET_ITEM(result.get(), k++, pat);
      if (sig_aborted()) return Outcome::abort;
    }
  }
  psr.reset();
  if (sig_aborted()) return Outcome::abort;
  return Outcome::ok;
}

}  // namespace

PyObject* py_patred(PyObject*, PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"pats", "method", "border", "addis", nullptr};
  PyObject* pats = nullptr;
  const char* mstr = "S";
  PyObject* border = nullptr;
  unsigned char addis = 255;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|sOb", const_cast<char**>(kwlist), &pats,
                                   &mstr, &border, &addis))
    return nullptr;
  const int method = get_psrmethod(mstr);
  if (method < 0) return nullptr;

  InterruptScope scope;
  PyRef result;
  switch (reduce(pats, method, border, addis != 0, result)) {
    case Outcome::ok:
      return result.release();
    case Outcome::abort:
      result.reset();
      return user_abort();
    case Outcome::error:
      break;
  }
  result.reset();
  return nullptr;
}
