// A module's `py` settings as the Python objects a script's `init` receives.
#pragma once

#include <optional>

#include "server/config/toml_value.h"
#include "server/python/py_ref.h"

namespace zorvi::server::python {

// str, int, float, bool, list or dict (keys in ascending order); a date-time anywhere inside
// is the error "unsupported value type DateTime". Call under the lock.
PyRef toml_to_py(const TomlValue& value);

// The dictionary of a whole `py` table; an absent table gives an empty one. Call under the lock.
PyRef py_settings_dict(const std::optional<TomlTable>& table);

}  // namespace zorvi::server::python
