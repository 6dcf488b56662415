/*
 * Counts lock scopes per thread and uses that count to decide whether a dropped reference is
 * released at once or queued for the next scope.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "server/python/py_ref.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "server/python/interpreter.h"

namespace zorvi::server::python {

namespace {

thread_local int scope_depth = 0;
thread_local PyGILState_STATE outer_state;

std::mutex pending_mutex;
std::vector<PyObject*> pending;
// Lets a scope skip the mutex when nothing is queued (the common case).
std::atomic<bool> any_pending{false};

void release_pending() {
  if (!any_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> queued;
  {
    std::lock_guard lock(pending_mutex);
    queued.swap(pending);
    // Cleared under the same mutex that guards a push, so a release queued meanwhile cannot lose
    // its flag.
    any_pending.store(false, std::memory_order_release);
  }
  // Runs outside the mutex: a destructor can execute Python code and hand the interpreter lock to
  // a thread that wants this mutex.
  for (PyObject* object : queued) Py_DECREF(object);
}

}  // namespace

PyRef PyRef::borrow(PyObject* object) {
  Py_XINCREF(object);
  return PyRef(object);
}

void PyRef::reset() {
  PyObject* object = std::exchange(object_, nullptr);
  if (!object) return;
  if (scope_depth > 0) {
    Py_DECREF(object);
    return;
  }
  std::lock_guard lock(pending_mutex);
  pending.push_back(object);
  any_pending.store(true, std::memory_order_release);
}

PyLockScope::PyLockScope() {
  if (scope_depth == 0) {
    init_python_once();
    outer_state = PyGILState_Ensure();
  }
  // Counted before the queue is drained, so a PyRef dropped by a destructor there is released
  // directly.
  ++scope_depth;
  release_pending();
}

PyLockScope::~PyLockScope() {
  if (--scope_depth == 0) PyGILState_Release(outer_state);
}

bool PyLockScope::held() {
  return scope_depth > 0;
}

std::size_t pending_release_count() {
  std::lock_guard lock(pending_mutex);
  return pending.size();
}

}  // namespace zorvi::server::python
