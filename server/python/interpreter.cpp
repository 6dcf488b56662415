/*
 * Starts Python once per process and puts SIGINT back to its default action; code that uses Python
 * afterwards must take the interpreter lock for itself.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "server/python/interpreter.h"

#include <mutex>

#include "server/python/py_error.h"
#include "server/python/py_ref.h"

namespace zorvi::server::python {

void init_python_once() {
  static std::once_flag started;
  std::call_once(started, [] {
    if (Py_IsInitialized()) return;
    Py_InitializeEx(0);
    // Without this the starting thread would keep the lock, and another thread asking for it would
    // wait forever.
    PyEval_SaveThread();
  });
}

void reset_sigint_handler() {
  init_python_once();
  PyLockScope lock;
  PyRef signal = PyRef::steal(PyImport_ImportModule("signal"));
  if (!signal) throw_python_error();
  PyRef set_handler = PyRef::steal(PyObject_GetAttrString(signal.get(), "signal"));
  if (!set_handler) throw_python_error();
  PyRef sigint = PyRef::steal(PyObject_GetAttrString(signal.get(), "SIGINT"));
  if (!sigint) throw_python_error();
  PyRef sig_dfl = PyRef::steal(PyObject_GetAttrString(signal.get(), "SIG_DFL"));
  if (!sig_dfl) throw_python_error();
  // Python accepts this call only in its main thread; from another it raises ValueError, which is
  // thrown on below.
  PyRef result = PyRef::steal(
      PyObject_CallFunctionObjArgs(set_handler.get(), sigint.get(), sig_dfl.get(), nullptr));
  if (!result) throw_python_error();
}

}  // namespace zorvi::server::python
