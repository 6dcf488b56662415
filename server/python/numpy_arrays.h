// NumPy arrays between the server and a script. Everything here runs under the lock.
//
//   PyRef a = numpy_own(std::move(samples));        // Python owns the buffer from now on
//   PyRef v = numpy_view(buffer.data(), {64, 8});   // the server's memory, kept alive by it
//   ReturnedArray r = ReturnedArray::downcast<float>(result.get());
//   std::vector<float> values = r.copy_out<float>();
//
// Element types: float, std::uint8_t, std::int32_t, std::uint32_t, in native byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "server/python/py_ref.h"

namespace zorvi::server::python {

// A writable array of the buffer with its natural strides, owning it: the buffer is freed
// when Python releases the array. `shape` defaults to one dimension of the buffer's length;
// its product must equal the length.
template <class T>
PyRef numpy_own(std::vector<T> buffer, std::vector<std::int64_t> shape = {});

// A writable C-ordered array of `shape` over server-owned elements at `data`. The
// server keeps the memory alive as long as Python may hold the array, and touches it only
// while no script runs; threads that hold no lock may work on the buffer itself, never on the
// array object.
template <class T>
PyRef numpy_view(T* data, std::vector<std::int64_t> shape);

// Whether `array` (a NumPy array) is still contiguous in C or Fortran order with its data, and,
// when `writable` is asked, still writable: a script may restride or freeze an array it was
// handed.
bool numpy_contiguous(PyObject* array, bool writable = false);

// An object a script returned, accepted as a NumPy array (or subclass) of the expected
// element type and, when given, number of dimensions. Holds its own reference.
class ReturnedArray {
 public:
  // Throws "failed to downcast to ..." naming the expected array type.
  template <class T>
  static ReturnedArray downcast(PyObject* object, std::optional<int> ndim = std::nullopt);

  std::vector<std::uint64_t> shape() const;
  // The elements in memory order; throws "The given array is not contiguous" unless the array
  // is contiguous in C or in Fortran order.
  template <class T>
  std::vector<T> copy_out() const;
  // The same into `out`, which must hold exactly the array's element count.
  template <class T>
  void copy_into(T* out, std::size_t count) const;

 private:
  explicit ReturnedArray(PyRef array) : array_(std::move(array)) {}
  PyRef array_;
};

}  // namespace zorvi::server::python
