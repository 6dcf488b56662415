// Loading a Python-hosted module's script and building its service object through `init`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/config/toml_value.h"
#include "server/python/py_ref.h"

namespace zorvi::server::python {

// The script's module and the object its `init` returned. The module is held too: each script
// runs in a module of its own, which nothing else keeps registered.
struct PyService {
  PyRef module;
  PyRef object;
};

// Resets SIGINT, takes the script (the built-in text, or the file `script` when set), runs it
// as a fresh module "foo", and calls its `init` with `batch_size` (when given) and the `py`
// settings as a dictionary. Every failure is thrown: a file that cannot be read as the quoted
// path caused by the read error, a NUL byte with its position, a failing script or `init` as
// a script error (with traceback), a missing `init` as a Python error.
PyService load_py_service(std::string_view builtin_name, std::string_view builtin_text,
                          const std::optional<std::string>& script,
                          const std::optional<TomlTable>& py,
                          std::optional<std::uint64_t> batch_size);

// The text of the built-in file `name`; throws when this build carries none.
std::string_view builtin_script(std::string_view name);

}  // namespace zorvi::server::python
