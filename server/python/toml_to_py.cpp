/*
 * Builds Python objects from TOML values by recursion: toml_to_py chooses the conversion by the
 * type held, and table_to_dict calls back into it for the values of a table. New objects sit in a
 * PyRef at once, so an error thrown midway frees the half-built containers.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "server/python/toml_to_py.h"

#include <string>
#include <type_traits>

#include "base/error.h"
#include "server/python/py_error.h"

namespace zorvi::server::python {

namespace {

// For calls that return a new reference and set a Python error on null; a borrowed reference must
// not pass through here.
PyRef checked(PyObject* object) {
  if (!object) throw_python_error();
  return PyRef::steal(object);
}

PyRef table_to_dict(const TomlTable& table) {
  PyRef dict = checked(PyDict_New());
  for (const auto& [key, value] : table) {  // std::map: ascending key order
    PyRef item = toml_to_py(value);
    PyRef name =
        checked(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    // SetItem adds its own references, so `name` and `item` still drop theirs.
    if (PyDict_SetItem(dict.get(), name.get(), item.get()) != 0) throw_python_error();
  }
  return dict;
}

}  // namespace

PyRef toml_to_py(const TomlValue& value) {
  return std::visit(
      [](const auto& v) -> PyRef {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // The explicit length keeps embedded zero bytes.
          return checked(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return checked(PyLong_FromLongLong(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return checked(PyFloat_FromDouble(v));
        } else if constexpr (std::is_same_v<T, bool>) {
          // The two bool objects are shared, so a reference is added rather than stolen.
          return PyRef::borrow(v ? Py_True : Py_False);
        } else if constexpr (std::is_same_v<T, TomlDateTime>) {
          // Thrown from any depth, this abandons the whole conversion.
          throw Error("unsupported value type DateTime");
        } else if constexpr (std::is_same_v<T, TomlArray>) {
          PyRef list = checked(PyList_New(0));
          for (const TomlValue& element : v) {
            PyRef item = toml_to_py(element);
            if (PyList_Append(list.get(), item.get()) != 0) throw_python_error();
          }
          return list;
        } else {
          return table_to_dict(v);
        }
      },
      value.value);
}

PyRef py_settings_dict(const std::optional<TomlTable>& table) {
  if (!table) return checked(PyDict_New());
  return table_to_dict(*table);
}

}  // namespace zorvi::server::python
