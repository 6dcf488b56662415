#pragma once
// toml++ words a repeated key its own way ("cannot redefine existing ..."), and at a place
// near the value rather than at the key. This finds the repeated key in the text and gives the
// refusal in the configuration's own words and at the key's place.

#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "server/config/toml_reader.h"

namespace zorvi::server::config_reading {

struct DuplicateKey {
  std::string message;  // "duplicate key `k` in document root" or "... in table `a.b`"
  SourceSpan span;      // the repeated key
};

// For a parse error of toml++; none when it is not a redefinition.
std::optional<DuplicateKey> find_duplicate_key(std::string_view text,
                                               const toml::parse_error& error);

}  // namespace zorvi::server::config_reading
