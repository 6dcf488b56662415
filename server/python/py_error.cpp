/*
 * Turns Python exceptions into text and throws them as Error. Both public throw functions first
 * take the exception off the interpreter's error indicator, because the calls that read its text
 * must not start with an error set. Failures met while building the text are cleared and replaced
 * by fallback wording, so they do not hide the original exception.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "server/python/py_error.h"

#include "base/error.h"

namespace zorvi::server::python {

namespace {

// The text of a str object; nothing (and the error cleared) when it is not one.
bool append_str(PyObject* text, std::string& out) {
  Py_ssize_t size = 0;
  const char* bytes = text ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (!bytes) {
    PyErr_Clear();
    return false;
  }
  out.append(bytes, static_cast<std::size_t>(size));
  return true;
}

std::string type_name(PyObject* type) {
  std::string name;
  PyRef qualname = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
  if (!append_str(qualname.get(), name)) name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  return name;
}

std::string traceback_text(PyObject* exception) {
  PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
  PyRef format =
      module ? PyRef::steal(PyObject_GetAttrString(module.get(), "format_exception")) : PyRef();
  PyRef traceback = PyRef::steal(PyException_GetTraceback(exception));
  // format_exception expects None, not a null pointer, for a missing traceback; a null would also
  // end the argument list early.
  PyObject* tb = traceback ? traceback.get() : Py_None;
  PyRef lines = format ? PyRef::steal(PyObject_CallFunctionObjArgs(
                             format.get(), reinterpret_cast<PyObject*>(Py_TYPE(exception)),
                             exception, tb, nullptr))
                       : PyRef();
  std::string out;
  bool ok = lines && PyList_Check(lines.get());
  for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(lines.get()); ++i) {
    // One entry that is not readable text stops the loop, and the partial result is dropped below.
    ok = append_str(PyList_GET_ITEM(lines.get(), i), out);
  }
  // Clears what a failed import, attribute lookup or call above left behind.
  PyErr_Clear();
  return ok ? out : "no traceback";
}

// The exception being raised, normalised, with its traceback attached; the indicator cleared.
PyRef fetch_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // No type means that nothing was raised; throw_fetched reports that case with its own message.
  if (!type) return PyRef();
  PyErr_NormalizeException(&type, &value, &traceback);
  // Normalising does not attach the traceback, and traceback_text later reads it from the
  // exception. The setter takes its own reference, so the fetched one is still dropped below.
  if (traceback && value) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
}

[[noreturn]] void throw_fetched(bool with_traceback) {
  PyRef exception = fetch_exception();
  if (!exception) throw Error("a Python call failed without raising an exception");
  throw Error(with_traceback ? format_py_err(exception.get()) : python_error_text(exception.get()));
}

}  // namespace

std::string python_error_text(PyObject* exception) {
  PyLockScope lock;
  std::string text = type_name(reinterpret_cast<PyObject*>(Py_TYPE(exception))) + ": ";
  PyRef str = PyRef::steal(PyObject_Str(exception));
  if (!append_str(str.get(), text)) {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  return text;
}

std::string format_py_err(PyObject* exception) {
  PyLockScope lock;
  return python_error_text(exception) + "\n" + traceback_text(exception);
}

void throw_python_error() {
  throw_fetched(false);
}

void throw_script_error() {
  throw_fetched(true);
}

}  // namespace zorvi::server::python
