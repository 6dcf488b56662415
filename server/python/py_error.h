// Python exceptions as server errors. The text is read from Python once, where the exception
// is caught (under the lock held there), so logging the error never needs the lock.
//
//   Python error:  "{type's qualified name}: {str(exception)}"
//   script error:  the Python error, "\n", then the formatted traceback
#pragma once

#include <string>

#include "server/python/py_ref.h"

namespace zorvi::server::python {

// Throws the Python error of the exception being raised and clears it. Call under the lock,
// right after a C API call reported failure.
[[noreturn]] void throw_python_error();
// The same with the traceback: for failures inside script code (running a script, its `init`,
// a service method).
[[noreturn]] void throw_script_error();

// The Python-error text of an exception; "<exception str() failed>" stands for a failing
// str(). Takes a lock scope itself.
std::string python_error_text(PyObject* exception);

// The script-error text of an exception: its Python-error text, "\n", then the joined result
// of traceback.format_exception, or "no traceback" when that fails or gives no list. Takes a
// lock scope itself.
std::string format_py_err(PyObject* exception);

}  // namespace zorvi::server::python
