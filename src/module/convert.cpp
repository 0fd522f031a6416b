// Conversion of the mining entries' input: a Python train database (a dict
// from hashable identifiers to iterables of event times, or an iterable of
// (identifier, times, ...) sequences) into a TrainSet whose item base is
// keyed by the identifier objects themselves, plus the hash and equality
// functions through which the item base (and the pattern reducer's
// identifier map) reach the interpreter; and the border transfer into the
// reporter.
#include "module/pytesm.h"

#include <bit>
#include <climits>
#include <cstring>
#include <memory>

using namespace tsm;

namespace {

struct SetDeleter {
  void operator()(TrainSet* set) const noexcept { tns_delete(set, 1); }
};
using SetPtr = std::unique_ptr<TrainSet, SetDeleter>;

struct TrainDeleter {
  void operator()(SpikeTrain* t) const noexcept { trn_delete(t); }
};
using TrainPtr = std::unique_ptr<SpikeTrain, TrainDeleter>;

// Deletion callback of the item base.  The conversion holds one reference
// per registered identifier, so identifiers produced on the fly (pairs from a
// generator) stay valid while the train set exists; this drops it.
void delitem(void* data_area) noexcept {
  PyObject* id = *static_cast<PyObject* const*>(st_key(data_area));
  Py_DECREF(id);
}

// Raises one of the conversion's own errors.  Always null.
std::nullptr_t fail(PyObject* type, const char* msg) noexcept {
  PyErr_SetString(type, msg);
  return nullptr;
}

// One event time; 0, or -1 with an exception set.  Ints (bool included) go
// through a signed 64-bit integer; subclasses of int and float are read by
// their value, so no Python code runs here.
inline int to_time(PyObject* o, double* t) noexcept {
  const int r = py_number(o, t);
  if (r > 0) return 0;
  if (r < 0) return -1;  // does not fit: OverflowError
  fail(PyExc_TypeError, "event/spike times must be numbers");
  return -1;
}

// True for a buffer format that denotes a native-order 8-byte double.
bool native_double(const char* fmt) noexcept {
  if (!fmt) return false;
  if (fmt[0] == '@' || fmt[0] == '=') ++fmt;
  else if (fmt[0] == (std::endian::native == std::endian::little ? '<' : '>')) ++fmt;
  return fmt[0] == 'd' && fmt[1] == '\0';
}

// Fast path for a contiguous one-dimensional array of doubles (for example a
// float64 array): copies the buffer in one go.  Returns the train, or null
// with *handled false when the object does not qualify (no exception set),
// or null with *handled true and an exception set.
SpikeTrain* times_from_buffer(int item, PyObject* times, bool* handled) noexcept {
  *handled = false;
  if (!PyObject_CheckBuffer(times)) return nullptr;
  Py_buffer view;
  if (PyObject_GetBuffer(times, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();  // e.g. a strided array: read it element by element
    return nullptr;
  }
  SpikeTrain* t = nullptr;
  if (view.ndim == 1 && view.itemsize == sizeof(double) && native_double(view.format)) {
    *handled = true;
    Py_ssize_t n = view.shape[0];
    if (n > INT_MAX - 1 || !(t = trn_create(item, static_cast<const double*>(view.buf),
                                            static_cast<int>(n))))
      fail(PyExc_MemoryError, "not enough memory");
  }
  PyBuffer_Release(&view);
  return t;
}

// Converts the event times of one item into a new train (null with an
// exception set on failure).  The number of times is taken before reading
// them, so that the train is allocated once with its exact size: the length
// of a sequence, the size of a set; any other iterable is read once into a
// temporary list, which is then measured and converted.
SpikeTrain* times_to_train(int item, PyObject* times) noexcept {
  bool handled;
  SpikeTrain* bt = times_from_buffer(item, times, &handled);
  if (handled) return bt;

  PyRef list;  // the materialised one-shot iterable, if any
  Py_ssize_t n = -1;
  if (PyAnySet_Check(times)) {
    n = PySet_GET_SIZE(times);
  } else if (PySequence_Check(times)) {
    n = PySequence_Size(times);
    if (n < 0) {  // a sequence without a length: measure it by reading it
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
      PyErr_Clear();
    }
  }
  if (n < 0) {
    PyRef it(PyObject_GetIter(times));
    if (!it) {
      PyErr_Clear();
      return fail(PyExc_TypeError, "event/spike time list must be iterable");
    }
    list.reset(PySequence_List(it.get()));
    if (!list) return nullptr;  // the iteration raised
    times = list.get();
    n = PyList_GET_SIZE(times);
  }
  if (n > INT_MAX - 1) return fail(PyExc_MemoryError, "not enough memory");

  TrainPtr t(trn_create(item, nullptr, static_cast<int>(n)));
  if (!t) return fail(PyExc_MemoryError, "not enough memory");
  double* dst = t->times;
  Py_ssize_t k = 0;
  if (PyList_CheckExact(times) || PyTuple_CheckExact(times)) {
    // Direct access: reading a time runs no Python code, so the container
    // cannot change while it is read; a list shrunk since it was measured
    // is read up to its current end.
    Py_ssize_t m = PySequence_Fast_GET_SIZE(times);
    if (m > n) m = n;
    PyObject** items = PySequence_Fast_ITEMS(times);
    for (; k < m; ++k)
      if (to_time(items[k], dst + k) != 0) return nullptr;
  } else {
    PyRef it(PyObject_GetIter(times));
    if (!it) {
      PyErr_Clear();
      return fail(PyExc_TypeError, "event/spike time list must be iterable");
    }
    for (; k < n; ++k) {
      PyRef e(PyIter_Next(it.get()));
      if (!e) {
        if (PyErr_Occurred()) return nullptr;
        break;  // fewer elements than measured: keep those read
      }
      if (to_time(e.get(), dst + k) != 0) return nullptr;
    }
  }
  // The event count never exceeds the number of times actually stored.
  t->cnt = static_cast<int>(k);
  dst[k] = TRN_INF;
  return t.release();
}

// The conversion proper; null with an exception set on failure.  Errors of
// its own go through fail(); errors of the interpreter are passed on.
TrainSet* convert(PyObject* db) noexcept {
  ItemBase* ib = ib_create(IB_OBJNAMES, hashitem, cmpitems, nullptr, delitem);
  if (!ib) return fail(PyExc_MemoryError, "not enough memory");
  SetPtr set(tns_create(ib));
  if (!set) {
    ib_delete(ib);
    return fail(PyExc_MemoryError, "not enough memory");
  }
  const bool isdict = PyDict_Check(db);
  PyRef iter(PyObject_GetIter(db));
  if (!iter) {
    PyErr_Clear();
    return fail(PyExc_TypeError, "train database must be iterable");
  }
  for (;;) {
    PyRef elem(PyIter_Next(iter.get()));
    if (!elem) {
      if (PyErr_Occurred()) return nullptr;
      break;
    }
    PyRef id, times;
    if (isdict) {  // the element is the identifier, its value the times
      PyObject* v = PyDict_GetItemWithError(db, elem.get());  // borrowed
      if (!v) {  // the key vanished: the dictionary was changed meanwhile
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, elem.get());
        return nullptr;
      }
      times.reset(Py_NewRef(v));
      id = std::move(elem);
    } else {
      if (!PySequence_Check(elem.get()) || PySequence_Size(elem.get()) < 2) {
        PyErr_Clear();
        return fail(PyExc_TypeError,
                    "trains in non-dictionary must be pairs (sequences with length >= 2)");
      }
      id.reset(PySequence_GetItem(elem.get(), 0));
      if (!id) return nullptr;
      times.reset(PySequence_GetItem(elem.get(), 1));
      if (!times) return nullptr;
    }
    if (PyObject_Hash(id.get()) == -1) {
      PyErr_Clear();
      return fail(PyExc_TypeError, "items must be hashable");
    }
    PyObject* key = id.get();
    int item = ib_add(ib, &key);
    if (item >= 0) Py_INCREF(key);  // released by delitem
    if (PyErr_Occurred()) return nullptr;  // hashing or comparing raised meanwhile
    if (item == -2) return fail(PyExc_ValueError, "duplicate item identifier");
    if (item < 0) return fail(PyExc_MemoryError, "not enough memory");
    SpikeTrain* t = times_to_train(item, times.get());
    if (!t) return nullptr;
    if (tns_add(set.get(), t) != 0) {  // identifiers are new, so only memory can fail
      trn_delete(t);
      return fail(PyExc_MemoryError, "not enough memory");
    }
  }
  return set.release();
}

}  // namespace

