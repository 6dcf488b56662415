// Owned references to Python objects, and the interpreter-lock scope every Python call runs in.
//
//   PyLockScope lock;                        // takes the lock, or only counts when held
//   PyRef list = PyRef::steal(PyList_New(0));
//   ...                                      // leaving the outermost scope gives the lock back
//
// A PyRef dropped on a thread that holds no scope is queued; the next thread to enter a scope
// releases the queue first. So model loops can drop Python objects anywhere.
#pragma once

#include <utility>

// Python's own `typedef struct _object PyObject;`, declared again so this header stays free of
// Python.h (which wants to come before every system header).
extern "C" {
struct _object;
typedef struct _object PyObject;
}

namespace zorvi::server::python {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (nullptr gives an empty PyRef).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference to a borrowed object; needs the lock.
  static PyRef borrow(PyObject* object);

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Gives the reference up to the caller (for C calls that steal one).
  PyObject* release() { return std::exchange(object_, nullptr); }
  // Releases now when this thread holds the lock, else queues the release.
  void reset();

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// The interpreter lock for the life of the object (starting the interpreter on first use).
// Nested scopes on one thread only count. Never wait on a channel, a socket or a mutex while a
// scope is open: every other Python caller of the process waits behind it. A mutex that is
// taken inside a scope (a slot table's) is never held while entering one, so the order is
// always the lock first, then the mutex.
class PyLockScope {
 public:
  PyLockScope();
  ~PyLockScope();
  PyLockScope(const PyLockScope&) = delete;
  PyLockScope& operator=(const PyLockScope&) = delete;

  // Whether the calling thread is inside a scope.
  static bool held();
};

// How many releases are queued, waiting for some thread to take the lock (for tests).
std::size_t pending_release_count();

}  // namespace zorvi::server::python
