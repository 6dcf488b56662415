#pragma once
// Resolution of configuration strings that name files: "hf://owner/repo/file" references are
// fetched into the model-hub cache and replaced by the local path; any other text has its
// "$NAME" references replaced from the environment.

#include <string>
#include <string_view>

#include "server/config/toml_value.h"

namespace zorvi::server {

// Throws zorvi::Error for a malformed "hf://" value or a failed fetch.
std::string resolve_config_string(std::string_view value);

// Resolves every string inside `value` in place (arrays in order, tables in key order); keys
// and non-text values stay as they are. The first error ends the walk and is thrown.
void resolve_config_value(TomlValue& value);
void resolve_config_table(TomlTable& table);

// Replaces every "$NAME" (NAME matching [A-Za-z_][A-Za-z0-9_]*) by that environment variable,
// or by nothing when it is unset. Inserted values are not scanned again.
std::string expand_env_references(std::string_view value);

}  // namespace zorvi::server