TrainSet* tns_fromPyObj(PyObject* db) noexcept { return convert(db); }

std::uint64_t hashitem(const void* key, int /*type*/) noexcept {
  // No Python code may run while an exception is pending (a failure earlier
  // in the same table operation); the operation fails anyway.
  if (PyErr_Occurred()) return static_cast<std::uint64_t>(-1);
  return static_cast<std::uint64_t>(PyObject_Hash(*static_cast<PyObject* const*>(key)));
}

int cmpitems(const void* a, const void* b, void* /*data*/) noexcept {
  PyObject* x = *static_cast<PyObject* const*>(a);
  PyObject* y = *static_cast<PyObject* const*>(b);
  if (x == y) return 0;
  if (PyErr_Occurred()) return -1;
  return PyObject_RichCompareBool(x, y, Py_NE);  // 1 unequal, 0 equal, -1 raised
}

// ---------------------------------------------------------------------------
// Border

int isr_pyborder(ItemSetReporter* rep, PyObject* border) noexcept {
  if (!border) return 1;                  // argument omitted
  if (!PySequence_Check(border)) {
    PyErr_SetString(PyExc_TypeError, "border must be a sequence of numbers");
    return 0;
  }
  Py_ssize_t n = PySequence_Length(border);
  if (n < 0) return 0;
  // Descending, so that the first call sizes the reporter's border array.
  for (Py_ssize_t z = n - 1; z >= 0; --z) {
    PyRef e(PySequence_GetItem(border, z));
    if (!e) return 0;   // the interpreter's error
    double v;
    const int r = py_number(e.get(), &v);
    if (r < 0) return 0;  // the int does not fit
    if (r == 0) {
      PyErr_SetString(PyExc_TypeError, "border elements must be numbers");
      return 0;
    }
    // isr_setbdr returns the value it stored, so a negative border value is
    // not a failure by itself: the border failed only if it had to grow for
    // this size and did not.
    const int cap = rep->border_cap;
    if (z > ISR_ZMAX - 1 ||
        (isr_setbdr(rep, static_cast<int>(z), v) < 0 && z >= cap && rep->border_cap <= z)) {
      no_memory();
      return 0;
    }
  }
  return 1;
}
