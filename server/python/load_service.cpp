/*
 * Turns a script's source into a running service object. The source, built in or read from a file,
 * is checked for NUL bytes, compiled and run as a module, and the object its init returns is kept
 * beside that module. Reading happens before the Python lock is taken, so a slow disk does not
 * hold up other Python threads. A failed step throws, so a returned service has both parts.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "server/python/load_service.h"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>

#include "base/error.h"
#include "server/embedded_files.h"
#include "server/protocol/debug_text.h"
#include "server/protocol/utf8.h"
#include "server/python/interpreter.h"
#include "server/python/py_error.h"
#include "server/python/toml_to_py.h"

namespace zorvi::server::python {

namespace {

constexpr const char* kModuleName = "foo";

// The bytes as a C string for Python; a NUL inside cannot be passed.
std::string nul_terminated(std::string_view text) {
  // Python would take the text as ending at the NUL and run a shortened script. For the bytes a,
  // b, NUL, c the error names position 2.
  if (const auto at = text.find('\0'); at != std::string_view::npos) {
    throw Error("nul byte found in provided data at position: " + std::to_string(at));
  }
  return std::string(text);
}

std::string read_utf8_file(const std::string& path) {
  try {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) throw Error(std::strerror(errno));
    std::string bytes;
    char chunk[1 << 16];
    // A read of zero bytes means either the end or an error; the check after the loop tells which.
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get())) {
      bytes.append(chunk, n);
    }
    if (std::ferror(file.get())) throw Error(std::strerror(errno));
    if (!is_valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
    return bytes;
  } catch (...) {
    throw Error::wrap_current(debug_quoted(path));
  }
}

// Runs the code as a module "foo" of its own: a "foo" left registered by an earlier script
// is taken out first, so no script sees or replaces another's names.
PyRef run_as_module(const std::string& code, const std::string& file_name) {
  // Compiled before the registered module is touched, so a syntax error leaves that one in place.
  PyRef compiled = PyRef::steal(
      Py_CompileStringExFlags(code.c_str(), file_name.c_str(), Py_file_input, nullptr, -1));
  if (!compiled) throw_script_error();
  // A borrowed reference, so it stays out of a PyRef, which would give back a reference that was
  // not taken.
  PyObject* modules = PyImport_GetModuleDict();
  if (PyDict_GetItemString(modules, kModuleName) && PyDict_DelItemString(modules, kModuleName)) {
    throw_python_error();
  }
  PyRef module =
      PyRef::steal(PyImport_ExecCodeModuleEx(kModuleName, compiled.get(), file_name.c_str()));
  if (!module) throw_script_error();
  if (!PyModule_Check(module.get())) throw Error("the script did not give a module object");
  return module;
}

}  // namespace

std::string_view builtin_script(std::string_view name) {
  auto text = builtin_file(name);
  if (!text) throw Error("this build carries no built-in " + std::string(name));
  return *text;
}

PyService load_py_service(std::string_view builtin_name, std::string_view builtin_text,
                          const std::optional<std::string>& script,
                          const std::optional<TomlTable>& py,
                          std::optional<std::uint64_t> batch_size) {
  // Must come before the lock below, since it starts the interpreter that the lock belongs to.
  reset_sigint_handler();
  std::string file_name;
  std::string code;
  if (!script) {
    file_name = nul_terminated(builtin_name);
    code = nul_terminated(builtin_text);
  } else {
    file_name = nul_terminated(*script);
    code = nul_terminated(read_utf8_file(*script));
  }

  // Declared before the references below, so that when a step throws they are dropped while the
  // lock is still held.
  PyLockScope lock;
  PyRef settings = py_settings_dict(py);
  PyService service;
  service.module = run_as_module(code, file_name);
  PyRef init = PyRef::steal(PyObject_GetAttrString(service.module.get(), "init"));
  if (!init) throw_python_error();
  PyRef args;
  // With a batch size of 8 the script gets init(8, settings), without one init(settings). The
  // tuple takes its own references, so size may go at the end of the block.
  if (batch_size) {
    PyRef size = PyRef::steal(PyLong_FromUnsignedLongLong(*batch_size));
    if (!size) throw_python_error();
    args = PyRef::steal(PyTuple_Pack(2, size.get(), settings.get()));
  } else {
    args = PyRef::steal(PyTuple_Pack(1, settings.get()));
  }
  if (!args) throw_python_error();
  service.object = PyRef::steal(PyObject_Call(init.get(), args.get(), nullptr));
  if (!service.object) throw_script_error();
  return service;
}

}  // namespace zorvi::server::python
