/*
 * Hands C++ buffers to Python as NumPy arrays and reads returned arrays back as plain vectors.
 * Outgoing arrays wrap existing memory rather than copy it: numpy_own ties the buffer's life to
 * the array through a capsule, while numpy_view leaves ownership with the caller. Incoming objects
 * go through downcast, which checks element type and dimensions, before the ReturnedArray readers
 * touch them. Those readers do not bind NumPy's API themselves; they rely on downcast having done
 * it.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "server/python/numpy_arrays.h"

#include <cstring>
#include <string>

#include "base/error.h"
#include "server/python/py_error.h"

namespace zorvi::server::python {

namespace {

// NumPy's type number and name of each element type in use.
template <class T>
struct Element;
// The primary template has no body, so an element type without a line below fails to compile.
#define ZORVI_NUMPY_TYPE(T, number, text)     \
  template <>                                 \
  struct Element<T> {                         \
    static constexpr int type = number;       \
    static constexpr const char* name = text; \
  };
ZORVI_NUMPY_TYPE(float, NPY_FLOAT32, "float32")
ZORVI_NUMPY_TYPE(std::uint8_t, NPY_UINT8, "uint8")
ZORVI_NUMPY_TYPE(std::int32_t, NPY_INT32, "int32")
ZORVI_NUMPY_TYPE(std::uint32_t, NPY_UINT32, "uint32")
#undef ZORVI_NUMPY_TYPE

// NumPy's API table, bound once. Guarded by the interpreter lock rather than a once-flag: the
// import may hand the lock to another thread, which must not then block on a flag.
bool numpy_bound = false;

void bind_numpy() {
  if (numpy_bound) return;
  // On failure the flag stays false, so a later call tries the import again.
  if (_import_array() < 0) throw_python_error();
  numpy_bound = true;
}

// An empty shape becomes one dimension of `count`: count 6 gives {6}. Otherwise the product must
// match: {2, 3} passes with count 6 and throws with count 5.
std::vector<npy_intp> dims_of(const std::vector<std::int64_t>& shape, std::size_t count) {
  std::vector<npy_intp> dims(shape.begin(), shape.end());
  if (dims.empty()) dims.push_back(static_cast<npy_intp>(count));
  std::size_t product = 1;
  for (npy_intp d : dims) {
    // Checked before the cast below, which would turn a negative size into a huge unsigned one.
    if (d < 0) throw Error("an array dimension is negative");
    product *= static_cast<std::size_t>(d);
  }
  if (product != count) {
    throw Error("an array shape holds " + std::to_string(product) + " elements, its buffer " +
                std::to_string(count));
  }
  return dims;
}

// Capsule destructor. The null name must match the one given to PyCapsule_New, and T must be the
// type the vector was created with.
template <class T>
void free_buffer(PyObject* capsule) {
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, nullptr));
}

// For example "numpy.ndarray[float32, ndim=2]", or "ndim=any" when no count was asked for.
std::string expected_name(const char* element, std::optional<int> ndim) {
  return std::string("numpy.ndarray[") + element +
         ", ndim=" + (ndim ? std::to_string(*ndim) : std::string("any")) + "]";
}

std::string found_name(PyObject* object) {
  if (PyArray_Check(object)) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    PyRef dtype = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
    // The text belongs to the str object in `dtype`, which therefore has to outlive its use below.
    const char* text = dtype ? PyUnicode_AsUTF8(dtype.get()) : nullptr;
    if (!text) PyErr_Clear();
    return std::string("numpy.ndarray[") + (text ? text : "?") +
           ", ndim=" + std::to_string(PyArray_NDIM(array)) + "]";
  }
  return Py_TYPE(object)->tp_name;
}

PyArrayObject* as_array(const PyRef& ref) {
  return reinterpret_cast<PyArrayObject*>(ref.get());
}

}  // namespace

template <class T>
PyRef numpy_own(std::vector<T> buffer, std::vector<std::int64_t> shape) {
  bind_numpy();
  std::vector<npy_intp> dims = dims_of(shape, buffer.size());
  // The vector moves to the heap so that its storage stays at one address after this function
  // returns.
  auto* owned = new std::vector<T>(std::move(buffer));
  PyRef owner = PyRef::steal(PyCapsule_New(owned, nullptr, &free_buffer<T>));
  if (!owner) {
    // No capsule exists to run free_buffer, so the vector is freed by hand.
    delete owned;
    throw_python_error();
  }
  PyRef array = PyRef::steal(PyArray_SimpleNewFromData(static_cast<int>(dims.size()), dims.data(),
                                                       Element<T>::type, owned->data()));
  // Here `owner` still holds the capsule, and unwinding frees the buffer through it.
  if (!array) throw_python_error();
  // SetBaseObject steals the capsule reference even when it fails, hence release() rather than
  // get().
  if (PyArray_SetBaseObject(as_array(array), owner.release()) != 0) throw_python_error();
  return array;
}

template <class T>
PyRef numpy_view(T* data, std::vector<std::int64_t> shape) {
  bind_numpy();
  std::size_t count = 1;
  // A negative size counts as zero only to keep this product meaningful; dims_of then rejects the
  // shape itself. An empty shape leaves count at 1 and gives a one-element array.
  for (std::int64_t d : shape) count *= static_cast<std::size_t>(d < 0 ? 0 : d);
  std::vector<npy_intp> dims = dims_of(shape, count);
  // No base object is set, so the array neither frees `data` nor keeps its owner alive.
  PyRef array = PyRef::steal(PyArray_SimpleNewFromData(static_cast<int>(dims.size()), dims.data(),
                                                       Element<T>::type, data));
  if (!array) throw_python_error();
  return array;
}

bool numpy_contiguous(PyObject* object, bool writable) {
  bind_numpy();
  if (!object || !PyArray_Check(object)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (!PyArray_IS_C_CONTIGUOUS(array) && !PyArray_IS_F_CONTIGUOUS(array)) return false;
  if (PyArray_DATA(array) == nullptr) return false;
  return !writable || PyArray_ISWRITEABLE(array);
}

template <class T>
ReturnedArray ReturnedArray::downcast(PyObject* object, std::optional<int> ndim) {
  bind_numpy();
  bool fits = object && PyArray_Check(object);
  if (fits) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    // This returns a new reference, which is given back after the comparison.
    PyArray_Descr* want = PyArray_DescrFromType(Element<T>::type);
    // Comparing descriptors instead of type numbers accepts equivalent integer types of the same
    // size and refuses a swapped byte order.
    fits =
        PyArray_EquivTypes(PyArray_DESCR(array), want) && (!ndim || PyArray_NDIM(array) == *ndim);
    Py_DECREF(want);
  }
  if (!fits) {
    throw Error("failed to downcast to " + expected_name(Element<T>::name, ndim) + ", got " +
                (object ? found_name(object) : std::string("nothing")));
  }
  return ReturnedArray(PyRef::borrow(object));
}

std::vector<std::uint64_t> ReturnedArray::shape() const {
  const int n = PyArray_NDIM(as_array(array_));
  const npy_intp* dims = PyArray_DIMS(as_array(array_));
  return std::vector<std::uint64_t>(dims, dims + n);
}

// Contiguity is checked at copy time, as downcast does not require it. Elements come in memory
// order: a Fortran-ordered [[1, 2], [3, 4]] yields 1, 3, 2, 4.
template <class T>
void ReturnedArray::copy_into(T* out, std::size_t count) const {
  PyArrayObject* array = as_array(array_);
  if (!PyArray_IS_C_CONTIGUOUS(array) && !PyArray_IS_F_CONTIGUOUS(array)) {
    throw Error("The given array is not contiguous");
  }
  const auto size = static_cast<std::size_t>(PyArray_SIZE(array));
  if (size != count) {
    throw Error("the array holds " + std::to_string(size) + " elements, not " +
                std::to_string(count));
  }
  // An empty array skips memcpy, whose pointers must be valid even for zero bytes.
  if (size > 0) std::memcpy(out, PyArray_DATA(array), size * sizeof(T));
}

template <class T>
std::vector<T> ReturnedArray::copy_out() const {
  PyArrayObject* array = as_array(array_);
  if (!PyArray_IS_C_CONTIGUOUS(array) && !PyArray_IS_F_CONTIGUOUS(array)) {
    throw Error("The given array is not contiguous");
  }
  std::vector<T> out(static_cast<std::size_t>(PyArray_SIZE(array)));
  copy_into(out.data(), out.size());
  return out;
}

// The template bodies live in this source file, so other sources can link only against the
// instantiations listed here.
#define ZORVI_NUMPY_ELEMENT(T)                                                      \
  template PyRef numpy_own<T>(std::vector<T>, std::vector<std::int64_t>);           \
  template PyRef numpy_view<T>(T*, std::vector<std::int64_t>);                      \
  template ReturnedArray ReturnedArray::downcast<T>(PyObject*, std::optional<int>); \
  template void ReturnedArray::copy_into<T>(T*, std::size_t) const;                 \
  template std::vector<T> ReturnedArray::copy_out<T>() const;
ZORVI_NUMPY_ELEMENT(float)
ZORVI_NUMPY_ELEMENT(std::uint8_t)
ZORVI_NUMPY_ELEMENT(std::int32_t)
ZORVI_NUMPY_ELEMENT(std::uint32_t)
#undef ZORVI_NUMPY_ELEMENT

}  // namespace zorvi::server::python
